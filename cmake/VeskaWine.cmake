# Programs of the Windows build run under Wine when CTest starts them: one
# Wine prefix inside the build folder, the debugger output
# (OutputDebugStringA) on standard error through the debugstr channel and
# nothing else from Wine, and no prompt to install Mono or Gecko.
#
# The 64-bit build runs under Wine's 64-bit loader itself (wine64: Debian
# keeps it in /usr/lib/wine). Debian's `wine` starts a PE32+ program
# through `start.exe /exec` in a process of its own, so a signal that a
# test sends to the process it started (SIGINT, Wine's Ctrl+C) would never
# reach the program.
if(CMAKE_SYSTEM_PROCESSOR STREQUAL "x86_64")
  find_program(VESKA_WINE wine64 HINTS /usr/lib/wine)
else()
  find_program(VESKA_WINE wine)
endif()
if(NOT VESKA_WINE)
  message(STATUS "${CMAKE_SYSTEM_PROCESSOR} Wine not found: the Windows tests cannot run here")
  return()
endif()
set(VESKA_WINEPREFIX ${PROJECT_BINARY_DIR}/wineprefix)
set(VESKA_WINE_ENVIRONMENT
  WINEPREFIX=${VESKA_WINEPREFIX} WINEDEBUG=-all,+debugstr WINEDLLOVERRIDES=mscoree,mshtml=)
set(CMAKE_CROSSCOMPILING_EMULATOR env ${VESKA_WINE_ENVIRONMENT} ${VESKA_WINE})
