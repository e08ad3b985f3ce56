-- Counting handler of the throughput benchmarks. Expect({n = N}) arms the
-- counter; the N-th Count notification after it prints "done".
require "VeskaService"

local expected, count = 0, 0

function VeskaService.Expect(body)
    expected, count = body.n, 0
    print("expecting " .. expected)
end

function VeskaService.Count(body)
    count = count + 1
    if count == expected then print("done") end
end

print("ready")
