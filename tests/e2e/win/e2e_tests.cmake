# The end-to-end tests on Windows, under Wine here: the dispatch suite of
# Linux on the Windows process runner, and the host's own Windows cases.
add_library(veska_e2e_support STATIC win/process.cpp recording_host.cpp)
target_link_libraries(veska_e2e_support PUBLIC veska_test_support GTest::gtest PkgConfig::LUA53)
# Quote-only: process.h must not hide the C runtime's <process.h>.
target_compile_options(veska_e2e_support PUBLIC -iquote ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_definitions(veska_e2e_support PUBLIC
  E2E_VESKA_HOST="$<TARGET_FILE:veska-host>"
  E2E_KESP_SEND="$<TARGET_FILE:kesp-send>"
  E2E_EXAMPLE_PEER="$<TARGET_FILE:kesp-example-peer>"
  E2E_LUA="$<TARGET_FILE_DIR:veska-host>/lua.exe"
  E2E_SCRIPT_DIR="${CMAKE_CURRENT_SOURCE_DIR}/scripts")

veska_add_gtest(e2e_dispatch_tests SOURCES dispatch_e2e_test.cpp LIBS veska_e2e_support)
veska_add_gtest(e2e_host_tests SOURCES win/host_e2e_test.cpp LIBS veska_e2e_support)
foreach(test_target e2e_dispatch_tests e2e_host_tests)
  add_dependencies(${test_target} veska-host VeskaService kesp-send kesp-example-peer)
endforeach()
