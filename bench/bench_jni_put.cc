// Table puts through the Java put native against the same rows sent raw,
// on the mini cluster (one file server on 127.0.0.1), in the same run:
//   - put/jni: 1,000,000 rows of 100 bytes (key and one cell) put from 4
//     threads attached to a virtual machine inside this process, through
//     PutOrDeleteRPC in calls of 1,000 VornPut objects (built once, before
//     the runs, and reused), then flushed;
//   - put/raw: the same rows, already encoded into requests of the
//     put-buffer size, sent by 4 threads as put requests with the
//     transport's synchronous call: the baseline of the wire and the server.
// Counters give rows and requests per second; the line at the end is the
// ratio of the medians (jni / raw: what the native, the put buffers and
// the encoding from Java objects on the workers add).
#include <benchmark/benchmark.h>
#include <jni.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_cluster.h"
#include "bench/bench_jvm.h"
#include "bench/bench_tables.h"
#include "fs/client/fileclient/cc/core/credentials.h"
#include "fs/client/fileclient/cc/core/inode.h"
#include "fs/client/fileclient/cc/jni/jni_binding.h"
#include "fs/client/fileclient/cc/jni/jni_common.h"
#include "fs/client/fileclient/cc/core/libstart.h"
#include "fs/client/fileclient/cc/table/mutation_codec.h"
#include "fs/client/fileclient/cc/table/putbuffer.h"
#include "fs/client/fileclient/cc/table/schema_cache.h"
#include "fs/client/fileclient/cc/table/table_rpc.h"
#include "fs/client/fileclient/cc/table/tablet_cache.h"
#include "fs/proto/dbserver.pb.h"
#include "fs/proto/row_checksum.h"
#include "fs/rpc/rpccaller.h"
#include "testing/minicluster/control.pb.h"
#include "testing/minicluster/layout.h"

extern "C" {
// Names with C linkage carry no parameter types, so a parameter list here that differs from the
// native's definition would still link and then pass wrong arguments.
jint Java_com_vorn_fs_jni_VornTableTools_PutOrDeleteRPC(JNIEnv*, jclass, jlong, jlong, jobjectArray,
                                                        jboolean, jboolean, jboolean);
jint Java_com_vorn_fs_jni_VornTableTools_FlushPuts(JNIEnv*, jclass, jlong, jlong);
}

namespace {

using vorn::fs::Inode;

// kRows has to split evenly over kThreads, and each share has to be a multiple of kRowsPerCall,
// because MakeJavaRows fills whole batches only: 1,000,000 / 4 = 250,000 rows a thread, in 250
// calls of 1,000.
constexpr int kRows = 1000000;
constexpr int kThreads = 4;
constexpr int kRowsPerCall = 1000;
constexpr size_t kRowBytes = 100;
constexpr size_t kKeyBytes = 16;
// 100 - 16 - 16 = 68 bytes of value in each row.
constexpr size_t kValueBytes = kRowBytes - kKeyBytes - 16;
constexpr int kRepetitions = 3;

// Filled once by S() before any timed loop and then reused by every iteration, so neither side is
// timed while it makes its rows. The outer index of calls and raw is the thread, which lets each
// thread walk its own part without a lock.
struct Setup : vorn::bench::BenchCluster {
  JavaVM* vm = nullptr;
  JNIEnv* env = nullptr;
  jclass tools = nullptr;  // what the natives get as their class
  Inode* table = nullptr;
  jlong tableHandle = 0;
  int32_t family = 0;
  // The one tablet that BuildRaw writes into each raw request.
  vorn::fs::FidMsg tablet;
  // Per thread, its calls' arrays of VornPut (global references).
  std::vector<std::vector<jobjectArray>> calls;
  // A request and the bytes that travel beside it: PutRaw sends payload as the bulk part of the
  // call that carries req, so the two have to stay together and unchanged between runs.
  struct Raw {
    vorn::fs::PutRequest req;
    std::string payload;
  };
  std::vector<std::vector<Raw>> raw;
  int rawRequests = 0;
};

// "row" and 13 digits padded with zeros make exactly kKeyBytes characters, so 42 gives
// row0000000000042. The padding makes byte order the same as number order. The extra byte of the
// buffer is for the terminator snprintf writes, which is not part of the key.
std::string Key(int i) {
  char k[kKeyBytes + 1];
  std::snprintf(k, sizeof(k), "row%013d", i);
  return std::string(k, kKeyBytes);
}

// Only 26 different values exist, chosen by i % 26: row 27 gets 68 times 'b'. MakeJavaRows relies
// on this to share cells between rows.
std::string Value(int i) { return std::string(kValueBytes, static_cast<char>('a' + i % 26)); }

// Needs s->clientHandle to be registered already, since the table's handle is registered under
// that client. A handle of 0 counts as failure.
bool MakeTable(Setup* s) {
  vorn::fs::VrnClient* c = s->client;
  s->table = vorn::bench::MakeTableByRequests(c, "bench_table", false);
  if (s->table == nullptr) return false;
  if (vorn::fs::GetColumnFamilyId(s->table, c, "cf", &s->family) != 0) return false;
  vorn::fs::TabletEntry te;
  if (vorn::fs::GetTableEntry(s->table, c, vorn::fs::KeyBuf("", 0), &te, false) != 0) return false;
  s->tablet = te.fid();
  s->tableHandle = vorn::fs::jni::RegisterOpenFile(vorn::fs::jni::ClientCall(s->clientHandle), s->table);
  return s->tableHandle != 0;
}

// The Java rows: one VornPut per row, with its own key; the rows of one
// value letter share their cell, and all share their family arrays.
bool MakeJavaRows(Setup* s) {
  JNIEnv* env = s->env;
  jclass putClass = env->FindClass("com/vorn/fs/jni/VornPut");
  jclass kvClass = env->FindClass("com/vorn/fs/jni/VornKeyValue");
  if (putClass == nullptr || kvClass == nullptr) return false;
  // A local reference is valid only in the thread that made it; the writer threads pass this class
  // too, so it has to be a global one.
  s->tools = static_cast<jclass>(env->NewGlobalRef(putClass));
  auto field = [&](jclass c, const char* n, const char* sig) { return env->GetFieldID(c, n, sig); };
  jmethodID putNew = env->GetMethodID(putClass, "<init>", "()V");
  jmethodID kvNew = env->GetMethodID(kvClass, "<init>", "()V");
  jfieldID fKey = field(putClass, "key", "[B");
  jfieldID fFamilies = field(putClass, "families", "[I");
  jfieldID fPer = field(putClass, "cellsPerFamily", "[I");
  jfieldID fTotal = field(putClass, "rowTotalBytes", "J");
  jfieldID fNumFamilies = field(putClass, "numFamilies", "I");
  jfieldID fNumCells = field(putClass, "numCells", "I");
  jfieldID fKeyvals = field(putClass, "keyvals", "[Lcom/vorn/fs/jni/VornKeyValue;");
  jfieldID fSkv = field(kvClass, "serializedKeyValue", "[B");
  jfieldID fColOff = field(kvClass, "columnOff", "I");
  jfieldID fValOff = field(kvClass, "valueOff", "I");
  jfieldID fColLen = field(kvClass, "columnLen", "I");
  jfieldID fValLen = field(kvClass, "valueLen", "I");
  jfieldID fFirst = field(kvClass, "firstCell", "Z");
  jfieldID fLast = field(kvClass, "lastCell", "Z");
  jfieldID fTs = field(kvClass, "timestamp", "J");
  // A failed lookup leaves an exception pending, so this one check covers the method and field ids
  // above.
  if (env->ExceptionCheck()) return false;

  jintArray families = env->NewIntArray(1);
  env->SetIntArrayRegion(families, 0, 1, &s->family);
  jintArray per = env->NewIntArray(1);
  const jint one = 1;
  env->SetIntArrayRegion(per, 0, 1, &one);
  std::vector<jobjectArray> cells;  // keyvals per value letter
  for (int letter = 0; letter < 26; ++letter) {
    // Column name and value lie in one array of 69 bytes: the name at offset 0 with length 1, the
    // value at offset 1 with length 68. The offsets and lengths set below have to follow this
    // layout.
    const std::string skv = "q" + Value(letter);
    jbyteArray bytes = env->NewByteArray(static_cast<jsize>(skv.size()));
    env->SetByteArrayRegion(bytes, 0, static_cast<jsize>(skv.size()),
                            reinterpret_cast<const jbyte*>(skv.data()));
    jobject kv = env->NewObject(kvClass, kvNew);
    env->SetObjectField(kv, fSkv, bytes);
    env->SetIntField(kv, fColOff, 0);
    env->SetIntField(kv, fColLen, 1);
    env->SetIntField(kv, fValOff, 1);
    env->SetIntField(kv, fValLen, static_cast<jint>(kValueBytes));
    // A row's only cell is both its first and its last.
    env->SetBooleanField(kv, fFirst, JNI_TRUE);
    env->SetBooleanField(kv, fLast, JNI_TRUE);
    env->SetLongField(kv, fTs, 1);
    // The third argument is the initial element, so the array already holds kv. The global
    // reference to the array keeps the cell and its bytes reachable after the local references go.
    jobjectArray kvs = env->NewObjectArray(1, kvClass, kv);
    cells.push_back(static_cast<jobjectArray>(env->NewGlobalRef(kvs)));
    env->DeleteLocalRef(kvs);
    env->DeleteLocalRef(kv);
    env->DeleteLocalRef(bytes);
  }
  s->calls.resize(kThreads);
  const int per_thread = kRows / kThreads;
  for (int t = 0; t < kThreads; ++t) {
    // Thread 2, for example, takes rows 500,000 to 749,999. S() gives BuildRaw the same split.
    for (int first = t * per_thread; first < (t + 1) * per_thread; first += kRowsPerCall) {
      jobjectArray batch = env->NewObjectArray(kRowsPerCall, putClass, nullptr);
      for (int i = first; i < first + kRowsPerCall; ++i) {
        const std::string k = Key(i);
        jbyteArray key = env->NewByteArray(static_cast<jsize>(k.size()));
        env->SetByteArrayRegion(key, 0, static_cast<jsize>(k.size()),
                                reinterpret_cast<const jbyte*>(k.data()));
        jobject p = env->NewObject(putClass, putNew);
        env->SetObjectField(p, fKey, key);
        env->SetObjectField(p, fFamilies, families);
        env->SetObjectField(p, fPer, per);
        // The same i % 26 as in Value(), so that this row carries the value BuildRaw encodes for
        // it.
        env->SetObjectField(p, fKeyvals, cells[static_cast<size_t>(i % 26)]);
        env->SetIntField(p, fNumFamilies, 1);
        env->SetIntField(p, fNumCells, 1);
        // 16 bytes of key, 1 of column name and 68 of value: 85.
        env->SetLongField(p, fTotal, static_cast<jlong>(kKeyBytes + 1 + kValueBytes));
        env->SetObjectArrayElement(batch, i - first, p);
        // No return to Java frees local references here, so without these deletions two more would
        // pile up for each of the million rows.
        env->DeleteLocalRef(p);
        env->DeleteLocalRef(key);
      }
      if (env->ExceptionCheck()) return false;
      // The batches are used later by other threads, which needs global references; through the
      // array they also keep its puts and keys alive.
      s->calls[static_cast<size_t>(t)].push_back(
          static_cast<jobjectArray>(env->NewGlobalRef(batch)));
      env->DeleteLocalRef(batch);
    }
  }
  env->DeleteLocalRef(families);
  env->DeleteLocalRef(per);
  return !env->ExceptionCheck();
}

// Encodes rows [from, to) as the flush would, into requests of at most the
// put-buffer size.
void BuildRaw(Setup* s, int from, int to, std::vector<Setup::Raw>* out) {
  const size_t limit = static_cast<size_t>(vorn::fs::g_PutBufferSize.load());
  // Starts with one empty request, so that out->back() is valid for the first row.
  out->emplace_back();
  for (int i = from; i < to; ++i) {
    const std::string key = Key(i);
    std::string cells;
    vorn::fs::MutationWriter w;
    w.Init(&vorn::bench::AppendTo, &cells);
    w.AddColumn("q", 1);
    w.SetCell(1, true);
    const std::string v = Value(i);
    w.AddValue(v.data(), v.size());
    // The key counts towards the limit as well as the cells. A row that would pass the limit opens
    // a new request, so no row is split between two; a sum equal to the limit still fits.
    if (out->back().payload.size() + key.size() + cells.size() > limit) out->emplace_back();
    // Taken only after the possible emplace_back, which may move the elements and would leave an
    // earlier reference dangling.
    Setup::Raw& r = out->back();
    vorn::bench::AddPutRow(&r.req, &r.payload, key, cells, s->family)->set_timestamp_only(false);
  }
  for (Setup::Raw& r : *out) {
    vorn::fs::AddCredentials(r.req.mutable_creds(), nullptr, nullptr);
    *r.req.mutable_tablet_fid() = s->tablet;
  }
}

// The set-up runs once, at the first call, which in a benchmark comes before its timed loop. The
// pointer is never null: a failed step returns the partly filled object, and ok is set only after
// the last step, so callers test ok.
Setup* S() {
  static Setup* s = [] {
    Setup* s = new Setup;
    if ((s->env = vorn::bench::StartJvm()) == nullptr || s->env->GetJavaVM(&s->vm) != JNI_OK) {
      std::fprintf(stderr, "no virtual machine\n");
      return s;
    }
    // The flush workers attach to it to read the rows.
    vorn::fs::jni::SetJavaVm(s->vm);
    if (!vorn::bench::StartBenchCluster(s, vorn::minicluster::MakeEntriesRequest())) return s;
    // Has to come before MakeTable, which uses the handle.
    s->clientHandle = vorn::fs::jni::RegisterClient(s->client);
    if (!MakeTable(s) || !MakeJavaRows(s)) {
      std::fprintf(stderr, "bench table or Java rows: could not be made\n");
      return s;
    }
    s->raw.resize(kThreads);
    for (int t = 0; t < kThreads; ++t) {
      BuildRaw(s, t * (kRows / kThreads), (t + 1) * (kRows / kThreads), &s->raw[t]);
      s->rawRequests += static_cast<int>(s->raw[t].size());
    }
    s->ok = true;
    return s;
  }();
  return s;
}

// An iteration puts all the rows from kThreads threads and then flushes. The threads are started,
// attached and joined inside the timed loop.
void PutJni(benchmark::State& st) {
  Setup* s = S();
  if (!s->ok) {
    st.SkipWithError("no cluster");
    return;
  }
  const jlong client = s->clientHandle;
  vorn::minicluster::InfoReply before;
  // The server's call count is read on both sides of the loop; the difference gives the requests/s
  // counter.
  s->mc.Control(1).Info(&before);
  for (auto _ : st) {
    std::atomic<int> failures{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      // t is copied because the loop changes it; failures can be a reference because the threads
      // are joined before it goes out of scope. Each thread attaches for a JNIEnv of its own, as
      // one belongs to a single thread and s->env cannot be shared.
      writers.emplace_back([s, t, client, &failures] {
        JNIEnv* env = nullptr;
        if (s->vm->AttachCurrentThread(reinterpret_cast<void**>(&env), nullptr) != JNI_OK) {
          failures++;
          return;
        }
        for (jobjectArray call : s->calls[static_cast<size_t>(t)]) {
          if (Java_com_vorn_fs_jni_VornTableTools_PutOrDeleteRPC(env, s->tools, client,
                                                                 s->tableHandle, call, JNI_FALSE,
                                                                 JNI_FALSE, JNI_FALSE) != 0)
            failures++;
        }
        // JNI requires an attached native thread to detach before it ends.
        s->vm->DetachCurrentThread();
      });
    }
    for (auto& w : writers) w.join();
    // Flushing after the join covers the puts of all writers, and doing it inside the loop charges
    // the sending of buffered rows to this side. It stands first in the condition, so it runs even
    // when a put has failed.
    if (Java_com_vorn_fs_jni_VornTableTools_FlushPuts(s->env, s->tools, client, s->tableHandle) !=
            0 ||
        failures.load() != 0) {
      st.SkipWithError("put failed");
      return;
    }
  }
  vorn::minicluster::InfoReply after;
  s->mc.Control(1).Info(&after);
  st.counters["rows/s"] =
      benchmark::Counter(static_cast<double>(kRows), benchmark::Counter::kIsIterationInvariantRate);
  // The difference is a total over all iterations, so it is a plain rate; kRows is the amount per
  // iteration, which the invariant kind multiplies by the iteration count.
  st.counters["requests/s"] = benchmark::Counter(
      static_cast<double>(after.calls() - before.calls()), benchmark::Counter::kIsRate);
}

// Nothing is encoded from rows here: the threads send the requests S() prepared, each thread its
// own list, one synchronous call after another.
void PutRaw(benchmark::State& st) {
  Setup* s = S();
  if (!s->ok) {
    st.SkipWithError("no cluster");
    return;
  }
  vorn::fs::RpcBinding* b = s->mc.Binding(1);
  vorn::fs::RpcCaller* caller = vorn::fs::SyncRpcCaller::Instance();
  for (auto _ : st) {
    std::atomic<int> failures{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t) {
      senders.emplace_back([&, t] {
        for (Setup::Raw& r : s->raw[t]) {
          struct iovec iov = {&r.payload[0], r.payload.size()};
          vorn::fs::RpcBulk bulk;
          bulk.inCount = 1;
          bulk.in = &iov;
          vorn::fs::PutResponse resp;
          // Two results are checked because a call can get through while the server's answer still
          // reports an error.
          if (caller->Call(b, vorn::fs::kTableProg, vorn::fs::PutProc, r.req, &resp, bulk) != 0 ||
              resp.status() != 0) {
            failures++;
          }
        }
      });
    }
    for (auto& w : senders) w.join();
    if (failures.load() != 0) {
      st.SkipWithError("raw put failed");
      return;
    }
  }
  st.counters["rows/s"] =
      benchmark::Counter(static_cast<double>(kRows), benchmark::Counter::kIsIterationInvariantRate);
  // rawRequests is sent once per iteration, hence the invariant rate, unlike the measured
  // difference in PutJni.
  st.counters["requests/s"] = benchmark::Counter(static_cast<double>(s->rawRequests),
                                                 benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

int main(int argc, char** argv) {
  for (auto [name, fn] : {std::pair{"put/jni", &PutJni}, std::pair{"put/raw", &PutRaw}}) {
    // One iteration already puts a million rows, so the repetitions supply the samples for the
    // median.
    vorn::bench::RegisterRepeated(name, fn, benchmark::kMillisecond, kRepetitions)->Iterations(1);
  }
  vorn::bench::MedianRatioReporter reporter;
  if (!vorn::bench::RunBenchmarks(&argc, argv, &reporter)) return 1;
  std::printf(
      "\nratio of the medians of %d repetitions, time for %d rows of %zu bytes from %d "
      "threads in calls of %d rows (%d requests on the raw side):\n",
      kRepetitions, kRows, kRowBytes, kThreads, kRowsPerCall, S()->rawRequests);
  reporter.PrintRatio("Java put native vs raw put requests", "put/jni", "put/raw");
  // The table is null when set-up stopped before making it. Its handle is taken back before the
  // inode is released, and both need the client, so the cluster is stopped last.
  if (S()->table != nullptr) {
    vorn::fs::jni::TakeOpenFile(vorn::fs::jni::ClientCall(S()->clientHandle), S()->tableHandle);
    S()->client->inodeTable()->Release(S()->table);
  }
  return vorn::bench::StopBenchCluster(S());
}
