-- lua5.3 cqueues_thread.lua: a second OS thread (a cqueues thread, with a Lua
-- state of its own) calls the loop functions while this thread, which loaded
-- VeskaService, waits in run(). Lines:
--   window fd <n>              loop.fd() on this thread
--   thread fd <n>              loop.fd() on the other thread
--   thread pump <error>        pump's error there
--   thread run <error>         run's error there
--   run <word>                 how this thread's run() ended (stop() there)
io.stdout:setvbuf("line")
require "VeskaService"
local loop = require "VeskaService.loop"
local thread = require "cqueues.thread"

print("window fd " .. loop.fd())
local other, channel = thread.start(function(channel, cpath)
    package.cpath = cpath
    local loop = require "VeskaService.loop"
    local function failure(f, ...)
        local ok, message = pcall(f, ...)
        return ok and "no error" or message
    end
    channel:write("thread fd " .. loop.fd() .. "\n")
    channel:write("thread pump " .. failure(loop.pump) .. "\n")
    channel:write("thread run " .. failure(loop.run, 0) .. "\n")
    channel:flush()
    loop.stop()
end, package.cpath)
print("run " .. loop.run(20))
for line in channel:lines() do print(line) end
assert(other:join())
