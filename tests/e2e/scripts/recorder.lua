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
