-- lua5.3 luv_receiver.lua PEERS: a luv (libuv) program; a poll handle on the
-- module's descriptor pumps the messages. Ends after PEERS departures.
local recording = dofile(arg[0]:match("^(.*)/") .. "/recording.lua")
local uv = require "luv"
local loop = require "VeskaService.loop"

local watcher = uv.new_poll(loop.fd())
recording.install(tonumber(arg[1]), function() watcher:close() end)
watcher:start("r", function(err)
    assert(not err, err)
    loop.pump()
end)
print("ready")
uv.run()
recording.report(loop)
