// Per-thread storage that is freed, with a clean-up callback, when its
// thread ends or releases it.
//
// Each ThreadLocal gives every thread its own user area of a size the
// caller chooses, created on demand. Objects live until the process ends
// and are registered in one process-wide list under g_ThreadLocalMutex.
#ifndef VORN_FS_COMMON_THRDLOCAL_H_
#define VORN_FS_COMMON_THRDLOCAL_H_

#include <cstddef>
#include <cstdint>

#include "fs/common/port/mutex.h"
#include "fs/common/port/thread.h"
#include "fs/common/queue.h"

namespace vorn {
namespace fs {

// Guards the registry and every object's list of storages. Recursive: the
// thread-exit clean-up takes it again while holding it.
extern port::Mutex g_ThreadLocalMutex;

class ThreadLocal {
 public:
  // Called with a storage's user area just before the storage is freed.
  using Cleanup = void (*)(void* userArea);

  // Creates the key and registers the object. In a process without keys
  // left no thread gets a storage (createLocalStore returns null).
  explicit ThreadLocal(Cleanup cleanup);
  ThreadLocal(const ThreadLocal&) = delete;
  ThreadLocal& operator=(const ThreadLocal&) = delete;
  // Objects are never destroyed while threads may still use them; the
  // destructor only unregisters (the key is kept).
  ~ThreadLocal();

  // Creates the calling thread's storage with a user area of `size` bytes
  // (not cleared) and returns the user area; null when memory is short or
  // the key cannot be set. Call only when GetLocalStore() returned null.
  void* createLocalStore(size_t size);
  // The calling thread's user area, or null. Lock-free.
  void* GetLocalStore() const;
  // Destroys the calling thread's storage, if it has one.
  void ReleaseLocalStore();

  // Runs on an ending thread: destroys its storage of every registered
  // object. Returns 0. The platform calls this through each key's
  // destructor; it is public for threads that want to clean up early.
  static int DestroyThreadStores();

  struct Storage;

 private:
  // Unlinks the storage, clears this thread's key value, runs the clean-up
  // callback and frees it. Null does nothing.
  static void destroyLocalStore(Storage* store);
  static void DestroyLocalStoreOfOwner(void* store);

  port::ThreadKey key_;
  bool keyOk_ = false;
  Cleanup cleanup_;
  Queue stores_;  // this object's storages, one per thread that has one
  Queue link_;    // the object's link in the registry
};

}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_COMMON_THRDLOCAL_H_
