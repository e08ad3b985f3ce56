-- The host of the metrics tests: Greet prints its argument, Fail raises,
-- Close closes the channel (the host stays up, not serving). Prints
-- "ready" once the handlers are stored.
require "VeskaService"

function VeskaService.Greet(body)
    print("greet " .. tostring(body))
end

function VeskaService.Fail()
    error("failing on purpose")
end

function VeskaService.Close()
    require("VeskaService.loop").close()
    print("closed")
end

print("ready")
