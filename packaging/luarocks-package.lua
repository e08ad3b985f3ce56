-- The luarocks package of VeskaService. scripts/luarocks-make.sh hands it
-- to `luarocks make` under the file name luarocks requires (a copy in
-- build.luarocks/); luarocks then builds the
-- source folder with CMake and installs the Lua module VeskaService, the
-- programs veska-host and kesp-send, and the C libraries these need.
package = "VeskaService"
version = "0.2.0-1"
source = {
   url = "file://."
}
description = {
   summary = "Calls Lua handlers from notifications sent by another process",
   detailed = [[
      A Lua 5.3 module: notifications that a peer process sends over a local
      inter-process channel become calls of the functions stored in the global
      table VeskaService, on the thread that loaded the module, inside the
      host's message loop. Comes with veska-host, a Lua host with a message
      loop, and kesp-send, a command-line peer.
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
      CMAKE_INSTALL_BINDIR = "bin",
      -- luarocks turns every file under the package's lib/ into a Lua
      -- module, so lib/ holds VeskaService.so alone; the C libraries stay
      -- in clib/ inside the package, where the programs and the module find
      -- them through their run path. VeskaService.so also carries
      -- VeskaService.loop (the entry point luaopen_VeskaService_loop), which
      -- Lua's all-in-one C loader finds in it: `require "VeskaService.loop"`
      -- needs no file of its own.
      VESKA_LUA_MODULE_DIR = "lib",
      CMAKE_INSTALL_LIBDIR = "clib",
      VESKA_INSTALL_LIBRARY_RPATH = "$(PREFIX)/clib",
      VESKA_INSTALL_TOOLS = "ON",
      VESKA_INSTALL_DEVELOPMENT = "OFF",
      VESKA_BUILD_TESTS = "OFF",
      VESKA_BUILD_BENCH = "OFF"
   }
}
