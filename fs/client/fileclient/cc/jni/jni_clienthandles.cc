// The client and open-file handles Java holds.
#include "fs/client/fileclient/cc/jni/jni_clienthandles.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "fs/client/fileclient/cc/core/credentials.h"
#include "fs/client/fileclient/cc/core/flushall.h"
#include "fs/client/fileclient/cc/core/inode.h"
#include "fs/client/fileclient/cc/jni/jni_binding.h"
#include "fs/client/fileclient/cc/jni/jni_common.h"
#include "fs/client/fileclient/cc/jni/jni_handles.h"
#include "fs/client/fileclient/cc/jni/jni_javarow.h"
#include "fs/client/fileclient/cc/jni/jni_members.h"
#include "fs/client/fileclient/cc/jni/jni_tablebulk.h"
#include "fs/client/fileclient/cc/jni/jni_tablescan.h"
#include "fs/client/fileclient/cc/core/libstart.h"
#include "fs/client/fileclient/cc/core/vrnclient.h"
#include "fs/client/fileclient/cc/core/writebuffer.h"
#include "fs/common/errors.h"
#include "fs/common/gtrace.h"
#include "fs/common/port/mutex.h"
#include "fs/common/port/time.h"
#include "fs/common/port/userdb.h"
#include "fs/proto/fid.h"

VORN_TRACE_FILE(vorn::fs::FileId::JniVornClient, vorn::fs::TraceModule::JniCommon);

namespace vorn {
namespace fs {
namespace jni {

namespace {

// A client goes with the global reference to the object that made it.
void DestroyClient(void* obj) {
  auto* c = static_cast<VrnClient*>(obj);
  jobject ref = static_cast<jobject>(c->creatorHandle());
  if (ref != nullptr) {
    JavaVM* vm = nullptr;
    void* env = nullptr;
    // The last call to leave runs on a Java thread, as CloseClient does,
    // or a close's flush that ran past its bound ends on a thread of its
    // own, which joins the JVM for the release.
    if (FindJavaVm(&vm) == JNI_OK) {
      const jint got = vm->GetEnv(&env, JNI_VERSION_1_6);
      if (got == JNI_OK) {
        static_cast<JNIEnv*>(env)->DeleteGlobalRef(ref);
      } else if (got == JNI_EDETACHED && vm->AttachCurrentThreadAsDaemon(&env, nullptr) == JNI_OK) {
        static_cast<JNIEnv*>(env)->DeleteGlobalRef(ref);
        vm->DetachCurrentThread();
      }
    }
  }
  DestroyVrnClient(c);
}

HandleTable g_Clients(&DestroyClient);
// Each open its own handle, owned by its client's handle. The inode goes
// back through VrnClient::Close by closeFile, or by its client's close.
HandleTable g_OpenFiles;

// The open-file handles of each client, so that its close can give their
// inodes back. g_FilesMu is taken before a table's own lock, never after.
port::Mutex g_FilesMu;
std::unordered_map<jlong, std::unordered_set<jlong>>* g_FilesOf = nullptr;  // REQUIRES g_FilesMu

std::unordered_set<jlong>* FilesOf(jlong client) {  // REQUIRES g_FilesMu
  if (g_FilesOf == nullptr) g_FilesOf = new std::unordered_map<jlong, std::unordered_set<jlong>>();
  return &(*g_FilesOf)[client];
}

// Takes the client's list of open-file handles out.
std::unordered_set<jlong> TakeFilesOf(jlong client) {
  port::MutexLock l(&g_FilesMu);
  std::unordered_set<jlong> files;
  if (g_FilesOf == nullptr) return files;
  auto it = g_FilesOf->find(client);
  if (it == g_FilesOf->end()) return files;
  files.swap(it->second);
  g_FilesOf->erase(it);
  return files;
}

// One open of a closing client: waits for the calls still in it (a handle
// closed meanwhile by closeFile is not found), then closes its inode. 0
// when its bytes were written.
int CloseOpenOf(VrnClient* client, jlong handle, jlong file, FlushProgress* progress) noexcept {
  Inode* inode = static_cast<Inode*>(g_OpenFiles.CloseAndTake(file, handle));
  if (inode == nullptr) return 0;
  // A table's scanners cannot be used without its handle: they go with it.
  CloseTableScanners(file);
  // Its bytes go out from here, those waiting for the flushers too, so
  // that every file is under way at once.
  if (progress != nullptr && !progress->onCaller()) FlushFileWithin(inode, client, progress);
  try {
    // Its own rows, and only those, are settled by this close.
    return client->Close(inode, static_cast<uint64_t>(file));
  } catch (...) {
    // Nobody can close it again: its reference goes back, and the bytes
    // not written are counted.
    client->inodeTable()->Release(inode);
    return -ErrNoMemory;
  }
}

}  // namespace

jlong RegisterClient(VrnClient* client) { return g_Clients.Add(client); }

ClientCall::ClientCall(jlong handle)
    : handle_(handle), client_(static_cast<VrnClient*>(g_Clients.Pin(handle))) {}

ClientCall::~ClientCall() {
  if (client_ != nullptr) g_Clients.Unpin(handle_);
}

bool CloseClientHandle(jlong handle, size_t* notWritten) {
  if (notWritten != nullptr) *notWritten = 0;
  // Held until its files and loaders are closed: the client outlives them,
  // and goes when the last holder (this one, a flush still running past the
  // bound, or the last call still in it) leaves.
  auto held = std::make_shared<ClientCall>(handle);
  VrnClient* client = held->get();
  if (client == nullptr) return false;
  if (const Inode* completing = TableCompletingOnThisThread()) {
    // A put's completion cannot close the client of its own table: the
    // close would wait for the put, which waits for this completion.
    std::vector<jlong> files;
    {
      port::MutexLock l(&g_FilesMu);
      for (jlong file : *FilesOf(handle)) files.push_back(file);
    }
    for (jlong file : files) {
      if (FileCall(*held, file).get() == completing) return false;
    }
  }
  // Everything the close needs is made before anything is taken apart: a
  // close that cannot allocate leaves the client whole for another close.
  std::vector<jlong> files;
  std::vector<FlushJob> jobs;
  {
    port::MutexLock l(&g_FilesMu);
    const std::unordered_set<jlong>* listed = nullptr;
    if (g_FilesOf != nullptr) {
      auto it = g_FilesOf->find(handle);
      if (it != g_FilesOf->end()) listed = &it->second;
    }
    if (listed != nullptr) files.assign(listed->begin(), listed->end());
    jobs.reserve(files.size() + 1);
    for (jlong file : files) {
      jobs.push_back([held, client, handle, file](FlushProgress& progress) {
        return CloseOpenOf(client, handle, file, &progress);
      });
    }
    // Its loaders load through the client: they finish while it is held.
    jobs.push_back([held, handle](FlushProgress&) { return CloseClientLoaders(handle); });
    // The client first: from now on no call reaches its files through a
    // handle and no open registers one (that looks under this lock).
    if (!g_Clients.Close(handle)) return false;
    if (listed != nullptr) g_FilesOf->erase(handle);
  }
  // Its requests, those of other threads in its files too, stop retrying:
  // a server that is down cannot hold the close.
  client->BeginClose();
  // Every file and the loaders at once, all within one bound.
  const int64_t boundMs = FlushAllBoundMs();
  size_t failed = 0;
  try {
    failed = FlushAllWithin(std::move(jobs), boundMs);
  } catch (const std::bad_alloc&) {
    // Nothing ran: they close here, one after another, as they would
    // without a thread of their own.
    for (jlong file : files) failed += CloseOpenOf(client, handle, file, nullptr) != 0 ? 1 : 0;
    failed += CloseClientLoaders(handle) != 0 ? 1 : 0;
  }
  if (failed > 0) {
    VORN_TRACE(TraceLevel::Error,
               "CloseClient: %zu file(s) not written (failed, or not done within %lld ms; its "
               "loads count as one)",
               failed, static_cast<long long>(boundMs));
  }
  if (notWritten != nullptr) *notWritten = failed;
  return true;
}

VrnClient* TakeClient(jlong handle) {
  void* client = g_Clients.CloseAndTake(handle);
  if (client == nullptr) return nullptr;
  // The client is the caller's, and so are its inodes; what was made on its
  // open handles (the scanners of its tables) goes with them.
  std::vector<jlong> opens;
  g_OpenFiles.CloseOwnedBy(handle, &opens);
  for (jlong h : opens) CloseTableScanners(h);
  TakeFilesOf(handle);
  CloseClientLoaders(handle);
  return static_cast<VrnClient*>(client);
}

jlong RegisterOpenFile(const ClientCall& client, Inode* inode) {
  if (client.get() == nullptr || inode == nullptr) return 0;
  port::MutexLock l(&g_FilesMu);
  // A close of the client that has begun would never see this handle.
  if (!g_Clients.Contains(client.handle())) return 0;
  const jlong h = g_OpenFiles.Add(inode, client.handle());
  FilesOf(client.handle())->insert(h);
  return h;
}

size_t OpenFileHandles() { return g_OpenFiles.Size(); }

unsigned long long RefusalToTrace(jlong handle) {
  static port::Mutex mu;
  static std::unordered_map<jlong, unsigned long long>* counts = nullptr;
  unsigned long long n = 0;
  {
    port::MutexLock l(&mu);
    if (counts == nullptr) counts = new std::unordered_map<jlong, unsigned long long>();
    if (counts->size() >= kRefusalHandlesCounted && counts->count(handle) == 0) counts->clear();
    n = ++(*counts)[handle];
  }
  return n <= 3 || (n & (n - 1)) == 0 ? n : 0;
}

void TraceRefusal(const char* native, const char* kind, jlong handle, const char* what,
                  const char* state) {
  const unsigned long long n = RefusalToTrace(handle);
  if (n == 0) return;
  // A record holds at most four strings of a slot each and no numbers
  // among them: the numbers go into the strings.
  char forWhat[kTraceStringSlot];
  char subject[kTraceStringSlot];
  char verdict[kTraceStringSlot];
  std::snprintf(forWhat, sizeof(forWhat), "%s%s", what != nullptr ? " for " : "",
                what != nullptr ? what : "");
  std::snprintf(subject, sizeof(subject), "%s handle %lld", kind, static_cast<long long>(handle));
  std::snprintf(verdict, sizeof(verdict), "%s (refusal %llu)", state, n);
  VORN_TRACE(TraceLevel::Error, "%s failed%s: %s is %s", native, forWhat, subject, verdict);
}

FileCall::FileCall(const ClientCall& client, jlong handle)
    : handle_(handle),
      inode_(client.get() == nullptr
                 ? nullptr
                 : static_cast<Inode*>(g_OpenFiles.Pin(handle, client.handle()))) {}

FileCall::~FileCall() {
  if (inode_ != nullptr) g_OpenFiles.Unpin(handle_);
}

bool OpenStillLive(const ClientCall& client, jlong handle) {
  return client.get() != nullptr && g_Clients.Contains(client.handle()) &&
         g_OpenFiles.Contains(handle, client.handle());
}

Inode* TakeOpenFile(const ClientCall& client, jlong handle) {
  if (client.get() == nullptr) return nullptr;
  auto* inode = static_cast<Inode*>(g_OpenFiles.CloseAndTake(handle, client.handle()));
  if (inode != nullptr) {
    {
      port::MutexLock l(&g_FilesMu);
      // Found only while the client is open: its close takes the list out.
      if (g_FilesOf != nullptr) {
        auto it = g_FilesOf->find(client.handle());
        if (it != g_FilesOf->end()) it->second.erase(handle);
      }
    }
    // A table's scanners cannot be used without its handle: they go with it.
    CloseTableScanners(handle);
  }
  return inode;
}

}  // namespace jni
}  // namespace fs
}  // namespace vorn
