// Loading 1,000,000 rows into a fresh table on the mini cluster (one file
// server on 127.0.0.1), in the same run:
//   - bulk/jni: through the bulk-load natives, from VornPut arrays of 1,000
//     rows made in a virtual machine inside this process (a full load:
//     the table has the bulk-load attribute);
//   - bulk/core: the same rows, already encoded, through the bulk loader
//     itself: what the natives add is reading the Java rows and encoding
//     them;
//   - put/jni: the same Java rows through the put natives from one thread
//     (PutOrDeleteRPC, then FlushPuts): the ordinary way rows reach a table
//     from Java.
// Each reports rows per second; the lines at the end give the ratios of
// the medians (time of the first over time of the second: below 1 when the
// first is faster) and each side's spread.
#include <benchmark/benchmark.h>
#include <jni.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_cluster.h"
#include "bench/bench_jvm.h"
#include "bench/bench_tables.h"
#include "fs/client/fileclient/cc/bulk/bulkloader.h"
#include "fs/client/fileclient/cc/core/credentials.h"
#include "fs/client/fileclient/cc/core/fileattr.h"
#include "fs/client/fileclient/cc/core/inode.h"
#include "fs/client/fileclient/cc/jni/jni_binding.h"
#include "fs/client/fileclient/cc/jni/jni_common.h"
#include "fs/client/fileclient/cc/table/mutation_codec.h"
#include "fs/client/fileclient/cc/table/schema_cache.h"
#include "fs/client/fileclient/cc/table/table_rpc.h"
#include "fs/client/fileclient/cc/core/vrnclient.h"
#include "fs/proto/dbserver.pb.h"
#include "testing/minicluster/layout.h"

extern "C" {
jlong Java_com_vorn_fs_jni_VornTableTools_GetBulkLoader(JNIEnv*, jclass, jlong, jlong);
jint Java_com_vorn_fs_jni_VornTableTools_BulkLoaderAppend(JNIEnv*, jclass, jlong, jlong, jlong,
                                                          jobjectArray);
jint Java_com_vorn_fs_jni_VornTableTools_BulkLoaderClose(JNIEnv*, jclass, jlong, jlong, jlong);
jint Java_com_vorn_fs_jni_VornTableTools_PutOrDeleteRPC(JNIEnv*, jclass, jlong, jlong, jobjectArray,
                                                        jboolean, jboolean, jboolean);
jint Java_com_vorn_fs_jni_VornTableTools_FlushPuts(JNIEnv*, jclass, jlong, jlong);
}

namespace {

using vorn::fs::Inode;
using vorn::fs::KeyBuf;

constexpr int kRows = 1000000;
constexpr int kRowsPerCall = 1000;
constexpr int kRepetitions = 3;

struct Row {
  std::string key;
  std::string value;
  int64_t ts;
  std::string cells;  // the value encoded, for the loader itself
};

struct Setup : vorn::bench::BenchCluster {
  JNIEnv* env = nullptr;
  jclass cls = nullptr;               // what the natives get as their class
  std::vector<jobjectArray> batches;  // kRowsPerCall VornPut each, global
  std::vector<Row> rows;
  int32_t family = 0;  // every fresh table's first family gets the same id
  int tables = 0;
};

// A fresh one-tablet table with family "cf", referenced; null on failure.
Inode* NewTable(Setup* s, bool bulkload) {
  Inode* t =
      vorn::bench::MakeTableByRequests(s->client, "bench" + std::to_string(++s->tables), bulkload);
  if (t == nullptr) return nullptr;
  if (vorn::fs::GetColumnFamilyId(t, s->client, "cf", &s->family) != 0) return nullptr;
  return t;
}

jbyteArray Bytes(JNIEnv* env, const std::string& b) {
  jbyteArray a = env->NewByteArray(static_cast<jsize>(b.size()));
  if (a != nullptr)
    env->SetByteArrayRegion(a, 0, static_cast<jsize>(b.size()),
                            reinterpret_cast<const jbyte*>(b.data()));
  return a;
}

// The rows as VornPut objects (type 0, one family, one cell of column "q"
// with its value in serializedKeyValue), in arrays of kRowsPerCall.
bool MakeJavaRows(Setup* s) {
  JNIEnv* env = s->env;
  jclass put = env->FindClass("com/vorn/fs/jni/VornPut");
  jclass kvc = env->FindClass("com/vorn/fs/jni/VornKeyValue");
  if (put == nullptr || kvc == nullptr) return false;
  // The natives do not look at their class; VornTableTools itself would
  // load the shared library, a second copy of what this program holds.
  s->cls = static_cast<jclass>(env->NewGlobalRef(put));
  auto f = [&](jclass c, const char* n, const char* sig) { return env->GetFieldID(c, n, sig); };
  jfieldID key = f(put, "key", "[B"), families = f(put, "families", "[I"),
           perFamily = f(put, "cellsPerFamily", "[I"), total = f(put, "rowTotalBytes", "J"),
           numFamilies = f(put, "numFamilies", "I"), numCells = f(put, "numCells", "I"),
           type = f(put, "type", "B"),
           keyvals = f(put, "keyvals", "[Lcom/vorn/fs/jni/VornKeyValue;");
  jfieldID skv = f(kvc, "serializedKeyValue", "[B"), columnOff = f(kvc, "columnOff", "I"),
           columnLen = f(kvc, "columnLen", "I"), valueOff = f(kvc, "valueOff", "I"),
           valueLen = f(kvc, "valueLen", "I"), firstCell = f(kvc, "firstCell", "Z"),
           lastCell = f(kvc, "lastCell", "Z"), timestamp = f(kvc, "timestamp", "J");
  if (env->ExceptionCheck()) return false;
  // One family array and one count array serve every row.
  jintArray fam = env->NewIntArray(1);
  jintArray one = env->NewIntArray(1);
  const jint famId = s->family, count = 1;
  env->SetIntArrayRegion(fam, 0, 1, &famId);
  env->SetIntArrayRegion(one, 0, 1, &count);
  for (int b = 0; b < kRows / kRowsPerCall; b++) {
    jobjectArray arr = env->NewObjectArray(kRowsPerCall, put, nullptr);
    if (arr == nullptr) return false;
    for (int j = 0; j < kRowsPerCall; j++) {
      const Row& r = s->rows[static_cast<size_t>(b * kRowsPerCall + j)];
      jobject p = env->AllocObject(put);
      jobject kv = env->AllocObject(kvc);
      jobjectArray kvs = env->NewObjectArray(1, kvc, kv);
      jbyteArray k = Bytes(env, r.key);
      jbyteArray sv = Bytes(env, "q" + r.value);
      if (p == nullptr || kv == nullptr || kvs == nullptr || k == nullptr || sv == nullptr)
        return false;
      env->SetObjectField(kv, skv, sv);
      env->SetIntField(kv, columnOff, 0);
      env->SetIntField(kv, columnLen, 1);
      env->SetIntField(kv, valueOff, 1);
      env->SetIntField(kv, valueLen, static_cast<jint>(r.value.size()));
      env->SetBooleanField(kv, firstCell, JNI_TRUE);
      env->SetBooleanField(kv, lastCell, JNI_TRUE);
      env->SetLongField(kv, timestamp, r.ts);
      env->SetObjectField(p, key, k);
      env->SetObjectField(p, families, fam);
      env->SetObjectField(p, perFamily, one);
      env->SetLongField(p, total, static_cast<jlong>(r.key.size() + 1 + r.value.size()));
      env->SetIntField(p, numFamilies, 1);
      env->SetIntField(p, numCells, 1);
      env->SetByteField(p, type, 0);
      env->SetObjectField(p, keyvals, kvs);
      env->SetObjectArrayElement(arr, j, p);
      for (jobject o :
           {p, kv, static_cast<jobject>(kvs), static_cast<jobject>(k), static_cast<jobject>(sv)})
        env->DeleteLocalRef(o);
    }
    s->batches.push_back(static_cast<jobjectArray>(env->NewGlobalRef(arr)));
    env->DeleteLocalRef(arr);
  }
  return !env->ExceptionCheck();
}

Setup* S() {
  static Setup* s = [] {
    Setup* s = new Setup;
    JavaVM* vm = nullptr;
    if ((s->env = vorn::bench::StartJvm()) == nullptr || s->env->GetJavaVM(&vm) != JNI_OK) {
      std::fprintf(stderr, "no virtual machine\n");
      return s;
    }
    // The put flush encodes the Java rows on the write-queue workers,
    // which attach themselves to this machine.
    vorn::fs::jni::SetJavaVm(vm);
    if (!vorn::bench::StartBenchCluster(s, vorn::minicluster::MakeEntriesRequest())) return s;
    s->clientHandle = vorn::fs::jni::RegisterClient(s->client);
    s->rows.reserve(kRows);
    for (int i = 0; i < kRows; i++) {
      char k[16];
      std::snprintf(k, sizeof(k), "row%08d", i);
      Row r{k, "value-" + std::to_string(i * 7) + std::string(40, 'v'), 1000 + i % 17, {}};
      vorn::fs::MutationWriter w;
      w.Init(&vorn::bench::AppendTo, &r.cells);
      w.AddColumn("q", 1);
      w.SetCell(r.ts, true);
      w.AddValue(r.value.data(), r.value.size());
      s->rows.push_back(std::move(r));
    }
    // A first table fixes the family id every fresh table gets.
    Inode* t = NewTable(s, true);
    if (t == nullptr || !MakeJavaRows(s)) {
      std::fprintf(stderr, "bench rows: could not be made\n");
      return s;
    }
    s->client->inodeTable()->Release(t);
    s->ok = true;
    return s;
  }();
  return s;
}

void BulkJni(benchmark::State& st) {
  Setup* s = S();
  if (!s->ok) {
    st.SkipWithError("no cluster");
    return;
  }
  for (auto _ : st) {
    st.PauseTiming();
    const int32_t family = s->family;
    Inode* t = NewTable(s, true);
    if (t == nullptr || s->family != family) {
      st.SkipWithError("no table");
      return;
    }
    const jlong client = s->clientHandle;
    const jlong table = vorn::fs::jni::RegisterOpenFile(vorn::fs::jni::ClientCall(s->clientHandle), t);
    st.ResumeTiming();
    const jlong loader =
        Java_com_vorn_fs_jni_VornTableTools_GetBulkLoader(s->env, s->cls, client, table);
    bool ok = loader != 0;
    for (size_t b = 0; ok && b < s->batches.size(); b++)
      ok = Java_com_vorn_fs_jni_VornTableTools_BulkLoaderAppend(s->env, s->cls, client, table,
                                                                loader, s->batches[b]) == 0;
    if (loader != 0)
      ok = Java_com_vorn_fs_jni_VornTableTools_BulkLoaderClose(s->env, s->cls, client, table,
                                                               loader) == 0 &&
           ok;
    vorn::fs::jni::TakeOpenFile(vorn::fs::jni::ClientCall(s->clientHandle), table);
    s->client->inodeTable()->Release(t);
    if (!ok) {
      st.SkipWithError("load failed");
      return;
    }
  }
  st.counters["rows/s"] =
      benchmark::Counter(static_cast<double>(kRows), benchmark::Counter::kIsIterationInvariantRate);
}

void BulkCore(benchmark::State& st) {
  Setup* s = S();
  if (!s->ok) {
    st.SkipWithError("no cluster");
    return;
  }
  for (auto _ : st) {
    st.PauseTiming();
    Inode* t = NewTable(s, true);
    st.ResumeTiming();
    vorn::fs::BulkLoader loader;
    if (t == nullptr || loader.Init(s->client, t) != 0) {
      st.SkipWithError("no loader");
      return;
    }
    vorn::fs::BulkRow row;
    row.nFam = 1;
    row.fam[0].familyId = s->family;
    for (const Row& r : s->rows) {
      row.key = KeyBuf(r.key.data(), r.key.size());
      row.fam[0].cells = KeyBuf(r.cells.data(), r.cells.size());
      row.fam[0].mints = row.fam[0].maxts = r.ts;
      loader.Append(row);
    }
    const uint32_t rc = loader.Close();
    s->client->inodeTable()->Release(t);
    if (rc != 0) {
      st.SkipWithError("load failed");
      return;
    }
  }
  st.counters["rows/s"] =
      benchmark::Counter(static_cast<double>(kRows), benchmark::Counter::kIsIterationInvariantRate);
}

void PutJni(benchmark::State& st) {
  Setup* s = S();
  if (!s->ok) {
    st.SkipWithError("no cluster");
    return;
  }
  for (auto _ : st) {
    st.PauseTiming();
    const int32_t family = s->family;
    Inode* t = NewTable(s, false);
    if (t == nullptr || s->family != family) {
      st.SkipWithError("no table");
      return;
    }
    const jlong client = s->clientHandle;
    const jlong table = vorn::fs::jni::RegisterOpenFile(vorn::fs::jni::ClientCall(s->clientHandle), t);
    st.ResumeTiming();
    bool ok = true;
    for (size_t b = 0; ok && b < s->batches.size(); b++)
      ok = Java_com_vorn_fs_jni_VornTableTools_PutOrDeleteRPC(
               s->env, s->cls, client, table, s->batches[b], JNI_FALSE, JNI_FALSE, JNI_FALSE) == 0;
    ok = Java_com_vorn_fs_jni_VornTableTools_FlushPuts(s->env, s->cls, client, table) == 0 && ok;
    vorn::fs::jni::TakeOpenFile(vorn::fs::jni::ClientCall(s->clientHandle), table);
    s->client->inodeTable()->Release(t);
    if (!ok) {
      st.SkipWithError("put failed");
      return;
    }
  }
  st.counters["rows/s"] =
      benchmark::Counter(static_cast<double>(kRows), benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

int main(int argc, char** argv) {
  for (auto [name, fn] : {std::pair{"bulk/jni", &BulkJni}, std::pair{"bulk/core", &BulkCore},
                          std::pair{"put/jni", &PutJni}}) {
    vorn::bench::RegisterRepeated(name, fn, benchmark::kMillisecond, kRepetitions)->Iterations(1);
  }
  vorn::bench::MedianRatioReporter reporter;
  if (!vorn::bench::RunBenchmarks(&argc, argv, &reporter)) return 1;
  std::printf("\nratios of the medians of %d repetitions, time to load %d rows:\n", kRepetitions,
              kRows);
  reporter.PrintRatio("bulk load from Java vs puts from Java", "bulk/jni", "put/jni");
  reporter.PrintRatio("bulk load from Java vs the bulk loader itself", "bulk/jni", "bulk/core");
  return vorn::bench::StopBenchCluster(S());
}
