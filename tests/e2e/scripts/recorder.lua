-- Records every handler call as one line of standard output:
--   call "<handler name>" <argument>
-- in a notation that tells every Lua value apart: nil, true, false, i:5
-- (integer), f:2.5 (float), "text" (bytes outside printable ASCII, quotes and
-- backslashes escaped), {1=...,"key"=...} (integer keys ascending, then string
-- keys sorted). Handlers: Record and OnDisconnect, one more per script
-- argument, and the special ones below. Prints "ready" once they are stored.
require "VeskaService"

local function quote(text)
    local escaped = text:gsub('[%c"\\\128-\255]', function(c)
        if c == '"' or c == "\\" then return "\\" .. c end
        return string.format("\\x%02x", c:byte())
    end)
    return '"' .. escaped .. '"'
end

local function render(value)
    local kind = type(value)
    if kind == "nil" or kind == "boolean" then return tostring(value) end
    if kind == "number" then
        if math.type(value) == "integer" then return string.format("i:%d", value) end
        return string.format("f:%.17g", value)
    end
    if kind == "string" then return quote(value) end
    if kind ~= "table" then return kind end
    local integers, strings = {}, {}
    for key in pairs(value) do
        if math.type(key) == "integer" then
            integers[#integers + 1] = key
        elseif type(key) == "string" then
            strings[#strings + 1] = key
        else
            error("unexpected key of type " .. type(key))
        end
    end
    table.sort(integers)
    table.sort(strings)
    local parts = {}
    for _, key in ipairs(integers) do parts[#parts + 1] = key .. "=" .. render(value[key]) end
    for _, key in ipairs(strings) do parts[#parts + 1] = quote(key) .. "=" .. render(value[key]) end
    return "{" .. table.concat(parts, ",") .. "}"
end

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
