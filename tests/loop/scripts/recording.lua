-- The handlers every loop receiver shares, and its report. Lines on standard
-- output (line-buffered, so a test can wait for them):
--   n <body>             a Record notification (body printed with tostring)
--   disconnect <n> <a>   OnDisconnect with its argument count and argument
--   stats k=v ...        the module's counts, at the end
-- Fail raises an error; NotAFunction is a number. After `peers` departures
-- done() is called, which ends the receiver's loop.
io.stdout:setvbuf("line")
require "VeskaService"

local recording = {}

function recording.install(peers, done)
    local departed = 0
    function VeskaService.Record(body) print("n " .. tostring(body)) end
    function VeskaService.Fail() error("deliberate failure") end
    VeskaService.NotAFunction = 42
    function VeskaService.OnDisconnect(...)
        print("disconnect " .. select("#", ...) .. " " .. tostring((...)))
        departed = departed + 1
        if departed == peers then done() end
    end
end

function recording.report(loop)
    local s = loop.stats()
    local d = s.dropped
    print(string.format("stats notifications=%d handler_errors=%d disconnects=%d "
                            .. "not_text=%d not_json=%d too_deep=%d bad_head=%d no_handler=%d",
                        s.notifications, s.handler_errors, s.disconnects,
                        d.not_text, d.not_json, d.too_deep, d.bad_head, d.no_handler))
end

return recording
