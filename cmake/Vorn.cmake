# Per-folder build helpers. A folder's CMakeLists.txt calls
#   vorn_module(<name>)
# which compiles every *.cc of the folder except *_test.cc and *_fuzz.cc into
# an object library that joins libVornClient.so and the static archive
# vorn_static, and builds every *_test.cc of the folder into one GoogleTest
# binary whose cases are registered with CTest. New files are picked up
# without editing CMake.
#
# Options: SUBDIRS <dir...> adds sources of sub-folders to the same module;
# TEST_LIBS <lib...> extra libraries for the test binary (test-only oracles);
# EXCLUDE_TESTS <file...> *_test.cc files left out of it (built as binaries
# of their own by the folder).
#
# Fuzz targets: a file <name>_fuzz.cc beside the code it fuzzes defines
#   extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
# It is never part of the library or the test binary. With VORN_FUZZ on
# (scripts/build.sh fuzz) each one becomes its own libFuzzer executable
# <name>_fuzz in ${CMAKE_BINARY_DIR}/fuzz, linked against vorn_static and
# testing/fuzz (which provides the seed convention, see
# testing/fuzz/fuzz_seeds.h); the target vorn_fuzz_all builds all of them
# and nothing else. scripts/run-fuzz.sh builds and runs them.

set(VORN_GEN_DIR ${CMAKE_BINARY_DIR}/gen)

function(vorn_module name)
  cmake_parse_arguments(VM "" "" "SUBDIRS;TEST_LIBS;EXCLUDE_TESTS" ${ARGN})
  set(dirs ${CMAKE_CURRENT_SOURCE_DIR})
  foreach(d ${VM_SUBDIRS})
    list(APPEND dirs ${CMAKE_CURRENT_SOURCE_DIR}/${d})
  endforeach()
  set(srcs "")
  set(tests "")
  set(fuzzers "")
  foreach(d ${dirs})
    file(GLOB s CONFIGURE_DEPENDS ${d}/*.cc ${d}/*.c)
    file(GLOB t CONFIGURE_DEPENDS ${d}/*_test.cc)
    file(GLOB f CONFIGURE_DEPENDS ${d}/*_fuzz.cc)
    list(APPEND srcs ${s})
    list(APPEND tests ${t})
    list(APPEND fuzzers ${f})
  endforeach()
  list(FILTER srcs EXCLUDE REGEX "_(test|fuzz)\\.cc$")
  foreach(x ${VM_EXCLUDE_TESTS})
    list(REMOVE_ITEM tests ${CMAKE_CURRENT_SOURCE_DIR}/${x})
  endforeach()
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
  if(VORN_FUZZ)
    foreach(f ${fuzzers})
      vorn_fuzz_target(${f})
    endforeach()
  endif()
endfunction()

# One libFuzzer executable for the source file <name>_fuzz.cc.
function(vorn_fuzz_target src)
  get_filename_component(n ${src} NAME_WE)
  add_executable(${n} ${src})
  target_link_libraries(${n} PRIVATE vorn_fuzz_support vorn_static)
  add_dependencies(${n} vorn_proto_gen)
  target_compile_options(${n} PRIVATE -fsanitize=fuzzer)
  target_link_options(${n} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${n} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  add_dependencies(vorn_fuzz_all ${n})
  set_property(GLOBAL APPEND PROPERTY VORN_FUZZ_TARGETS ${n})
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

if(VORN_FUZZ)
  add_custom_target(vorn_fuzz_all)
  # The names of the fuzz executables, one a line, for scripts/run-fuzz.sh;
  # written once every folder has added its own, so that a removed target's
  # old executable is not run.
  function(vorn_write_fuzz_list)
    get_property(names GLOBAL PROPERTY VORN_FUZZ_TARGETS)
    list(SORT names)
    list(JOIN names "\n" text)
    file(WRITE ${CMAKE_BINARY_DIR}/fuzz/targets.txt "${text}\n")
  endfunction()
  cmake_language(DEFER CALL vorn_write_fuzz_list)
endif()
