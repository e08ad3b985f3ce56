-- Handlers that show veska-host's collector pace: each prints one line.
require "VeskaService"

local kept

-- The pause as it stands; setting it is the only way to read it.
function VeskaService.Pause()
    local pause = collectgarbage("setpause", 200)
    collectgarbage("setpause", pause)
    print("pause " .. pause)
end

function VeskaService.SetPause(pause)
    collectgarbage("setpause", pause)
    print("set " .. pause)
end

-- Keeps about mib MiB of strings alive.
function VeskaService.Grow(mib)
    kept = {}
    for i = 1, mib * 16 do kept[i] = string.rep(string.char(i % 256), 65536 - 32) .. i end
    print("grown")
end

function VeskaService.Shrink()
    kept = nil
    collectgarbage("collect")
    print("shrunk")
end

print("ready")
