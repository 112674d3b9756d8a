#include "baseutils/src/cc/thread_random.h"

#include <atomic>
#include <memory>

#include "fs/common/port/thread.h"

namespace vorn {
namespace fs {

namespace {

port::OnceFlag g_RandomKeyOnce;
port::ThreadKey g_RandomKey;
bool g_RandomKeyOk = false;
std::atomic<RandomSourceFn> g_TestSource{nullptr};

void CreateRandomKey() {
  g_RandomKeyOk = port::KeyCreate(&g_RandomKey, &FreeThreadRandomPool) == 0;
}

// The thread's pool when the process has no key left for it (or the key
// cannot hold it): kept by the thread itself, freed when it ends.
ThreadRandom* ThreadOwnPool() {
  thread_local std::unique_ptr<ThreadRandom> pool;
  if (!pool) pool.reset(new ThreadRandom());
  return pool.get();
}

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

void InitRandomPoolKey() { port::RunOnce(&g_RandomKeyOnce, &CreateRandomKey); }

ThreadRandom* GetThreadRandomPool() {
  InitRandomPoolKey();
  if (!g_RandomKeyOk) return ThreadOwnPool();
  auto* tr = static_cast<ThreadRandom*>(port::GetSpecific(g_RandomKey));
  if (tr == nullptr) {
    tr = new ThreadRandom();
    if (port::SetSpecific(g_RandomKey, tr) != 0) {
      delete tr;
      return ThreadOwnPool();
    }
  }
  return tr;
}

void FreeThreadRandomPool(void* p) { delete static_cast<ThreadRandom*>(p); }

void SetRandomSourceForTest(RandomSourceFn fn) {
  g_TestSource.store(fn, std::memory_order_release);
}

}  // namespace fs
}  // namespace vorn
