# The licences of everything the MinGW-w64 build links into the DLL and the
# programs, installed into the ZIP's licenses/ directory: each from Debian's
# copyright file of the source package it was built from (the dependencies by
# scripts/build-windows-deps, the run-times with the cross toolchain), found in
# the build host's /usr/share/doc (VESTRA_DEBIAN_DOC_DIR), with the project's
# own terms.
set(VESTRA_DEBIAN_DOC_DIR "/usr/share/doc" CACHE PATH
  "Where the build host's Debian packages keep their copyright files")
set(_vestra_licences
  # file in licenses/       Debian package of the same source    what it covers
  "protobuf.txt"            libprotobuf-dev                      # the protobuf runtime (DLL, vestra-host)
  "curl.txt"                libcurl4-openssl-dev                 # libcurl (DLL, simulated SDK)
  "jsoncpp.txt"             libjsoncpp-dev                       # jsoncpp (DLL, vestra-host, simulated SDK)
  "cpprestsdk.txt"          libcpprest-dev                       # the cpprestsdk subset (DLL)
  "gcc-runtime.txt"         gcc-mingw-w64-base                   # libstdc++ and libgcc (all)
  "mingw-w64-runtime.txt"   mingw-w64-x86-64-dev)                # the C run-time start-up code and winpthreads (all)
while(_vestra_licences)
  list(POP_FRONT _vestra_licences _vestra_name _vestra_package)
  install(FILES "${VESTRA_DEBIAN_DOC_DIR}/${_vestra_package}/copyright"
    DESTINATION licenses RENAME "${_vestra_name}" COMPONENT adapter)
endwhile()
unset(_vestra_name)
unset(_vestra_package)

string(TIMESTAMP VESTRA_COPYRIGHT_YEAR "%Y" UTC)
configure_file("${CMAKE_CURRENT_LIST_DIR}/../debian/copyright.in"
  "${VESTRA_PACKAGE_DIR}/licenses/vestra-adapter.txt" @ONLY)
install(FILES "${VESTRA_PACKAGE_DIR}/licenses/vestra-adapter.txt" DESTINATION licenses COMPONENT adapter)
