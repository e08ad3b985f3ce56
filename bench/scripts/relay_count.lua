-- Counts calls of VeskaService.Count and prints "done <n>" after each
-- arg[1] of them (then counts again from zero). Prints "ready" first.
require "VeskaService"
local target = math.tointeger(tonumber(arg[1])) or error("usage: relay_count.lua COUNT")
local count = 0
VeskaService.Count = function()
    count = count + 1
    if count == target then
        print("done " .. count)
        count = 0
    end
end
print("ready")
