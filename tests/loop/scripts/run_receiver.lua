-- lua5.3 run_receiver.lua PEERS: no event loop of its own; the module's
-- run() until stop() from the last OnDisconnect.
local recording = dofile(arg[0]:match("^(.*)/") .. "/recording.lua")
local loop = require "VeskaService.loop"

recording.install(tonumber(arg[1]), loop.stop)
print("ready")
assert(loop.run() == "stop")
recording.report(loop)
