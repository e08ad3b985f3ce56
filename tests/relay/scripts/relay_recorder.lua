-- Records every handler call as one line of standard output:
--   <handler name> <argument>
-- in a notation that tells every Lua value apart: nil, true, false, i:5
-- (integer), f:2.5 (float), "text" (bytes outside printable ASCII, quotes and
-- backslashes escaped; texts above 200 bytes as len:<n>), {1=...,"key"=...}
-- (integer keys ascending, then string keys sorted). One handler per script
-- argument. Prints "ready" once they are stored.
require "VeskaService"

local function quote(text)
    if #text > 200 then return "len:" .. #text end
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
        if math.type(key) == "integer" then integers[#integers + 1] = key else strings[#strings + 1] = key end
    end
    table.sort(integers)
    table.sort(strings)
    local parts = {}
    for _, key in ipairs(integers) do parts[#parts + 1] = key .. "=" .. render(value[key]) end
    for _, key in ipairs(strings) do parts[#parts + 1] = quote(key) .. "=" .. render(value[key]) end
    return "{" .. table.concat(parts, ",") .. "}"
end

for i = 1, #arg do
    local name = arg[i]
    VeskaService[name] = function(argument) print(name .. " " .. render(argument)) end
end
print("ready")
