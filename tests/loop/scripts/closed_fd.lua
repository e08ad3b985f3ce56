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
local time = require "posix.time"
local VeskaService = require "VeskaService"
local loop = require "VeskaService.loop"

local kind, path = arg[1], arg[2]

-- The next descriptor of this KIND, on fd's number when that is free. A
-- pipe that takes the number with its read end moves its write end there.
local function open_on(fd)
    if kind == "file" then
        return assert(fcntl.open(path, fcntl.O_WRONLY | fcntl.O_CREAT | fcntl.O_TRUNC, 384))
    end
    local r, w = assert(unistd.pipe())
    if r == fd then
        unistd.close(r)
        local moved = assert(unistd.dup(w))
        unistd.close(w)
        return moved
    end
    unistd.close(r)
    return w
end

local fd = loop.fd()
assert(unistd.close(fd))
-- Other threads of the process open and close descriptors of their own (a
-- sanitizer runtime probes memory through a pipe in each new thread): lower
-- numbers may have come free since loop.fd() was made, and the number
-- itself may be held for a moment. Lower numbers are kept taken until the
-- open reaches the number; a higher one is given back and the open tried
-- again once the number is free.
local lower = {}
local taken
for _ = 1, 200 do
    taken = open_on(fd)
    if taken == fd then break end
    if taken < fd then
        lower[#lower + 1] = taken
    else
        unistd.close(taken)
        time.nanosleep({tv_sec = 0, tv_nsec = 5000000})
    end
end
for _, number in ipairs(lower) do unistd.close(number) end
assert(taken == fd, "the number was not reused: " .. taken .. " " .. fd)
VeskaService.Record = function(body) print("got " .. tostring(body)) loop.stop() end
print("ready")
assert(loop.run(20) == "stop")
if kind == "file" then print("file bytes " .. stat.stat(path).st_size) end
print("new fd " .. (loop.fd() ~= fd and "differs" or "same"))
