// The natives of com/vorn/fs/jni/Page and the pages they hand out.
#include "fs/client/fileclient/cc/jni/jni_pages.h"

#include <unordered_map>

#include "fs/client/fileclient/cc/jni/jni_binding.h"
#include "fs/client/fileclient/cc/jni/jni_common.h"
#include "fs/client/fileclient/cc/core/pagepool.h"
#include "fs/common/errors.h"
#include "fs/common/gtrace.h"
#include "fs/common/port/mutex.h"

VORN_TRACE_FILE(vorn::fs::FileId::JniVornClient, vorn::fs::TraceModule::JniCommon);

namespace vorn {
namespace fs {
namespace jni {
namespace {

struct Lent {
  jweak buffer = nullptr;  // the buffer bound to the page; null: none yet
  int calls = 0;           // reads and writes in the page
  bool released = false;   // given back while in a call
};

port::Mutex g_JavaPagesMutex;
// Made on first use, never freed.
std::unordered_map<void*, Lent>* g_JavaPages = nullptr;

std::unordered_map<void*, Lent>* Pages() {
  if (g_JavaPages == nullptr) g_JavaPages = new std::unordered_map<void*, Lent>();
  return g_JavaPages;
}

void ToFreeList(void* page) {
  if (g_PagePool.Holds(page)) {
    g_PagePool.Lock();
    g_PagePool.PutPage(page);
    g_PagePool.Unlock();
  } else {
    FreePage(page);
  }
}

// Whether buffer is the one bound to the page (any buffer when none is
// bound, or none is given). REQUIRES g_JavaPagesMutex.
bool SameBuffer(JNIEnv* env, const Lent& l, jobject buffer) {
  if (buffer == nullptr || l.buffer == nullptr) return l.buffer == nullptr || buffer == nullptr;
  return env->IsSameObject(buffer, l.buffer) == JNI_TRUE;
}

}  // namespace

void* TakeJavaPage(bool fromPool) {
  void* page = nullptr;
  if (fromPool) {
    g_PagePool.Lock();
    page = g_PagePool.GetPage();
    g_PagePool.Unlock();
  }
  if (page == nullptr) page = AllocatePage();
  if (page != nullptr) {
    port::MutexLock l(&g_JavaPagesMutex);
    (*Pages())[page] = Lent{};
  }
  return page;
}

int BindJavaPage(JNIEnv* env, void* page, jobject buffer) {
  jweak weak = env->NewWeakGlobalRef(buffer);
  if (weak == nullptr) {
    env->ExceptionClear();
    return ErrNoMemory;
  }
  jweak old = nullptr;
  {
    port::MutexLock l(&g_JavaPagesMutex);
    auto it = Pages()->find(page);
    if (it == g_JavaPages->end() || it->second.released) {
      old = weak;
    } else {
      old = it->second.buffer;
      it->second.buffer = weak;
      weak = nullptr;
    }
  }
  if (old != nullptr) env->DeleteWeakGlobalRef(old);
  return weak == nullptr ? 0 : ErrInvalid;
}

int GiveBackJavaPage(void* page, JNIEnv* env, jobject buffer) {
  if (page == nullptr) return ErrInvalid;
  jweak weak = nullptr;
  {
    port::MutexLock l(&g_JavaPagesMutex);
    auto it = Pages()->find(page);
    if (it == g_JavaPages->end() || it->second.released) return ErrInvalid;
    if (env != nullptr && !SameBuffer(env, it->second, buffer)) return ErrInvalid;
    if (it->second.calls > 0) {
      // The call in it still moves bytes: the page goes back when it leaves.
      it->second.released = true;
      return 0;
    }
    weak = it->second.buffer;
    g_JavaPages->erase(it);
  }
  if (weak != nullptr && env != nullptr) env->DeleteWeakGlobalRef(weak);
  ToFreeList(page);
  return 0;
}

char* PinJavaPage(JNIEnv* env, jobject buffer) {
  if (buffer == nullptr) return nullptr;
  void* page = env->GetDirectBufferAddress(buffer);
  if (page == nullptr) return nullptr;
  port::MutexLock l(&g_JavaPagesMutex);
  auto it = Pages()->find(page);
  if (it == g_JavaPages->end() || it->second.released || it->second.buffer == nullptr ||
      !SameBuffer(env, it->second, buffer)) {
    return nullptr;
  }
  it->second.calls++;
  return static_cast<char*>(page);
}

void UnpinJavaPage(JNIEnv* env, void* page) {
  jweak weak = nullptr;
  {
    port::MutexLock l(&g_JavaPagesMutex);
    auto it = Pages()->find(page);
    if (it == g_JavaPages->end()) return;
    if (--it->second.calls > 0 || !it->second.released) return;
    weak = it->second.buffer;
    g_JavaPages->erase(it);
  }
  if (weak != nullptr) env->DeleteWeakGlobalRef(weak);
  ToFreeList(page);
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
  VORN_JNI_TRY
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
    if (buf != nullptr && jni::BindJavaPage(env, p, buf) != 0) {
      env->DeleteLocalRef(buf);
      buf = nullptr;
    }
    if (buf == nullptr) {
      env->ExceptionClear();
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
  VORN_JNI_CATCH(env, vornJniCode)
}

// Takes back the page behind a buffer allocateByteBuf made. 0 (also for a
// null buffer); 22 for a buffer that is not direct, not the buffer made
// over a page Java still holds, or one given back already. Java drops the buffer afterwards: its page may be
// handed out again.
JNIEXPORT jint JNICALL Java_com_vorn_fs_jni_Page_releaseMemory(JNIEnv* env, jclass, jobject buffer,
                                                               jboolean /*fromPool*/) {
  VORN_JNI_TRY
  VORN_TRACE(TraceLevel::Debug, " -- Enter JNI releaseMemory -- ");
  jint rc = 0;
  if (buffer != nullptr) {
    void* p = env->GetDirectBufferAddress(buffer);
    rc = vorn::fs::jni::GiveBackJavaPage(p, env, buffer);
    if (rc != 0)
      VORN_TRACE(TraceLevel::Error, "releaseMemory failed, the buffer holds no page of a Page");
  }
  VORN_TRACE(TraceLevel::Debug, " -- Exit JNI releaseMemory -- ");
  return rc;
  VORN_JNI_CATCH(env, vornJniCode)
}

// Pages travel uncompressed: nothing to do.
JNIEXPORT jint JNICALL Java_com_vorn_fs_jni_Page_decompress(JNIEnv* env, jobject) {
  VORN_JNI_TRY
  return 0;
  VORN_JNI_CATCH(env, 0)
}

}  // extern "C"
