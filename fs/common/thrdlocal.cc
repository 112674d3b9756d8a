#include "fs/common/thrdlocal.h"

#include <cstddef>
#include <cstdlib>
#include <new>

namespace vorn {
namespace fs {

port::Mutex g_ThreadLocalMutex;

struct ThreadLocal::Storage {
  Queue link;  // first: a link in the owner's list is also the storage
  ThreadLocal* owner;
  uint32_t threadId;
  alignas(16) unsigned char user[1];
};

namespace {

// The registry of every ThreadLocal. Built on first use so that it exists
// before any object that static initialisation creates.
Queue& Registry() {
  static Queue* registry = new Queue();
  return *registry;
}

constexpr size_t kUserOffset = offsetof(ThreadLocal::Storage, user);
}  // namespace

ThreadLocal::ThreadLocal(Cleanup cleanup) : cleanup_(cleanup) {
  // Without a key left no thread gets a storage: createLocalStore fails.
  keyOk_ = port::KeyCreate(&key_, &ThreadLocal::DestroyLocalStoreOfOwner) == 0;
  port::MutexLock l(&g_ThreadLocalMutex);
  Registry().Append(&link_);
}

ThreadLocal::~ThreadLocal() {
  port::MutexLock l(&g_ThreadLocalMutex);
  Queue::Remove(&link_);
}

void* ThreadLocal::createLocalStore(size_t size) {
  if (!keyOk_) return nullptr;
  void* mem = std::malloc(kUserOffset + (size ? size : 1));
  if (mem == nullptr) return nullptr;
  Storage* store = static_cast<Storage*>(mem);
  new (&store->link) Queue();
  if (port::SetSpecific(key_, store) != 0) {
    std::free(mem);
    return nullptr;
  }
  {
    port::MutexLock l(&g_ThreadLocalMutex);
    stores_.Append(&store->link);
    store->owner = this;
    store->threadId = port::ThreadSelfId();
  }
  return store->user;
}

void* ThreadLocal::GetLocalStore() const {
  if (!keyOk_) return nullptr;
  Storage* store = static_cast<Storage*>(port::GetSpecific(key_));
  return store ? store->user : nullptr;
}

void ThreadLocal::ReleaseLocalStore() {
  if (!keyOk_) return;
  destroyLocalStore(static_cast<Storage*>(port::GetSpecific(key_)));
}

void ThreadLocal::destroyLocalStore(Storage* store) {
  if (store == nullptr) return;
  port::MutexLock l(&g_ThreadLocalMutex);
  ThreadLocal* owner = store->owner;
  Queue::Remove(&store->link);
  port::SetSpecific(owner->key_, nullptr);
  if (owner->cleanup_ != nullptr) owner->cleanup_(store->user);
  std::free(store);
}

void ThreadLocal::DestroyLocalStoreOfOwner(void* store) {
  // The platform has already cleared this key's value for the ending
  // thread; the storage still sits in its owner's list.
  destroyLocalStore(static_cast<Storage*>(store));
}

int ThreadLocal::DestroyThreadStores() {
  port::MutexLock l(&g_ThreadLocalMutex);
  Queue& reg = Registry();
  for (Queue* q = reg.First(); q != nullptr;) {
    ThreadLocal* obj = reinterpret_cast<ThreadLocal*>(reinterpret_cast<unsigned char*>(q) -
                                                      offsetof(ThreadLocal, link_));
    q = reg.Next(q);
    // An object whose key could not be made gave no thread a storage.
    if (!obj->keyOk_) continue;
    destroyLocalStore(static_cast<Storage*>(port::GetSpecific(obj->key_)));
  }
  return 0;
}

}  // namespace fs
}  // namespace vorn
