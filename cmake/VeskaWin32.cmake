# What the Windows build ships, beyond the targets' own install rules.

# veska_strip_windows_binary(TARGET): after each link the binary is stripped
# of its symbols and debug information, which go to <file>.debug beside it
# in the build tree (found by debuggers through the debug link).
function(veska_strip_windows_binary target)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:${target}> $<TARGET_FILE:${target}>.debug
    COMMAND ${CMAKE_OBJCOPY} --strip-all --add-gnu-debuglink=$<TARGET_FILE:${target}>.debug $<TARGET_FILE:${target}>
    VERBATIM)
endfunction()

# Lua's DLL beside the installed programs, which import it, and the
# interpreter, which finds the module in ..\lib\lua\5.3 by its default
# package.cpath.
if(VESKA_INSTALL_TOOLS)
  install(PROGRAMS ${VESKA_THIRD_PARTY_PREFIX}/bin/lua53.dll ${VESKA_THIRD_PARTY_PREFIX}/bin/lua.exe
          DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
