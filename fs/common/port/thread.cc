/*
 * Wraps pthreads: starting and joining threads, thread-specific keys, one-time calls and a fork
 * handler. Both ways of starting a thread put the routine in a heap record and go through
 * StartPlatformThread; the new thread takes that record over and frees it, while after a failed
 * start the caller does. Thread::valid marks a handle that can still be joined: a joinable start
 * sets it and ThreadJoin clears it.
 */
#include "fs/common/port/thread.h"

#include <errno.h>
#include <unistd.h>

#include <cstdlib>
#include <new>
#include <utility>

#include "fs/common/errors.h"

namespace vorn {
namespace port {

namespace {

struct StartRecord {
  ThreadRoutine routine;
  void* arg;
};

void* ThreadStartRoutine(void* p) {
  // Copied and freed before the routine runs, so the record is not leaked if the routine ends the
  // thread without returning.
  StartRecord rec = *static_cast<StartRecord*>(p);
  delete static_cast<StartRecord*>(p);
  rec.routine(rec.arg);
  return nullptr;
}

thread_local uint32_t t_ThreadId = 0;

// Starts routine(rec) and returns 0, or pthread_create's code.
int StartPlatformThread(Thread* out, bool detached, void* (*routine)(void*), void* rec) {
  pthread_attr_t pattr;
  pthread_attr_init(&pattr);
  if (detached) pthread_attr_setdetachstate(&pattr, PTHREAD_CREATE_DETACHED);
  pthread_t handle;
  int rc = pthread_create(&handle, &pattr, routine, rec);
  pthread_attr_destroy(&pattr);
  if (rc != 0) return rc;
  // The new thread may already be running here, so it cannot count on *out being filled.
  if (out != nullptr) {
    out->handle = handle;
    out->valid = !detached;
  }
  return 0;
}

void* FunctionStartRoutine(void* p) {
  std::function<void()> fn = std::move(*static_cast<std::function<void()>*>(p));
  delete static_cast<std::function<void()>*>(p);
  fn();
  return nullptr;
}

}  // namespace

int ThreadAttrInit(ThreadAttr* attr) {
  if (attr == nullptr) return fs::ErrInvalid;
  attr->detachState = kThreadJoinable;
  return 0;
}

int ThreadAttrSetDetachState(ThreadAttr* attr, int state) {
  if (attr == nullptr) return fs::ErrInvalid;
  attr->detachState = state;
  return 0;
}

int ThreadCreate(Thread* out, const ThreadAttr* attr, ThreadRoutine routine, void* arg) {
  StartRecord* rec = new (std::nothrow) StartRecord{routine, arg};
  if (rec == nullptr) return 1;
  bool detached = attr != nullptr && attr->detachState == kThreadDetached;
  if (StartPlatformThread(out, detached, &ThreadStartRoutine, rec) != 0) {
    delete rec;
    return 1;
  }
  return 0;
}

int ThreadStart(Thread* out, std::function<void()> fn) {
  auto* rec = new (std::nothrow) std::function<void()>(std::move(fn));
  if (rec == nullptr) return fs::ErrNoMemory;
  // Without an out nobody could join the thread, so it runs detached and the system frees it at
  // its end.
  int rc = StartPlatformThread(out, out == nullptr, &FunctionStartRoutine, rec);
  if (rc != 0) delete rec;
  return rc;
}

int ThreadJoin(Thread* t, void** result) {
  if (t == nullptr || !t->valid) return fs::ErrInvalid;
  void* r = nullptr;
  pthread_join(t->handle, &r);
  t->valid = false;
  if (result != nullptr) *result = r;
  return 0;
}

uint32_t ThreadSelfId() {
  // Zero means not asked yet; a running thread's id is never 0, so later calls skip the system
  // call.
  if (t_ThreadId == 0) t_ThreadId = static_cast<uint32_t>(gettid());
  return t_ThreadId;
}

bool ThreadEqual(const Thread& a, const Thread& b) {
  return pthread_equal(a.handle, b.handle) != 0;
}

Thread ThreadSelf() {
  Thread t;
  t.handle = pthread_self();
  // Keeps ThreadJoin from accepting this handle; ThreadEqual reads only the handle, so comparing
  // still works.
  t.valid = false;
  return t;
}

int KeyCreate(ThreadKey* key, void (*destructor)(void*)) {
  return pthread_key_create(key, destructor) == 0 ? 0 : fs::ErrNoMemory;
}

void* GetSpecific(ThreadKey key) { return pthread_getspecific(key); }

int SetSpecific(ThreadKey key, const void* value) {
  return pthread_setspecific(key, value) == 0 ? 0 : 1;
}

int RunOnce(OnceFlag* flag, void (*routine)()) {
  pthread_once(&flag->once, routine);
  return 0;
}

// The handler runs only in the child of a fork, not in the parent.
int AtForkChild(void (*child)()) { return pthread_atfork(nullptr, nullptr, child); }

}  // namespace port
}  // namespace vorn
