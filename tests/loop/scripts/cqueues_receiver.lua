-- lua5.3 cqueues_receiver.lua PEERS: a cqueues coroutine waits on the
-- module's descriptor and pumps. Ends after PEERS departures.
local recording = dofile(arg[0]:match("^(.*)/") .. "/recording.lua")
local cqueues = require "cqueues"
local loop = require "VeskaService.loop"

local running = true
recording.install(tonumber(arg[1]), function() running = false end)
local readable = {pollfd = loop.fd(), events = "r"}
local queue = cqueues.new()
queue:wrap(function()
    while running do
        cqueues.poll(readable)
        loop.pump()
    end
end)
print("ready")
assert(queue:loop())
recording.report(loop)
