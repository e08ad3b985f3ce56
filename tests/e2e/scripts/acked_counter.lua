-- Handlers for the tests of stops with acknowledged peers:
--   Count({p = P, n = N})  a peer P's packets, numbered from 1; "gap P N"
--                           when N is not the next number of P
-- When the host closes the state: "handled P N" for each peer P, N its
-- Count calls in all, then "closed".
require "VeskaService"

local counts = {}

function VeskaService.Count(body)
    local n = (counts[body.p] or 0) + 1
    counts[body.p] = n
    if body.n ~= n then print("gap " .. body.p .. " " .. body.n) end
end

closing = setmetatable({}, {__gc = function()
    for p, n in pairs(counts) do print("handled " .. p .. " " .. n) end
    print("closed")
end})

print("ready")
