#!/usr/bin/env bash
# Runs scripts/check-layers.sh on small trees of one include each and checks
# its verdict and the line it prints.
set -euo pipefail
check="$(cd "$(dirname "$0")" && pwd)/check-layers.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/check-layers-test.XXXXXX")
trap 'rm -rf "$work"' EXIT

# FILE INCLUDE VERDICT [EXPECTED OUTPUT]; an INCLUDE in <> is written so.
cases='
fs/common/a.cc|fs/rpc/dispatch.h|fail|fs/common/a.cc:2: includes fs/rpc/dispatch.h: runtime -> transport points up
fs/common/port/b.cc|fs/common/x.h|pass
fs/rpc/c.cc|fs/common/port/mutex.h|pass
fs/rpc/d.cc|fs/client/fileclient/cc/jni/jni_common.h|fail|transport -> natives points up
fs/proto/e.cc|testing/rpcpeer/testprogram.h|fail|the library never includes the fixtures
fs/rpc/f_test.cc|testing/testutil/temp_dir.h|pass
fs/proto/g_fuzz.cc|testing/testutil/wire_test_util.h|pass
fs/rpc/h_test.cc|baseutils/src/cc/security_test_util.h|pass
baseutils/src/cc/h2_test.cc|fs/rpc/rpc_testutil.h|fail|a test helper of a layer above
fs/rpc/i.cc|fs/rpc/rpc_testutil.h|fail|library code includes a test helper
fs/common/async_compressor.cc|fs/rpc/dispatch.h|pass
fs/common/async_compressor.h|baseutils/src/cc/security.h|pass
fs/common/j.cc|baseutils/src/cc/security.h|fail|runtime -> security core points up
baseutils/src/cc/serverkey.cc|fs/rpc/synccall.h|pass
baseutils/src/cc/keystore.cc|fs/rpc/rpcbinding.h|fail|security core -> transport points up
baseutils/src/cc/k.cc|fs/rpc/rpcheader.pb.h|pass
baseutils/src/cc/l_jni.cc|fs/client/fileclient/cc/jni/jni_common.h|pass
fs/client/fileclient/cc/core/m.cc|fs/client/fileclient/cc/libhdfs/hdfs.h|fail|client core -> C API points up
fs/rpc/java_requests_test.cc|fs/rpc/java_requests.h|pass
fs/client/fileclient/cc/jni/jni_t.cc|fs/client/fileclient/cc/jni/jni_common.h|pass
fs/client/fileclient/cc/core/u.cc|fs/client/fileclient/cc/jni/jni_binding.h|fail|client core -> natives points up
testing/minicluster/n.cc|fs/client/fileclient/cc/libhdfs/hdfs.h|pass
fs/server/db/ldb/p.cc|fs/server/db/rbtree.h|pass
fs/rpc/fuzz/q_fuzz.cc|testing/rpcpeer/testprogram.h|pass
fs/rpc/fuzz/r.cc|fs/client/fileclient/cc/core/s.h|fail|transport -> client core points up
elsewhere/o.cc|fs/common/x.h|fail|its folder has no layer
fs/client/fileclient/cc/table/v.cc|fs/client/fileclient/cc/core/vrnclient.h|pass
fs/client/fileclient/cc/core/w.cc|fs/client/fileclient/cc/table/putbuffer.h|fail|client core -> table client points up
fs/client/fileclient/cc/table/x.cc|fs/client/fileclient/cc/bulk/spill.h|fail|table client -> bulk loader points up
fs/client/fileclient/cc/bulk/y.cc|fs/client/fileclient/cc/jni/jni_common.h|fail|bulk loader -> natives points up
fs/client/fileclient/cc/jni/z.cc|fs/client/fileclient/cc/bulk/bulkloader.h|pass
fs/client/fileclient/cc/jni/aa.cc|fs/client/fileclient/cc/libhdfs/hdfs.h|fail|natives -> C API points up
fs/client/fileclient/cc/libhdfs/ab.cc|fs/client/fileclient/cc/jni/jni_common.h|fail|C API -> natives points up
fs/client/fileclient/cc/libhdfs/ac.cc|fs/client/fileclient/cc/core/vrnclient.h|pass
fs/client/fileclient/cc/core/openclose.cc|fs/client/fileclient/cc/table/putbuffer.h|fail|client core -> table client points up
fs/client/fileclient/cc/table/ad_test.cc|fs/client/fileclient/cc/core/cluster_testutil.h|pass
fs/client/fileclient/cc/core/ae_test.cc|fs/client/fileclient/cc/table/table_testutil.h|fail|a test helper of a layer above
fs/client/fileclient/cc/core/af.cc|<fs/common/errors.h>|fail|a project header goes in quotes
fs/rpc/ag.cc|<testing/testutil/temp_dir.h>|fail|a project header goes in quotes
fs/client/fileclient/cc/core/ah.cc|<jni.h>|fail|only the natives include <jni.h> (client core)
fs/client/fileclient/cc/jni/ai.cc|<jni.h>|pass
fs/rpc/aj_jni.cc|<jni.h>|pass
fs/client/fileclient/cc/core/libstart.h|<jni.h>|fail|only the natives include <jni.h> (client core)
fs/common/ak.cc|<vector>|pass
'
passed=0
failed=0
while IFS='|' read -r file inc verdict want; do
  [ -n "$file" ] || continue
  tree="$work/t$((passed + failed))"
  mkdir -p "$tree/$(dirname "$file")"
  if [[ $inc == \<* ]]; then
    printf '// probe\n#include %s\n' "$inc" >"$tree/$file"
  else
    printf '// probe\n#include "%s"\n' "$inc" >"$tree/$file"
  fi
  set +e
  out=$("$check" "$tree" 2>/dev/null)
  rc=$?
  set -e
  ok=1
  if [ "$verdict" = pass ] && [ $rc -ne 0 ]; then ok=0; fi
  if [ "$verdict" = fail ] && [ $rc -ne 1 ]; then ok=0; fi
  if [ -n "$want" ] && [[ "$out" != *"$want"* ]]; then ok=0; fi
  if [ $ok -eq 1 ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAILED: $file including $inc: wanted $verdict${want:+ ($want)}, got rc $rc: $out"
  fi
done <<<"$cases"
echo "check-layers cases: $passed passed, $failed failed"
[ $failed -eq 0 ]
