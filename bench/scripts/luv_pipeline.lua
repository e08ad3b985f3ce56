-- The pipeline a Lua user would build with luv instead of the module: a luv
-- Unix-socket server reads newline-framed JSON from one peer, lua-cjson
-- decodes each line, and the handler named by the head runs under pcall.
-- usage: lua5.3 luv_pipeline.lua SOCKET_PATH HANDLER_SCRIPT COUNT
local uv = require "luv"
local cjson = require "cjson"

io.stdout:setvbuf("line")
local socketPath, script, count = arg[1], arg[2], tonumber(arg[3])
VeskaService = {}
package.preload.VeskaService = function() return true end
dofile(script)
VeskaService.Expect({n = count})

local prefix = "zindle://notify/"
local function dispatch(line)
    local ok, document = pcall(cjson.decode, line)
    if ok and type(document) == "table" and type(document.head) == "string" then
        local at = string.find(document.head, prefix, 1, true)
        if at then
            local handler = VeskaService[string.sub(document.head, at + #prefix)]
            if type(handler) == "function" then pcall(handler, document.body) end
        end
    end
end

local server = uv.new_pipe(false)
assert(server:bind(socketPath))
assert(server:listen(1, function()
    local peer = uv.new_pipe(false)
    server:accept(peer)
    local pieces = {}  -- the start of a line that has not ended yet
    peer:read_start(function(err, data)
        if err or not data then
            peer:close()
            server:close()
            return
        end
        local from = 1
        while true do
            local nl = string.find(data, "\n", from, true)
            if not nl then break end
            if #pieces > 0 then
                pieces[#pieces + 1] = string.sub(data, from, nl - 1)
                dispatch(table.concat(pieces))
                pieces = {}
            else
                dispatch(string.sub(data, from, nl - 1))
            end
            from = nl + 1
        end
        if from <= #data then pieces[#pieces + 1] = string.sub(data, from) end
    end)
end))
print("listening")
uv.run()
