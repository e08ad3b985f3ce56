# Debian packages: liblua5.3-dev, libjson-c-dev, libpugixml-dev.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
pkg_check_modules(LUA53 REQUIRED IMPORTED_TARGET lua5.3)
pkg_check_modules(JSONC REQUIRED IMPORTED_TARGET json-c)
pkg_check_modules(PUGIXML REQUIRED IMPORTED_TARGET pugixml)

# Lua modules on Linux take the Lua API from the interpreter that loads them,
# so the module gets only the headers; programs and tests link liblua.
add_library(veska_lua_headers INTERFACE)
target_include_directories(veska_lua_headers INTERFACE ${LUA53_INCLUDE_DIRS})
