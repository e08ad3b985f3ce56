-- The luarocks package of VeskaService, built from this source folder:
--
--   luarocks make                  (into the default tree; --local: ~/.luarocks)
--   luarocks lint veskaservice-scm-1.rockspec
--
-- CMake builds the Lua module, veska-host, kesp-send and the C libraries
-- in build.luarocks/, on every core (CMAKE_BUILD_PARALLEL_LEVEL overrides
-- the count). Installed into the rock: lib/VeskaService.so, the only Lua
-- module (it also carries VeskaService.loop, which Lua's all-in-one loader
-- finds in it); bin/ with the programs; clib/ with the C libraries, their
-- pkg-config (clib/pkgconfig) and CMake package files (clib/cmake); the C
-- headers in include/; share/ with the man pages and the systemd user unit
-- (docs/operations.md says how to reach them). luarocks makes every file
-- under lib/ a Lua module, so the C libraries stay in clib/, where the
-- programs and the module find them through their run path. kesp-relay (MQTT, libmosquitto) is not part
-- of the rock: build it with CMake.
rockspec_format = "3.0"
package = "VeskaService"
version = "scm-1"
source = {
   url = "git+file://."
}
description = {
   summary = "Calls Lua handlers from notifications sent by another process",
   detailed = [[
      A Lua 5.3 module: notifications that a peer process sends over a local
      inter-process channel become calls of the functions stored in the global
      table VeskaService, on the thread that loaded the module, inside the
      host's message loop. Comes with veska-host, a Lua host with a message
      loop, kesp-send, a command-line peer, and the C libraries and headers
      for peers and hosts written in C.
   ]],
   license = "MIT",
   labels = { "ipc", "notifications", "event-loop" }
}
supported_platforms = { "linux" }
dependencies = {
   "lua >= 5.3, < 5.4"
}
external_dependencies = {
   JSONC = { header = "json-c/json.h", library = "json-c" },
   PUGIXML = { header = "pugixml.hpp", library = "pugixml" },
   RAPIDJSON = { header = "rapidjson/reader.h" }  -- headers only
}
build = {
   type = "command",
   build_command = [[
      cmake -S . -B build.luarocks \
         -DCMAKE_BUILD_TYPE=Release \
         "-DCMAKE_PREFIX_PATH=$(JSONC_DIR);$(PUGIXML_DIR);$(RAPIDJSON_DIR)" \
         "-DCMAKE_INSTALL_PREFIX=$(PREFIX)" \
         -DCMAKE_INSTALL_BINDIR=bin \
         -DCMAKE_INSTALL_LIBDIR=clib \
         -DVESKA_LUA_MODULE_DIR=lib \
         "-DVESKA_INSTALL_LIBRARY_RPATH=$(PREFIX)/clib" \
         -DVESKA_INSTALL_TOOLS=ON \
         -DVESKA_INSTALL_DEVELOPMENT=ON \
         -DVESKA_BUILD_TESTS=OFF \
         -DVESKA_BUILD_BENCH=OFF \
         -DVESKA_BUILD_RELAY=OFF &&
      cmake --build build.luarocks --parallel "${CMAKE_BUILD_PARALLEL_LEVEL:-$(getconf _NPROCESSORS_ONLN)}"
   ]],
   install_command = "cmake --install build.luarocks"
}
