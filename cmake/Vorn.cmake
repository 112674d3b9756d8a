# Per-folder build helpers. A folder's CMakeLists.txt calls
#   vorn_module(<name>)
# which compiles every *.cc of the folder except *_test.cc into an object
# library that joins libVornClient.so and the static archive vorn_static, and
# builds every *_test.cc of the folder into one GoogleTest binary whose cases
# are registered with CTest. New files are picked up without editing CMake.
#
# Options: SUBDIRS <dir...> adds sources of sub-folders to the same module;
# TEST_LIBS <lib...> extra libraries for the test binary (test-only oracles).

set(VORN_GEN_DIR ${CMAKE_BINARY_DIR}/gen)

function(vorn_module name)
  cmake_parse_arguments(VM "" "" "SUBDIRS;TEST_LIBS" ${ARGN})
  set(dirs ${CMAKE_CURRENT_SOURCE_DIR})
  foreach(d ${VM_SUBDIRS})
    list(APPEND dirs ${CMAKE_CURRENT_SOURCE_DIR}/${d})
  endforeach()
  set(srcs "")
  set(tests "")
  foreach(d ${dirs})
    file(GLOB s CONFIGURE_DEPENDS ${d}/*.cc ${d}/*.c)
    file(GLOB t CONFIGURE_DEPENDS ${d}/*_test.cc)
    list(APPEND srcs ${s})
    list(APPEND tests ${t})
  endforeach()
  list(FILTER srcs EXCLUDE REGEX "_test\\.cc$")
  if(srcs)
    add_library(vorn_${name} OBJECT ${srcs})
    target_link_libraries(vorn_${name} PRIVATE vorn_deps)
    add_dependencies(vorn_${name} vorn_proto_gen)
    target_sources(vorn_static PRIVATE $<TARGET_OBJECTS:vorn_${name}>)
    target_sources(VornClient PRIVATE $<TARGET_OBJECTS:vorn_${name}>)
  endif()
  if(tests AND VORN_BUILD_TESTS)
    add_executable(${name}_tests ${tests})
    target_link_libraries(${name}_tests PRIVATE vorn_static ${VM_TEST_LIBS} GTest::gtest GTest::gtest_main)
    gtest_discover_tests(${name}_tests
      WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
      PROPERTIES TIMEOUT 120
      DISCOVERY_TIMEOUT 60)
  endif()
endfunction()

# A program linked against the static archive (fixtures, demo, tools).
function(vorn_program name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE vorn_static)
endfunction()

if(VORN_BUILD_TESTS)
  include(GoogleTest)
  enable_testing()
endif()
