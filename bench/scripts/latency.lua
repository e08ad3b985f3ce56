-- Handler of the idle-latency benchmark. Ping({t = send time}) records the
-- time from the peer's send to the handler's entry; Report() prints the
-- recorded latencies in nanoseconds and starts a new series.
-- usage: veska-host latency.lua DIRECTORY_OF_bench_clock.so
package.cpath = arg[1] .. "/?.so;" .. package.cpath
local clock = require "bench_clock"
require "VeskaService"

local latencies = {}

function VeskaService.Ping(body)
    local now = clock.now()
    latencies[#latencies + 1] = now - body.t
end

function VeskaService.Report()
    local parts = {}
    for i, latency in ipairs(latencies) do parts[i] = string.format("%d", math.floor(latency)) end
    print("latencies " .. table.concat(parts, " "))
    latencies = {}
end

print("ready")
