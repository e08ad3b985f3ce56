-- A handler that never returns, for veska-host: only a forced exit ends it.
require "VeskaService"
VeskaService.Stuck = function()
    io.stderr:write("stuck\n")
    io.stderr:flush()
    while true do end
end
print("ready")
io.stdout:flush()
