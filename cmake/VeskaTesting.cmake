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
    # Beside the DLLs in bin/. One CTest test per test suite, not per case,
    # since every start under Wine costs a process launch; suites still get
    # a process each, so process-wide state (the service) never leaks from
    # one suite into another.
    set(suites "")
    foreach(source IN LISTS T_SOURCES)
      get_filename_component(path ${source} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
      file(READ ${path} text)
      string(REGEX MATCHALL "TEST(_F|_P)?\\([A-Za-z0-9_]+," found "${text}")
      foreach(match IN LISTS found)
        string(REGEX REPLACE "TEST(_F|_P)?\\(([A-Za-z0-9_]+)," "\\2" suite "${match}")
        list(APPEND suites ${suite})
      endforeach()
    endforeach()
    list(REMOVE_DUPLICATES suites)
    foreach(suite IN LISTS suites)
      add_test(NAME ${name}.${suite} COMMAND ${name} --gtest_filter=${suite}.*)
      set_tests_properties(${name}.${suite} PROPERTIES ${properties})
    endforeach()
    return()
  endif()
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin/tests)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
endfunction()
