#include "fs/client/fileclient/cc/jni/jni_javarow.h"

#include <atomic>

#include "fs/client/fileclient/cc/jni/jni_tableobjects.h"
#include "fs/client/fileclient/cc/core/libstart.h"
#include "fs/common/errors.h"
#include "fs/common/gtrace.h"

VORN_TRACE_FILE(vorn::fs::FileId::JniCommon, vorn::fs::TraceModule::JniCommon);

namespace vorn {
namespace fs {
namespace jni {
namespace {

std::atomic<int64_t> g_LiveReferences{0};

// The calling thread's environment when it is attached; null otherwise.
JNIEnv* CurrentEnv() {
  JavaVM* vm = g_JavaVM.load(std::memory_order_acquire);
  if (vm == nullptr) return nullptr;
  void* env = nullptr;
  if (vm->GetEnv(&env, JNI_VERSION_1_6) != JNI_OK) return nullptr;
  return static_cast<JNIEnv*>(env);
}

}  // namespace

JavaRow::JavaRow(JNIEnv* env, jobject put, const void* key, uint64_t keyLength, int32_t putType)
    : BufferedRow(key, keyLength, putType) {
  if (put == nullptr) return;
  put_ = env->NewGlobalRef(put);
  if (put_ != nullptr) g_LiveReferences.fetch_add(1, std::memory_order_relaxed);
}

JavaRow::~JavaRow() {
  if (put_ == nullptr) return;
  // Refused rows are deleted on the caller's Java thread; a row dropped
  // elsewhere without an environment can only be reported.
  JNIEnv* env = CurrentEnv();
  if (env != nullptr) {
    DropReference(env);
  } else {
    VORN_TRACE(TraceLevel::Error, "JavaRow: a row reference freed without a Java thread");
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
  JniCallBack(env, put_, result);
}

void JavaRow::Release(void* envp) {
  auto* env = static_cast<JNIEnv*>(envp);
  if (env != nullptr) DropReference(env);
}

int64_t JavaRow::LiveReferences() { return g_LiveReferences.load(std::memory_order_relaxed); }

}  // namespace jni
}  // namespace fs
}  // namespace vorn
