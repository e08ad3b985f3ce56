-- Does not compile: the host reports the error as lua5.3 does.
local value = = 1
