// Sequential file data through the Java file natives against the client
// core's own calls, on the mini cluster (one file server on 127.0.0.1), in
// the same run:
//   - io/jni_write, io/jni_read: 256 MiB written, then read back, through
//     writeRPC and readRPC with arrays of 32 Java pages (256 KiB a call);
//   - io/core_write, io/core_read: the same bytes through VrnClient::Write
//     and VrnClient::ReadRPC with the same vectors: the baseline;
//   - io/capi_write, io/capi_read: the same bytes through the C API
//     (hdfsOpenFile, hdfsWrite / hdfsRead, hdfsCloseFile) in calls of the
//     same size, the other way a program reaches the client.
// A virtual machine runs inside this process (its library is opened at run
// time, as any host of the natives would) and the natives are called as the
// virtual machine would call them, so the ratios show what the native layer
// adds: reading the pages' fields, the checks and the batching. The C API
// is started before any benchmark runs, so all three run under the same
// library configuration; it finds the cluster through its cluster list
// (VORN_HOME) and has a client of its own. One file is written and deleted
// before the benchmarks: the first file written after the read file takes
// about twice the time of later ones (memory grown for the first time),
// which would otherwise fall on whichever write benchmark runs first.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <jni.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_cluster.h"
#include "bench/bench_jvm.h"
#include "fs/client/fileclient/cc/core/inode.h"
#include "fs/client/fileclient/cc/jni/jni_binding.h"
#include "fs/client/fileclient/cc/jni/jni_common.h"
#include "fs/client/fileclient/cc/libhdfs/hdfs.h"
#include "fs/client/fileclient/cc/core/pagepool.h"
#include "fs/client/fileclient/cc/core/vrnclient.h"
#include "fs/proto/fid.h"

extern "C" {
jint Java_com_vorn_fs_jni_VornClient_readRPC(JNIEnv*, jclass, jlong, jlong, jobjectArray, jlong,
                                             jobject, jstring, jlongArray, jstring, jobject,
                                             jobject);
jint Java_com_vorn_fs_jni_VornClient_writeRPC(JNIEnv*, jclass, jlong, jlong, jobjectArray, jlong,
                                              jboolean, jobject);
jint Java_com_vorn_fs_jni_Page_allocateByteBuf(JNIEnv*, jobject, jint, jboolean);
}

namespace {

using vorn::fs::Inode;
using vorn::fs::kPageSize;

constexpr uint64_t kFileBytes = 256ull << 20;
constexpr int kPagesPerCall = 32;
constexpr int kRepetitions = 5;

struct Setup : vorn::bench::BenchCluster {
  JNIEnv* env = nullptr;
  jclass vornClient = nullptr;   // what the natives get as their class
  jobjectArray pages = nullptr;  // kPagesPerCall pages lent by allocateByteBuf
  jfieldID pageId = nullptr;
  std::vector<char> memory;       // the C API's buffer, as large as the pages
  std::vector<struct iovec> iov;  // the core's vectors: over the same pages
  vorn::fs::FidMsg root;
  int files = 0;
  hdfsFS fs = nullptr;   // the C API's connection to the same cluster
  std::string readPath;  // the read benchmarks' file, for the C API
};

// Pages 0 .. kPagesPerCall - 1, each lent by allocateByteBuf as a Java
// program gets them (the natives move only such pages); their page ids
// move along the file call by call. The core's vectors point at the same
// pages, so both sides move the same memory.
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
  s->iov.resize(kPagesPerCall);
  for (int i = 0; i < kPagesPerCall; ++i) {
    jobject p = env->AllocObject(page);
    if (p == nullptr ||
        Java_com_vorn_fs_jni_Page_allocateByteBuf(env, p, kPageSize, JNI_FALSE) != 0) {
      std::fprintf(stderr, "allocateByteBuf lent no page\n");
      return false;
    }
    jobject b = env->GetObjectField(p, bbuf);
    void* mem = b != nullptr ? env->GetDirectBufferAddress(b) : nullptr;
    if (mem == nullptr) return false;
    std::memset(mem, 'x', kPageSize);
    s->iov[i] = {mem, kPageSize};
    env->SetIntField(p, len, kPageSize);
    env->SetObjectArrayElement(s->pages, i, p);
    env->DeleteLocalRef(p);
    env->DeleteLocalRef(b);
  }
  return !env->ExceptionCheck();
}

Setup* S() {
  static Setup* s = [] {
    Setup* s = new Setup;
    vorn::minicluster::MakeEntriesRequest none;
    if ((s->env = vorn::bench::StartJvm()) == nullptr || !MakePages(s)) {
      std::fprintf(stderr, "no virtual machine or page class\n");
      return s;
    }
    if (!vorn::bench::StartBenchCluster(s, none)) return s;
    s->clientHandle = vorn::fs::jni::RegisterClient(s->client);
    s->client->GetRootFid(&s->root);
    setenv("VORN_HOME", s->mc.home().c_str(), 1);
    s->fs = hdfsConnect("default", 0);
    if (s->fs == nullptr) {
      std::fprintf(stderr, "the C API did not connect\n");
      return s;
    }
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

// One read of the whole file through the C API, from its start; false
// when a call fails.
bool CapiReadOnce(Setup* s, const std::string& path) {
  hdfsFile f = hdfsOpenFile(s->fs, path.c_str(), O_RDONLY, 0, 0, 0);
  if (f == nullptr) return false;
  const tSize n = static_cast<tSize>(s->memory.size());
  bool ok = true;
  for (uint64_t off = 0; ok && off < kFileBytes; off += s->memory.size())
    ok = hdfsRead(s->fs, f, s->memory.data(), n) == n;
  return hdfsCloseFile(s->fs, f) == 0 && ok;
}

// The file each read benchmark reads: written by the core and read once by
// the core and once through the C API (a client of its own) before any
// benchmark runs, so that no side pays for its making or a cold cache.
Inode* ReadFile(Setup* s) {
  static Inode* f = [s] {
    s->readPath = "/" + FileName(s->files);
    Inode* f = NewFile(s);
    if (f == nullptr) return f;
    for (uint64_t off = 0; off < kFileBytes; off += s->memory.size())
      s->client->Write(f, off, static_cast<int32_t>(s->memory.size()), kPagesPerCall,
                       s->iov.data());
    f->FlushAndWait(s->client, 0);
    return ReadOnce(s, f) && CapiReadOnce(s, s->readPath) ? f : nullptr;
  }();
  return f;
}

// One file written by the core and deleted; false when that fails.
bool WarmUp(Setup* s) {
  Inode* f = NewFile(s);
  if (f == nullptr) return false;
  bool ok = true;
  for (uint64_t off = 0; ok && off < kFileBytes; off += s->memory.size())
    ok = s->client->Write(f, off, static_cast<int32_t>(s->memory.size()), kPagesPerCall,
                          s->iov.data()) >= 0;
  return s->client->Close(f) == 0 && ok && s->client->Unlink(s->root, FileName(s->files - 1)) == 0;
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
    const jlong handle = jni ? vorn::fs::jni::RegisterOpenFile(vorn::fs::jni::ClientCall(s->clientHandle), f) : 0;
    bool ok = true;
    for (uint64_t off = 0; ok && off < kFileBytes; off += s->memory.size()) {
      if (jni) {
        SetPageIds(s, off / kPageSize);
        ok = Java_com_vorn_fs_jni_VornClient_writeRPC(s->env, s->vornClient,
                                                      s->clientHandle, handle,
                                                      s->pages, 0, JNI_FALSE, nullptr) == 0;
      } else {
        ok = s->client->Write(f, off, static_cast<int32_t>(s->memory.size()), kPagesPerCall,
                              s->iov.data()) >= 0;
      }
    }
    if (jni) vorn::fs::jni::TakeOpenFile(vorn::fs::jni::ClientCall(s->clientHandle), handle);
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
  const jlong handle = jni ? vorn::fs::jni::RegisterOpenFile(vorn::fs::jni::ClientCall(s->clientHandle), f) : 0;
  for (auto _ : st) {
    bool ok = true;
    for (uint64_t off = 0; ok && off < kFileBytes; off += s->memory.size()) {
      if (jni) {
        SetPageIds(s, off / kPageSize);
        ok = Java_com_vorn_fs_jni_VornClient_readRPC(
                 s->env, s->vornClient, s->clientHandle, handle, s->pages, 0,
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
  if (jni) vorn::fs::jni::TakeOpenFile(vorn::fs::jni::ClientCall(s->clientHandle), handle);
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * kFileBytes));
}

// A file made, written and closed through the C API per iteration, then
// deleted, as the other writes do.
void CapiWrite(benchmark::State& st) {
  Setup* s = S();
  if (!s->ok) {
    st.SkipWithError("no cluster");
    return;
  }
  const tSize n = static_cast<tSize>(s->memory.size());
  for (auto _ : st) {
    const std::string path = "/" + FileName(s->files++);
    hdfsFile f = hdfsOpenFile(s->fs, path.c_str(), O_WRONLY, 0, 0, 0);
    if (f == nullptr) {
      st.SkipWithError("open failed");
      return;
    }
    bool ok = true;
    for (uint64_t off = 0; ok && off < kFileBytes; off += s->memory.size())
      ok = hdfsWrite(s->fs, f, s->memory.data(), n) == n;
    if (hdfsCloseFile(s->fs, f) != 0 || !ok || hdfsDelete(s->fs, path.c_str(), 0) != 0) {
      st.SkipWithError("write failed");
      return;
    }
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * kFileBytes));
}

void CapiRead(benchmark::State& st) {
  Setup* s = S();
  if (!s->ok || ReadFile(s) == nullptr) {
    st.SkipWithError("no cluster");
    return;
  }
  for (auto _ : st) {
    if (!CapiReadOnce(s, s->readPath)) {
      st.SkipWithError("read failed");
      break;
    }
  }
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
        std::pair{"io/capi_write", &CapiWrite}, std::pair{"io/jni_read", &JniRead},
        std::pair{"io/core_read", &CoreRead}, std::pair{"io/capi_read", &CapiRead}}) {
    vorn::bench::RegisterRepeated(name, fn, benchmark::kMillisecond, kRepetitions)->Iterations(1);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (S()->ok && (ReadFile(S()) == nullptr || !WarmUp(S()))) {
    std::fprintf(stderr, "the read file or the warm-up write failed\n");
    S()->ok = false;
  }
  vorn::bench::MedianRatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nratios of the medians of %d repetitions, time per 256 MiB:\n", kRepetitions);
  reporter.PrintRatio("write through the natives vs the core's Write", "io/jni_write",
                      "io/core_write");
  reporter.PrintRatio("read through the natives vs the core's ReadRPC", "io/jni_read",
                      "io/core_read");
  reporter.PrintRatio("write through the natives vs the C API's hdfsWrite", "io/jni_write",
                      "io/capi_write");
  reporter.PrintRatio("read through the natives vs the C API's hdfsRead", "io/jni_read",
                      "io/capi_read");
  Setup* s = S();
  if (s->ok && ReadFile(s) != nullptr) s->client->Close(ReadFile(s));
  if (s->fs != nullptr) hdfsDisconnect(s->fs);
  return vorn::bench::StopBenchCluster(s);
}
