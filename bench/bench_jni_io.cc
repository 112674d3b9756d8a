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
// Each is run twice: with files of 256 MiB chunks (the block size the C
// API reports as its default, what a program gets unless it asks), and, as
// io/small/..., with the 128 KiB chunks the mini cluster's root gives its
// files. With small chunks every 128 KiB of a write waits for the server
// to allocate a chunk, and every chunk of a read for its location: those
// rows show the same bytes bound by round trips, where the wait of the RPC
// loop between them counts for more than any layer above.
// A virtual machine runs inside this process (its library is opened at run
// time, as any host of the natives would) and the natives are called as the
// virtual machine would call them, so the ratios show what the native layer
// adds: reading the pages' fields, the checks and the batching. A Java
// program sets its pages' ids in Java: here every call has an array of its
// own, its ids set before the benchmarks, so that no field is written
// through JNI while a benchmark runs; the arrays share the same 32 lent
// buffers, so that all three sides move the same memory. The C API is
// started before any benchmark runs, so all three run under the same
// library configuration; it finds the cluster through its cluster list
// (VORN_HOME) and has a client of its own. One file is written and deleted
// before the benchmarks: the first file written after the read file takes
// about twice the time of later ones (memory grown for the first time),
// which would otherwise fall on whichever write benchmark runs first.
// Repetitions are interleaved in a random order unless the command line
// says otherwise, so that a drift of the machine falls on every side alike.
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
#include "fs/client/fileclient/cc/core/fileattr.h"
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
constexpr uint64_t kCallBytes = static_cast<uint64_t>(kPagesPerCall) * kPageSize;
constexpr int kCalls = static_cast<int>(kFileBytes / kCallBytes);
constexpr int kRepetitions = 5;
// What hdfsGetDefaultBlockSize reports; 0: the cluster root's chunks.
constexpr int32_t kDefaultChunk = 256 << 20;

// One chunk size's files: the read benchmarks' file, kept open by the core
// client, and its path for the C API.
struct Files {
  int32_t chunk = 0;
  Inode* read = nullptr;
  std::string readPath;
};

struct Setup : vorn::bench::BenchCluster {
  JNIEnv* env = nullptr;
  jclass vornClient = nullptr;      // what the natives get as their class
  std::vector<jobjectArray> calls;  // call i's kPagesPerCall pages, ids set for it
  std::vector<char> memory;         // the C API's buffer, as large as a call
  std::vector<struct iovec> iov;    // the core's vectors: over the lent pages
  vorn::fs::FidMsg root;
  int files = 0;
  hdfsFS fs = nullptr;  // the C API's connection to the same cluster
  Files big{kDefaultChunk};
  Files small{0};
};

// kPagesPerCall pages lent by allocateByteBuf as a Java program gets them
// (the natives move only such pages), and for each call of a file an array
// of Page objects over those buffers whose ids are the call's pages of the
// file. The core's vectors point at the same pages, so every side moves the
// same memory.
bool MakePages(Setup* s) {
  JNIEnv* env = s->env;
  jclass page = env->FindClass("com/vorn/fs/jni/Page");
  if (page == nullptr) return false;
  // The natives do not look at their class; VornClient itself would load
  // the shared library, a second copy of what this program holds.
  s->vornClient = static_cast<jclass>(env->NewGlobalRef(page));
  const jfieldID pageId = env->GetFieldID(page, "pageId", "J");
  const jfieldID len = env->GetFieldID(page, "validLen", "I");
  const jfieldID bbuf = env->GetFieldID(page, "bbuf", "Ljava/nio/ByteBuffer;");
  s->memory.assign(kCallBytes, 'x');
  s->iov.resize(kPagesPerCall);
  std::vector<jobject> buffers(kPagesPerCall);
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
    buffers[i] = env->NewGlobalRef(b);
    env->DeleteLocalRef(p);
    env->DeleteLocalRef(b);
  }
  for (int c = 0; c < kCalls; ++c) {
    jobjectArray a = env->NewObjectArray(kPagesPerCall, page, nullptr);
    if (a == nullptr) return false;
    for (int i = 0; i < kPagesPerCall; ++i) {
      jobject p = env->AllocObject(page);
      if (p == nullptr) return false;
      env->SetObjectField(p, bbuf, buffers[i]);
      env->SetIntField(p, len, kPageSize);
      env->SetLongField(p, pageId, static_cast<jlong>(c) * kPagesPerCall + i);
      env->SetObjectArrayElement(a, i, p);
      env->DeleteLocalRef(p);
    }
    s->calls.push_back(static_cast<jobjectArray>(env->NewGlobalRef(a)));
    env->DeleteLocalRef(a);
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

std::string FileName(int n) { return "f" + std::to_string(n); }

// A new file of the core client with the given chunk size (0: the root's).
Inode* NewFile(Setup* s, int32_t chunk) {
  int err = 0;
  vorn::fs::FileAttr attr;
  attr.mode = 0644;
  if (chunk != 0) {
    attr.set_mask |= vorn::fs::kSetChunkSize;
    attr.chunksize = static_cast<uint64_t>(chunk);
  }
  return s->client->Create(s->root, FileName(s->files++).c_str(), attr, nullptr, &err, nullptr,
                           nullptr);
}

bool CoreWriteAll(Setup* s, Inode* f) {
  bool ok = true;
  for (uint64_t off = 0; ok && off < kFileBytes; off += kCallBytes)
    ok = s->client->Write(f, off, static_cast<int32_t>(kCallBytes), kPagesPerCall,
                          s->iov.data()) == static_cast<int>(kCallBytes);
  return ok;
}

// One read of the whole file by the core; false when a call fails.
bool ReadOnce(Setup* s, Inode* f) {
  for (uint64_t off = 0; off < kFileBytes; off += kCallBytes) {
    bool eof = false;
    uint64_t local = 0;
    if (s->client->ReadRPC(f, off, static_cast<int32_t>(kCallBytes), 0, kPagesPerCall,
                           s->iov.data(), &eof, nullptr, &local, nullptr, nullptr, 0,
                           nullptr) != static_cast<int>(kCallBytes))
      return false;
  }
  return true;
}

// One read of the whole file through the C API, from its start; false
// when a call fails.
bool CapiReadOnce(Setup* s, const std::string& path) {
  hdfsFile f = hdfsOpenFile(s->fs, path.c_str(), O_RDONLY, 0, 0, 0);
  if (f == nullptr) return false;
  const tSize n = static_cast<tSize>(kCallBytes);
  bool ok = true;
  for (uint64_t off = 0; ok && off < kFileBytes; off += kCallBytes)
    ok = hdfsRead(s->fs, f, s->memory.data(), n) == n;
  return hdfsCloseFile(s->fs, f) == 0 && ok;
}

// The file each read benchmark of a chunk size reads: written by the core
// and read once by the core and once through the C API (a client of its
// own) before any benchmark runs, so that no side pays for its making or a
// cold cache.
bool MakeReadFile(Setup* s, Files* fl) {
  fl->readPath = "/" + FileName(s->files);
  fl->read = NewFile(s, fl->chunk);
  if (fl->read == nullptr || !CoreWriteAll(s, fl->read)) return false;
  fl->read->FlushAndWait(s->client, 0);
  return ReadOnce(s, fl->read) && CapiReadOnce(s, fl->readPath);
}

// One file written by the core and deleted; false when that fails.
bool WarmUp(Setup* s) {
  Inode* f = NewFile(s, kDefaultChunk);
  if (f == nullptr) return false;
  const bool ok = CoreWriteAll(s, f);
  return s->client->Close(f) == 0 && ok && s->client->Unlink(s->root, FileName(s->files - 1)) == 0;
}

enum class Side { kJni, kCore, kCapi };

// A file made, written and closed per iteration, then deleted: the
// cluster keeps files in memory, so one written file at a time.
void Write(benchmark::State& st, Side side, Files* fl) {
  Setup* s = S();
  if (!s->ok) {
    st.SkipWithError("no cluster");
    return;
  }
  for (auto _ : st) {
    bool ok = true;
    if (side == Side::kCapi) {
      const std::string path = "/" + FileName(s->files++);
      hdfsFile f = hdfsOpenFile(s->fs, path.c_str(), O_WRONLY, 0, 0, fl->chunk);
      if (f == nullptr) {
        st.SkipWithError("open failed");
        return;
      }
      const tSize n = static_cast<tSize>(kCallBytes);
      for (uint64_t off = 0; ok && off < kFileBytes; off += kCallBytes)
        ok = hdfsWrite(s->fs, f, s->memory.data(), n) == n;
      ok = hdfsCloseFile(s->fs, f) == 0 && ok && hdfsDelete(s->fs, path.c_str(), 0) == 0;
    } else {
      Inode* f = NewFile(s, fl->chunk);
      if (f == nullptr) {
        st.SkipWithError("create failed");
        return;
      }
      if (side == Side::kJni) {
        const vorn::fs::jni::ClientCall client(s->clientHandle);
        const jlong handle = vorn::fs::jni::RegisterOpenFile(client, f);
        for (int c = 0; ok && c < kCalls; ++c)
          ok = Java_com_vorn_fs_jni_VornClient_writeRPC(s->env, s->vornClient, s->clientHandle,
                                                        handle, s->calls[c], 0, JNI_FALSE,
                                                        nullptr) == 0;
        vorn::fs::jni::TakeOpenFile(client, handle);
      } else {
        ok = CoreWriteAll(s, f);
      }
      ok = s->client->Close(f) == 0 && ok &&
           s->client->Unlink(s->root, FileName(s->files - 1)) == 0;
    }
    if (!ok) {
      st.SkipWithError("write failed");
      return;
    }
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * kFileBytes));
}

void Read(benchmark::State& st, Side side, Files* fl) {
  Setup* s = S();
  if (!s->ok || fl->read == nullptr) {
    st.SkipWithError("no cluster");
    return;
  }
  const vorn::fs::jni::ClientCall client(s->clientHandle);
  const jlong handle = side == Side::kJni ? vorn::fs::jni::RegisterOpenFile(client, fl->read) : 0;
  for (auto _ : st) {
    bool ok = true;
    if (side == Side::kCapi) {
      ok = CapiReadOnce(s, fl->readPath);
    } else if (side == Side::kCore) {
      ok = ReadOnce(s, fl->read);
    } else {
      for (int c = 0; ok && c < kCalls; ++c)
        ok = Java_com_vorn_fs_jni_VornClient_readRPC(s->env, s->vornClient, s->clientHandle,
                                                     handle, s->calls[c], 0, nullptr, nullptr,
                                                     nullptr, nullptr, nullptr,
                                                     nullptr) == static_cast<jint>(kCallBytes);
    }
    if (!ok) {
      st.SkipWithError("read failed");
      break;
    }
  }
  if (side == Side::kJni) vorn::fs::jni::TakeOpenFile(client, handle);
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * kFileBytes));
}

}  // namespace

int main(int argc, char** argv) {
  static const std::pair<const char*, Side> kSides[] = {
      {"jni", Side::kJni}, {"core", Side::kCore}, {"capi", Side::kCapi}};
  Setup* s = S();
  for (Files* fl : {&s->big, &s->small}) {
    const std::string prefix = fl == &s->big ? "io/" : "io/small/";
    for (const char* op : {"write", "read"}) {
      for (const auto& [name, side] : kSides) {
        const std::string row = prefix + name + "_" + op;
        const bool write = std::strcmp(op, "write") == 0;
        benchmark::RegisterBenchmark(row.c_str(),
                                     [side = side, fl, write](benchmark::State& st) {
                                       write ? Write(st, side, fl) : Read(st, side, fl);
                                     })
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond)
            ->Repetitions(kRepetitions)
            ->Iterations(1);
      }
    }
  }
  if (s->ok && (!MakeReadFile(s, &s->big) || !MakeReadFile(s, &s->small) || !WarmUp(s))) {
    std::fprintf(stderr, "the read files or the warm-up write failed\n");
    s->ok = false;
  }
  vorn::bench::MedianRatioReporter reporter;
  if (!vorn::bench::RunBenchmarksInterleaved(argc, argv, &reporter)) return 1;
  std::printf("\nratios of the medians of %d repetitions, time per 256 MiB [range]:\n",
              kRepetitions);
  for (const char* prefix : {"io/", "io/small/"}) {
    std::printf("%s\n", std::strcmp(prefix, "io/") == 0 ? "256 MiB chunks:" : "128 KiB chunks:");
    for (const char* op : {"write", "read"}) {
      const std::string p = prefix;
      const std::string what = std::string("  ") + op;
      reporter.PrintRatioRange((what + " through the natives vs the C API").c_str(),
                               p + "jni_" + op, p + "capi_" + op);
      reporter.PrintRatioRange((what + " through the natives vs the core").c_str(),
                               p + "jni_" + op, p + "core_" + op);
    }
  }
  for (Files* fl : {&s->big, &s->small})
    if (fl->read != nullptr) s->client->Close(fl->read);
  if (s->fs != nullptr) hdfsDisconnect(s->fs);
  return vorn::bench::StopBenchCluster(s);
}
