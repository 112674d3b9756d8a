// The allocation seam of failing_new.h: every operator new of the binary
// counts the allocations of its thread while armed, and the armed one fails
// (std::bad_alloc, or null for the nothrow forms) once.
#include "testing/testutil/failing_new.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <atomic>
#include <cstring>
#include <new>

namespace {

thread_local long t_failAt = 0;  // 0: not armed
thread_local bool t_failed = false;
std::atomic<long> g_live{0};  // made by operator new and not yet deleted

void* Allocate(std::size_t n, std::size_t align) {
  if (t_failAt > 0 && --t_failAt == 0) {
    t_failed = true;
    throw std::bad_alloc();
  }
  void* p = nullptr;
  if (align <= alignof(std::max_align_t)) {
    p = std::malloc(n == 0 ? 1 : n);
  } else if (posix_memalign(&p, align, n == 0 ? align : n) != 0) {
    p = nullptr;
  }
  if (p == nullptr) throw std::bad_alloc();
  g_live.fetch_add(1, std::memory_order_relaxed);
  return p;
}

void Release(void* p) noexcept {
  if (p == nullptr) return;
  g_live.fetch_sub(1, std::memory_order_relaxed);
  std::free(p);
}

void* AllocateOrNull(std::size_t n, std::size_t align) noexcept {
  try {
    return Allocate(n, align);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

constexpr std::size_t kPlain = alignof(std::max_align_t);

}  // namespace

// The C library allocates the record of a thread_local's destructor when
// the variable is first touched, and ends the process when it cannot
// ("failed to register TLS destructor"): the registration counts as an
// allocation of the seam and fails as the C library does.
extern "C" int __cxa_thread_atexit(void (*dtor)(void*), void* obj, void* dso) noexcept {
  using Impl = int (*)(void (*)(void*), void*, void*);
  static const Impl real = reinterpret_cast<Impl>(dlsym(RTLD_NEXT, "__cxa_thread_atexit"));
  if (t_failAt > 0 && --t_failAt == 0) {
    t_failed = true;
    static const char kMsg[] = "Fatal glibc error: failed to register TLS destructor\n";
    (void)!write(2, kMsg, sizeof(kMsg) - 1);
    abort();
  }
  return real(dtor, obj, dso);
}

// The C strings the library hands out (names in hdfsFileInfo and the
// like) are strdup's: counted and failed as the C library fails it.
extern "C" char* strdup(const char* text) noexcept {
  if (t_failAt > 0 && --t_failAt == 0) {
    t_failed = true;
    errno = ENOMEM;
    return nullptr;
  }
  const size_t n = std::strlen(text) + 1;
  char* copy = static_cast<char*>(std::malloc(n));
  if (copy != nullptr) std::memcpy(copy, text, n);
  return copy;
}

void* operator new(std::size_t n) { return Allocate(n, kPlain); }
void* operator new[](std::size_t n) { return Allocate(n, kPlain); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return AllocateOrNull(n, kPlain);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return AllocateOrNull(n, kPlain);
}
void* operator new(std::size_t n, std::align_val_t a) {
  return Allocate(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a) {
  return Allocate(n, static_cast<std::size_t>(a));
}
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return AllocateOrNull(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return AllocateOrNull(n, static_cast<std::size_t>(a));
}
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, std::size_t) noexcept { Release(p); }
void operator delete[](void* p, std::size_t) noexcept { Release(p); }
void operator delete(void* p, std::align_val_t) noexcept { Release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { Release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { Release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { Release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { Release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { Release(p); }

namespace vorn {
namespace fs {
namespace testutil {

void FailAllocationAt(long n) {
  if (n > 0) t_failed = false;
  t_failAt = n;
}

bool AllocationFailed() { return t_failed; }

long LiveAllocations() { return g_live.load(std::memory_order_relaxed); }

}  // namespace testutil
}  // namespace fs
}  // namespace vorn
