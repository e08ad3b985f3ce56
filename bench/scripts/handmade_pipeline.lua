-- The pipeline a Lua user might write instead of the module: LuaSocket
-- accepts one peer on a Unix socket and reads newline-framed JSON, lua-cjson
-- decodes it, and the handler named by the head runs under pcall.
-- usage: lua5.3 handmade_pipeline.lua SOCKET_PATH HANDLER_SCRIPT COUNT
local cjson = require "cjson"
local unix = require "socket.unix"

io.stdout:setvbuf("line")
local socketPath, script, count = arg[1], arg[2], tonumber(arg[3])
VeskaService = {}
package.preload.VeskaService = function() return true end
dofile(script)
VeskaService.Expect({n = count})

local server = assert(unix())
assert(server:bind(socketPath))
assert(server:listen(1))
print("listening")
local peer = assert(server:accept())

local prefix = "zindle://notify/"
while true do
    local line = peer:receive("*l")
    if not line then break end
    local ok, document = pcall(cjson.decode, line)
    if ok and type(document) == "table" and type(document.head) == "string" then
        local at = string.find(document.head, prefix, 1, true)
        if at then
            local handler = VeskaService[string.sub(document.head, at + #prefix)]
            if type(handler) == "function" then pcall(handler, document.body) end
        end
    end
end
