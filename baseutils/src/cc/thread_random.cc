#include "baseutils/src/cc/thread_random.h"

#include <atomic>
#include <cassert>

#include "fs/common/port/thread.h"

namespace vorn {
namespace fs {

namespace {

port::OnceFlag g_RandomKeyOnce;
port::ThreadKey g_RandomKey;
std::atomic<RandomSourceFn> g_TestSource{nullptr};

void CreateRandomKey() {
  int rc = port::KeyCreate(&g_RandomKey, &FreeThreadRandomPool);
  assert(rc == 0);
  (void)rc;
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
  auto* tr = static_cast<ThreadRandom*>(port::GetSpecific(g_RandomKey));
  if (tr == nullptr) {
    tr = new ThreadRandom();
    int rc = port::SetSpecific(g_RandomKey, tr);
    assert(rc == 0);
    (void)rc;
  }
  return tr;
}

void FreeThreadRandomPool(void* p) { delete static_cast<ThreadRandom*>(p); }

void SetRandomSourceForTest(RandomSourceFn fn) {
  g_TestSource.store(fn, std::memory_order_release);
}

}  // namespace fs
}  // namespace vorn
