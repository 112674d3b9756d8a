# lib/pkgconfig/vornclient.pc. `cmake --install --prefix DIR` decides the
# prefix only when it runs, so the file is written then, with that prefix.
#
# Only the shared library is installed, so the file names no private
# libraries: a program links the library alone, and `--static` offers no
# link that could not be made.

install(CODE "
  set(VORN_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  set(VORN_PC_VERSION \"${PROJECT_VERSION}\")
  # One file per prefix: installs into two prefixes at once do not meet.
  string(MD5 pc_dir \"\${CMAKE_INSTALL_PREFIX}\")
  set(pc_file \"${CMAKE_BINARY_DIR}/pkgconfig/\${pc_dir}/vornclient.pc\")
  configure_file(\"${CMAKE_CURRENT_LIST_DIR}/vornclient.pc.in\" \"\${pc_file}\" @ONLY)
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/pkgconfig\" TYPE FILE FILES \"\${pc_file}\")
")
