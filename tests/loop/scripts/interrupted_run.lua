-- lua5.3 interrupted_run.lua [nested]: counts Count notifications in
-- loop.run(60) until a SIGINT (Ctrl+C) ends the run; with "nested" each
-- handler runs a short loop.run of its own (one at a time), in which the
-- signal mostly comes. Lines on standard output:
--   ready                 before the run
--   streaming             at the first notification
--   run <word>            what run returned
--   handler_errors <n>    loop.stats().handler_errors after the run
--   closed                when lua_close collects the state at exit
-- Each line is flushed at once (a line buffer is a full one under Windows).
local function say(line)
    io.stdout:write(line, "\n")
    io.stdout:flush()
end
require "VeskaService"
local loop = require "VeskaService.loop"

local nested = arg[1] == "nested"
local count, inner = 0, false
function VeskaService.Count()
    count = count + 1
    if count == 1 then say("streaming") end
    if nested and not inner then
        inner = true
        loop.run(0.01)
        inner = false
    end
end
-- Collected only when the interpreter closes its state.
closing = setmetatable({}, {__gc = function() say("closed") end})

say("ready")
say("run " .. tostring(loop.run(60)))
say("handler_errors " .. loop.stats().handler_errors)
