-- Waits in the module's loop for a minute; a Ctrl+C must end the wait.
-- run returns "interrupted", and Lua's own action (lua.exe's SIGINT
-- handler, which raises "interrupted!" at the next hook) does not run.
require "VeskaService"
local loop = require "VeskaService.loop"
print("ready")
io.stdout:flush()
print(pcall(loop.run, 60))
io.stdout:flush()
