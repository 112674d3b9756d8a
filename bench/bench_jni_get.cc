// Gets of 100 rows through the Java get native against the table client and
// the raw request, on the mini cluster (one file server on 127.0.0.1), in
// the same run, over one table of kRows rows in one tablet:
//   - get/jni: GetRPC of 100 Java get objects (each row decoded into its
//     VornResult: six arrays, the family arrays and a direct buffer), then
//     FreeArena;
//   - get/core: GetRows of the same 100 keys (one request, no decoding);
//   - get/raw: that get request sent with the transport's synchronous call:
//     the baseline.
// A virtual machine runs inside this process and the natives are called as
// it would call them, so the ratios show what the native layer adds:
// reading the get objects and building the results.
#include <benchmark/benchmark.h>
#include <jni.h>
#include <sys/uio.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_cluster.h"
#include "bench/bench_jvm.h"
#include "bench/bench_opentable.h"
#include "bench/bench_tables.h"
#include "fs/client/fileclient/cc/core/credentials.h"
#include "fs/client/fileclient/cc/jni/jni_binding.h"
#include "fs/client/fileclient/cc/jni/jni_common.h"
#include "fs/client/fileclient/cc/table/mutation_codec.h"
#include "fs/client/fileclient/cc/table/schema_cache.h"
#include "fs/client/fileclient/cc/table/table_admin.h"
#include "fs/client/fileclient/cc/table/table_get.h"
#include "fs/client/fileclient/cc/table/table_rpc.h"
#include "fs/client/fileclient/cc/table/tablet_cache.h"
#include "fs/proto/dbserver.pb.h"
#include "fs/proto/row_checksum.h"
#include "fs/rpc/rpccaller.h"
#include "fs/server/db/ldb/arena.h"
#include "testing/minicluster/layout.h"

extern "C" {
jint Java_com_vorn_fs_jni_VornTableTools_GetRPC(JNIEnv*, jclass, jlong, jlong, jobjectArray,
                                                jboolean);
jint Java_com_vorn_fs_jni_VornTableTools_FreeArena(JNIEnv*, jclass, jlong, jlong, jlong);
}

namespace {

using namespace vorn::fs;  // NOLINT: a benchmark program

constexpr int kRows = 20000;
constexpr int kGetRows = 100;
constexpr int kRepetitions = 5;

struct Setup : vorn::bench::BenchCluster {
  JNIEnv* env = nullptr;
  jclass cls = nullptr;         // what the natives get as their class
  jobjectArray gets = nullptr;  // kGetRows VornGet objects
  jfieldID arenaAddr = nullptr;
  Inode* table = nullptr;
  jlong tableHandle = 0;
  TabletEntry tablet;
  std::vector<std::string> getKeys;
};

// Rows of two columns with a 40-byte value each, as put requests.
bool PutAll(Setup* s, int32_t family) {
  for (int first = 0; first < kRows; first += 1000) {
    PutRequest req;
    AddCredentials(req.mutable_creds(), nullptr, nullptr);
    std::string payload;
    for (int i = first; i < first + 1000 && i < kRows; i++) {
      std::string cells;
      MutationWriter w;
      w.Init(&vorn::bench::AppendTo, &cells);
      const std::string value(40, static_cast<char>('a' + i % 26));
      for (const char* q : {"q1", "q2"}) {
        if (w.AddColumn(q, 2) != 0 || w.SetCell(100, true) != 0 ||
            w.AddValue(value.data(), value.size()) != 0) {
          return false;
        }
      }
      vorn::bench::AddPutRow(&req, &payload, vorn::bench::RowKey(i), cells, family);
    }
    struct iovec iov = {&payload[0], payload.size()};
    PutResponse resp;
    if (DBPutRPC(s->client, s->table, s->tablet.fid(), &req, &resp, 1, &iov) != 0) return false;
  }
  return true;
}

// The Java get objects of the bench's keys, made with their constructors
// (so that the constraints carry their defaults).
bool MakeGets(Setup* s) {
  JNIEnv* env = s->env;
  jclass get = env->FindClass("com/vorn/fs/jni/VornGet");
  jclass rc = env->FindClass("com/vorn/fs/jni/VornRowConstraint");
  jclass result = env->FindClass("com/vorn/fs/jni/VornResult");
  if (get == nullptr || rc == nullptr || result == nullptr) return false;
  // The natives do not look at their class; VornTableTools itself would
  // load the shared library, a second copy of what this program holds.
  s->cls = static_cast<jclass>(env->NewGlobalRef(get));
  jmethodID newGet = env->GetMethodID(get, "<init>", "()V");
  jmethodID newRc = env->GetMethodID(rc, "<init>", "()V");
  jmethodID newResult = env->GetMethodID(result, "<init>", "()V");
  jfieldID key = env->GetFieldID(get, "key", "[B");
  jfieldID constraint =
      env->GetFieldID(get, "rowConstraint", "Lcom/vorn/fs/jni/VornRowConstraint;");
  jfieldID res = env->GetFieldID(get, "result", "Lcom/vorn/fs/jni/VornResult;");
  s->arenaAddr = env->GetFieldID(get, "arenaAddr", "J");
  if (newGet == nullptr || newRc == nullptr || newResult == nullptr || key == nullptr ||
      constraint == nullptr || res == nullptr || s->arenaAddr == nullptr)
    return false;
  s->gets =
      static_cast<jobjectArray>(env->NewGlobalRef(env->NewObjectArray(kGetRows, get, nullptr)));
  for (int i = 0; i < kGetRows; i++) {
    jobject g = env->NewObject(get, newGet);
    jobject c = env->NewObject(rc, newRc);
    jobject r = env->NewObject(result, newResult);
    jbyteArray k = vorn::fs::jni::NewByteArray(env, s->getKeys[i].data(), s->getKeys[i].size());
    if (g == nullptr || c == nullptr || r == nullptr || k == nullptr) return false;
    env->SetObjectField(g, key, k);
    env->SetObjectField(g, constraint, c);
    env->SetObjectField(g, res, r);
    env->SetObjectArrayElement(s->gets, i, g);
    for (jobject o : {g, c, r, static_cast<jobject>(k)}) env->DeleteLocalRef(o);
  }
  return !env->ExceptionCheck();
}

Setup* S() {
  static Setup* s = [] {
    Setup* s = new Setup;
    if ((s->env = vorn::bench::StartJvm()) == nullptr) {
      std::fprintf(stderr, "no virtual machine\n");
      return s;
    }
    if (!vorn::bench::StartBenchCluster(s, vorn::minicluster::MakeEntriesRequest())) return s;
    int err = 0;
    int32_t family = 0;
    if (!vorn::bench::MakeOpenTable(s->client, vorn::bench::RootFid(s->client), "bench", &s->table,
                                    &family, &err) ||
        GetTableEntry(s->table, s->client, KeyBuf(), &s->tablet, false) != 0 ||
        !PutAll(s, family)) {
      std::fprintf(stderr, "table set-up failed\n");
      return s;
    }
    for (int i = 0; i < kGetRows; i++)
      s->getKeys.push_back(vorn::bench::RowKey(i * (kRows / kGetRows)));
    s->clientHandle = vorn::fs::jni::RegisterClient(s->client);
    s->tableHandle = vorn::fs::jni::RegisterOpenFile(vorn::fs::jni::ClientCall(s->clientHandle), s->table);
    if (!MakeGets(s)) {
      std::fprintf(stderr, "no get objects\n");
      return s;
    }
    s->ok = true;
    return s;
  }();
  return s;
}

void JniGet(benchmark::State& st) {
  Setup* s = S();
  if (!s->ok) return st.SkipWithError("no cluster");
  const jlong client = s->clientHandle;
  int64_t rows = 0;
  for (auto _ : st) {
    const jint rc = Java_com_vorn_fs_jni_VornTableTools_GetRPC(s->env, s->cls, client,
                                                               s->tableHandle, s->gets, JNI_FALSE);
    jobject first = s->env->GetObjectArrayElement(s->gets, 0);
    const jlong arena = s->env->GetLongField(first, s->arenaAddr);
    s->env->DeleteLocalRef(first);
    if (rc != 0 || Java_com_vorn_fs_jni_VornTableTools_FreeArena(s->env, s->cls, client,
                                                                 s->tableHandle, arena) != 0) {
      return st.SkipWithError("get failed");
    }
    rows += kGetRows;
  }
  st.SetItemsProcessed(rows);
}

void CoreGet(benchmark::State& st) {
  Setup* s = S();
  if (!s->ok) return st.SkipWithError("no cluster");
  std::vector<GetRowQuery> q(s->getKeys.size());
  for (size_t i = 0; i < q.size(); i++) {
    q[i].key = s->getKeys[i];
    q[i].constraint.set_max_versions(1);
  }
  int64_t rows = 0;
  for (auto _ : st) {
    Arena arena;
    std::vector<GetRowResult> res;
    if (GetRows(s->client, s->table, q, &arena, &res) != 0) return st.SkipWithError("get failed");
    rows += static_cast<int64_t>(res.size());
  }
  st.SetItemsProcessed(rows);
}

void RawGet(benchmark::State& st) {
  Setup* s = S();
  if (!s->ok) return st.SkipWithError("no cluster");
  int32_t index = 0;
  RpcBinding* b = s->client->cidCache()->GetBinding(s->tablet.fid().cid(), true, &index);
  GetRequest req;
  *req.mutable_tablet_fid() = s->tablet.fid();
  AddCredentials(req.mutable_creds(), nullptr, nullptr);
  for (const std::string& k : s->getKeys) {
    GetRequest::Row* row = req.add_rows();
    row->set_key(k);
    row->mutable_constraint()->set_max_versions(1);
  }
  std::unique_ptr<char[]> buf(new char[1 << 20]);
  int64_t rows = 0;
  for (auto _ : st) {
    GetResponse resp;
    if (vorn::bench::RawCall(b, GetProc, req, &resp, buf.get(), 1 << 20) != 0 ||
        resp.status() != 0 || resp.rows_size() != kGetRows) {
      return st.SkipWithError("raw get failed");
    }
    rows += resp.rows_size();
  }
  st.SetItemsProcessed(rows);
}

}  // namespace

int main(int argc, char** argv) {
  for (auto [name, fn] : {std::pair{"get/jni", &JniGet}, std::pair{"get/core", &CoreGet},
                          std::pair{"get/raw", &RawGet}}) {
    vorn::bench::RegisterRepeated(name, fn, benchmark::kMicrosecond, kRepetitions)->MinTime(0.5);
  }
  vorn::bench::MedianRatioReporter reporter;
  if (!vorn::bench::RunBenchmarks(&argc, argv, &reporter)) return 1;
  std::printf("\nratios of the medians of %d repetitions (time per get of %d rows):\n",
              kRepetitions, kGetRows);
  reporter.PrintRatio("GetRPC from Java vs the raw get request", "get/jni", "get/raw");
  reporter.PrintRatio("GetRPC from Java vs GetRows", "get/jni", "get/core");
  reporter.PrintRatio("GetRows vs the raw get request", "get/core", "get/raw");
  Setup* s = S();
  if (s->tableHandle != 0) vorn::fs::jni::TakeOpenFile(vorn::fs::jni::ClientCall(s->clientHandle), s->tableHandle);
  CloseTable(s->client, s->table);
  return vorn::bench::StopBenchCluster(s);
}
