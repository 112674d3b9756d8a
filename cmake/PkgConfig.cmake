# lib/pkgconfig/vornclient.pc. `cmake --install --prefix DIR` decides the
# prefix only when it runs, so the file is written then, with that prefix.
#
# Requires.private and Libs.private name what the library links privately,
# for a static link: the Debian packages' own pkg-config modules where they
# ship one (cmake/Dependencies.cmake finds the same ones), then the threads
# and dl libraries and the C++ runtime a C program does not bring itself.
set(VORN_PC_REQUIRES "protobuf-lite libcrypto++ zlib liblz4 tinyxml liburiparser")
set(VORN_PC_LIBS "-pthread")
foreach(l ${CMAKE_DL_LIBS})
  string(APPEND VORN_PC_LIBS " -l${l}")
endforeach()
string(APPEND VORN_PC_LIBS " -lstdc++ -lm")

install(CODE "
  set(VORN_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  set(VORN_PC_VERSION \"${PROJECT_VERSION}\")
  set(VORN_PC_REQUIRES \"${VORN_PC_REQUIRES}\")
  set(VORN_PC_LIBS \"${VORN_PC_LIBS}\")
  # One file per prefix: installs into two prefixes at once do not meet.
  string(MD5 pc_dir \"\${CMAKE_INSTALL_PREFIX}\")
  set(pc_file \"${CMAKE_BINARY_DIR}/pkgconfig/\${pc_dir}/vornclient.pc\")
  configure_file(\"${CMAKE_CURRENT_LIST_DIR}/vornclient.pc.in\" \"\${pc_file}\" @ONLY)
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/pkgconfig\" TYPE FILE FILES \"\${pc_file}\")
")
