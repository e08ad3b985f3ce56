-- veska-host script: host.watch on standard input, host.after timers and
-- host.cancel, beside notifications. Lines:
--   read <line>          each line arriving on standard input
--   eof                  standard input ended (the watch cancels itself)
--   after <name>         a timer ran
--   n <body>             a Record notification
-- Errors of misuse are printed at start as "misuse <message>".
require "VeskaService"
local unistd = require "posix.unistd"
io.stdout:setvbuf("line")

for _, call in ipairs {
    function() host.watch(-1, print) end,
    function() host.watch(0) end,
    function() host.after(-5, print) end,
    function() host.after("soon", print) end,
} do
    print("misuse " .. select(2, pcall(call)))
end

local input
input = host.watch(unistd.STDIN_FILENO, function(fd)
    local data = unistd.read(fd, 4096)
    if data == nil or #data == 0 then
        print("eof")
        print("cancel watch " .. tostring(host.cancel(input)))
        host.after(50, function() print("after last") end)
        return
    end
    for line in data:gmatch("[^\n]+") do print("read " .. line) end
end)

-- A descriptor that is not open ends its watch (with a line on standard error).
host.watch(1000, function() print("closed descriptor called") end)

local never = host.after(10, function() print("after never") end)
print("cancel " .. tostring(host.cancel(never)) .. " " .. tostring(host.cancel(never)))
host.after(0, function()
    print("after first")
    host.after(20, function() print("after chained") end)
    error("timer failure")
end)

function VeskaService.Record(body) print("n " .. tostring(body)) end
function VeskaService.Quit() host.quit(0) end
print("ready")
