-- Handlers for the tests under load. They print little, so that a flood does
-- not fill the pipe the test reads:
--   Count(n)    a flood's packets, numbered from 1: "count N" every 1000,
--               "gap after N" when n is not the next number
--   Lone(tag)   "lone TAG after N", N the Count calls so far
--   Block(tag)  "blocked TAG", then waits for a line on standard input,
--               then "unblocked TAG"
--   Record(v)   "record V"
--   Quit(code)  host.quit(code)
--   OnDisconnect  "disconnect"
-- When the host closes the state: "handled N", the Count calls in all.
-- arg[1]: loop rounds each Count spends, so that a flood outruns the host.
require "VeskaService"

local count = 0
local rounds = tonumber(arg[1]) or 0

function VeskaService.Count(n)
    for _ = 1, rounds do end
    count = count + 1
    if n ~= count then print("gap after " .. count) end
    if count % 1000 == 0 then print("count " .. count) end
end

function VeskaService.Lone(tag) print("lone " .. tostring(tag) .. " after " .. count) end

function VeskaService.Block(tag)
    print("blocked " .. tostring(tag))
    io.read("l")
    print("unblocked " .. tostring(tag))
end

function VeskaService.Record(value) print("record " .. tostring(value)) end

function VeskaService.Quit(code) host.quit(code) end

function VeskaService.OnDisconnect() print("disconnect") end

closing = setmetatable({}, {__gc = function() print("handled " .. count) end})

print("ready")
