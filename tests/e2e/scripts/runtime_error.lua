-- Fails while the host runs it: the host reports the error as lua5.3 does.
local function fail() error("deliberate startup failure") end
fail()
