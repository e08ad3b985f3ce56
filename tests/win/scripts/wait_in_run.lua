-- Waits in the module's loop for a minute; a Ctrl+C must end the wait.
require "VeskaService"
local loop = require "VeskaService.loop"
print("ready")
io.stdout:flush()
print(loop.run(60))
