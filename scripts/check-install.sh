#!/usr/bin/env bash
# Uses an installed build as the library's users do, with what was
# installed alone:
#  - runs the shell blocks of the README's "Using it" section as they stand,
#    in a scratch checkout (links to this tree, build/release naming
#    BUILD_DIR) with a scratch $HOME and $TMPDIR: they install into
#    $HOME/vorn, start a mini cluster, build and run examples/vorn_hello.c
#    with nothing but pkg-config and examples/VornHello.java with the
#    installed jar and library, and stop the cluster;
#  - checks the installed layout: the library's links and soname, the
#    pkg-config file, a jar of the classes that declare the natives;
#  - builds C_PROGRAM (which calls every function of hdfs.h) and the C
#    example as C99 with warnings as errors against the installed prefix,
#    and loads the library with it.
# java and javac are JAVA_HOME's (OpenJDK 17), java run with -Xcheck:jni and
# the JVM's signal chaining; a complaint of -Xcheck:jni fails the check.
# Everything runs on 127.0.0.1 and within a time limit; a cluster left
# running by a failed step is stopped on the way out.
#   check-install.sh BUILD_DIR C_PROGRAM [JAVA_HOME]
set -euo pipefail
build=$(cd "${1:?usage: check-install.sh BUILD_DIR C_PROGRAM [JAVA_HOME]}" && pwd)
prog=${2:?usage: check-install.sh BUILD_DIR C_PROGRAM [JAVA_HOME]}
jdk=${3:-/usr/lib/jvm/java-17-openjdk-amd64}
src=$(cd "$(dirname "$0")/.." && pwd)
limit=240

work=$(mktemp -d "${TMPDIR:-/tmp}/vorn_install_XXXXXX")
minicluster=$build/testing/minicluster/vorn_minicluster
stop_clusters() {
  local pidfile
  while IFS= read -r pidfile; do
    "$minicluster" stop --home "$(dirname "$pidfile")" > /dev/null 2>&1 || true
  done < <(find "$work" -name minicluster.pid 2> /dev/null)
}
trap 'stop_clusters; rm -rf "$work"' EXIT

fail() {
  echo "check-install: $*" >&2
  exit 1
}

# The README's commands, in order.
readme_sh=$work/using-it.sh
awk '
  /^## / { section = ($0 == "## Using it") }
  section && /^```sh$/ { inblock = 1; next }
  section && inblock && /^```$/ { inblock = 0; next }
  section && inblock { print }
' "$src/README.md" > "$readme_sh"
[ -s "$readme_sh" ] || fail "README.md has no sh blocks under \"## Using it\""

# A checkout of this tree whose build/release is the build under test.
clone=$work/clone
mkdir -p "$clone/build" "$work/home" "$work/tmp" "$work/bin" "$work/java-logs"
for entry in "$src"/* "$src"/.[!.]*; do
  [ -e "$entry" ] || continue
  name=$(basename "$entry")
  [ "$name" = build ] || [ "$name" = .git ] || ln -s "$entry" "$clone/$name"
done
ln -s "$build" "$clone/build/release"

# The JDK's own java and javac first on PATH; java checks the natives' use
# of JNI and keeps what it said for the look below.
if [ ! -x "$jdk/bin/java" ] || [ ! -x "$jdk/bin/javac" ]; then fail "no JDK at $jdk"; fi
cat > "$work/bin/javac" << EOF
#!/bin/sh
exec "$jdk/bin/javac" "\$@"
EOF
cat > "$work/bin/java" << EOF
#!/usr/bin/env bash
out=\$(mktemp "$work/java-logs/run.XXXXXX")
rc=0
LD_PRELOAD="$jdk/lib/libjsig.so\${LD_PRELOAD:+:\$LD_PRELOAD}" \\
  "$jdk/bin/java" -Xcheck:jni "\$@" > "\$out" 2>&1 || rc=\$?
cat "\$out"
exit \$rc
EOF
chmod +x "$work/bin/javac" "$work/bin/java"

# Nothing of the caller's environment may help the commands find the
# library, its header or a cluster.
unset PKG_CONFIG_PATH LD_LIBRARY_PATH LIBRARY_PATH CPATH C_INCLUDE_PATH CLASSPATH \
  JAVA_TOOL_OPTIONS JDK_JAVA_OPTIONS _JAVA_OPTIONS VORN_HOME VORN_TICKETFILE_LOCATION \
  VORN_KEYFILE_KEY_FILE
out=$work/using-it.out
rc=0
(cd "$clone" && HOME=$work/home TMPDIR=$work/tmp PATH=$work/bin:$PATH \
  timeout "$limit" bash -euo pipefail "$readme_sh") > "$out" 2>&1 || rc=$?
if [ "$rc" -ne 0 ]; then
  cat "$out" >&2
  fail "the README's \"Using it\" commands failed (exit $rc)"
fi
for said in "/vorn_hello.txt: .* read back as written" "/VornHello.txt: .* read back as written"; do
  grep -q -- "$said" "$out" || { cat "$out" >&2; fail "no line \"$said\" from the examples"; }
done
for complaint in "WARNING" "Warning:" "FATAL ERROR in native method"; do
  if grep -q -F -- "$complaint" "$work"/java-logs/*; then
    cat "$work"/java-logs/* >&2
    fail "-Xcheck:jni complained"
  fi
done
# Nor anything else: the Java program's result is all a JVM says.
if grep -q -v -h -e "read back as written" "$work"/java-logs/*; then
  cat "$work"/java-logs/* >&2
  fail "the Java program printed more than its result"
fi
# The README stopped its cluster.
[ -z "$(find "$work" -name minicluster.pid)" ] || fail "the README's commands left a cluster running"

# The layout the README describes, under the prefix it chose.
prefix=$work/home/vorn
for f in include/hdfs.h lib/libVornClient.so lib/pkgconfig/vornclient.pc share/java/vornclient.jar; do
  [ -f "$prefix/$f" ] || fail "not installed: $f"
done
if [ "$(readlink "$prefix/lib/libVornClient.so")" != libVornClient.so.1 ] ||
  [ "$(readlink "$prefix/lib/libVornClient.so.1")" != libVornClient.so.1.0.0 ] ||
  [ -L "$prefix/lib/libVornClient.so.1.0.0" ]; then
  fail "lib/ should hold libVornClient.so -> libVornClient.so.1 -> libVornClient.so.1.0.0"
fi
soname=$(readelf -d "$prefix/lib/libVornClient.so.1.0.0" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = libVornClient.so.1 ] || fail "soname is \"$soname\", not libVornClient.so.1"

export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
pkg-config --validate vornclient || fail "vornclient.pc does not validate"
[ "$(pkg-config --variable=prefix vornclient)" = "$prefix" ] || fail "vornclient.pc names another prefix"
# What pkg-config offers for a static link must link: with no static
# library installed it offers none (--static adds nothing).
if [ -e "$prefix/lib/libVornClient.a" ]; then
  # shellcheck disable=SC2046
  cc -static -o "$work/static-example" "$src/examples/vorn_hello.c" \
    $(pkg-config --cflags --static --libs vornclient) ||
    fail "the installed static library does not link as pkg-config --static says"
else
  [ "$(pkg-config --static --libs vornclient)" = "$(pkg-config --libs vornclient)" ] ||
    fail "pkg-config --static offers a static link with no static library installed: $(pkg-config --static --libs vornclient)"
fi

jar_list=$("$jdk/bin/jar" --list --file "$prefix/share/java/vornclient.jar")
for class in com/vorn/fs/jni/VornClient.class com/vorn/fs/jni/VornTableTools.class \
  com/vorn/kvstore/KvStoreClient.class com/vorn/security/JNISecurity.class; do
  grep -q -x -F "$class" <<< "$jar_list" || fail "vornclient.jar lacks $class"
done
if grep -q -E 'Test|Scenarios|harness/' <<< "$jar_list"; then
  fail "vornclient.jar holds test classes"
fi

# The whole header as C99, every function linked, the installed library
# loaded; the programs find it through the prefix alone.
export LD_LIBRARY_PATH=$prefix/lib
# shellcheck disable=SC2046  # pkg-config's words are flags
cc -std=c99 -pedantic -Wall -Wextra -Werror -o "$work/example" "$src/examples/vorn_hello.c" \
  $(pkg-config --cflags --libs vornclient) || fail "examples/vorn_hello.c does not build cleanly"
# shellcheck disable=SC2046
cc -std=c99 -pedantic -Wall -Wextra -Werror -o "$work/probe" "$prog" \
  $(pkg-config --cflags --libs vornclient) || fail "$prog does not build against the prefix"
ldd "$work/probe" > "$work/probe.ldd"
grep -q -F "$prefix/lib/libVornClient.so.1" "$work/probe.ldd" ||
  fail "the program does not load the installed library: $(cat "$work/probe.ldd")"
# Without arguments the probe only prints its usage (exit 2): it loaded.
rc=0
"$work/probe" 2> /dev/null || rc=$?
[ "$rc" -eq 2 ] || fail "the installed program did not run (exit $rc)"
echo "install ok"
