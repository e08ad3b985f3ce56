-- The handlers and the closing report the three loop examples share.
io.stdout:setvbuf("line")
require "VeskaService"
local loop = require "VeskaService.loop"

function VeskaService.Greet(body) print("hello, " .. tostring(body and body.name)) end
function VeskaService.OnDisconnect() print("a peer went away") end

local greeter = {}

-- What arrived since the module was loaded.
function greeter.report()
    local s = loop.stats()
    local dropped = 0
    for _, count in pairs(s.dropped) do dropped = dropped + count end
    print(string.format("%d notifications, %d handler errors, %d dropped, %d disconnects",
                        s.notifications, s.handler_errors, dropped, s.disconnects))
end

return greeter
