-- Records every handler call as one line of standard output:
--   <handler name> <argument>
-- in the notation of tests/support/value_notation.lua, texts above 200 bytes
-- as len:<n>. One handler per script argument; a first argument "delay=MS"
-- makes each call take MS milliseconds of work first. Prints "ready" once
-- the handlers are stored.
require "VeskaService"

local notation = dofile((arg[0]:match("^(.*)[/\\]") or ".") .. "/../../support/value_notation.lua")

local first, delay = 1, 0
if arg[1] and arg[1]:match("^delay=") then
    delay, first = tonumber(arg[1]:match("^delay=(%d+)")) / 1000, 2
end

local function work()
    local until_ = os.clock() + delay
    while os.clock() < until_ do end
end

for i = first, #arg do
    local name = arg[i]
    VeskaService[name] = function(argument)
        if delay > 0 then work() end
        print(name .. " " .. notation.render(argument, 200))
    end
end
print("ready")
