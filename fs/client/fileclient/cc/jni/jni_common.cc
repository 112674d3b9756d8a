#include "fs/client/fileclient/cc/jni/jni_common.h"

#include <dlfcn.h>
#include <signal.h>

#include <climits>
#include <cstring>
#include <exception>
#include <new>
#include <vector>

#include "fs/client/fileclient/cc/core/libstart.h"
#include "fs/client/fileclient/cc/jni/jni_errorholder.h"
#include "fs/client/fileclient/cc/table/putbuffer.h"
#include "fs/common/errors.h"
#include "fs/common/gtrace.h"

VORN_TRACE_FILE(vorn::fs::FileId::JniCommon, vorn::fs::TraceModule::JniCommon);

namespace vorn {
namespace fs {
namespace jni {

namespace {

using GetCreatedJavaVMsFn = jint (*)(JavaVM**, jsize, jsize*);

// Appends the UTF-16 form of one code point.
void AppendUtf16(std::vector<jchar>* out, uint32_t cp) {
  if (cp < 0x10000) {
    out->push_back(static_cast<jchar>(cp));
  } else {
    cp -= 0x10000;
    out->push_back(static_cast<jchar>(0xd800 + (cp >> 10)));
    out->push_back(static_cast<jchar>(0xdc00 + (cp & 0x3ff)));
  }
}

// Decodes standard UTF-8; each byte that does not start a well-formed
// sequence becomes U+FFFD.
void DecodeUtf8(const unsigned char* s, std::vector<jchar>* out) {
  while (*s != 0) {
    unsigned char c = *s;
    if (c < 0x80) {
      out->push_back(c);
      s++;
      continue;
    }
    int n = 0;
    uint32_t cp = 0;
    uint32_t min = 0;
    if ((c & 0xe0) == 0xc0) {
      n = 1;
      cp = c & 0x1f;
      min = 0x80;
    } else if ((c & 0xf0) == 0xe0) {
      n = 2;
      cp = c & 0x0f;
      min = 0x800;
    } else if ((c & 0xf8) == 0xf0) {
      n = 3;
      cp = c & 0x07;
      min = 0x10000;
    }
    bool good = n > 0;
    for (int i = 1; good && i <= n; i++) {
      if ((s[i] & 0xc0) != 0x80) {
        good = false;
      } else {
        cp = (cp << 6) | (s[i] & 0x3f);
      }
    }
    if (good && (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))) good = false;
    if (!good) {
      out->push_back(0xfffd);
      s++;
      continue;
    }
    AppendUtf16(out, cp);
    s += n + 1;
  }
}

}  // namespace

namespace {

// A put flusher thread's Java environment, the thread attached as a daemon
// (it lives as long as the process).
void* AttachFlushThread(int* error) {
  *error = 0;
  JavaVM* vm = g_JavaVM.load(std::memory_order_acquire);
  if (vm == nullptr) return nullptr;
  JNIEnv* env = nullptr;
  const jint rc = vm->AttachCurrentThreadAsDaemon(reinterpret_cast<void**>(&env), nullptr);
  if (rc < 0 || env == nullptr) {
    VORN_TRACE(TraceLevel::Error, "Failed to attach to JVM, error %d", static_cast<int>(rc));
    *error = rc < 0 ? static_cast<int>(rc) : JNI_ERR;
    return nullptr;
  }
  return env;
}

}  // namespace

std::atomic<JavaVM*> g_JavaVM{nullptr};

void SetJavaVm(JavaVM* vm) {
  g_JavaVM.store(vm, std::memory_order_release);
  if (vm != nullptr) SetFlushThreadEnvHook(&AttachFlushThread);
}

void AdoptJavaVm(JNIEnv* env) {
  JavaVM* vm = nullptr;
  if (env != nullptr && env->GetJavaVM(&vm) == JNI_OK && vm != nullptr) SetJavaVm(vm);
}

jint FindJavaVm(JavaVM** vm) {
  JavaVM* known = g_JavaVM.load(std::memory_order_acquire);
  if (known != nullptr) {
    *vm = known;
    return JNI_OK;
  }
  // The library is not linked with the JVM: the running one is asked.
  auto fn = reinterpret_cast<GetCreatedJavaVMsFn>(dlsym(RTLD_DEFAULT, "JNI_GetCreatedJavaVMs"));
  if (fn == nullptr) return JNI_ERR;
  JavaVM* found = nullptr;
  jsize count = 0;
  jint rc = fn(&found, 1, &count);
  if (rc != JNI_OK) return rc;
  if (count < 1 || found == nullptr) return JNI_ERR;
  SetJavaVm(found);
  *vm = found;
  return JNI_OK;
}

void Throw(JNIEnv* env, const char* className, const char* msg) {
  if (ExceptionPending(env)) return;
  jclass cls = env->FindClass(className);
  if (cls == nullptr) return;  // NoClassDefFoundError is pending instead
  env->ThrowNew(cls, msg);
  env->DeleteLocalRef(cls);
}

void ThrowIllegalArgument(JNIEnv* env, const char* msg) {
  Throw(env, "java/lang/IllegalArgumentException", msg);
}

void ThrowOutOfMemory(JNIEnv* env, const char* msg) {
  Throw(env, "java/lang/OutOfMemoryError", msg);
}

void TraceFailure(const char* native, int code) {
  VORN_TRACE(TraceLevel::Error, "%s failed with error %d", native, code);
}

int CaughtAtBoundary(JNIEnv* env, const char* native, jobject holder, bool throws) noexcept {
  int code = ErrIo;
  const char* what = "an unknown exception";
  try {
    throw;
  } catch (const std::bad_alloc&) {
    code = ErrNoMemory;
    what = "out of memory";
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  // Reporting allocates little; if even that fails, the failure value
  // alone tells Java.
  try {
    VORN_TRACE(TraceLevel::Error, "%s failed: %s", native, what);
    if (env == nullptr || ExceptionPending(env)) return code;
    if (throws) {
      if (code == ErrNoMemory) {
        ThrowOutOfMemory(env, "out of native memory");
      } else {
        Throw(env, "java/lang/RuntimeException", what);
      }
    } else if (holder != nullptr) {
      SetErrorInfo(env, code, holder);
    }
  } catch (...) {
  }
  return code;
}

bool Utf16ToUtf8(const jchar* units, size_t n, std::string* out) {
  out->clear();
  out->reserve(n * 3);
  for (size_t i = 0; i < n; i++) {
    uint32_t cp = units[i];
    if (cp == 0) return false;
    if (cp >= 0xd800 && cp <= 0xdbff) {
      if (i + 1 >= n || units[i + 1] < 0xdc00 || units[i + 1] > 0xdfff) return false;
      cp = 0x10000 + ((cp - 0xd800) << 10) + (units[i + 1] - 0xdc00);
      i++;
    } else if (cp >= 0xdc00 && cp <= 0xdfff) {
      return false;
    }
    if (cp < 0x80) {
      out->push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out->push_back(static_cast<char>(0xc0 | (cp >> 6)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else if (cp < 0x10000) {
      out->push_back(static_cast<char>(0xe0 | (cp >> 12)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else {
      out->push_back(static_cast<char>(0xf0 | (cp >> 18)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    }
  }
  return true;
}

Utf8Chars::Utf8Chars(JNIEnv* env, jstring s) : str_(s) {
  if (s == nullptr) return;
  const jsize n = env->GetStringLength(s);
  // Copied out, so nothing stays pinned while requests run.
  std::vector<jchar> units(static_cast<size_t>(n));
  if (n > 0) env->GetStringRegion(s, 0, n, units.data());
  if (ExceptionPending(env)) {
    ok_ = false;
    return;
  }
  if (!Utf16ToUtf8(units.data(), units.size(), &text_)) {
    refused_ = true;
    text_.clear();
  }
}

jstring NewString(JNIEnv* env, const char* utf8) {
  if (utf8 == nullptr) return nullptr;
  std::vector<jchar> chars;
  DecodeUtf8(reinterpret_cast<const unsigned char*>(utf8), &chars);
  if (chars.size() > static_cast<size_t>(INT_MAX)) {
    ThrowOutOfMemory(env, "string too long for Java");
    return nullptr;
  }
  static const jchar kNone = 0;
  return env->NewString(chars.empty() ? &kNone : chars.data(), static_cast<jsize>(chars.size()));
}

jbyteArray NewByteArray(JNIEnv* env, const void* data, size_t n) {
  if (n > static_cast<size_t>(INT_MAX)) {
    ThrowOutOfMemory(env, "byte array too long for Java");
    return nullptr;
  }
  jbyteArray a = env->NewByteArray(static_cast<jsize>(n));
  if (a == nullptr) return nullptr;
  if (n > 0) {
    env->SetByteArrayRegion(a, 0, static_cast<jsize>(n), static_cast<const jbyte*>(data));
    if (ExceptionPending(env)) {
      env->DeleteLocalRef(a);
      return nullptr;
    }
  }
  return a;
}

jclass ClassRef::Get(JNIEnv* env) {
  jclass held = ref_.load(std::memory_order_acquire);
  if (held != nullptr) return held;
  jclass local = env->FindClass(name_);
  if (local == nullptr) return nullptr;
  jclass global = static_cast<jclass>(env->NewGlobalRef(local));
  env->DeleteLocalRef(local);
  if (global == nullptr) {
    ThrowOutOfMemory(env, "no global reference for a class");
    return nullptr;
  }
  jclass expected = nullptr;
  if (!ref_.compare_exchange_strong(expected, global, std::memory_order_acq_rel)) {
    env->DeleteGlobalRef(global);
    return expected;
  }
  return global;
}

void ClassRef::Release(JNIEnv* env) {
  jclass held = ref_.exchange(nullptr, std::memory_order_acq_rel);
  if (held != nullptr) env->DeleteGlobalRef(held);
}

}  // namespace jni

namespace {

constexpr char kMutableErrClass[] = "com/vorn/security/JNISecurity$MutableErr";
jni::ClassRef g_MutableErrClass(kMutableErrClass);
std::atomic<jmethodID> g_SetValueMethod{nullptr};

}  // namespace

int JNISecurity_SetMutableErr(JNIEnv* env, jobject holder, int code) {
  jmethodID mid = g_SetValueMethod.load(std::memory_order_acquire);
  if (mid == nullptr) {
    jclass cls = env->GetObjectClass(holder);
    mid = env->GetMethodID(cls, "SetValue", "(I)V");
    env->DeleteLocalRef(cls);
    if (mid == nullptr) {
      // The holder's class is not the one Java declares: a broken build,
      // reported to Java as its NoSuchMethodError.
      VORN_TRACE(TraceLevel::Error, "Could not find JNI methodid for mutableIntSerValue method");
      return -1;
    }
    g_SetValueMethod.store(mid, std::memory_order_release);
  }
  env->CallVoidMethod(holder, mid, static_cast<jint>(code));
  return jni::ExceptionPending(env) ? -1 : 0;
}

int JNISecurity_CacheMutableErrClass(JNIEnv* env) {
  if (g_MutableErrClass.Held()) return 0;
  if (g_MutableErrClass.Get(env) != nullptr) return 0;
  if (jni::ExceptionPending(env)) {
    VORN_TRACE(TraceLevel::Error, "Could not find Key class %s", kMutableErrClass);
  } else {
    VORN_TRACE(TraceLevel::Error, "Could not get global ref for class %s", kMutableErrClass);
  }
  return 1;
}

void JNISecurity_ReleaseMutableErrClass(JNIEnv* env) { g_MutableErrClass.Release(env); }

}  // namespace fs
}  // namespace vorn

// Crypto++ (linked into the library from its archive) probes the processor
// when it is loaded, each CPUID under a SIGILL handler of its own that it
// swaps in and out with signal(). In a JVM that swap replaces the JVM's
// handler for a moment (which -Xcheck:jni's periodic look may catch) and
// puts it back without SA_SIGINFO and its mask. The link sends Crypto++'s
// calls here instead (-Wl,--wrap=signal; the library's own code calls no
// signal()): for SIGILL nothing is installed, in any process, and the
// handler in place is reported as the previous one, so the restore changes
// nothing either. CPUID cannot fault on x86-64, so the probe needs no
// handler. Other signals keep signal()'s meaning, through sigaction.
extern "C" sighandler_t __wrap_signal(int sig, sighandler_t handler) {
  struct sigaction old;
  if (sig == SIGILL) {
    if (sigaction(SIGILL, nullptr, &old) != 0) return SIG_ERR;
    return old.sa_handler;
  }
  struct sigaction act;
  memset(&act, 0, sizeof act);
  act.sa_handler = handler;
  sigemptyset(&act.sa_mask);
  sigaddset(&act.sa_mask, sig);
  act.sa_flags = SA_RESTART;
  if (sigaction(sig, &act, &old) != 0) return SIG_ERR;
  return old.sa_handler;
}

// The virtual machine that loads the library is remembered, so that threads
// of the library can attach to it later.
extern "C" JNIEXPORT jint JNICALL JNI_OnLoad(JavaVM* vm, void* /*reserved*/) {
  VORN_JNI_TRY
  vorn::fs::jni::SetJavaVm(vm);
  return JNI_VERSION_1_8;
  VORN_JNI_CATCH(nullptr, JNI_ERR)
}
