# The CMake package a host's build finds with find_package(VestraAdapter 1.0
# CONFIG), and what `cpack` cuts from the install components of
# cmake/Install.cmake: two Debian packages (see scripts/package), or in the
# Windows build one ZIP for Windows hosts (see scripts/package-windows).
include(CMakePackageConfigHelpers)

set(VESTRA_PACKAGE_DIR "${PROJECT_BINARY_DIR}/package")
if(WIN32)
  set(VESTRA_PLUGIN_FILE_NAME "vestra_adapter.dll")
else()
  set(VESTRA_PLUGIN_FILE_NAME "${CMAKE_SHARED_LIBRARY_PREFIX}vestra_adapter${CMAKE_SHARED_LIBRARY_SUFFIX}")
endif()
set(VESTRA_SCHEMA_FILE_NAMES)
foreach(proto IN LISTS VESTRA_SCHEMA_FILES)
  get_filename_component(name "${proto}" NAME)
  list(APPEND VESTRA_SCHEMA_FILE_NAMES "${name}")
endforeach()

configure_package_config_file(
  "${CMAKE_CURRENT_LIST_DIR}/VestraAdapterConfig.cmake.in"
  "${VESTRA_PACKAGE_DIR}/VestraAdapterConfig.cmake"
  INSTALL_DESTINATION "${VESTRA_INSTALL_CMAKEDIR}"
  PATH_VARS CMAKE_INSTALL_INCLUDEDIR VESTRA_INSTALL_PLUGINDIR VESTRA_INSTALL_SCHEMADIR
  NO_CHECK_REQUIRED_COMPONENTS_MACRO)
write_basic_package_version_file(
  "${VESTRA_PACKAGE_DIR}/VestraAdapterConfigVersionBasic.cmake"
  VERSION "${PROJECT_VERSION}"
  COMPATIBILITY SameMajorVersion)
# The compiler a Windows host must use with this build's plug-in (see the
# template); on Linux GCC and Clang share libstdc++, and nothing is checked.
if(MSVC)
  set(VESTRA_CXX_RUNTIME "MSVC")
elseif(MINGW)
  set(VESTRA_CXX_RUNTIME "MinGW")
else()
  set(VESTRA_CXX_RUNTIME "")
endif()
configure_file("${CMAKE_CURRENT_LIST_DIR}/VestraAdapterConfigVersion.cmake.in"
  "${VESTRA_PACKAGE_DIR}/VestraAdapterConfigVersion.cmake" @ONLY)
install(FILES
  "${VESTRA_PACKAGE_DIR}/VestraAdapterConfig.cmake"
  "${VESTRA_PACKAGE_DIR}/VestraAdapterConfigVersion.cmake"
  "${VESTRA_PACKAGE_DIR}/VestraAdapterConfigVersionBasic.cmake"
  DESTINATION "${VESTRA_INSTALL_CMAKEDIR}"
  COMPONENT adapter)

if(WIN32)
  # One ZIP: the plug-in DLL, its header, the schema files and the CMake
  # package, with vestra-host.exe and the simulated SDK to try it out, a
  # README and the licences of what the binaries hold.
  configure_file("${CMAKE_CURRENT_LIST_DIR}/windows/zip/README.txt.in"
    "${VESTRA_PACKAGE_DIR}/README.txt" @ONLY NEWLINE_STYLE CRLF)
  install(FILES "${VESTRA_PACKAGE_DIR}/README.txt" DESTINATION . COMPONENT adapter)
  if(MINGW)
    include("${CMAKE_CURRENT_LIST_DIR}/windows/Licences.cmake")
  endif()
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_NAME vestra-adapter)
  set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
  set(CPACK_SYSTEM_NAME windows-x64)
  set(CPACK_COMPONENTS_ALL adapter tools)
  set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
  set(CPACK_STRIP_FILES ON)
  include(CPack)
  add_custom_target(vestra_packaged)
  add_dependencies(vestra_packaged vestra_adapter vestra-host isms_sdk_sim)
  return()
endif()

# Debian packages.
set(VESTRA_PACKAGE_MAINTAINER "Vestra adapter maintainers <vestra-adapter@example.com>"
  CACHE STRING "The Maintainer of the Debian packages")

# vestra_package_docs(<component> <package>): the copyright file and a changelog
# of this version in the package's doc directory, as Debian asks of every
# package. Their dates honour SOURCE_DATE_EPOCH (scripts/package sets it to the
# last commit's time).
function(vestra_package_docs component package)
  string(TIMESTAMP date "%a, %d %b %Y %H:%M:%S +0000" UTC)
  string(TIMESTAMP VESTRA_COPYRIGHT_YEAR "%Y" UTC)
  set(doc "${VESTRA_PACKAGE_DIR}/doc/${package}")
  configure_file("${CMAKE_CURRENT_FUNCTION_LIST_DIR}/debian/copyright.in" "${doc}/copyright" @ONLY)
  file(WRITE "${doc}/changelog"
    "${package} (${PROJECT_VERSION}) stable; urgency=medium\n\n"
    "  * Version ${PROJECT_VERSION}.\n\n"
    " -- ${VESTRA_PACKAGE_MAINTAINER}  ${date}\n")
  execute_process(COMMAND gzip -9nf "${doc}/changelog" COMMAND_ERROR_IS_FATAL ANY)
  install(FILES "${doc}/copyright" "${doc}/changelog.gz"
    DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}"
    COMPONENT ${component})
endfunction()
vestra_package_docs(adapter vestra-adapter)
vestra_package_docs(tools vestra-adapter-tools)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vestra-adapter)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL adapter tools)
set(CPACK_COMPONENT_TOOLS_DEPENDS adapter)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VESTRA_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Run-time dependencies come from the binaries themselves (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_ADAPTER_PACKAGE_NAME vestra-adapter)
# dpkg-shlibdeps finds libcurl4 but asks only for the version of the newest
# function the plug-in calls; the plug-in also needs an option libcurl knows
# only from VESTRA_CURL_MIN_VERSION on.
set(CPACK_DEBIAN_ADAPTER_PACKAGE_DEPENDS "libcurl4 (>= ${VESTRA_CURL_MIN_VERSION})")
set(CPACK_DEBIAN_ADAPTER_DESCRIPTION "device-adapter plug-in for a video-integration platform
The plug-in libvestra_adapter.so, which a video-integration host loads with
dlopen to reach a video management system: login, the camera catalogue, live
view and PTZ. Its only export is CreateVestraImp; requests and replies are
protocol-buffer messages of package ORVANTA.

This package holds the plug-in (in /usr/${VESTRA_INSTALL_PLUGINDIR}), its
interface header, the fifteen .proto files of the messages, from which a host
generates its own classes, and a CMake package: find_package(VestraAdapter).

The plug-in needs the video platform's SDK library, libISMSSDK.so, on the
loader's search path. The platform provides that library; no Debian package
does.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME vestra-adapter-tools)
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "command-line host and simulated VMS for the Vestra device adapter
vestra-host loads the plug-in and drives it from the command line: the camera
catalogue, live view, PTZ, or a whole session. vestra-vms-sim plays a video
management system on one address and port; with the simulated SDK library and
the example site it lets the plug-in be tried without a video platform.

The simulated SDK is installed in a private directory,
/usr/${VESTRA_INSTALL_SIMSDKDIR}, where the loader never looks by itself,
so it cannot stand in for a platform's libISMSSDK.so.")

include(CPack)

# Everything the packages hold, for scripts/package to build alone: the tests
# and benchmarks stay unbuilt (it also sets CMAKE_SKIP_INSTALL_ALL_DEPENDENCY,
# so that cpack does not build them either).
add_custom_target(vestra_packaged)
add_dependencies(vestra_packaged vestra_adapter vestra-host vestra-vms-sim isms_sdk_sim
  vestra-host-manual-page vestra-vms-sim-manual-page)
