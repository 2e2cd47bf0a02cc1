# Imported targets for everything the project builds against.
#
#   vestra::protobuf_private  libprotobuf 3.21.12, static and position-independent
#                             with hidden symbols, linked into the plug-in only
#                             (built by scripts/build-protobuf-pic)
#   protobuf::libprotobuf     the system libprotobuf, for host-side programs
#   protobuf::protoc          the system protoc, which generates both
#   cpprestsdk::cpprest, JsonCpp::JsonCpp, CURL::libcurl, GTest::gtest_main,
#   GTest::gmock, benchmark::benchmark
#   PkgConfig::microhttpd     libmicrohttpd, the simulated VMS's HTTP server
#                             (Linux only, as the simulated VMS)

if(WIN32)
  include("${CMAKE_CURRENT_LIST_DIR}/windows/Dependencies.cmake")
  return()
endif()

set(VESTRA_PROTOBUF_PIC_DIR "" CACHE PATH "Install prefix of the private static PIC libprotobuf")
if(NOT EXISTS "${VESTRA_PROTOBUF_PIC_DIR}/lib/libprotobuf.a")
  message(FATAL_ERROR "VESTRA_PROTOBUF_PIC_DIR must name the prefix printed by scripts/build-protobuf-pic")
endif()
add_library(vestra::protobuf_private STATIC IMPORTED)
set_target_properties(vestra::protobuf_private PROPERTIES
  IMPORTED_LOCATION "${VESTRA_PROTOBUF_PIC_DIR}/lib/libprotobuf.a"
  INTERFACE_INCLUDE_DIRECTORIES "${VESTRA_PROTOBUF_PIC_DIR}/include"
  INTERFACE_LINK_LIBRARIES "Threads::Threads")

set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
find_package(Protobuf 3.21 MODULE REQUIRED)
find_package(cpprestsdk CONFIG REQUIRED)
find_package(jsoncpp CONFIG REQUIRED)
# The oldest libcurl the plug-in works with (CURLOPT_PROTOCOLS_STR); the
# adapter package depends on it too (cmake/Packaging.cmake).
set(VESTRA_CURL_MIN_VERSION 7.85.0)
find_package(CURL ${VESTRA_CURL_MIN_VERSION} MODULE REQUIRED)
find_package(PkgConfig REQUIRED)
# The oldest libmicrohttpd that hands a reply's buffer over with a callback.
pkg_check_modules(microhttpd REQUIRED IMPORTED_TARGET libmicrohttpd>=0.9.73)
find_package(GTest CONFIG REQUIRED)
find_package(benchmark CONFIG REQUIRED)
