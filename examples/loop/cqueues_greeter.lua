-- Notifications in a cqueues program: a coroutine waits until loop.fd() is
-- readable and pumps; a second one waits for SIGINT or SIGTERM and ends the
-- program.
--
--   LUA_CPATH_5_3="build/lib/?.so;;" lua5.3 examples/loop/cqueues_greeter.lua
--   kesp-send --handler Greet --body '{"name": "Ada"}'
local cqueues = require "cqueues"
local signal = require "cqueues.signal"
-- The signals are taken through a descriptor, so every thread must block
-- them: block them before VeskaService starts its listener thread.
signal.block(signal.SIGINT, signal.SIGTERM)
local stopSignals = signal.listen(signal.SIGINT, signal.SIGTERM)

package.path = (arg[0]:match("^(.*)/") or ".") .. "/?.lua;" .. package.path
local greeter = require "greeter"
local loop = require "VeskaService.loop"

-- cqueues waits on any object that names its descriptor and the events.
local messages = {pollfd = loop.fd(), events = "r"}

local queue = cqueues.new()
local running = true
queue:wrap(function()
    while running do
        cqueues.poll(messages, stopSignals)
        loop.pump(100)
        if stopSignals:wait(0) then running = false end
    end
end)

print("waiting for notifications (Ctrl-C ends)")
assert(queue:loop())
greeter.report()
