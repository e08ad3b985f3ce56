-- Records every handler call as one line of standard output:
--   <handler name> <argument>
-- in the notation of tests/support/value_notation.lua, texts above 200 bytes
-- as len:<n>. One handler per script argument. Prints "ready" once they are
-- stored.
require "VeskaService"

local notation = dofile((arg[0]:match("^(.*)[/\\]") or ".") .. "/../../support/value_notation.lua")

for i = 1, #arg do
    local name = arg[i]
    VeskaService[name] = function(argument) print(name .. " " .. notation.render(argument, 200)) end
end
print("ready")
