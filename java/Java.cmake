# Compiles the Java classes under src/ (the declarations of the natives and
# the result classes they look up) into vornclient.jar, installed as
# share/java/vornclient.jar; and, in builds with tests, compiles the JUnit 5
# tests under test/ and runs them against libVornClient.so in a real JVM
# with -Xcheck:jni.
#
# The tests only in builds without sanitizers: a JVM cannot load an
# ASan-instrumented library without preloading the sanitizer runtime.
set(JAVAC ${VORN_JAVA_HOME}/bin/javac)
set(JAR ${VORN_JAVA_HOME}/bin/jar)
set(JAVA ${VORN_JAVA_HOME}/bin/java)
if(NOT EXISTS ${JAVAC} OR NOT EXISTS ${JAR})
  message(FATAL_ERROR "javac or jar is missing: run scripts/install-deps.sh")
endif()
file(GLOB_RECURSE java_main CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.java)

# The jar holds the classes of src/ alone, compiled on their own so that
# nothing of the tests can slip in.
set(jar_classes ${CMAKE_CURRENT_BINARY_DIR}/jar-classes)
set(VORN_JAR ${CMAKE_CURRENT_BINARY_DIR}/vornclient.jar)
add_custom_command(
  OUTPUT ${VORN_JAR}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${jar_classes} ${VORN_JAR}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${jar_classes}
  COMMAND ${JAVAC} -Xlint:all -Werror -encoding UTF-8 -d ${jar_classes} ${java_main}
  COMMAND ${JAR} --create --file ${VORN_JAR} -C ${jar_classes} .
  DEPENDS ${java_main}
  COMMENT "Building vornclient.jar"
  VERBATIM)
add_custom_target(vorn_jar ALL DEPENDS ${VORN_JAR})
install(FILES ${VORN_JAR} DESTINATION share/java)

if(VORN_SANITIZE OR NOT VORN_BUILD_TESTS)
  return()
endif()

set(JUNIT_CONSOLE /usr/share/java/junit-platform-console-standalone.jar)
if(NOT EXISTS ${JUNIT_CONSOLE})
  message(FATAL_ERROR "the JUnit console launcher is missing: run scripts/install-deps.sh")
endif()

file(GLOB_RECURSE java_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/test/*.java)
set(classes ${CMAKE_CURRENT_BINARY_DIR}/classes)
set(stamp ${CMAKE_CURRENT_BINARY_DIR}/classes.stamp)

add_custom_command(
  OUTPUT ${stamp}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${classes}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${classes}
  COMMAND ${JAVAC} -Xlint:all -Werror -encoding UTF-8 -d ${classes} -cp ${JUNIT_CONSOLE}
          ${java_main} ${java_tests}
  COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
  DEPENDS ${java_main} ${java_tests}
  COMMENT "Compiling Java classes and tests"
  VERBATIM)
add_custom_target(vorn_java ALL DEPENDS ${stamp})
add_dependencies(vorn_java VornClient)

# Programs the Java tests start (fixtures) are found through this property.
# The JVM's temporary directory (JUnit's @TempDir) follows $TMPDIR as the
# C++ tests' does.
add_test(NAME java_tests
  COMMAND sh -c "exec \"$0\" -Djava.io.tmpdir=\"\${TMPDIR:-/tmp}\" \"$@\""
          ${JAVA} -Xcheck:jni
          -Djava.library.path=$<TARGET_FILE_DIR:VornClient>
          -Dvorn.build.dir=${CMAKE_BINARY_DIR}
          -jar ${JUNIT_CONSOLE}
          --class-path ${classes} --scan-class-path
          --disable-banner --details=summary --fail-if-no-tests)
set_tests_properties(java_tests PROPERTIES LABELS release TIMEOUT 600)
