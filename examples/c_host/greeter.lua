-- The handlers of the C host example: greets every Greet notification and
-- counts the timer's ticks.
--
--   veska-c-host greeter.lua 500
--   kesp-send --handler Greet --body '{"name": "Ada"}'
require "VeskaService"
local loop = require "VeskaService.loop"
if not loop.listening() then
    error("the channel is not open (another program may hold it)", 0)
end

local ticks = 0
function tick(n) ticks = n end

VeskaService.Greet = function(body)
    print(("hello, %s (after %d ticks)"):format(tostring(body and body.name), ticks))
    io.stdout:flush()
end

print("listening")
io.stdout:flush()
