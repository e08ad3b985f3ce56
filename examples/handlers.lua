-- Example handlers for veska-host: each notification's head names one of
-- the functions of the VeskaService table; its body is the one argument.
--
--   veska-host examples/handlers.lua
--   kesp-send --handler Greet --body '{"name": "Ada"}'
--
-- Under a stock lua5.3 (LUA_CPATH_5_3="build/lib/?.so;;" lua5.3
-- examples/handlers.lua) it runs the module's own loop until Ctrl-C or Quit.

local VeskaService = require "VeskaService"
local loop = require "VeskaService.loop"

-- A readable form of a handler's argument: tables with sorted keys.
local function describe(value)
  if type(value) ~= "table" then
    if type(value) == "string" then return string.format("%q", value) end
    return tostring(value) .. (math.type(value) == "float" and " (float)" or "")
  end
  local keys = {}
  for key in pairs(value) do keys[#keys + 1] = key end
  table.sort(keys, function(a, b)
    if type(a) == type(b) then return a < b end
    return type(a) == "number"
  end)
  local parts = {}
  for _, key in ipairs(keys) do
    local name = type(key) == "number" and "[" .. key .. "]" or key
    parts[#parts + 1] = name .. " = " .. describe(value[key])
  end
  return "{" .. table.concat(parts, ", ") .. "}"
end

function VeskaService.Greet(body)
  print("Greet: hello, " .. tostring(body and body.name or "stranger"))
end

function VeskaService.Show(body)
  print("Show: " .. describe(body))
end

function VeskaService.Fail(body)
  error("Fail was asked to fail with " .. describe(body))
end

function VeskaService.OnDisconnect(nothing)
  print("OnDisconnect: a peer went away (argument " .. tostring(nothing) .. ")")
end

function VeskaService.Quit()
  print("Quit: ending the host")
  if host then host.quit(0) else loop.stop() end
end

print("handlers ready: " .. table.concat((function()
  local names = {}
  for name in pairs(VeskaService) do names[#names + 1] = name end
  table.sort(names)
  return names
end)(), ", "))

-- veska-host runs its message loop after the script; a stock interpreter
-- would end here, so the script runs the loop itself.
if not host then
  io.stdout:setvbuf("line")
  local ended, reason = loop.run()
  if not ended then
    io.stderr:write("cannot receive notifications: ", reason, "\n")
    os.exit(1)
  end
  print("loop ended: " .. ended)
end
