// Helpers shared by the Java natives: finding the running virtual machine,
// throwing exceptions, pinning strings and arrays with a release on every
// path, making Java strings and byte arrays, and cached class references.
// (Handles of native objects are in jni_handles.h.)
//
// Rules the natives keep, so that -Xcheck:jni stays silent:
//   - after a JNI call that may throw, test ExceptionPending() before the
//     next JNI call; once an exception is pending only releases and
//     deletions follow until the native returns;
//   - every pinned string or array is released before the native returns
//     (the holders below do it in their destructors);
//   - local references made in a loop or on a thread attached from native
//     code are deleted when no longer needed.
//
// Threads: every function may be called on any thread attached to the
// virtual machine, with that thread's own JNIEnv.
#ifndef VORN_FS_CLIENT_FILECLIENT_CC_JNI_COMMON_H_
#define VORN_FS_CLIENT_FILECLIENT_CC_JNI_COMMON_H_

#include <jni.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "fs/common/port/mutex.h"

namespace vorn {
namespace fs {
namespace jni {

// ---------------------------------------------------------------------------
// The virtual machine

// The process's Java virtual machine: set when the machine loads the
// library and by a configuration made from Java; null in a process without
// Java. The library's own threads attach to it.
extern std::atomic<JavaVM*> g_JavaVM;

// Remembers the virtual machine that loaded the library (JNI_OnLoad), and
// lets the put flushers attach to it.
void SetJavaVm(JavaVM* vm);
// Remembers the virtual machine of a Java caller's env, as SetJavaVm; a
// env that names none changes nothing.
void AdoptJavaVm(JNIEnv* env);
// The process's virtual machine: the one that loaded the library, else the
// one JNI_GetCreatedJavaVMs reports (looked up in the running process, the
// library never links the JVM). Returns JNI_OK and *vm, or a negative JNI
// code (JNI_ERR when the process runs no virtual machine).
jint FindJavaVm(JavaVM** vm);

// ---------------------------------------------------------------------------
// Exceptions

// Whether an exception is pending (also tells -Xcheck:jni that the native
// looked).
inline bool ExceptionPending(JNIEnv* env) { return env->ExceptionCheck() == JNI_TRUE; }
// Throws a new exception of the named class (for example
// "java/lang/IllegalArgumentException") with the message, unless one is
// pending already: the first failure is the one Java sees.
void Throw(JNIEnv* env, const char* className, const char* msg);
void ThrowIllegalArgument(JNIEnv* env, const char* msg);
void ThrowOutOfMemory(JNIEnv* env, const char* msg);

// Traces a native's failure at ERROR (module JniCommon): its name and the
// error code it reports to Java.
void TraceFailure(const char* native, int code);

// ---------------------------------------------------------------------------
// The boundary guard: no C++ exception leaves a native

// Every JNIEXPORT function opens with VORN_JNI_TRY and closes with one of
// the VORN_JNI_CATCH forms, as its first and last lines:
//
//   JNIEXPORT jint JNICALL Java_..._remove(JNIEnv* env, ..., jobject holder) {
//     VORN_JNI_TRY
//     ...
//     VORN_JNI_CATCH_HOLDER(env, holder, vornJniCode)
//   }
//
// An exception thrown below the native becomes the native's failure value;
// the expression may use vornJniCode, the positive code of what was caught:
// ErrNoMemory for std::bad_alloc, ErrIo for anything else. The forms:
//   VORN_JNI_CATCH(env, fail)                 the value alone;
//   VORN_JNI_CATCH_HOLDER(env, holder, fail)  and the code in the error
//                                             holder (null: none);
//   VORN_JNI_CATCH_THROW(env, fail)           and an OutOfMemoryError
//                                             (bad_alloc) or a
//                                             RuntimeException, for
//                                             natives that throw.
// An exception Java already has pending stays the one Java sees: nothing
// is reported over it. Whatever the exception left behind was released by
// the unwinding (the natives hold their resources in RAII holders), so the
// library stays usable. A void native gives an empty failure value.
#define VORN_JNI_TRY try {
#define VORN_JNI_CATCH_AS_(env, holder, throws, failValue)                                \
  }                                                                                       \
  catch (...) {                                                                           \
    const int vornJniCode = ::vorn::fs::jni::CaughtAtBoundary(env, __func__, holder, throws); \
    static_cast<void>(vornJniCode);                                                       \
    return failValue;                                                                     \
  }
#define VORN_JNI_CATCH(env, failValue) VORN_JNI_CATCH_AS_(env, nullptr, false, failValue)
#define VORN_JNI_CATCH_HOLDER(env, holder, failValue) \
  VORN_JNI_CATCH_AS_(env, holder, false, failValue)
#define VORN_JNI_CATCH_THROW(env, failValue) VORN_JNI_CATCH_AS_(env, nullptr, true, failValue)

// What a guard does with the exception being handled (call only inside a
// catch block): traces it with the native's name, and, when env is given
// and no Java exception is pending, stores the code in the holder (unless
// null) or, with `throws`, throws its Java counterpart. Returns the code
// (see above). Never throws.
int CaughtAtBoundary(JNIEnv* env, const char* native, jobject holder, bool throws) noexcept;

// ---------------------------------------------------------------------------
// Strings

// The characters of a Java string as standard UTF-8 (converted from its
// UTF-16 form: the JVM's own "modified" UTF-8 would write a character
// beyond U+FFFF as two 3-byte halves and U+0000 as c0 80, which no server
// or C program reads as the same name). A null string gives null
// characters and no error. A string holding U+0000 or a UTF-16 half
// without its partner has no UTF-8 form that names the same text: it gives
// null characters too and counts as not ok(), with refused() set and
// nothing pending, so every caller fails it as it fails an unusable string.
class Utf8Chars {
 public:
  Utf8Chars(JNIEnv* env, jstring s);
  ~Utf8Chars() = default;
  Utf8Chars(const Utf8Chars&) = delete;
  Utf8Chars& operator=(const Utf8Chars&) = delete;

  // Null for a null or refused string, or when the characters could not be
  // had.
  const char* get() const { return ok() && str_ != nullptr ? text_.c_str() : nullptr; }
  bool isNull() const { return str_ == nullptr; }
  // False when the string was given but its characters could not be had
  // (an OutOfMemoryError is then pending) or were refused.
  bool ok() const { return ok_ && !refused_; }
  // True when the string holds U+0000 or an unpaired surrogate.
  bool refused() const { return refused_; }
  // Bytes of the characters, without the terminating NUL.
  int length() const { return static_cast<int>(text_.size()); }

 private:
  jstring str_;
  std::string text_;
  bool ok_ = true;
  bool refused_ = false;
};

// Standard UTF-8 of n UTF-16 units into *out; false (out unspecified) when
// they hold U+0000 or an unpaired surrogate.
bool Utf16ToUtf8(const jchar* units, size_t n, std::string* out);

// A new Java string of the UTF-8 text (standard UTF-8; bytes that are not
// UTF-8 become U+FFFD). Null, with an exception pending, when it cannot be
// made. Null text gives null and no error.
jstring NewString(JNIEnv* env, const char* utf8);

// ---------------------------------------------------------------------------
// Arrays

namespace internal {
template <typename E>
struct ArrayOps;
template <>
struct ArrayOps<jbyte> {
  using Array = jbyteArray;
  static jbyte* Get(JNIEnv* env, Array a) { return env->GetByteArrayElements(a, nullptr); }
  static void Release(JNIEnv* env, Array a, jbyte* p, jint mode) {
    env->ReleaseByteArrayElements(a, p, mode);
  }
};
template <>
struct ArrayOps<jint> {
  using Array = jintArray;
  static jint* Get(JNIEnv* env, Array a) { return env->GetIntArrayElements(a, nullptr); }
  static void Release(JNIEnv* env, Array a, jint* p, jint mode) {
    env->ReleaseIntArrayElements(a, p, mode);
  }
};
template <>
struct ArrayOps<jlong> {
  using Array = jlongArray;
  static jlong* Get(JNIEnv* env, Array a) { return env->GetLongArrayElements(a, nullptr); }
  static void Release(JNIEnv* env, Array a, jlong* p, jint mode) {
    env->ReleaseLongArrayElements(a, p, mode);
  }
};
}  // namespace internal

// The elements of a Java primitive array, pinned (or copied) by the
// runtime and released, with copy-back (mode 0), when the holder goes or
// Release is called. A null array gives no elements and no error.
template <typename E>
class ArrayElements {
 public:
  using Array = typename internal::ArrayOps<E>::Array;

  ArrayElements(JNIEnv* env, Array a) : env_(env), array_(a) {
    if (a == nullptr) return;
    size_ = env->GetArrayLength(a);
    elems_ = internal::ArrayOps<E>::Get(env, a);
  }
  ~ArrayElements() { Release(0); }
  ArrayElements(const ArrayElements&) = delete;
  ArrayElements& operator=(const ArrayElements&) = delete;

  E* data() const { return elems_; }
  // The array's length (0 for a null array).
  int size() const { return size_; }
  bool isNull() const { return array_ == nullptr; }
  // False when the array was given but its elements could not be had (an
  // OutOfMemoryError is then pending).
  bool ok() const { return array_ == nullptr || elems_ != nullptr; }

  // Releases now: mode 0 copies back and frees, JNI_ABORT frees only.
  void Release(jint mode) {
    if (elems_ == nullptr) return;
    internal::ArrayOps<E>::Release(env_, array_, elems_, mode);
    elems_ = nullptr;
  }

 private:
  JNIEnv* env_;
  Array array_;
  E* elems_ = nullptr;
  int size_ = 0;
};

using ByteArrayElements = ArrayElements<jbyte>;
using IntArrayElements = ArrayElements<jint>;
using LongArrayElements = ArrayElements<jlong>;

// A new byte array holding n bytes copied from data (data may be null when
// n is 0). Null, with an exception pending, when it cannot be made (an
// OutOfMemoryError also for n beyond the largest Java array).
jbyteArray NewByteArray(JNIEnv* env, const void* data, size_t n);

// ---------------------------------------------------------------------------
// Cached classes

// A global reference to a class, found on first use and kept until
// Release. Concurrent first uses may look the class up twice; one
// reference is kept. Statically allocated holders need no set-up.
class ClassRef {
 public:
  explicit constexpr ClassRef(const char* name) noexcept : name_(name) {}
  ClassRef(const ClassRef&) = delete;
  ClassRef& operator=(const ClassRef&) = delete;

  // The class, or null with the lookup's error pending.
  jclass Get(JNIEnv* env);
  // Whether the reference is held.
  bool Held() const { return ref_.load(std::memory_order_acquire) != nullptr; }
  // The held reference, or null; never looks the class up.
  jclass Peek() const { return ref_.load(std::memory_order_acquire); }
  void Release(JNIEnv* env);
  const char* name() const { return name_; }

 private:
  const char* name_;
  std::atomic<jclass> ref_{nullptr};
};

}  // namespace jni

// ---------------------------------------------------------------------------
// The error holder of the security and file-system natives: an object of
// class com/vorn/security/JNISecurity$MutableErr whose SetValue(int) stores
// a native's error code.

// Stores code in the holder (which must not be null). Returns 0; -1 when
// the method cannot be found or the call threw (the Java error stays
// pending; the failure is traced).
int JNISecurity_SetMutableErr(JNIEnv* env, jobject holder, int code);
// Takes the process-wide reference to the holder class unless it is held.
// 0, or 1 (traced) when the class cannot be found or referenced.
int JNISecurity_CacheMutableErrClass(JNIEnv* env);
// Drops that reference, if held.
void JNISecurity_ReleaseMutableErrClass(JNIEnv* env);

}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_CLIENT_FILECLIENT_CC_JNI_COMMON_H_
