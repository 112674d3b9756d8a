#include "fs/client/fileclient/cc/jni/jni_javarow.h"

#include <atomic>
#include <vector>

#include "fs/client/fileclient/cc/jni/jni_tableobjects.h"
#include "fs/client/fileclient/cc/jni/jni_common.h"
#include "fs/common/errors.h"
#include "fs/common/gtrace.h"
#include "fs/common/port/mutex.h"

VORN_TRACE_FILE(vorn::fs::FileId::JniCommon, vorn::fs::TraceModule::JniCommon);

namespace vorn {
namespace fs {
namespace jni {
namespace {

std::atomic<int64_t> g_LiveReferences{0};

thread_local const Inode* t_CompletingTable = nullptr;

// The calling thread's environment when it is attached; null otherwise.
JNIEnv* CurrentEnv(JavaVM* vm) {
  void* env = nullptr;
  if (vm->GetEnv(&env, JNI_VERSION_1_6) != JNI_OK) return nullptr;
  return static_cast<JNIEnv*>(env);
}

// References that could not be dropped where their row went (no thread of
// the virtual machine to drop them on): the next Java thread that makes or
// releases a row drops them, so none is kept for the life of the process.
port::Mutex g_OrphanMutex;
std::vector<jobject>* g_Orphans = nullptr;  // under g_OrphanMutex, made on first use
std::atomic<bool> g_HaveOrphans{false};

void DropOrphans(JNIEnv* env) {
  if (!g_HaveOrphans.load(std::memory_order_acquire)) return;
  std::vector<jobject> refs;
  {
    port::MutexLock l(&g_OrphanMutex);
    if (g_Orphans != nullptr) refs.swap(*g_Orphans);
    g_HaveOrphans.store(false, std::memory_order_release);
  }
  for (jobject r : refs) env->DeleteGlobalRef(r);
  g_LiveReferences.fetch_sub(static_cast<int64_t>(refs.size()), std::memory_order_relaxed);
}

// Drops a reference on a thread that is not attached: attached for the
// moment, or parked for the next Java thread when even that fails.
void DropWithoutEnv(jobject ref) {
  JavaVM* vm = g_JavaVM.load(std::memory_order_acquire);
  if (vm != nullptr) {
    JNIEnv* env = CurrentEnv(vm);
    bool attached = false;
    if (env == nullptr &&
        vm->AttachCurrentThreadAsDaemon(reinterpret_cast<void**>(&env), nullptr) == JNI_OK &&
        env != nullptr) {
      attached = true;
    }
    if (env != nullptr) {
      env->DeleteGlobalRef(ref);
      g_LiveReferences.fetch_sub(1, std::memory_order_relaxed);
      if (attached) vm->DetachCurrentThread();
      return;
    }
  }
  VORN_TRACE(TraceLevel::Error,
             "JavaRow: no Java thread to drop a row reference on; the next one drops it");
  port::MutexLock l(&g_OrphanMutex);
  if (g_Orphans == nullptr) g_Orphans = new std::vector<jobject>();
  g_Orphans->push_back(ref);
  g_HaveOrphans.store(true, std::memory_order_release);
}

}  // namespace

JavaRow::JavaRow(JNIEnv* env, jobject put, const void* key, uint64_t keyLength, int32_t putType,
                 const Inode* table)
    : BufferedRow(key, keyLength, putType), table_(table) {
  if (env != nullptr) DropOrphans(env);
  if (put == nullptr) return;
  put_ = env->NewGlobalRef(put);
  if (put_ != nullptr) g_LiveReferences.fetch_add(1, std::memory_order_relaxed);
}

JavaRow::~JavaRow() {
  if (put_ == nullptr) return;
  // Refused rows are deleted on the caller's Java thread; a row dropped by
  // a worker that could not attach still lets go of its object.
  JavaVM* vm = g_JavaVM.load(std::memory_order_acquire);
  JNIEnv* env = vm != nullptr ? CurrentEnv(vm) : nullptr;
  if (env != nullptr) {
    DropReference(env);
  } else {
    DropWithoutEnv(put_);
    put_ = nullptr;
  }
}

void JavaRow::DropReference(JNIEnv* env) {
  if (put_ == nullptr) return;
  env->DeleteGlobalRef(put_);
  put_ = nullptr;
  g_LiveReferences.fetch_sub(1, std::memory_order_relaxed);
}

int JavaRow::Encode(void* envp, MutationWriter* writer, const uint64_t* bytesCopied,
                    CompressedRow* row) {
  auto* env = static_cast<JNIEnv*>(envp);
  if (env == nullptr) {
    VORN_TRACE(TraceLevel::Error, "JavaRow: no Java environment to encode the row");
    return ErrIo;
  }
  if (put_ == nullptr) return ErrInvalid;
  jobject put = env->NewLocalRef(put_);
  if (put == nullptr) return ErrNoMemory;
  // Only asynchronous puts need their object after encoding.
  if (putType() != kPutTypePutAsync) DropReference(env);
  const int rc = EncodeRow(env, put, putType(), row, nullptr, writer, *bytesCopied, bytesCopied);
  env->DeleteLocalRef(put);
  return rc;
}

void JavaRow::Chain(void* envp, BufferedRow* next) {
  auto* env = static_cast<JNIEnv*>(envp);
  auto* n = dynamic_cast<JavaRow*>(next);
  if (env == nullptr || n == nullptr) return;
  SetNextPut(env, put_, n->put_);
}

void JavaRow::Done(void* envp, int result) {
  auto* env = static_cast<JNIEnv*>(envp);
  if (env == nullptr) return;
  const Inode* outer = t_CompletingTable;
  t_CompletingTable = table_;
  JniCallBack(env, put_, result);
  t_CompletingTable = outer;
}

const Inode* TableCompletingOnThisThread() { return t_CompletingTable; }

void JavaRow::Release(void* envp) {
  auto* env = static_cast<JNIEnv*>(envp);
  if (env == nullptr) {
    if (put_ != nullptr) DropWithoutEnv(put_);
    put_ = nullptr;
    return;
  }
  DropReference(env);
  DropOrphans(env);
}

int64_t JavaRow::LiveReferences() { return g_LiveReferences.load(std::memory_order_relaxed); }

}  // namespace jni
}  // namespace fs
}  // namespace vorn
