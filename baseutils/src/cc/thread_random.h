// Per-thread random state: a seeded pool and the block from which the
// thread's initialisation vectors are counted.
//
// Every thread that asks for randomness gets its own ThreadRandom on first
// use, reached through one process-wide thread key and deleted when the
// thread ends, so random numbers and IVs never take a lock.
#ifndef VORN_BASEUTILS_THREAD_RANDOM_H_
#define VORN_BASEUTILS_THREAD_RANDOM_H_

#include <crypto++/osrng.h>

#include <cstddef>
#include <cstdint>

namespace vorn {
namespace fs {

constexpr size_t kIvSizeInBytes = 16;

class ThreadRandom {
 public:
  // Seeds the pool with 32 bytes from the operating system (or the test
  // source, when one is set) and draws the IV block from it.
  ThreadRandom();
  ThreadRandom(const ThreadRandom&) = delete;
  ThreadRandom& operator=(const ThreadRandom&) = delete;

  CryptoPP::AutoSeededRandomPool& Pool() { return pool_; }
  uint8_t* IvBlock() { return iv_; }

  // Fills buf with len random bytes: from the test source when one is set,
  // else from the pool.
  void Fill(uint8_t* buf, size_t len);

 private:
  CryptoPP::AutoSeededRandomPool pool_;
  uint8_t iv_[kIvSizeInBytes];
};

// Creates the thread key once per process; later calls do nothing. Any
// thread.
void InitRandomPoolKey();

// The calling thread's random state, created on first use. Never null:
// throws std::bad_alloc when it cannot be made or kept.
ThreadRandom* GetThreadRandomPool();

// The key's destructor: deletes a ThreadRandom.
void FreeThreadRandomPool(void* p);

// Test seam: a byte source that replaces the pools for every thread (new
// IV blocks included), so tests can make keys, challenges and IVs
// deterministic. nullptr restores the pools. Not meant to be changed while
// other threads draw random bytes.
using RandomSourceFn = void (*)(uint8_t* buf, size_t len);
void SetRandomSourceForTest(RandomSourceFn fn);

}  // namespace fs
}  // namespace vorn

#endif  // VORN_BASEUTILS_THREAD_RANDOM_H_
