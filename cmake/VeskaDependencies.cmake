# Debian packages: liblua5.3-dev, libjson-c-dev, libpugixml-dev, rapidjson-dev. On Windows
# the same names come from VESKA_THIRD_PARTY_PREFIX, where
# scripts/build-win32.sh cross-builds them (lua5.3 is lua53.dll there).
if(WIN32)
  set(VESKA_THIRD_PARTY_PREFIX "" CACHE PATH "Prefix of the cross-built Lua, json-c, pugixml and GoogleTest")
  if(NOT VESKA_THIRD_PARTY_PREFIX)
    message(FATAL_ERROR "Set VESKA_THIRD_PARTY_PREFIX (scripts/build-win32.sh does)")
  endif()
  set(ENV{PKG_CONFIG_LIBDIR} "${VESKA_THIRD_PARTY_PREFIX}/lib/pkgconfig")
  set(ENV{PKG_CONFIG_PATH} "")
  # Lua's DLL and interpreter go beside our programs.
  file(COPY ${VESKA_THIRD_PARTY_PREFIX}/bin/lua53.dll ${VESKA_THIRD_PARTY_PREFIX}/bin/lua.exe
       DESTINATION ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
endif()
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
pkg_check_modules(LUA53 REQUIRED IMPORTED_TARGET lua5.3)
pkg_check_modules(JSONC REQUIRED IMPORTED_TARGET json-c)
pkg_check_modules(PUGIXML REQUIRED IMPORTED_TARGET pugixml)

# RapidJSON (Debian rapidjson-dev), headers only. A cross build must not see
# the rest of the host's /usr/include, so it gets a copy of RapidJSON's
# folder alone in the build tree.
find_path(VESKA_RAPIDJSON_DIR rapidjson/reader.h PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH REQUIRED)
add_library(veska_rapidjson INTERFACE)
if(WIN32)
  file(COPY ${VESKA_RAPIDJSON_DIR}/rapidjson DESTINATION ${CMAKE_BINARY_DIR}/third_party/include)
  target_include_directories(veska_rapidjson SYSTEM INTERFACE ${CMAKE_BINARY_DIR}/third_party/include)
else()
  target_include_directories(veska_rapidjson SYSTEM INTERFACE ${VESKA_RAPIDJSON_DIR})
endif()

# Lua modules on Linux take the Lua API from the interpreter that loads them,
# so the module gets only the headers; programs and tests link liblua. On
# Windows a module imports the API from lua53.dll, so it links it too.
add_library(veska_lua_headers INTERFACE)
target_include_directories(veska_lua_headers INTERFACE ${LUA53_INCLUDE_DIRS})
if(WIN32)
  target_link_libraries(veska_lua_headers INTERFACE PkgConfig::LUA53)
endif()
