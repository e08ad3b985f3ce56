# Cross-compiling for Windows with Debian's mingw-w64 (POSIX threads
# variant, so that std::thread and std::mutex work), included by the
# toolchain file of each architecture after it has set
# CMAKE_SYSTEM_PROCESSOR and VESKA_MINGW_TRIPLE (i686-w64-mingw32 or
# x86_64-w64-mingw32).
#
# libgcc, libstdc++ and winpthread are linked statically into every program
# and DLL, so that a build runs on Windows with no DLL but the system's and
# our own beside it.
if(NOT VESKA_MINGW_TRIPLE)
  message(FATAL_ERROR "use cmake/toolchain-i686-w64-mingw32.cmake or cmake/toolchain-x86_64-w64-mingw32.cmake")
endif()
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_C_COMPILER ${VESKA_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VESKA_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${VESKA_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${VESKA_MINGW_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${VESKA_MINGW_TRIPLE}-ranlib CACHE FILEPATH "")
set(CMAKE_OBJDUMP ${VESKA_MINGW_TRIPLE}-objdump CACHE FILEPATH "")

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# Libraries and headers come from the mingw-w64 sysroot and from the
# prefixes listed in CMAKE_PREFIX_PATH (the cross-built third-party
# libraries); build tools come from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${VESKA_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
