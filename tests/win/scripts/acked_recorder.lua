-- A slowish handler for veska-host that records what it handled:
--   Count({p = P, n = N})  counts to the second argument (some work), then
--                          appends "P N" to the file named by the first
-- The file is flushed every hundred notes and when the host closes the
-- state. Prints "ready" once the handler is stored.
require "VeskaService"

local record = assert(io.open(arg[1], "w"))
local work = tonumber(arg[2]) or 0
local handled = 0

function VeskaService.Count(body)
    for _ = 1, work do end
    record:write(body.p, " ", body.n, "\n")
    handled = handled + 1
    if handled % 100 == 0 then record:flush() end
end

closing = setmetatable({}, {__gc = function() record:close() end})

print("ready")
io.stdout:flush()
