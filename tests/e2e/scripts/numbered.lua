-- Handlers for the tests of what a sender learns when its host stops or
-- dies in the middle of a stream of numbered notes:
--   Note({n = N, ...})  "note N" once handled; "gap N" when N is not the
--                       next number
--   OnDisconnect        "disconnect"
-- arg[1]: microseconds of work each note takes first, so that the sender
-- gets ahead of the host.
require "VeskaService"

local work = (tonumber(arg[1]) or 0) / 1e6
local count = 0

function VeskaService.Note(body)
    if work > 0 then
        local finish = os.clock() + work
        while os.clock() < finish do end
    end
    count = count + 1
    if body.n ~= count then print("gap " .. tostring(body.n)) end
    print("note " .. tostring(body.n))
end

function VeskaService.OnDisconnect() print("disconnect") end

print("ready")
