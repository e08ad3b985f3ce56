-- Records every handler call as one line of standard output:
--   call "<handler name>" <argument>
-- in the notation of tests/support/value_notation.lua. Handlers: Record and
-- OnDisconnect, one more per script argument, and the special ones below.
-- Prints "ready" once they are stored.
require "VeskaService"

local notation = dofile((arg[0]:match("^(.*)[/\\]") or ".") .. "/../../support/value_notation.lua")
local quote, render = notation.quote, notation.render

-- Stores a recording handler for each name in the current VeskaService table.
local function install(names)
    for _, name in ipairs(names) do
        VeskaService[name] = function(argument) print("call " .. quote(name) .. " " .. render(argument)) end
    end
end

local names = {"Record", "OnDisconnect"}
for i = 1, #arg do names[#names + 1] = arg[i] end
install(names)

VeskaService.NotAFunction = 42
VeskaService.Fail = function() error("deliberate failure") end
-- PumpUntilRecorded(): runs the message loop from inside this handler until
-- a Record call has run in it, then raises: the packet that came after this
-- one is handled before this one ends. Prints "pumping" first and "pumped"
-- once the Record call ran; gives up after 20 s.
VeskaService.PumpUntilRecorded = function()
    local loop = require "VeskaService.loop"
    local record = VeskaService.Record
    local recorded = false
    VeskaService.Record = function(argument)
        record(argument)
        recorded = true
    end
    print("pumping")
    io.stdout:flush()
    local giveUp = os.time() + 20
    while not recorded and os.time() < giveUp do loop.pump() end
    VeskaService.Record = record
    print(recorded and "pumped" or "gave up")
    error("raised after the inner packet")
end
-- Quit(code): ends the host with that exit code (0 without one).
VeskaService.Quit = function(code)
    print("quit")
    host.quit(code)
end
-- Reload(names): loads the module again in this state, which replaces the
-- VeskaService table, and stores recording handlers for names in the new one.
VeskaService.Reload = function(newNames)
    local old = VeskaService
    package.loaded.VeskaService = nil
    require "VeskaService"
    print("reloaded " .. (rawequal(old, VeskaService) and "same table" or "new table"))
    install(newNames)
end

print("ready")
