# vestra_generate_schema(<out-var> <proto files...>)
# Runs protoc on the schema files at build time; sets <out-var> to the generated
# .pb.cc files. Headers land in ${VESTRA_SCHEMA_GEN_DIR}, included by file name.
set(VESTRA_SCHEMA_GEN_DIR "${CMAKE_BINARY_DIR}/schema/gen")

function(vestra_generate_schema out_var)
  set(sources)
  foreach(proto IN LISTS ARGN)
    get_filename_component(abs "${proto}" ABSOLUTE)
    get_filename_component(dir "${abs}" DIRECTORY)
    get_filename_component(name "${abs}" NAME)
    string(REGEX REPLACE "\\.proto$" "" stem "${name}")
    set(cc "${VESTRA_SCHEMA_GEN_DIR}/${stem}.pb.cc")
    set(h "${VESTRA_SCHEMA_GEN_DIR}/${stem}.pb.h")
    add_custom_command(
      OUTPUT "${cc}" "${h}"
      COMMAND ${CMAKE_COMMAND} -E make_directory "${VESTRA_SCHEMA_GEN_DIR}"
      COMMAND protobuf::protoc --proto_path=${dir} --cpp_out=${VESTRA_SCHEMA_GEN_DIR} ${name}
      DEPENDS "${abs}" protobuf::protoc
      COMMENT "Generating ${stem}.pb.cc"
      VERBATIM)
    list(APPEND sources "${cc}")
  endforeach()
  set(${out_var} ${sources} PARENT_SCOPE)
endfunction()
