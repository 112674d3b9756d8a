// The natives of com/vorn/fs/jni/Page and the pages they hand out.
#include "fs/client/fileclient/cc/jni/jni_pages.h"

#include "fs/client/fileclient/cc/jni/jni_binding.h"
#include "fs/client/fileclient/cc/jni/jni_common.h"
#include "fs/client/fileclient/cc/core/pagepool.h"
#include "fs/common/errors.h"
#include "fs/common/gtrace.h"

VORN_TRACE_FILE(vorn::fs::FileId::JniVornClient, vorn::fs::TraceModule::JniCommon);

namespace vorn {
namespace fs {
namespace jni {
namespace {

HandleRegistry g_JavaPages;

}  // namespace

void* TakeJavaPage(bool fromPool) {
  void* page = nullptr;
  if (fromPool) {
    g_PagePool.Lock();
    page = g_PagePool.GetPage();
    g_PagePool.Unlock();
  }
  if (page == nullptr) page = AllocatePage();
  if (page != nullptr) g_JavaPages.Add(page);
  return page;
}

int GiveBackJavaPage(void* page) {
  if (page == nullptr || !g_JavaPages.Take(page)) return ErrInvalid;
  if (g_PagePool.Holds(page)) {
    g_PagePool.Lock();
    g_PagePool.PutPage(page);
    g_PagePool.Unlock();
  } else {
    FreePage(page);
  }
  return 0;
}

}  // namespace jni
}  // namespace fs
}  // namespace vorn

using vorn::fs::ErrInvalid;
using vorn::fs::ErrNoMemory;
using vorn::fs::kPageSize;
using vorn::fs::TraceLevel;

extern "C" {

// Gives the Page its buffer unless it has one. 0; 22 for a capacity
// outside 0 to 8192 (the buffer would reach past its page); 12 when no
// page can be had; -1 when the Page's fields cannot be found. On failure
// bbuf stays null.
JNIEXPORT jint JNICALL Java_com_vorn_fs_jni_Page_allocateByteBuf(JNIEnv* env, jobject page,
                                                                 jint size, jboolean fromPool) {
  namespace jni = vorn::fs::jni;
  jni::PageFieldIds ids;
  if (!jni::CachePageFieldIds(env, page, &ids)) return jni::kJavaLookupFailed;
  VORN_TRACE(TraceLevel::Debug, " -- Enter JNI allocateByteBuf -- %lld",
             static_cast<long long>(size));
  jint rc = 0;
  jobject have = env->GetObjectField(page, ids.bbuf);
  if (have != nullptr) {
    env->DeleteLocalRef(have);
  } else if (size < 0 || static_cast<uint32_t>(size) > kPageSize) {
    VORN_TRACE(TraceLevel::Error, "allocateByteBuf failed, capacity %lld is not within a page",
               static_cast<long long>(size));
    rc = ErrInvalid;
  } else {
    void* p = jni::TakeJavaPage(fromPool == JNI_TRUE);
    jobject buf = p ? env->NewDirectByteBuffer(p, size) : nullptr;
    if (buf == nullptr) {
      if (p) jni::GiveBackJavaPage(p);
      VORN_TRACE(TraceLevel::Error, "allocateByteBuf failed, no page for capacity %lld",
                 static_cast<long long>(size));
      rc = p ? jni::kJavaLookupFailed : ErrNoMemory;
    } else {
      env->SetObjectField(page, ids.bbuf, buf);
      env->DeleteLocalRef(buf);
    }
  }
  VORN_TRACE(TraceLevel::Debug, " -- Exit JNI allocateByteBuf -- %lld",
             static_cast<long long>(size));
  return rc;
}

// Takes back the page behind a buffer allocateByteBuf made. 0 (also for a
// null buffer); 22 for a buffer that is not direct or not such a page
// Java still holds. Java drops the buffer afterwards: its page may be
// handed out again.
JNIEXPORT jint JNICALL Java_com_vorn_fs_jni_Page_releaseMemory(JNIEnv* env, jclass, jobject buffer,
                                                               jboolean /*fromPool*/) {
  VORN_TRACE(TraceLevel::Debug, " -- Enter JNI releaseMemory -- ");
  jint rc = 0;
  if (buffer != nullptr) {
    void* p = env->GetDirectBufferAddress(buffer);
    rc = vorn::fs::jni::GiveBackJavaPage(p);
    if (rc != 0)
      VORN_TRACE(TraceLevel::Error, "releaseMemory failed, the buffer holds no page of a Page");
  }
  VORN_TRACE(TraceLevel::Debug, " -- Exit JNI releaseMemory -- ");
  return rc;
}

// Pages travel uncompressed: nothing to do.
JNIEXPORT jint JNICALL Java_com_vorn_fs_jni_Page_decompress(JNIEnv*, jobject) { return 0; }

}  // extern "C"
