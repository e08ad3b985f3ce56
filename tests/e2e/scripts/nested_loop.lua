-- nested_loop.lua KIND: a handler Run that runs a loop of its own while
-- further notifications B wait. KIND "run": Run calls loop.run, which the
-- third B stops; "pump": Run pumps until it has seen three B. Each waits at
-- most kLimit seconds. Lines on standard output: "Run start", "B",
-- "Run end", "disconnect". Under veska-host the host's loop is the outer
-- one; under the stock interpreter loop.run is.
require "VeskaService"
local loop = require "VeskaService.loop"

local kind = arg[1]
local kLimit = 10
local seen = 0

-- Each line is flushed at once: the Windows C runtime buffers a pipe fully.
local function say(line)
    print(line)
    io.stdout:flush()
end

-- Pumps what is waiting; between pumps, polls the module's descriptor for
-- at most a tenth of a second where lua-posix is (Linux), else pumps on.
local function pump_until_three()
    local has_poll, poll = pcall(require, "posix.poll")
    local fds = has_poll and {[loop.fd()] = {events = {IN = true}}}
    local deadline = os.time() + kLimit
    while seen < 3 and os.time() < deadline do
        assert(loop.pump())
        if seen < 3 and has_poll then poll.poll(fds, 100) end
    end
end

-- The program ends once Run has ended and the peer has gone, whichever
-- comes last: the host's loop or the outer loop.run ends then.
local ran, departed = false, false
local function finish_when_done()
    if not (ran and departed) then return end
    if host then host.quit(0) else loop.stop() end
end

function VeskaService.Run()
    say("Run start")
    if kind == "run" then
        assert(loop.run(kLimit))
    elseif kind == "pump" then
        pump_until_three()
    else
        error("unknown kind " .. tostring(kind))
    end
    say("Run end")
    ran = true
    finish_when_done()
end

function VeskaService.B()
    say("B")
    seen = seen + 1
    if seen == 3 and kind == "run" then loop.stop() end
end

function VeskaService.OnDisconnect()
    say("disconnect")
    departed = true
    finish_when_done()
end

say("ready")
if not host then assert(loop.run(60) == "stop") end
