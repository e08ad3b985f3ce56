-- Prints "greeted NAME" for each Greet notification and ends the host after
-- as many as its first argument asks for. Prints "ready" once it listens.
require "VeskaService"
local wanted, count = tonumber(arg[1]), 0
function VeskaService.Greet(body)
    print("greeted " .. body.name)
    count = count + 1
    if count == wanted then host.quit(0) end
end
print("ready")
