# Imported targets of the Windows builds, under the names the rest of the
# build uses.
#
# MinGW-w64 (scripts/build-windows, the build exercised here): everything from
# the prefix of scripts/build-windows-deps (CMAKE_PREFIX_PATH):
#   vestra::protobuf_private  the static libprotobuf 3.21.12; inside the DLL,
#                             whose only export is the factory, it is private
#                             by construction
#   protobuf::libprotobuf     the same library for host-side programs, each
#                             with a copy of its own
#   protobuf::protoc          the build host's protoc, which generates the code
#   cpprestsdk::cpprest       the JSON subset (cmake/windows/cpprest-subset)
#   JsonCpp::JsonCpp, CURL::libcurl, GTest::gtest_main, GTest::gmock
#
# MSVC (the "msvc" preset with vcpkg.json): the same targets from vcpkg's
# packages, protoc included.
set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
find_package(protobuf CONFIG REQUIRED)
# From 3.22 on protobuf is built on abseil, without the runtime's own log
# handler that keeps the plug-in silent (adapter/ProtobufLog.cpp); vcpkg.json
# pins the 3.21 line.
if(protobuf_VERSION VERSION_GREATER_EQUAL 3.22)
  message(FATAL_ERROR "protobuf ${protobuf_VERSION} found (${protobuf_DIR}); the plug-in needs the 3.21 line: "
    "3.22 and later have no SetLogHandler. With vcpkg, keep the protobuf override of vcpkg.json.")
endif()
find_package(jsoncpp CONFIG REQUIRED)
find_package(CURL CONFIG REQUIRED)
find_package(GTest CONFIG REQUIRED)

add_library(vestra::protobuf_private INTERFACE IMPORTED)
set_target_properties(vestra::protobuf_private PROPERTIES INTERFACE_LINK_LIBRARIES protobuf::libprotobuf)

if(MSVC)
  find_package(cpprestsdk CONFIG REQUIRED)
  return()
endif()

find_program(VESTRA_HOST_PROTOC protoc NO_CMAKE_FIND_ROOT_PATH REQUIRED)
execute_process(COMMAND "${VESTRA_HOST_PROTOC}" --version OUTPUT_VARIABLE protoc_version
  OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT protoc_version STREQUAL "libprotoc 3.21.12")
  message(FATAL_ERROR "${VESTRA_HOST_PROTOC} is ${protoc_version}; the runtime is 3.21.12")
endif()
add_executable(protobuf::protoc IMPORTED)
set_target_properties(protobuf::protoc PROPERTIES IMPORTED_LOCATION "${VESTRA_HOST_PROTOC}")

find_library(VESTRA_CPPREST_LIBRARY cpprest REQUIRED)
find_path(VESTRA_CPPREST_INCLUDE_DIR cpprest/msvc_compat.h REQUIRED)
add_library(cpprestsdk::cpprest STATIC IMPORTED)
set_target_properties(cpprestsdk::cpprest PROPERTIES
  IMPORTED_LOCATION "${VESTRA_CPPREST_LIBRARY}"
  INTERFACE_INCLUDE_DIRECTORIES "${VESTRA_CPPREST_INCLUDE_DIR}"
  INTERFACE_COMPILE_DEFINITIONS "_NO_ASYNCRTIMP;_NO_PPLXIMP"
  INTERFACE_COMPILE_OPTIONS "SHELL:-include cpprest/msvc_compat.h")
