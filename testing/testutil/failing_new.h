// A failing allocation for tests of what it leaves behind: the n-th
// allocation of the calling thread (operator new in every form, strdup, and
// the C library's record of a thread_local's destructor) fails once, as the
// platform fails it. Linking the object library vorn_failing_new replaces
// them for the whole binary, which costs the sanitizer its checks of new
// and delete: only binaries of their own link it.
#ifndef VORN_TESTING_TESTUTIL_FAILING_NEW_H_
#define VORN_TESTING_TESTUTIL_FAILING_NEW_H_

#include <new>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace vorn {
namespace fs {
namespace testutil {

// Arms the seam: the calling thread's n-th allocation from now fails
// (n > 0). 0 disarms it.
void FailAllocationAt(long n);
// Whether the allocation armed last was reached.
bool AllocationFailed();
// What operator new made, on any thread, and operator delete has not yet
// freed: a test of a leak compares it around a call while no other thread
// allocates.
long LiveAllocations();

// Runs call with the n-th allocation of this thread failing; true when
// that allocation was reached. What the call allocates is not counted as a
// leak: a protobuf message copy that an allocation fails in keeps what it
// built so far (the library is not exception-safe there), and such a loss
// is the price of going on.
template <typename Call>
bool WithAllocationFailing(long n, const Call& call) {
#if defined(__SANITIZE_ADDRESS__)
  __lsan_disable();
#endif
  FailAllocationAt(n);
  call();
  FailAllocationAt(0);
#if defined(__SANITIZE_ADDRESS__)
  __lsan_enable();
#endif
  return AllocationFailed();
}

// The same, for a call that may throw the failure out: a std::bad_alloc
// from call is caught while the seam is still armed, and *threw says
// whether one came out.
template <typename Call>
bool WithAllocationFailing(long n, bool* threw, const Call& call) {
  *threw = false;
  return WithAllocationFailing(n, [&] {
    try {
      call();
    } catch (const std::bad_alloc&) {
      *threw = true;
    }
  });
}

}  // namespace testutil
}  // namespace fs
}  // namespace vorn

#endif  // VORN_TESTING_TESTUTIL_FAILING_NEW_H_
