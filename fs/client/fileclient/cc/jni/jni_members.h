// Member ids of the objects Java passes in, cached per role: the ids come
// from the class of the first object of that role, and an object of any
// other class gets a look-up of its own for the call.
#ifndef VORN_FS_CLIENT_FILECLIENT_CC_JNI_MEMBERS_H_
#define VORN_FS_CLIENT_FILECLIENT_CC_JNI_MEMBERS_H_

#include <jni.h>

#include <atomic>
#include <cstddef>

#include "fs/client/fileclient/cc/core/libstart.h"
#include "fs/common/gtrace.h"
#include "fs/common/port/mutex.h"

namespace vorn {
namespace fs {
namespace jni {

struct Member {
  const char* name;
  const char* sig;
  bool method;
};

constexpr size_t kMaxMembers = 12;

// The ids of one role's members, taken from the first object of that role;
// an object of another class gets its own look-up for the call.
class MemberIds {
 public:
  MemberIds(const Member* members, size_t n) : members_(members), n_(n) {}
  MemberIds(const MemberIds&) = delete;
  MemberIds& operator=(const MemberIds&) = delete;

  // out[i] for every member i whose bit is in want. False, naming the first
  // wanted member the object lacks in *missing, when it lacks one; no
  // exception stays pending.
  bool Resolve(JNIEnv* env, jobject obj, unsigned want, void** out, const char** missing) {
    *missing = nullptr;
    if (obj == nullptr) {
      *missing = "(null object)";
      return false;
    }
    jclass cached = cls_.load(std::memory_order_acquire);
    const bool same = cached != nullptr && env->IsInstanceOf(obj, cached);
    jclass own = nullptr;
    bool ok = true;
    for (size_t i = 0; i < n_ && ok; i++) {
      if ((want & (1u << i)) == 0) continue;
      void* id = same ? ids_[i] : nullptr;
      if (id == nullptr) {
        if (own == nullptr) own = env->GetObjectClass(obj);
        id = Find(env, own, members_[i]);
      }
      if (id == nullptr) {
        *missing = members_[i].name;
        ok = false;
      }
      out[i] = id;
    }
    if (ok && cached == nullptr) {
      if (own == nullptr) own = env->GetObjectClass(obj);
      Fill(env, own, want, out);
    }
    if (own != nullptr) env->DeleteLocalRef(own);
    return ok;
  }

 private:
  static void* Find(JNIEnv* env, jclass cls, const Member& m) {
    void* id = m.method ? static_cast<void*>(env->GetMethodID(cls, m.name, m.sig))
                        : static_cast<void*>(env->GetFieldID(cls, m.name, m.sig));
    if (id == nullptr) env->ExceptionClear();  // NoSuchMethodError / NoSuchFieldError
    return id;
  }

  // The first object's class and every member it has (those not wanted
  // this time may be missing: they stay null and are looked up per call).
  void Fill(JNIEnv* env, jclass cls, unsigned want, void* const* found) {
    port::MutexLock l(&g_LibMutex);
    if (cls_.load(std::memory_order_relaxed) != nullptr) return;
    jclass global = static_cast<jclass>(env->NewGlobalRef(cls));
    if (global == nullptr) {
      env->ExceptionClear();
      return;  // not cached; the next object tries again
    }
    for (size_t i = 0; i < n_; i++) {
      ids_[i] = (want & (1u << i)) != 0 ? found[i] : Find(env, cls, members_[i]);
    }
    cls_.store(global, std::memory_order_release);
  }

  const Member* members_;
  size_t n_;
  // Written once, before cls_ is published.
  void* ids_[kMaxMembers] = {};
  std::atomic<jclass> cls_{nullptr};
};

// Traces the member an object lacks.
void TraceMissingMember(const char* member, const char* role);

constexpr unsigned AllOf(size_t n) { return (1u << n) - 1; }

// Every member of the role into out; false (traced, naming the member and
// the role) when the object lacks one.
template <size_t N>
bool ResolveFields(JNIEnv* env, jobject obj, MemberIds* cache, jfieldID (&out)[N],
                   const char* role) {
  void* ids[N] = {};
  const char* missing = nullptr;
  if (!cache->Resolve(env, obj, AllOf(N), ids, &missing)) {
    TraceMissingMember(missing, role);
    return false;
  }
  for (size_t i = 0; i < N; i++) out[i] = static_cast<jfieldID>(ids[i]);
  return true;
}

}  // namespace jni
}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_CLIENT_FILECLIENT_CC_JNI_MEMBERS_H_
