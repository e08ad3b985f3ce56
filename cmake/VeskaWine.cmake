# Programs of the Windows build run under Wine when CTest starts them: one
# Wine prefix inside the build folder, the debugger output
# (OutputDebugStringA) on standard error through the debugstr channel and
# nothing else from Wine, and no prompt to install Mono or Gecko.
find_program(VESKA_WINE wine)
if(NOT VESKA_WINE)
  message(STATUS "wine not found: the Windows tests cannot run here")
  return()
endif()
set(VESKA_WINEPREFIX ${PROJECT_BINARY_DIR}/wineprefix)
set(VESKA_WINE_ENVIRONMENT
  WINEPREFIX=${VESKA_WINEPREFIX} WINEDEBUG=-all,+debugstr WINEDLLOVERRIDES=mscoree,mshtml=)
set(CMAKE_CROSSCOMPILING_EMULATOR env ${VESKA_WINE_ENVIRONMENT} ${VESKA_WINE})
