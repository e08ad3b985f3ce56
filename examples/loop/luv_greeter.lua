-- Notifications in a luv (libuv) program: a poll handle on loop.fd() pumps
-- the waiting messages whenever the descriptor is readable. Ctrl-C or
-- SIGTERM ends it.
--
--   LUA_CPATH_5_3="build/lib/?.so;;" lua5.3 examples/loop/luv_greeter.lua
--   kesp-send --handler Greet --body '{"name": "Ada"}'
package.path = (arg[0]:match("^(.*)/") or ".") .. "/?.lua;" .. package.path
local greeter = require "greeter"
local uv = require "luv"
local loop = require "VeskaService.loop"

local messages = uv.new_poll(loop.fd())
messages:start("r", function(err)
    assert(not err, err)
    loop.pump(100)  -- at most 100 events, so timers and other handles get their turn
end)

local signals = {}
local function finish()
    for _, handle in ipairs(signals) do handle:close() end
    messages:close()
end
for _, name in ipairs {"sigint", "sigterm"} do
    local handle = uv.new_signal()
    handle:start(name, finish)
    signals[#signals + 1] = handle
end

print("waiting for notifications (Ctrl-C ends)")
uv.run()  -- returns once every handle is closed
greeter.report()
