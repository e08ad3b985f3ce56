# Cross-compiling for 32-bit Windows (PE32, i686) with Debian's mingw-w64.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(VESKA_MINGW_TRIPLE i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-mingw-w64.cmake)
