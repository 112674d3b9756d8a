// Threads, thread-specific keys and one-time initialisation.
#ifndef VORN_FS_COMMON_PORT_THREAD_H_
#define VORN_FS_COMMON_PORT_THREAD_H_

#include <pthread.h>

#include <cstdint>
#include <functional>

namespace vorn {
namespace port {

using ThreadRoutine = void* (*)(void*);

// 0 joinable, 1 detached.
struct ThreadAttr {
  int detachState = 0;
};
constexpr int kThreadJoinable = 0;
constexpr int kThreadDetached = 1;

// Returns 22 for a null attribute, else sets it joinable and returns 0.
int ThreadAttrInit(ThreadAttr* attr);
// Returns 22 for a null attribute, else stores the state and returns 0.
int ThreadAttrSetDetachState(ThreadAttr* attr, int state);

// A thread handle; empty until ThreadCreate fills it. The handle of a
// detached thread must not be joined.
struct Thread {
  pthread_t handle{};
  bool valid = false;
};

// Starts routine(arg) on a new thread with the default stack. Returns 0, or
// 1 when the platform refused the thread. The routine's result is dropped.
int ThreadCreate(Thread* out, const ThreadAttr* attr, ThreadRoutine routine, void* arg);
// Starts fn() on a new thread with the default stack: joinable into *out,
// or detached when out is null. Returns 0, or the platform's code (EAGAIN
// when no thread is left) when it refused the thread; fn is dropped then.
int ThreadStart(Thread* out, std::function<void()> fn);
// Waits for the thread to end and releases its handle. Returns 22 for an
// empty handle, else 0.
int ThreadJoin(Thread* t, void** result);
// The calling thread's 32-bit operating-system id (the one trace records
// carry).
uint32_t ThreadSelfId();
// Whether two handles name the same thread.
bool ThreadEqual(const Thread& a, const Thread& b);
// A handle of the calling thread (valid, never joined by its owner).
Thread ThreadSelf();

// Thread-specific keys. Any key the platform hands out is valid; keys are
// created once per purpose and never deleted. The destructor, when given,
// runs on a thread's non-null value as that thread ends.
using ThreadKey = pthread_key_t;
// Returns 0, or 12 when no key is left.
int KeyCreate(ThreadKey* key, void (*destructor)(void*));
void* GetSpecific(ThreadKey key);
// Returns 0, or 1 when the platform refused.
int SetSpecific(ThreadKey key, const void* value);

// Runs a routine exactly once per flag; concurrent first callers wait until
// it has finished.
struct OnceFlag {
  pthread_once_t once = PTHREAD_ONCE_INIT;
};
// Always returns 0.
int RunOnce(OnceFlag* flag, void (*routine)());

// Has `child` run in the child of every later fork, before fork returns
// there. It runs with only the forking thread alive: it must take no lock.
// 0 or the platform's code.
int AtForkChild(void (*child)());

}  // namespace port
}  // namespace vorn

#endif  // VORN_FS_COMMON_PORT_THREAD_H_
