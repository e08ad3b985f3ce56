-- The host's script for load_bench: counts and answers, printing little.
--   arg[1]  print "done" after this many Count calls (0: never)
--   arg[2]  loop rounds each Count spends (a host slower than its peers)
-- Handlers: Count(), Lone(tag) prints "lone TAG", Big(body) prints "big N".
require "VeskaService"

local target = tonumber(arg[1]) or 0
local rounds = tonumber(arg[2]) or 0
local count, big = 0, 0

function VeskaService.Count()
    for _ = 1, rounds do end
    count = count + 1
    if count == target then print("done") end
end

function VeskaService.Lone(tag) print("lone " .. tostring(tag)) end

function VeskaService.Big()
    big = big + 1
    print("big " .. big)
end

print("ready")
