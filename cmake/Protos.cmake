# Every .proto file of the tree is compiled by protoc at build time, with the
# repository root as the import path, into one object library, vorn_schemas
# (not vorn_proto: that name belongs to the hand-written helpers of fs/proto).
# Generated code lives under the build tree only.
file(GLOB_RECURSE VORN_PROTOS CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/fs/*.proto ${CMAKE_SOURCE_DIR}/baseutils/*.proto)

set(proto_srcs "")
set(proto_hdrs "")
foreach(p ${VORN_PROTOS})
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${p})
  string(REGEX REPLACE "\\.proto$" "" base ${rel})
  set(cc ${VORN_GEN_DIR}/${base}.pb.cc)
  set(h ${VORN_GEN_DIR}/${base}.pb.h)
  list(APPEND proto_srcs ${cc})
  list(APPEND proto_hdrs ${h})
endforeach()

if(VORN_PROTOS)
  # One protoc run for all files: imports across folders resolve in one pass.
  add_custom_command(
    OUTPUT ${proto_srcs} ${proto_hdrs}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${VORN_GEN_DIR}
    COMMAND protobuf::protoc --proto_path=${CMAKE_SOURCE_DIR} --cpp_out=${VORN_GEN_DIR} ${VORN_PROTOS}
    DEPENDS ${VORN_PROTOS} protobuf::protoc
    COMMENT "Compiling message schemas"
    VERBATIM)
  add_custom_target(vorn_proto_gen DEPENDS ${proto_hdrs})
  add_library(vorn_schemas OBJECT ${proto_srcs})
  # Generated code is not ours to warn about.
  target_compile_options(vorn_schemas PRIVATE -w)
  target_link_libraries(vorn_schemas PRIVATE vorn_deps)
  add_dependencies(vorn_schemas vorn_proto_gen)
  target_sources(vorn_static PRIVATE $<TARGET_OBJECTS:vorn_schemas>)
  target_sources(VornClient PRIVATE $<TARGET_OBJECTS:vorn_schemas>)
else()
  add_custom_target(vorn_proto_gen)
endif()
