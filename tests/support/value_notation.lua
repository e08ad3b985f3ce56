-- The notation in which the recording handlers of the end-to-end and relay
-- tests print the arguments they receive, one that tells every Lua value
-- apart: nil, true, false, i:5 (integer), f:2.5 (float), "text" (bytes
-- outside printable ASCII, quotes and backslashes escaped), {1=...,"key"=...}
-- (integer keys ascending, then string keys sorted). With `longest`, texts
-- above that many bytes print as len:<n> instead.
-- Loaded with dofile by the scripts; returns {quote = ..., render = ...}.
local notation = {}

function notation.quote(text, longest)
    if longest ~= nil and #text > longest then return "len:" .. #text end
    local escaped = text:gsub('[%c"\\\128-\255]', function(c)
        if c == '"' or c == "\\" then return "\\" .. c end
        return string.format("\\x%02x", c:byte())
    end)
    return '"' .. escaped .. '"'
end

function notation.render(value, longest)
    local kind = type(value)
    if kind == "nil" or kind == "boolean" then return tostring(value) end
    if kind == "number" then
        if math.type(value) == "integer" then return string.format("i:%d", value) end
        return string.format("f:%.17g", value)
    end
    if kind == "string" then return notation.quote(value, longest) end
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
    for _, key in ipairs(integers) do parts[#parts + 1] = key .. "=" .. notation.render(value[key], longest) end
    for _, key in ipairs(strings) do
        parts[#parts + 1] = notation.quote(key, longest) .. "=" .. notation.render(value[key], longest)
    end
    return "{" .. table.concat(parts, ",") .. "}"
end

return notation
