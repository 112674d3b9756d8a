# External libraries, all from Debian packages (scripts/install-deps.sh).
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(Protobuf REQUIRED)
pkg_check_modules(CRYPTOPP REQUIRED IMPORTED_TARGET libcrypto++)
pkg_check_modules(LZ4 REQUIRED IMPORTED_TARGET liblz4)
pkg_check_modules(ZLIB REQUIRED IMPORTED_TARGET zlib)
pkg_check_modules(TINYXML REQUIRED IMPORTED_TARGET tinyxml)
pkg_check_modules(URIPARSER REQUIRED IMPORTED_TARGET liburiparser)
pkg_check_modules(PROTOBUF_LITE REQUIRED IMPORTED_TARGET protobuf-lite)
# Only jni.h is needed: libjvm is never linked, the running JVM is found at
# run time. Debian's OpenJDK 17 is the default; VORN_JAVA_HOME overrides it.
set(VORN_JAVA_HOME /usr/lib/jvm/java-17-openjdk-amd64 CACHE PATH "JDK used for jni.h and the Java tests")
find_path(VORN_JNI_INCLUDE jni.h PATHS ${VORN_JAVA_HOME}/include NO_DEFAULT_PATH REQUIRED)
set(JNI_INCLUDE_DIRS ${VORN_JNI_INCLUDE} ${VORN_JNI_INCLUDE}/linux)

# Everything but Crypto++, which the shared library takes from its static
# archive (CMakeLists.txt) and everything else from the shared one.
add_library(vorn_deps_base INTERFACE)
target_include_directories(vorn_deps_base INTERFACE ${JNI_INCLUDE_DIRS} ${CRYPTOPP_INCLUDE_DIRS})
target_link_libraries(vorn_deps_base INTERFACE
  PkgConfig::PROTOBUF_LITE PkgConfig::LZ4 PkgConfig::ZLIB
  PkgConfig::TINYXML PkgConfig::URIPARSER Threads::Threads ${CMAKE_DL_LIBS})
add_library(vorn_deps INTERFACE)
target_link_libraries(vorn_deps INTERFACE vorn_deps_base PkgConfig::CRYPTOPP)
find_library(VORN_CRYPTOPP_ARCHIVE NAMES libcrypto++.a REQUIRED)

if(VORN_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(VORN_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

# Public implementations that tests, the mini cluster and benchmarks use as
# oracles only; the library never links them. Those builds cannot do without
# it, so its absence stops the configuration rather than the compile.
if(VORN_BUILD_TESTS OR VORN_BUILD_BENCH)
  find_library(LZF_LIBRARY lzf)
  find_path(LZF_INCLUDE_DIR lzf.h PATH_SUFFIXES liblzf)
  if(NOT LZF_LIBRARY OR NOT LZF_INCLUDE_DIR)
    message(FATAL_ERROR "liblzf is missing (library: ${LZF_LIBRARY}, lzf.h: ${LZF_INCLUDE_DIR}): "
      "the tests and benchmarks use it as an oracle. Install liblzf-dev "
      "(scripts/install-deps.sh) or configure with -DVORN_BUILD_TESTS=OFF -DVORN_BUILD_BENCH=OFF.")
  endif()
  add_library(vorn_oracle_lzf INTERFACE)
  target_include_directories(vorn_oracle_lzf INTERFACE ${LZF_INCLUDE_DIR})
  target_link_libraries(vorn_oracle_lzf INTERFACE ${LZF_LIBRARY})
  set(VORN_ORACLE_LIBS vorn_oracle_lzf)
endif()
