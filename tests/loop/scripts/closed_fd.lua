-- lua5.3 closed_fd.lua KIND: closes the descriptor from loop.fd(), as an
-- event loop's cleanup does, and lets the next descriptor the program makes
-- take its number: KIND "file" a file it writes, "pipe" the write end of a
-- pipe nobody reads. Then a notification must still arrive. Lines:
--   ready                      the number is taken; send now
--   got <body>                 the notification
--   file bytes <n>             (file) what the file holds: 0
--   new fd differs             a later loop.fd() hands out another number
io.stdout:setvbuf("line")
local unistd = require "posix.unistd"
local fcntl = require "posix.fcntl"
local stat = require "posix.sys.stat"
local poll = require "posix.poll"
local VeskaService = require "VeskaService"
local loop = require "VeskaService.loop"

local kind, path = arg[1], arg[2]
local fd = loop.fd()
assert(unistd.close(fd))
local taken
if kind == "file" then
    taken = assert(fcntl.open(path, fcntl.O_WRONLY | fcntl.O_CREAT | fcntl.O_TRUNC, 384))
else
    local r, w = assert(unistd.pipe())
    if r == fd then  -- the read end took it: move the write end there
        unistd.close(r)
        taken = assert(unistd.dup(w))
        unistd.close(w)
    else
        unistd.close(r)
        taken = w
    end
end
assert(taken == fd, "the number was not reused: " .. taken .. " " .. fd)
VeskaService.Record = function(body) print("got " .. tostring(body)) loop.stop() end
print("ready")
assert(loop.run(20) == "stop")
if kind == "file" then print("file bytes " .. stat.stat(path).st_size) end
print("new fd " .. (loop.fd() ~= fd and "differs" or "same"))
