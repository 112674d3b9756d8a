#!/usr/bin/env bash
# Fails when a source file includes a header of a layer above its own.
#   scripts/check-layers.sh [TREE]     (TREE: the source tree, default this one)
#
# The layers, from the bottom (a sub-folder is in its folder's layer):
#   0 runtime        fs/common (with port/), fs/server/common, fs/server/db (with ldb/)
#   1 schemas        fs/proto, and the generated fs/rpc/*.pb.h (build/gen)
#   1 security core  baseutils/src/cc
#   2 transport      fs/rpc
#   3 client core    fs/client/fileclient/cc/core
#   4 table client   fs/client/fileclient/cc/table
#   5 bulk loader    fs/client/fileclient/cc/bulk
#   6 C API          fs/client/fileclient/cc/libhdfs
#   6 natives        fs/client/fileclient/cc/jni, every *_jni.cc, and the
#                    transport's Java requests (fs/rpc/java_requests.*)
# The C API and the natives sit side by side: neither includes the other.
# A test (x_test.cc, x_fuzz.cc) belongs to the layer of x.cc.
# A file may include its own layer and the layers below. The transport's
# secure server, security hooks and session keys use the security core:
# that points down and needs no exception.
#
# testing/, bench/, java/ and fuzz/ may include anything (cmake/ holds only
# build helpers, examples/ the users' programs of the README, which see the
# installed header alone); the library never includes them. Tests (*_test.cc,
# *_fuzz.cc) and test helpers (*_testutil.h, *_test_util.h) may also include
# testing/ and the test helpers of their own layer or a lower one, never of
# a layer above (what tests of unrelated layers share lives in
# testing/testutil).
#
# Project headers are included with quotes, never angle brackets, and
# <jni.h> only in the natives' files.
#
# Prints one line per wrong include (file, line, edge) and exits 1.
set -euo pipefail
tree=${1:-"$(cd "$(dirname "$0")/.." && pwd)"}
cd "$tree"

# The edges the layout needs that point up, each with its reason:
# FILE-REGEX INCLUDE-REGEX REASON (regexes match the whole path).
exceptions='
baseutils/src/cc/serverkeyretriever\.h fs/rpc/[^/]*\.h server-key retrieval asks the CLDB over the transport
baseutils/src/cc/serverkey\.cc fs/rpc/[^/]*\.h server-key retrieval asks the CLDB over the transport
baseutils/src/cc/serverkey_test\.cc fs/rpc/[^/]*\.h the retrieval is tested against a CLDB served over loopback
baseutils/src/cc/secure_transport_ops\.h fs/rpc/secureserver\.h the security natives hand their key operations to the secure server
fs/common/async_compressor(_test)?\.(h|cc) fs/rpc/dispatch\.h the optional compression service runs its work on the dispatcher
fs/common/async_compressor(_test)?\.(h|cc) baseutils/src/cc/(security|gcm|crypto|encryption)[^/]*\.h the optional compression service encrypts what it compresses
fs/common/async_compressor_test\.cc fs/proto/(block_checksum\.h|security\.pb\.h) its results are checked against the block checksum and real keys
'

find . \( -name .git -o -name 'build' -o -name 'build-*' \) -prune -o \
  -type f \( -name '*.h' -o -name '*.cc' -o -name '*.c' \) -print | sed 's|^\./||' | sort \
  | xargs -r awk -v exceptions="$exceptions" '
function dirof(p) { return p ~ /\// ? substr(p, 1, match(p, /\/[^\/]*$/) - 1) : "" }
function base(p) { return substr(p, match(p, /[^\/]*$/)) }
# Whether folder d is f or one of its sub-folders.
function under(d, f) { return d == f || index(d, f "/") == 1 }
# Layer rank of a path; -1 for the fixtures (testing/ and the like), -2 for
# a folder no layer holds.
function rank(p,    d, b) {
  d = dirof(p); b = base(p)
  # A test belongs to the layer of the file it tests.
  sub(/_(test|fuzz)\.cc$/, ".cc", b)
  if (p ~ /^(testing|bench|java|fuzz|cmake|examples)\//) return -1
  if (b ~ /_jni\.cc$/) return 6
  if (under(d, "fs/client/fileclient/cc/libhdfs")) return 6
  if (under(d, "fs/client/fileclient/cc/jni")) return 6
  if (d == "fs/rpc" && b ~ /^java_requests\.(h|cc)$/) return 6
  if (under(d, "fs/client/fileclient/cc/bulk")) return 5
  if (under(d, "fs/client/fileclient/cc/table")) return 4
  if (under(d, "fs/client/fileclient/cc/core")) return 3
  if (d == "fs/rpc" && b ~ /\.pb\.h$/) return 1
  if (under(d, "fs/rpc")) return 2
  if (under(d, "fs/proto") || under(d, "baseutils/src/cc")) return 1
  if (under(d, "fs/common") || under(d, "fs/server/common") || under(d, "fs/server/db")) return 0
  return -2
}
function name(p,    r, b) {
  r = rank(p); b = base(p)
  if (r == 6) return under(dirof(p), "fs/client/fileclient/cc/libhdfs") ? "C API" : "natives"
  if (r == 5) return "bulk loader"
  if (r == 4) return "table client"
  if (r == 3) return "client core"
  if (r == 2) return "transport"
  if (r == 1) return dirof(p) == "baseutils/src/cc" ? "security core" : "schemas"
  if (r == 0) return "runtime"
  return "fixtures"
}
# Whether the edge from f to inc points up, or across between the C API and
# the natives.
function upward(f, inc,    fr, ir) {
  fr = rank(f); ir = rank(inc)
  return ir > fr || (ir == 6 && fr == 6 && name(f) != name(inc))
}
function is_test(p) { return p ~ /(_test|_fuzz)\.cc$/ || is_helper(p) }
function is_helper(p) { return p ~ /_test_?util\.h$/ }
function excepted(f, inc,    i) {
  for (i = 1; i <= nex; i++) {
    if (f ~ ("^" exf[i] "$") && inc ~ ("^" exi[i] "$")) return 1
  }
  return 0
}
function fail(msg) { printf "%s:%d: includes %s: %s\n", FILENAME, FNR, inc, msg; bad++ }
BEGIN {
  n = split(exceptions, lines, "\n")
  for (i = 1; i <= n; i++) {
    if (lines[i] == "") continue
    split(lines[i], w, " ")
    nex++; exf[nex] = w[1]; exi[nex] = w[2]
  }
}
FNR == 1 {
  fr = rank(FILENAME)
  if (fr == -2) { printf "%s: its folder has no layer; give it one in scripts/check-layers.sh\n", FILENAME; bad++ }
}
/^[ \t]*#[ \t]*include[ \t]*</ {
  if (fr < 0) next
  inc = $0; sub(/^[^<]*</, "", inc); sub(/>.*$/, "", inc)
  if (inc ~ /^(fs|baseutils|testing|bench|java)\//) fail("a project header goes in quotes, not angle brackets")
  else if (inc == "jni.h" && name(FILENAME) != "natives" && !excepted(FILENAME, inc))
    fail("only the natives include <jni.h> (" name(FILENAME) ")")
  next
}
/^[ \t]*#[ \t]*include[ \t]*"/ {
  if (fr < 0) next
  inc = $0; sub(/^[^"]*"/, "", inc); sub(/".*$/, "", inc)
  ir = rank(inc)
  if (ir == -1) {
    if (!is_test(FILENAME)) fail("the library never includes the fixtures (" name(FILENAME) " -> " dirof(inc) ")")
    next
  }
  if (ir == -2) { fail("a header of no layer"); next }
  if (is_helper(inc)) {
    if (!is_test(FILENAME)) fail("library code includes a test helper (" name(FILENAME) ")")
    else if (upward(FILENAME, inc)) fail("a test helper of a layer above (" name(FILENAME) " -> " name(inc) "); share it through testing/")
    next
  }
  if (upward(FILENAME, inc) && !excepted(FILENAME, inc)) fail(name(FILENAME) " -> " name(inc) " points up")
}
END { exit bad > 0 ? 1 : 0 }
' || { echo "check-layers: includes that break the layering (see scripts/check-layers.sh)" >&2; exit 1; }
echo "layers ok"
