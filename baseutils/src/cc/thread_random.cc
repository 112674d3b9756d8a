#include "baseutils/src/cc/thread_random.h"

#include <atomic>
#include <memory>
#include <new>

#include "fs/common/port/thread_owned.h"

namespace vorn {
namespace fs {

namespace {

port::ThreadOwned g_RandomPools(&FreeThreadRandomPool);
std::atomic<RandomSourceFn> g_TestSource{nullptr};

}  // namespace

ThreadRandom::ThreadRandom() : pool_(false, 32) { Fill(iv_, sizeof(iv_)); }

void ThreadRandom::Fill(uint8_t* buf, size_t len) {
  if (len == 0) return;
  RandomSourceFn src = g_TestSource.load(std::memory_order_acquire);
  if (src != nullptr) {
    src(buf, len);
  } else {
    pool_.GenerateBlock(buf, len);
  }
}

void InitRandomPoolKey() { g_RandomPools.Get(); }

ThreadRandom* GetThreadRandomPool() {
  auto* tr = static_cast<ThreadRandom*>(g_RandomPools.Get());
  if (tr == nullptr) {
    std::unique_ptr<ThreadRandom> made(new ThreadRandom());
    // A pool the thread cannot keep is a resource the process ran out of,
    // as an allocation would be.
    if (!g_RandomPools.Set(made.get())) throw std::bad_alloc();
    tr = made.release();
  }
  return tr;
}

void FreeThreadRandomPool(void* p) { delete static_cast<ThreadRandom*>(p); }

void SetRandomSourceForTest(RandomSourceFn fn) {
  g_TestSource.store(fn, std::memory_order_release);
}

}  // namespace fs
}  // namespace vorn
