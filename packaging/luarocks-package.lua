-- The luarocks package of VeskaService, built with CMake; see scripts/luarocks-make.sh.
package = "VeskaService"
version = "0.1.0-1"
source = {
   url = "file://."
}
description = {
   summary = "Calls Lua handlers from notifications sent by another process",
   detailed = [[
      A Lua 5.3 module: notifications that a peer process sends over an
      inter-process channel become calls of the functions stored in the global
      table VeskaService, on the thread that loaded the module, inside the
      host's message loop.
   ]],
   license = "MIT"
}
dependencies = {
   "lua >= 5.3, < 5.4"
}
build = {
   type = "cmake",
   variables = {
      CMAKE_BUILD_TYPE = "Release",
      CMAKE_INSTALL_PREFIX = "$(PREFIX)",
      CMAKE_INSTALL_LIBDIR = "lib",
      -- luarocks deploys the rock's lib/ as the folder of C modules.
      VESKA_LUA_MODULE_DIR = "lib",
      VESKA_INSTALL_TOOLS = "OFF",
      VESKA_BUILD_TESTS = "OFF",
      VESKA_BUILD_BENCH = "OFF"
   }
}
