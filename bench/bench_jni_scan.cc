// Table scans from Java against the raw scan requests, on the mini cluster
// (one file server process on 127.0.0.1), in the same run, over one table
// of kRows rows in one tablet:
//   - scan/jni: the whole table through GetScanner and ScanNext of 4,096
//     results, then ScannerClose, called as the virtual machine would call
//     them; between calls the results' buffers are cleared (how Java tells
//     the rows a call filled) and the old reply buffer is freed;
//   - scan/scanner: the same rows through the C++ Scanner alone, 4,096 row
//     references a call: what the natives translate to;
//   - scan/raw: the same rows as plain scan requests sent with the
//     transport's synchronous call, following next_start_row: the baseline.
// Rows per second are reported as items; the lines at the end give the
// ratios of the medians (time per scan of the table) and each side's
// spread.
#include <benchmark/benchmark.h>
#include <jni.h>
#include <sys/uio.h>

#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include "bench/bench_cluster.h"
#include "bench/bench_jvm.h"
#include "bench/bench_opentable.h"
#include "bench/bench_tables.h"
#include "fs/client/fileclient/cc/core/credentials.h"
#include "fs/client/fileclient/cc/jni/jni_binding.h"
#include "fs/client/fileclient/cc/jni/jni_common.h"
#include "fs/client/fileclient/cc/table/scanner.h"
#include "fs/client/fileclient/cc/table/schema_cache.h"
#include "fs/client/fileclient/cc/table/table_admin.h"
#include "fs/client/fileclient/cc/table/table_rpc.h"
#include "fs/client/fileclient/cc/table/tablet_cache.h"
#include "fs/proto/dbserver.pb.h"
#include "fs/rpc/rpccaller.h"
#include "testing/minicluster/control.pb.h"
#include "testing/minicluster/layout.h"

extern "C" {
jlong Java_com_vorn_fs_jni_VornTableTools_GetScanner(JNIEnv*, jclass, jlong, jlong, jobject);
jint Java_com_vorn_fs_jni_VornTableTools_ScanNext(JNIEnv*, jclass, jlong, jlong, jlong, jint,
                                                  jobjectArray);
jint Java_com_vorn_fs_jni_VornTableTools_ScannerClearOldBuffer(JNIEnv*, jclass, jlong, jlong,
                                                               jlong);
jint Java_com_vorn_fs_jni_VornTableTools_ScannerClose(JNIEnv*, jclass, jlong, jlong, jlong);
}

namespace {

using namespace vorn::fs;  // NOLINT: a benchmark program

constexpr uint32_t kRows = 1000000;
constexpr uint32_t kValueSize = 40;
constexpr int kRowsPerCall = 4096;
constexpr int kRepetitions = 3;

struct Setup : vorn::bench::BenchCluster {
  JNIEnv* env = nullptr;
  jclass cls = nullptr;            // what the natives get as their class
  jobject scan = nullptr;          // a VornScan of the whole table
  jobjectArray results = nullptr;  // kRowsPerCall VornResults
  jfieldID bbuf = nullptr;
  Inode* table = nullptr;
  jlong tableHandle = 0;
  TabletEntry tablet;
};

// The scan object and the result array, made once: a Java caller keeps
// its results from call to call.
bool MakeJavaObjects(Setup* s) {
  JNIEnv* env = s->env;
  // Not VornTableTools: its class would load the shared library, a second
  // copy of what this program holds. The natives do not look at it.
  jclass result = env->FindClass("com/vorn/fs/jni/VornResult");
  jclass scan = env->FindClass("com/vorn/fs/jni/VornScan");
  if (result == nullptr || scan == nullptr) return false;
  s->cls = static_cast<jclass>(env->NewGlobalRef(result));
  s->bbuf = env->GetFieldID(result, "bbuf", "Ljava/nio/ByteBuffer;");
  jobject sc = env->AllocObject(scan);
  jbyteArray empty = env->NewByteArray(0);
  if (sc == nullptr || empty == nullptr || s->bbuf == nullptr) return false;
  env->SetObjectField(sc, env->GetFieldID(scan, "startRow", "[B"), empty);
  env->SetObjectField(sc, env->GetFieldID(scan, "stopRow", "[B"), empty);
  s->scan = env->NewGlobalRef(sc);
  jobjectArray rs = env->NewObjectArray(kRowsPerCall, result, nullptr);
  if (rs == nullptr) return false;
  for (int i = 0; i < kRowsPerCall; i++) {
    jobject r = env->AllocObject(result);
    if (r == nullptr) return false;
    env->SetObjectArrayElement(rs, i, r);
    env->DeleteLocalRef(r);
  }
  s->results = static_cast<jobjectArray>(env->NewGlobalRef(rs));
  return !env->ExceptionCheck();
}

bool FillTable(Setup* s, int32_t family) {
  vorn::minicluster::TableFillRequest req;
  *req.mutable_tablet_fid() = s->tablet.fid();
  req.set_family_id(family);
  req.set_prefixes("r");
  req.set_count(kRows);
  req.set_value_size(kValueSize);
  vorn::minicluster::StatusReply reply;
  return s->mc.Control(1).Call(vorn::minicluster::TableFillProc, req, &reply) == 0;
}

Setup* S() {
  static Setup* s = [] {
    Setup* s = new Setup;
    if ((s->env = vorn::bench::StartJvm()) == nullptr || !MakeJavaObjects(s)) {
      std::fprintf(stderr, "no virtual machine or table classes\n");
      return s;
    }
    if (!vorn::bench::StartBenchCluster(s, vorn::minicluster::MakeEntriesRequest())) return s;
    s->clientHandle = vorn::fs::jni::RegisterClient(s->client);
    int err = 0;
    int32_t family = 0;
    if (!vorn::bench::MakeOpenTable(s->client, vorn::bench::RootFid(s->client), "bench", &s->table,
                                    &family, &err) ||
        GetTableEntry(s->table, s->client, KeyBuf(), &s->tablet, false) != 0 ||
        !FillTable(s, family)) {
      std::fprintf(stderr, "table set-up failed\n");
      return s;
    }
    s->tableHandle = vorn::fs::jni::RegisterOpenFile(vorn::fs::jni::ClientCall(s->clientHandle), s->table);
    s->ok = true;
    return s;
  }();
  return s;
}

// The rows the last ScanNext filled (the leading results with a buffer),
// and the buffers cleared for the next call.
int TakeFilled(Setup* s) {
  int n = 0;
  for (; n < kRowsPerCall; n++) {
    jobject r = s->env->GetObjectArrayElement(s->results, n);
    jobject b = s->env->GetObjectField(r, s->bbuf);
    if (b == nullptr) {
      s->env->DeleteLocalRef(r);
      break;
    }
    s->env->SetObjectField(r, s->bbuf, nullptr);
    s->env->DeleteLocalRef(b);
    s->env->DeleteLocalRef(r);
  }
  return n;
}

void JniScan(benchmark::State& st) {
  Setup* s = S();
  if (!s->ok) return st.SkipWithError("no cluster");
  const jlong client = s->clientHandle;
  int64_t rows = 0;
  for (auto _ : st) {
    const jlong sc = Java_com_vorn_fs_jni_VornTableTools_GetScanner(s->env, s->cls, client,
                                                                    s->tableHandle, s->scan);
    if (sc == 0) return st.SkipWithError("GetScanner failed");
    int64_t n = 0;
    for (int got = 1; got > 0;) {
      if (Java_com_vorn_fs_jni_VornTableTools_ScanNext(s->env, s->cls, client, s->tableHandle, sc,
                                                       kRowsPerCall, s->results) != 0) {
        return st.SkipWithError("ScanNext failed");
      }
      got = TakeFilled(s);
      n += got;
      Java_com_vorn_fs_jni_VornTableTools_ScannerClearOldBuffer(s->env, s->cls, client,
                                                                s->tableHandle, sc);
    }
    if (Java_com_vorn_fs_jni_VornTableTools_ScannerClose(s->env, s->cls, client, s->tableHandle,
                                                         sc) != 0 ||
        n != kRows) {
      return st.SkipWithError("scan short");
    }
    rows += n;
  }
  st.SetItemsProcessed(rows);
}

void ScannerScan(benchmark::State& st) {
  Setup* s = S();
  if (!s->ok) return st.SkipWithError("no cluster");
  std::unique_ptr<ScanRowRef[]> refs(new ScanRowRef[kRowsPerCall]);
  int64_t rows = 0;
  for (auto _ : st) {
    Scanner sc;
    int rc = sc.Init(s->client, s->table, "", 0, "", 0, nullptr, false);
    int64_t n = 0;
    for (uint32_t got = 1; rc == 0 && got > 0;) {
      rc = sc.Next(kRowsPerCall, refs.get(), &got);
      n += got;
    }
    if (rc != 0 || n != kRows) return st.SkipWithError("scan failed");
    rows += n;
  }
  st.SetItemsProcessed(rows);
}

void RawScan(benchmark::State& st) {
  Setup* s = S();
  if (!s->ok) return st.SkipWithError("no cluster");
  int32_t index = 0;
  RpcBinding* b = s->client->cidCache()->GetBinding(s->tablet.fid().cid(), true, &index);
  std::unique_ptr<char[]> buf(new char[1 << 20]);
  int64_t rows = 0;
  for (auto _ : st) {
    const int64_t n = vorn::bench::RawScanAll(b, s->tablet.fid(), buf.get(), 1 << 20);
    if (n < 0) return st.SkipWithError("raw scan failed");
    if (n != kRows) return st.SkipWithError("raw scan short");
    rows += n;
  }
  st.SetItemsProcessed(rows);
}

}  // namespace

int main(int argc, char** argv) {
  for (auto [name, fn] : {std::pair{"scan/jni", &JniScan}, std::pair{"scan/scanner", &ScannerScan},
                          std::pair{"scan/raw", &RawScan}}) {
    vorn::bench::RegisterRepeated(name, fn, benchmark::kMillisecond, kRepetitions)->Iterations(1);
  }
  vorn::bench::MedianRatioReporter reporter;
  if (!vorn::bench::RunBenchmarks(&argc, argv, &reporter)) return 1;
  std::printf("\nratios of the medians of %d repetitions, time per scan of %u rows:\n",
              kRepetitions, kRows);
  reporter.PrintRatio("scan through the natives vs raw scan requests", "scan/jni", "scan/raw");
  reporter.PrintRatio("scan through the natives vs the C++ scanner", "scan/jni", "scan/scanner");
  reporter.PrintRatio("the C++ scanner vs raw scan requests", "scan/scanner", "scan/raw");
  Setup* s = S();
  if (s->tableHandle != 0) vorn::fs::jni::TakeOpenFile(vorn::fs::jni::ClientCall(s->clientHandle), s->tableHandle);
  if (s->table != nullptr) CloseTable(s->client, s->table);
  return vorn::bench::StopBenchCluster(s);
}
