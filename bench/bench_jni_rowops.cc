// Single-row changes through the Java natives against the table client's
// own calls, on the mini cluster (one file server on 127.0.0.1), in the
// same run, each 2,000 changes a repetition:
//   - rowops/jni_increment, rowops/core_increment: three counters of one
//     row through IncrementRPC, and through IncrementRow;
//   - rowops/jni_checkandput, rowops/core_checkandput: a row of one cell
//     put when a cell that never exists is absent (so every put runs);
//   - rowops/jni_append, rowops/core_append: one byte appended to a cell of
//     a new row each time, the new value returned.
// The natives are called as the virtual machine would call them, so the
// ratios show what the native layer adds: reading the Java objects, the
// checks, encoding the cells and writing the results back.
#include <benchmark/benchmark.h>
#include <jni.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_cluster.h"
#include "bench/bench_jvm.h"
#include "bench/bench_opentable.h"
#include "bench/bench_tables.h"
#include "fs/client/fileclient/cc/jni/jni_binding.h"
#include "fs/client/fileclient/cc/jni/jni_common.h"
#include "fs/client/fileclient/cc/table/mutation_codec.h"
#include "fs/client/fileclient/cc/table/schema_cache.h"
#include "fs/client/fileclient/cc/table/table_admin.h"
#include "fs/client/fileclient/cc/table/table_rowops.h"

extern "C" {
jint Java_com_vorn_fs_jni_VornTableTools_IncrementRPC(JNIEnv*, jclass, jlong, jlong, jobject,
                                                      jboolean);
jint Java_com_vorn_fs_jni_VornTableTools_CheckAndPutOrDeleteRPC(JNIEnv*, jclass, jlong, jlong,
                                                                jbyteArray, jboolean, jint,
                                                                jbyteArray, jbyteArray, jobject,
                                                                jboolean);
jint Java_com_vorn_fs_jni_VornTableTools_AppendRPC(JNIEnv*, jclass, jlong, jlong, jobject, jboolean,
                                                   jboolean);
}

namespace {

namespace vf = vorn::fs;

constexpr int kOps = 2000;
constexpr int kRepetitions = 3;

struct Setup : vorn::bench::BenchCluster {
  JNIEnv* env = nullptr;
  jclass cls = nullptr;  // what the natives get as their class
  vf::Inode* table = nullptr;
  jlong handle = 0;
  int32_t family = 0;
  int rows = 0;  // rows appended to so far
};

jbyteArray Bytes(JNIEnv* env, const std::string& s) {
  return vf::jni::NewByteArray(env, s.data(), s.size());
}

// A new object of the class with its fields' initial values.
jobject New(JNIEnv* env, const char* name) {
  jclass c = env->FindClass(name);
  if (c == nullptr) return nullptr;
  jobject o = env->NewObject(c, env->GetMethodID(c, "<init>", "()V"));
  env->DeleteLocalRef(c);
  return o;
}

void SetField(JNIEnv* env, jobject o, const char* name, const char* sig, jobject v) {
  jclass c = env->GetObjectClass(o);
  env->SetObjectField(o, env->GetFieldID(c, name, sig), v);
  env->DeleteLocalRef(c);
}

void SetInt(JNIEnv* env, jobject o, const char* name, jint v) {
  jclass c = env->GetObjectClass(o);
  env->SetIntField(o, env->GetFieldID(c, name, "I"), v);
  env->DeleteLocalRef(c);
}

jintArray Ints(JNIEnv* env, std::vector<jint> v) {
  jintArray a = env->NewIntArray(static_cast<jsize>(v.size()));
  env->SetIntArrayRegion(a, 0, static_cast<jsize>(v.size()), v.data());
  return a;
}

// A VornIncrement of the family's columns a, b and c of row "counters".
jobject NewIncrement(Setup* s) {
  JNIEnv* env = s->env;
  env->PushLocalFrame(32);
  jobject c = New(env, "com/vorn/fs/jni/VornRowConstraint");
  jclass bytes = env->FindClass("[B");
  jobjectArray cols = env->NewObjectArray(3, bytes, nullptr);
  for (int i = 0; i < 3; i++)
    env->SetObjectArrayElement(cols, i, Bytes(env, std::string(1, 'a' + i)));
  SetField(env, c, "families", "[I", Ints(env, {s->family}));
  SetField(env, c, "columnsPerFamily", "[I", Ints(env, {3}));
  SetField(env, c, "columns", "[[B", cols);
  SetInt(env, c, "numFamilies", 1);
  SetInt(env, c, "numColumns", 3);
  jobject incr = New(env, "com/vorn/fs/jni/VornIncrement");
  SetField(env, incr, "rowConstraint", "Lcom/vorn/fs/jni/VornRowConstraint;", c);
  jlongArray deltas = env->NewLongArray(3);
  const jlong d[3] = {1, 2, 3};
  env->SetLongArrayRegion(deltas, 0, 3, d);
  SetField(env, incr, "deltas", "[J", deltas);
  SetField(env, incr, "key", "[B", Bytes(env, "counters"));
  return env->PopLocalFrame(incr);
}

// A plain VornPut of row key with one cell (qualifier q, value v) in the
// family.
jobject NewPut(Setup* s, const std::string& key, const std::string& q, const std::string& v) {
  JNIEnv* env = s->env;
  env->PushLocalFrame(32);
  jobject kv = New(env, "com/vorn/fs/jni/VornKeyValue");
  jclass kvc = env->GetObjectClass(kv);
  SetField(env, kv, "serializedKeyValue", "[B", Bytes(env, q + v));
  SetInt(env, kv, "columnLen", static_cast<jint>(q.size()));
  SetInt(env, kv, "valueOff", static_cast<jint>(q.size()));
  SetInt(env, kv, "valueLen", static_cast<jint>(v.size()));
  env->SetBooleanField(kv, env->GetFieldID(kvc, "firstCell", "Z"), JNI_TRUE);
  env->SetBooleanField(kv, env->GetFieldID(kvc, "lastCell", "Z"), JNI_TRUE);
  jobjectArray kvs = env->NewObjectArray(1, kvc, kv);
  jobject put = New(env, "com/vorn/fs/jni/VornPut");
  SetField(env, put, "key", "[B", Bytes(env, key));
  SetField(env, put, "families", "[I", Ints(env, {s->family}));
  SetField(env, put, "cellsPerFamily", "[I", Ints(env, {1}));
  SetField(env, put, "keyvals", "[Lcom/vorn/fs/jni/VornKeyValue;", kvs);
  SetInt(env, put, "numFamilies", 1);
  SetInt(env, put, "numCells", 1);
  return env->PopLocalFrame(put);
}

Setup* S() {
  static Setup* s = [] {
    Setup* s = new Setup;
    vorn::minicluster::MakeEntriesRequest none;
    if ((s->env = vorn::bench::StartJvm()) == nullptr) {
      std::fprintf(stderr, "no virtual machine\n");
      return s;
    }
    // The natives do not look at their class; VornTableTools itself would
    // load the shared library, a second copy of what this program holds.
    s->cls =
        static_cast<jclass>(s->env->NewGlobalRef(s->env->FindClass("com/vorn/fs/jni/VornPut")));
    if (!vorn::bench::StartBenchCluster(s, none)) return s;
    s->clientHandle = vf::jni::RegisterClient(s->client);
    vf::FidMsg root;
    s->client->GetRootFid(&root);
    int err = 0;
    if (!vorn::bench::MakeOpenTable(s->client, root, "rowops", &s->table, &s->family, &err)) {
      std::fprintf(stderr, "no table: %d\n", err);
      return s;
    }
    s->handle = vf::jni::RegisterOpenFile(vf::jni::ClientCall(s->clientHandle), s->table);
    s->ok = true;
    return s;
  }();
  return s;
}

vf::RowConstraint CoreColumns(Setup* s) {
  vf::RowConstraint c;
  vf::Qualifier* q = c.add_qualifiers();
  q->set_family_id(s->family);
  for (const char* col : {"a", "b", "c"}) q->add_columns(col);
  return c;
}

// One cell as the check-and-put sends it: column q, value v, no timestamp.
std::string CoreCells(const std::string& q, const std::string& v) {
  std::string out;
  vf::MutationWriter w;
  w.Init(&vorn::bench::AppendTo, &out);
  w.AddColumn(q.data(), q.size());
  w.SetCell(INT64_MAX, true);
  w.AddValue(v.data(), v.size());
  return out;
}

void Increment(benchmark::State& st, bool jni) {
  Setup* s = S();
  if (!s->ok) {
    st.SkipWithError("no cluster");
    return;
  }
  jobject incr = jni ? NewIncrement(s) : nullptr;
  const vf::RowConstraint cols = CoreColumns(s);
  const std::vector<int64_t> deltas = {1, 2, 3};
  const vf::KeyBuf key("counters", 8);
  for (auto _ : st) {
    for (int i = 0; i < kOps; i++) {
      std::vector<int64_t> values;
      int64_t ts = 0;
      const int rc =
          jni ? Java_com_vorn_fs_jni_VornTableTools_IncrementRPC(
                    s->env, s->cls, s->clientHandle, s->handle, incr, JNI_FALSE)
              : vf::IncrementRow(s->client, s->table, key, cols, deltas, &values, &ts);
      if (rc != 0) {
        st.SkipWithError("increment failed");
        return;
      }
    }
  }
  if (incr != nullptr) s->env->DeleteLocalRef(incr);
  st.SetItemsProcessed(st.iterations() * kOps);
}

void CheckAndPut(benchmark::State& st, bool jni) {
  Setup* s = S();
  if (!s->ok) {
    st.SkipWithError("no cluster");
    return;
  }
  jobject put = jni ? NewPut(s, "checked", "q", "value") : nullptr;
  jbyteArray key = jni ? Bytes(s->env, "checked") : nullptr;
  jbyteArray never = jni ? Bytes(s->env, "never") : nullptr;
  const std::string q = "never";
  const std::vector<vf::FamilyCells> fams = {{s->family, CoreCells("q", "value")}};
  vf::CheckCell cell;
  cell.hasFamily = true;
  cell.family = s->family;
  cell.qualifier = &q;
  for (auto _ : st) {
    for (int i = 0; i < kOps; i++) {
      bool executed = false;
      const int rc = jni ? Java_com_vorn_fs_jni_VornTableTools_CheckAndPutOrDeleteRPC(
                               s->env, s->cls, s->clientHandle, s->handle, key,
                               JNI_TRUE, s->family, never, nullptr, put, JNI_FALSE)
                         : vf::CheckAndPutRow(s->client, s->table, vf::KeyBuf("checked", 7), cell,
                                              false, fams, &executed);
      if (rc != 0) {
        st.SkipWithError("check-and-put failed");
        return;
      }
    }
  }
  for (jobject o : {put, static_cast<jobject>(key), static_cast<jobject>(never)})
    if (o != nullptr) s->env->DeleteLocalRef(o);
  st.SetItemsProcessed(st.iterations() * kOps);
}

void Append(benchmark::State& st, bool jni) {
  Setup* s = S();
  if (!s->ok) {
    st.SkipWithError("no cluster");
    return;
  }
  for (auto _ : st) {
    for (int i = 0; i < kOps; i++) {
      const std::string key = "appended" + std::to_string(s->rows++);
      int rc;
      if (jni) {
        // The Java caller makes its row each time too.
        st.PauseTiming();
        jobject put = NewPut(s, key, "q", "x");
        st.ResumeTiming();
        rc = Java_com_vorn_fs_jni_VornTableTools_AppendRPC(
            s->env, s->cls, s->clientHandle, s->handle, put, JNI_TRUE, JNI_FALSE);
        s->env->DeleteLocalRef(put);
      } else {
        std::vector<std::string> values;
        int64_t ts = 0;
        rc = vf::AppendRow(s->client, s->table, vf::KeyBuf(key.data(), key.size()), 0,
                           {{s->family, "q", "x"}}, true, &values, &ts);
      }
      if (rc != 0) {
        st.SkipWithError("append failed");
        return;
      }
    }
  }
  st.SetItemsProcessed(st.iterations() * kOps);
}

void JniIncrement(benchmark::State& st) { Increment(st, true); }
void CoreIncrement(benchmark::State& st) { Increment(st, false); }
void JniCheckAndPut(benchmark::State& st) { CheckAndPut(st, true); }
void CoreCheckAndPut(benchmark::State& st) { CheckAndPut(st, false); }
void JniAppend(benchmark::State& st) { Append(st, true); }
void CoreAppend(benchmark::State& st) { Append(st, false); }

}  // namespace

int main(int argc, char** argv) {
  for (auto [name, fn] :
       {std::pair{"rowops/jni_increment", &JniIncrement},
        std::pair{"rowops/core_increment", &CoreIncrement},
        std::pair{"rowops/jni_checkandput", &JniCheckAndPut},
        std::pair{"rowops/core_checkandput", &CoreCheckAndPut},
        std::pair{"rowops/jni_append", &JniAppend}, std::pair{"rowops/core_append", &CoreAppend}}) {
    vorn::bench::RegisterRepeated(name, fn, benchmark::kMillisecond, kRepetitions)->Iterations(1);
  }
  vorn::bench::MedianRatioReporter reporter;
  if (!vorn::bench::RunBenchmarks(&argc, argv, &reporter)) return 1;
  std::printf("\nratios of the medians of %d repetitions, time per %d changes:\n", kRepetitions,
              kOps);
  reporter.PrintRatio("increment through the natives vs IncrementRow", "rowops/jni_increment",
                      "rowops/core_increment");
  reporter.PrintRatio("check-and-put through the natives vs CheckAndPutRow",
                      "rowops/jni_checkandput", "rowops/core_checkandput");
  reporter.PrintRatio("append through the natives vs AppendRow", "rowops/jni_append",
                      "rowops/core_append");
  Setup* s = S();
  if (s->table != nullptr) {
    vf::jni::TakeOpenFile(vf::jni::ClientCall(s->clientHandle), s->handle);
    vf::CloseTable(s->client, s->table);
  }
  return vorn::bench::StopBenchCluster(s);
}
