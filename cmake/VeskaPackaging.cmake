# veska_install_c_library(TARGET DESCRIPTION text [HEADER_SUBDIR dir] HEADERS file...)
# Installs a C library of the project as another project expects to find it:
# the versioned shared object (lib<TARGET>.so.1 with its development link),
# its headers (in include/, or include/<dir>/ with HEADER_SUBDIR), a pkg-config file <TARGET>.pc and the CMake package files
# for find_package(<TARGET> CONFIG), which gives the target <TARGET>::<TARGET>.
# All of them are relocatable, so `cmake --install --prefix` can pick any
# prefix after configuring.
include(CMakePackageConfigHelpers)

set(VESKA_C_LIBRARY_SOVERSION 1)
set(VESKA_C_LIBRARY_VERSION 1.0.0)

function(veska_install_c_library target)
  cmake_parse_arguments(L "" "DESCRIPTION;HEADER_SUBDIR" "HEADERS" ${ARGN})
  set_target_properties(${target} PROPERTIES
    VERSION ${VESKA_C_LIBRARY_VERSION}
    SOVERSION ${VESKA_C_LIBRARY_SOVERSION})

  if(NOT VESKA_INSTALL_DEVELOPMENT)
    install(TARGETS ${target} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_SKIP
      RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    return()
  endif()
  install(TARGETS ${target} EXPORT ${target}Targets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(FILES ${L_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${L_HEADER_SUBDIR})

  # pkg-config: the prefix is found from the .pc file's own folder.
  set(pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
  file(RELATIVE_PATH pc_to_prefix "/prefix/${pc_dir}" "/prefix")
  string(REGEX REPLACE "/$" "" pc_to_prefix "${pc_to_prefix}")
  set(PC_NAME ${target})
  set(PC_DESCRIPTION "${L_DESCRIPTION}")
  set(PC_PREFIX "\${pcfiledir}/${pc_to_prefix}")
  configure_file(${PROJECT_SOURCE_DIR}/cmake/templates/library.pc.in
                 ${CMAKE_CURRENT_BINARY_DIR}/${target}.pc @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${target}.pc DESTINATION ${pc_dir})

  # CMake package: <TARGET>Config.cmake, its version file and the exported target.
  set(cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/${target})
  set(PACKAGE_TARGET ${target})
  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/templates/LibraryConfig.cmake.in
    ${CMAKE_CURRENT_BINARY_DIR}/${target}Config.cmake
    INSTALL_DESTINATION ${cmake_dir})
  write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/${target}ConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
  install(EXPORT ${target}Targets NAMESPACE ${target}:: DESTINATION ${cmake_dir})
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${target}Config.cmake
                ${CMAKE_CURRENT_BINARY_DIR}/${target}ConfigVersion.cmake
          DESTINATION ${cmake_dir})
endfunction()
