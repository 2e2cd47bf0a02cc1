# Where `cmake --install` puts things, relative to the install prefix, and the
# components the Debian packages are cut from (see cmake/Packaging.cmake):
#   adapter  the plug-in, its interface header, the schema files, the CMake package
#   tools    vestra-host, vestra-vms-sim with their manual pages, the simulated
#            SDK, the example sites
# Tests, benchmarks and the SDK test double install nothing.
include(GNUInstallDirs)

# The plug-in lives in a directory of its own: a host loads it by path.
set(VESTRA_INSTALL_PLUGINDIR "${CMAKE_INSTALL_LIBDIR}/vestra")
# The simulated SDK has the platform SDK's soname, so it must never sit on the
# loader's default path, where it could shadow the platform's library.
set(VESTRA_INSTALL_SIMSDKDIR "${VESTRA_INSTALL_PLUGINDIR}/sim")
set(VESTRA_INSTALL_SCHEMADIR "${CMAKE_INSTALL_DATADIR}/vestra/schema")
set(VESTRA_INSTALL_SITESDIR "${CMAKE_INSTALL_DATADIR}/vestra/sites")
set(VESTRA_INSTALL_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}/vestra")
set(VESTRA_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/VestraAdapter")

# vestra_path_from_bindir(<out-var> <install dir>): the install dir relative to
# the installed programs' directory, for programs that find their files beside
# them wherever the tree was installed.
function(vestra_path_from_bindir out_var dir)
  file(RELATIVE_PATH relative "/prefix/${CMAKE_INSTALL_BINDIR}" "/prefix/${dir}")
  set(${out_var} "${relative}" PARENT_SCOPE)
endfunction()

# Programs and the CMake package find their files relative to where they are
# installed, so every install directory must be relative to the prefix.
foreach(dir BINDIR LIBDIR INCLUDEDIR DATADIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    message(FATAL_ERROR "CMAKE_INSTALL_${dir} must be relative to the install prefix")
  endif()
endforeach()

# vestra_manual_page(<program target> <summary> <description>): the program's
# manual page, written from its --help at build time (cmake/help-to-man) so
# that it never says other than --help, and installed with the tools.
function(vestra_manual_page target summary description)
  # Windows has no manual pages, and the page is written by running the program.
  if(WIN32)
    return()
  endif()
  set(page "${CMAKE_CURRENT_BINARY_DIR}/${target}.1.gz")
  add_custom_command(OUTPUT "${page}"
    COMMAND sh "${PROJECT_SOURCE_DIR}/cmake/help-to-man" "$<TARGET_FILE:${target}>" "${target}"
            "${PROJECT_VERSION}" "${summary}" "${description}" "${page}"
    DEPENDS ${target} "${PROJECT_SOURCE_DIR}/cmake/help-to-man"
    COMMENT "Writing the manual page of ${target}"
    VERBATIM)
  add_custom_target(${target}-manual-page ALL DEPENDS "${page}")
  install(FILES "${page}" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1" COMPONENT tools)
  set_property(TARGET ${target} PROPERTY VESTRA_MANUAL_PAGE "${page}")
endfunction()
