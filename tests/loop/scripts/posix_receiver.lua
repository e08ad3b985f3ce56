-- lua5.3 posix_receiver.lua PEERS: a plain poll loop with lua-posix on the
-- module's descriptor. Ends after PEERS departures.
local recording = dofile(arg[0]:match("^(.*)/") .. "/recording.lua")
local poll = require "posix.poll"
local loop = require "VeskaService.loop"

local running = true
recording.install(tonumber(arg[1]), function() running = false end)
local fds = {[loop.fd()] = {events = {IN = true}}}
print("ready")
while running do
    local ready, message = poll.poll(fds, -1)
    assert(ready, message)
    if ready > 0 then loop.pump() end
end
recording.report(loop)
