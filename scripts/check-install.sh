#!/usr/bin/env bash
# Installs a build into a temporary prefix and builds a C program of the
# library's users against what was installed alone: hdfs.h from include/,
# libVornClient.so from lib/. Fails when the header does not compile as
# C99, a declared function does not link, or the program cannot load the
# library.
#   check-install.sh BUILD_DIR C_PROGRAM
set -euo pipefail
build=${1:?usage: check-install.sh BUILD_DIR C_PROGRAM}
prog=${2:?usage: check-install.sh BUILD_DIR C_PROGRAM}
prefix=$(mktemp -d "${TMPDIR:-/tmp}/vorn_install_XXXXXX")
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" > /dev/null
for f in include/hdfs.h lib/libVornClient.so; do
  [ -f "$prefix/$f" ] || { echo "not installed: $f" >&2; exit 1; }
done
cc -std=c99 -pedantic -Wall -Wextra -Werror -I"$prefix/include" "$prog" \
  -L"$prefix/lib" -lVornClient -Wl,-rpath,"$prefix/lib" -o "$prefix/probe"
# Without arguments the program only prints its usage (exit 2): it loaded.
rc=0
"$prefix/probe" 2> /dev/null || rc=$?
if [ "$rc" -ne 2 ]; then
  echo "the installed program did not run (exit $rc)" >&2
  exit 1
fi
echo "install ok"
