-- Notifications in a plain poll loop with lua-posix: loop.fd() beside the
-- program's own descriptors (here standard input, echoed line by line).
-- Ctrl-C, SIGTERM or the end of standard input ends it.
--
--   LUA_CPATH_5_3="build/lib/?.so;;" lua5.3 examples/loop/posix_greeter.lua
--   kesp-send --handler Greet --body '{"name": "Ada"}'
package.path = (arg[0]:match("^(.*)/") or ".") .. "/?.lua;" .. package.path
local greeter = require "greeter"
local poll = require "posix.poll"
local signal = require "posix.signal"
local unistd = require "posix.unistd"
local loop = require "VeskaService.loop"

local running = true
local function finish() running = false end
signal.signal(signal.SIGINT, finish)
signal.signal(signal.SIGTERM, finish)

local messageFd = loop.fd()
local fds = {[messageFd] = {events = {IN = true}}, [unistd.STDIN_FILENO] = {events = {IN = true}}}

print("waiting for notifications (Ctrl-C ends)")
while running do
    -- A signal interrupts the wait: poll returns nil and the handler runs.
    local ready = poll.poll(fds, -1)
    if ready and ready > 0 then
        if fds[messageFd].revents.IN then loop.pump() end
        local input = fds[unistd.STDIN_FILENO]
        if input and (input.revents.IN or input.revents.HUP) then
            local line = io.stdin:read("l")
            if line then print("you typed: " .. line) else fds[unistd.STDIN_FILENO] = nil end
        end
    end
end
greeter.report()
