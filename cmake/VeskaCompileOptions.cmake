# Warnings and sanitizers, applied to every target of the project.
add_compile_options(-Wall -Wextra -Wpedantic)
# Clang checks the locking rules that the code states with the attributes
# of libs/kespIPC/src/thread_annotations.h; a broken rule stops the build.
# (tests/thread_annotations checks that these flags catch a broken rule.)
set(VESKA_THREAD_SAFETY_OPTIONS -Wthread-safety -Werror=thread-safety)
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:${VESKA_THREAD_SAFETY_OPTIONS}>")
endif()
if(WIN32)
  # The C library's printf family with C99 formats (%zu, %lld) in C code
  # too, and M_PI and friends from <math.h>, as on Linux.
  add_compile_definitions(__USE_MINGW_ANSI_STDIO=1 _USE_MATH_DEFINES)
endif()

if(VESKA_SANITIZE AND VESKA_TSAN)
  message(FATAL_ERROR "VESKA_SANITIZE and VESKA_TSAN cannot be combined")
endif()
if(VESKA_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(VESKA_BUILD_FUZZ)
  if(VESKA_SANITIZE OR VESKA_TSAN)
    message(FATAL_ERROR "VESKA_BUILD_FUZZ brings its own sanitizers")
  endif()
  # Coverage for libFuzzer in every target; the fuzz targets link its driver.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined -fno-sanitize=vptr)
  add_link_options(-fsanitize=address,undefined)
endif()
if(VESKA_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# Module code is compiled with hidden visibility so that the Lua module
# exports nothing but its entry point.
set(VESKA_MODULE_VISIBILITY_OPTIONS -fvisibility=hidden -fvisibility-inlines-hidden)

# Thread-locals read on every notification (the decode's open arena, the
# handler call in progress) use the initial-exec model on ELF systems: a
# fixed offset from the thread pointer instead of a call into the dynamic
# linker in each function that reads them. They take a few of the bytes
# that glibc keeps for modules loaded later.
if(WIN32)
  set(VESKA_FAST_TLS_OPTIONS)
else()
  set(VESKA_FAST_TLS_OPTIONS -ftls-model=initial-exec)
endif()

# Link-time optimization of the module's own libraries in optimized Linux
# builds: they are linked as static parts into one module, and a
# notification's path crosses their small functions many times per member
# (a lookup, an arena bump, a record's release, a push). Sanitizer and fuzz
# builds keep the plain compile, and so do the Windows builds.
set(VESKA_MODULE_IPO OFF)
if(NOT WIN32 AND NOT VESKA_SANITIZE AND NOT VESKA_TSAN AND NOT VESKA_BUILD_FUZZ
   AND CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$")
  include(CheckIPOSupported)
  check_ipo_supported(RESULT VESKA_MODULE_IPO LANGUAGES CXX)
endif()
# Their archives then hold the compiler's intermediate code instead of
# machine code, and every program that links one (the module, the tests,
# the benchmarks) needs the linker's LTO plugin. GCC's driver loads its
# plugin on every link; clang's only on a link that asks for LTO, so with
# clang the archives pass that request on to whatever links them.
function(veska_module_optimization)
  if(VESKA_MODULE_IPO)
    set_target_properties(${ARGN} PROPERTIES INTERPROCEDURAL_OPTIMIZATION ON)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
      foreach(target IN LISTS ARGN)
        get_target_property(type ${target} TYPE)
        if(type STREQUAL "STATIC_LIBRARY")
          target_link_options(${target} INTERFACE ${CMAKE_CXX_COMPILE_OPTIONS_IPO})
        endif()
      endforeach()
    endif()
  endif()
endfunction()
