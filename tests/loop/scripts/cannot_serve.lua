-- lua5.3 cannot_serve.lua: loads VeskaService where it cannot serve and
-- prints what the program sees, one line each:
--   listening false <reason>
--   run nil <reason>
--   pump nil <reason>
-- then, after a line on standard input, loads it again (the cause gone):
--   again true
--   got <body>                 a notification sent then, run() until it came
io.stdout:setvbuf("line")
local function say(...)
    local words = table.pack(...)
    for i = 1, words.n do words[i] = tostring(words[i]) end
    print(table.concat(words, " "))
end
local VeskaService = require "VeskaService"
local loop = require "VeskaService.loop"
say("listening", loop.listening())
say("run", loop.run(0.2))
say("pump", loop.pump())
io.read("l")
package.loaded.VeskaService = nil
VeskaService = require "VeskaService"
VeskaService.Record = function(body) say("got", body) loop.stop() end
say("again", loop.listening())
assert(loop.run(20) == "stop")
