// A value each thread owns, kept under a thread key of the platform.
#ifndef VORN_FS_COMMON_PORT_THREAD_OWNED_H_
#define VORN_FS_COMMON_PORT_THREAD_OWNED_H_

#include <atomic>

#include "fs/common/port/mutex.h"
#include "fs/common/port/thread.h"

namespace vorn {
namespace port {

// Per-thread state whose first use cannot end the process. A thread_local
// with a destructor registers that destructor on its first touch, and the C
// library aborts when that registration cannot allocate. A value under a
// thread key is freed by the key's destructor instead, and a value that
// cannot be kept is an answer the caller acts on. Meant for statics: the
// key is made on first use, by one thread.
class ThreadOwned {
 public:
  // `destroy` frees a thread's value when the thread ends.
  explicit constexpr ThreadOwned(void (*destroy)(void*)) noexcept : destroy_(destroy) {}
  ThreadOwned(const ThreadOwned&) = delete;
  ThreadOwned& operator=(const ThreadOwned&) = delete;
  // Trivial on purpose: threads may end after static destruction.
  ~ThreadOwned() = default;

  // The calling thread's value; null when it has none.
  void* Get() {
    ThreadKey key;
    return KeyOf(&key) ? GetSpecific(key) : nullptr;
  }

  // Gives the calling thread `value`, freed with `destroy` when the thread
  // ends. False when it cannot be kept: the caller still owns it.
  bool Set(const void* value) {
    ThreadKey key;
    return KeyOf(&key) && SetSpecific(key, value) == 0;
  }

 private:
  static constexpr int kNone = 0;
  static constexpr int kMade = 1;
  static constexpr int kFailed = 2;

  bool KeyOf(ThreadKey* key) {
    int state = state_.load(std::memory_order_acquire);
    if (state == kNone) {
      MutexLock l(&mu_);
      state = state_.load(std::memory_order_relaxed);
      if (state == kNone) {
        state = KeyCreate(&key_, destroy_) == 0 ? kMade : kFailed;
        state_.store(state, std::memory_order_release);
      }
    }
    *key = key_;
    return state == kMade;
  }

  void (*const destroy_)(void*);
  Mutex mu_;
  std::atomic<int> state_{kNone};
  ThreadKey key_{};
};

}  // namespace port
}  // namespace vorn

#endif  // VORN_FS_COMMON_PORT_THREAD_OWNED_H_
