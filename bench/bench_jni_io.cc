// Sequential file data through the Java file natives against the client
// core's own calls, on the mini cluster (one file server on 127.0.0.1), in
// the same run:
//   - io/jni_write, io/jni_read: 256 MiB written, then read back, through
//     writeRPC and readRPC with arrays of 32 Java pages (256 KiB a call);
//   - io/core_write, io/core_read: the same bytes through VrnClient::Write
//     and VrnClient::ReadRPC with the same vectors: the baseline.
// A virtual machine runs inside this process (its library is opened at run
// time, as any host of the natives would) and the natives are called as the
// virtual machine would call them, so the ratios show what the native layer
// adds: reading the pages' fields, the checks and the batching.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <jni.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "bench/bench_cluster.h"
#include "fs/client/fileclient/cc/inode.h"
#include "fs/client/fileclient/cc/jni_binding.h"
#include "fs/client/fileclient/cc/jni_common.h"
#include "fs/client/fileclient/cc/pagepool.h"
#include "fs/client/fileclient/cc/vrnclient.h"
#include "fs/proto/fid.h"

extern "C" {
jint Java_com_vorn_fs_jni_VornClient_readRPC(JNIEnv*, jclass, jlong, jlong, jobjectArray, jlong,
                                             jobject, jstring, jlongArray, jstring, jobject,
                                             jobject);
jint Java_com_vorn_fs_jni_VornClient_writeRPC(JNIEnv*, jclass, jlong, jlong, jobjectArray, jlong,
                                              jboolean, jobject);
}

namespace {

using vorn::fs::Inode;
using vorn::fs::kPageSize;

constexpr uint64_t kFileBytes = 256ull << 20;
constexpr int kPagesPerCall = 32;
constexpr int kRepetitions = 3;

struct Setup : vorn::bench::BenchCluster {
  JNIEnv* env = nullptr;
  jclass vornClient = nullptr;   // what the natives get as their class
  jobjectArray pages = nullptr;  // kPagesPerCall pages over `memory`
  jfieldID pageId = nullptr;
  std::vector<char> memory;
  std::vector<struct iovec> iov;
  vorn::fs::FidMsg root;
  int files = 0;
};

bool StartJvm(Setup* s) {
  void* lib = dlopen(VORN_BENCH_LIBJVM, RTLD_NOW | RTLD_GLOBAL);
  if (lib == nullptr) {
    std::fprintf(stderr, "no virtual machine: %s\n", dlerror());
    return false;
  }
  using CreateFn = jint (*)(JavaVM**, void**, void*);
  auto create = reinterpret_cast<CreateFn>(dlsym(lib, "JNI_CreateJavaVM"));
  if (create == nullptr) return false;
  static char classPath[] = "-Djava.class.path=" VORN_BENCH_JAVA_CLASSES;
  JavaVMOption opt[1];
  opt[0].optionString = classPath;
  JavaVMInitArgs args;
  args.version = JNI_VERSION_1_8;
  args.nOptions = 1;
  args.options = opt;
  args.ignoreUnrecognized = JNI_FALSE;
  JavaVM* vm = nullptr;
  if (create(&vm, reinterpret_cast<void**>(&s->env), &args) != JNI_OK) return false;
  return true;
}

// Pages 0 .. kPagesPerCall - 1 over the bench's memory; their page ids
// move along the file call by call.
bool MakePages(Setup* s) {
  JNIEnv* env = s->env;
  jclass page = env->FindClass("com/vorn/fs/jni/Page");
  if (page == nullptr) return false;
  // The natives do not look at their class; VornClient itself would load
  // the shared library, a second copy of what this program holds.
  s->vornClient = static_cast<jclass>(env->NewGlobalRef(page));
  s->pageId = env->GetFieldID(page, "pageId", "J");
  jfieldID len = env->GetFieldID(page, "validLen", "I");
  jfieldID bbuf = env->GetFieldID(page, "bbuf", "Ljava/nio/ByteBuffer;");
  s->memory.assign(static_cast<size_t>(kPagesPerCall) * kPageSize, 'x');
  s->pages = static_cast<jobjectArray>(
      env->NewGlobalRef(env->NewObjectArray(kPagesPerCall, page, nullptr)));
  for (int i = 0; i < kPagesPerCall; ++i) {
    jobject p = env->AllocObject(page);
    jobject b = env->NewDirectByteBuffer(&s->memory[static_cast<size_t>(i) * kPageSize], kPageSize);
    if (p == nullptr || b == nullptr) return false;
    env->SetIntField(p, len, kPageSize);
    env->SetObjectField(p, bbuf, b);
    env->SetObjectArrayElement(s->pages, i, p);
    env->DeleteLocalRef(p);
    env->DeleteLocalRef(b);
  }
  s->iov.resize(kPagesPerCall);
  for (int i = 0; i < kPagesPerCall; ++i)
    s->iov[i] = {&s->memory[static_cast<size_t>(i) * kPageSize], kPageSize};
  return !env->ExceptionCheck();
}

Setup* S() {
  static Setup* s = [] {
    Setup* s = new Setup;
    vorn::minicluster::MakeEntriesRequest none;
    if (!StartJvm(s) || !MakePages(s)) {
      std::fprintf(stderr, "no virtual machine or page class\n");
      return s;
    }
    if (!vorn::bench::StartBenchCluster(s, none)) return s;
    vorn::fs::jni::RegisterClient(s->client);
    s->client->GetRootFid(&s->root);
    s->ok = true;
    return s;
  }();
  return s;
}

void SetPageIds(Setup* s, uint64_t firstPage) {
  for (int i = 0; i < kPagesPerCall; ++i) {
    jobject p = s->env->GetObjectArrayElement(s->pages, i);
    s->env->SetLongField(p, s->pageId, static_cast<jlong>(firstPage + i));
    s->env->DeleteLocalRef(p);
  }
}

std::string FileName(int n) { return "f" + std::to_string(n); }

Inode* NewFile(Setup* s) {
  int err = 0;
  vorn::fs::FileAttr attr;
  attr.mode = 0644;
  return s->client->Create(s->root, FileName(s->files++).c_str(), attr, nullptr, &err, nullptr,
                           nullptr);
}

// One read of the whole file by the core; false when a call fails.
bool ReadOnce(Setup* s, Inode* f) {
  for (uint64_t off = 0; off < kFileBytes; off += s->memory.size()) {
    bool eof = false;
    uint64_t local = 0;
    if (s->client->ReadRPC(f, off, static_cast<int32_t>(s->memory.size()), 0, kPagesPerCall,
                           s->iov.data(), &eof, nullptr, &local, nullptr, nullptr, 0,
                           nullptr) != static_cast<int>(s->memory.size()))
      return false;
  }
  return true;
}

// The file each read benchmark reads: written by the core and read once
// before any benchmark runs, so that neither side pays for its making.
Inode* ReadFile(Setup* s) {
  static Inode* f = [s] {
    Inode* f = NewFile(s);
    if (f == nullptr) return f;
    for (uint64_t off = 0; off < kFileBytes; off += s->memory.size())
      s->client->Write(f, off, static_cast<int32_t>(s->memory.size()), kPagesPerCall,
                       s->iov.data());
    f->FlushAndWait(s->client, 0);
    return ReadOnce(s, f) ? f : nullptr;
  }();
  return f;
}

void Write(benchmark::State& st, bool jni) {
  Setup* s = S();
  if (!s->ok) {
    st.SkipWithError("no cluster");
    return;
  }
  for (auto _ : st) {
    Inode* f = NewFile(s);
    if (f == nullptr) {
      st.SkipWithError("create failed");
      return;
    }
    const jlong handle = jni ? vorn::fs::jni::RegisterOpenFile(s->client, f) : 0;
    bool ok = true;
    for (uint64_t off = 0; ok && off < kFileBytes; off += s->memory.size()) {
      if (jni) {
        SetPageIds(s, off / kPageSize);
        ok = Java_com_vorn_fs_jni_VornClient_writeRPC(s->env, s->vornClient,
                                                      vorn::fs::jni::ToHandle(s->client), handle,
                                                      s->pages, 0, JNI_FALSE, nullptr) == 0;
      } else {
        ok = s->client->Write(f, off, static_cast<int32_t>(s->memory.size()), kPagesPerCall,
                              s->iov.data()) >= 0;
      }
    }
    if (jni) vorn::fs::jni::TakeOpenFile(s->client, handle);
    // The cluster keeps files in memory: one written file at a time.
    if (s->client->Close(f) != 0 || !ok ||
        s->client->Unlink(s->root, FileName(s->files - 1)) != 0) {
      st.SkipWithError("write failed");
      return;
    }
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * kFileBytes));
}

void Read(benchmark::State& st, bool jni) {
  Setup* s = S();
  Inode* f = s->ok ? ReadFile(s) : nullptr;
  if (f == nullptr) {
    st.SkipWithError("no cluster");
    return;
  }
  const jlong handle = jni ? vorn::fs::jni::RegisterOpenFile(s->client, f) : 0;
  for (auto _ : st) {
    bool ok = true;
    for (uint64_t off = 0; ok && off < kFileBytes; off += s->memory.size()) {
      if (jni) {
        SetPageIds(s, off / kPageSize);
        ok = Java_com_vorn_fs_jni_VornClient_readRPC(
                 s->env, s->vornClient, vorn::fs::jni::ToHandle(s->client), handle, s->pages, 0,
                 nullptr, nullptr, nullptr, nullptr, nullptr,
                 nullptr) == static_cast<jint>(s->memory.size());
      } else {
        bool eof = false;
        uint64_t local = 0;
        ok = s->client->ReadRPC(f, off, static_cast<int32_t>(s->memory.size()), 0, kPagesPerCall,
                                s->iov.data(), &eof, nullptr, &local, nullptr, nullptr, 0,
                                nullptr) == static_cast<int>(s->memory.size());
      }
    }
    if (!ok) {
      st.SkipWithError("read failed");
      break;
    }
  }
  if (jni) vorn::fs::jni::TakeOpenFile(s->client, handle);
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * kFileBytes));
}

void JniWrite(benchmark::State& st) { Write(st, true); }
void CoreWrite(benchmark::State& st) { Write(st, false); }
void JniRead(benchmark::State& st) { Read(st, true); }
void CoreRead(benchmark::State& st) { Read(st, false); }

}  // namespace

int main(int argc, char** argv) {
  for (auto [name, fn] :
       {std::pair{"io/jni_write", &JniWrite}, std::pair{"io/core_write", &CoreWrite},
        std::pair{"io/jni_read", &JniRead}, std::pair{"io/core_read", &CoreRead}}) {
    benchmark::RegisterBenchmark(name, fn)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1)
        ->Repetitions(kRepetitions);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (S()->ok) ReadFile(S());
  vorn::bench::MedianRatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nratios of the medians of %d repetitions, time per 256 MiB:\n", kRepetitions);
  reporter.PrintRatio("write through the natives vs the core's Write", "io/jni_write",
                      "io/core_write");
  reporter.PrintRatio("read through the natives vs the core's ReadRPC", "io/jni_read",
                      "io/core_read");
  Setup* s = S();
  if (s->ok && ReadFile(s) != nullptr) s->client->Close(ReadFile(s));
  return vorn::bench::StopBenchCluster(s);
}
