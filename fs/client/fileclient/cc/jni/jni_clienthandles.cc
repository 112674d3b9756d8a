// The client and open-file handles Java holds.
#include "fs/client/fileclient/cc/jni/jni_clienthandles.h"

#include <atomic>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "fs/client/fileclient/cc/core/credentials.h"
#include "fs/client/fileclient/cc/jni/jni_binding.h"
#include "fs/client/fileclient/cc/jni/jni_common.h"
#include "fs/client/fileclient/cc/jni/jni_handles.h"
#include "fs/client/fileclient/cc/jni/jni_javarow.h"
#include "fs/client/fileclient/cc/jni/jni_members.h"
#include "fs/client/fileclient/cc/jni/jni_tablebulk.h"
#include "fs/client/fileclient/cc/jni/jni_tablescan.h"
#include "fs/client/fileclient/cc/core/libstart.h"
#include "fs/client/fileclient/cc/core/vrnclient.h"
#include "fs/common/errors.h"
#include "fs/common/port/time.h"
#include "fs/common/port/userdb.h"
#include "fs/proto/fid.h"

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
    // The last call to leave runs on a Java thread, as CloseClient does.
    if (FindJavaVm(&vm) == JNI_OK && vm->GetEnv(&env, JNI_VERSION_1_6) == JNI_OK) {
      static_cast<JNIEnv*>(env)->DeleteGlobalRef(ref);
    }
  }
  DestroyVrnClient(c);
}

HandleTable g_Clients(&DestroyClient);
// Each open its own handle, owned by its client's handle. The inode goes
// back through VrnClient::Close by closeFile; a client's close forgets its
// handles (its inodes go with it).
HandleTable g_OpenFiles;

// Closes the client's open-file handles and what was made on them (the
// scanners of its tables).
void CloseOpensOf(jlong client) {
  std::vector<jlong> opens;
  g_OpenFiles.CloseOwnedBy(client, &opens);
  for (jlong h : opens) CloseTableScanners(h);
}

}  // namespace

jlong RegisterClient(VrnClient* client) { return g_Clients.Add(client); }

ClientCall::ClientCall(jlong handle)
    : handle_(handle), client_(static_cast<VrnClient*>(g_Clients.Pin(handle))) {}

ClientCall::~ClientCall() {
  if (client_ != nullptr) g_Clients.Unpin(handle_);
}

bool CloseClientHandle(jlong handle) {
  // Held until its loaders are closed: they load through the client.
  ClientCall self(handle);
  if (self.get() == nullptr) return false;
  // Its files first: no call may reach them through a handle once the
  // client is going.
  CloseOpensOf(handle);
  if (!g_Clients.Close(handle)) return false;
  CloseClientLoaders(handle);
  return true;
}

VrnClient* TakeClient(jlong handle) {
  if (!g_Clients.Contains(handle)) return nullptr;
  CloseOpensOf(handle);
  auto* client = static_cast<VrnClient*>(g_Clients.CloseAndTake(handle));
  if (client != nullptr) CloseClientLoaders(handle);
  return client;
}

jlong RegisterOpenFile(const ClientCall& client, Inode* inode) {
  if (client.get() == nullptr || inode == nullptr) return 0;
  return g_OpenFiles.Add(inode, client.handle());
}

FileCall::FileCall(const ClientCall& client, jlong handle)
    : handle_(handle),
      inode_(client.get() == nullptr
                 ? nullptr
                 : static_cast<Inode*>(g_OpenFiles.Pin(handle, client.handle()))) {}

FileCall::~FileCall() {
  if (inode_ != nullptr) g_OpenFiles.Unpin(handle_);
}

Inode* TakeOpenFile(const ClientCall& client, jlong handle) {
  if (client.get() == nullptr) return nullptr;
  if (const Inode* completing = TableCompletingOnThisThread()) {
    if (FileCall(client, handle).get() == completing) return nullptr;
  }
  auto* inode = static_cast<Inode*>(g_OpenFiles.CloseAndTake(handle, client.handle()));
  // A table's scanners cannot be used without its handle: they go with it.
  if (inode != nullptr) CloseTableScanners(handle);
  return inode;
}

}  // namespace jni
}  // namespace fs
}  // namespace vorn
