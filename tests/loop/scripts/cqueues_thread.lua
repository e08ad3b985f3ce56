-- lua5.3 cqueues_thread.lua: second OS threads (cqueues threads, each with a
-- Lua state of its own) call the loop functions, first before this thread
-- loaded VeskaService, then while it waits in run(). Lines:
--   early listening <error>    listening()'s error there before the load
--   early close <error>        close()'s error there before the load
--   window fd <n>              loop.fd() on this thread
--   run <word>                 how this thread's run() ended (stop() there)
--   thread fd <n>              loop.fd() on the other thread
--   thread pump <error>        pump's error there
--   thread run <error>         run's error there
--   thread listening <error>   listening()'s error there
--   thread close <error>       close()'s error there
--   listening <bool>           listening() here afterwards
io.stdout:setvbuf("line")
local thread = require "cqueues.thread"

local function onOtherThread(body)
    local other, channel = thread.start(function(channel, cpath, body)
        package.cpath = cpath
        local loop = require "VeskaService.loop"
        local function failure(f, ...)
            local ok, message = pcall(f, ...)
            return ok and "no error" or message
        end
        load(body, "body", "t", {channel = channel, loop = loop, failure = failure})()
        channel:flush()
    end, package.cpath, body)
    return other, channel
end

local early, earlyLines = onOtherThread([[
    channel:write("early listening " .. failure(loop.listening) .. "\n")
    channel:write("early close " .. failure(loop.close) .. "\n")
]])
assert(early:join())
for line in earlyLines:lines() do print(line) end

local VeskaService = require "VeskaService"
local loop = require "VeskaService.loop"
print("window fd " .. loop.fd())
local other, channel = onOtherThread([[
    channel:write("thread fd " .. loop.fd() .. "\n")
    channel:write("thread pump " .. failure(loop.pump) .. "\n")
    channel:write("thread run " .. failure(loop.run, 0) .. "\n")
    channel:write("thread listening " .. failure(loop.listening) .. "\n")
    channel:write("thread close " .. failure(loop.close) .. "\n")
    channel:flush()
    loop.stop()
]])
print("run " .. loop.run(20))
for line in channel:lines() do print(line) end
assert(other:join())
print("listening " .. tostring(loop.listening()))
