find_package(GTest REQUIRED)
include(GoogleTest)

# veska_add_gtest(NAME SOURCES a.cpp ... LIBS lib ... [LABELS threaded ...])
# Builds one GoogleTest executable and registers each of its cases with CTest.
# The label "threaded" marks tests that also run under ThreadSanitizer.
function(veska_add_gtest name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE GTest::gtest_main Threads::Threads ${T_LIBS})
  set(properties TIMEOUT 120 ENVIRONMENT "VESKA_BUILD_DIR=${PROJECT_BINARY_DIR}")
  if(T_LABELS)
    list(APPEND properties LABELS "${T_LABELS}")
  endif()
  if(WIN32)
    # Beside the DLLs in bin/; one CTest test per executable, since every
    # start under Wine costs a process launch.
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES ${properties})
    return()
  endif()
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin/tests)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
endfunction()
