// The classes the natives keep global references to.
#include "fs/client/fileclient/cc/jni/jni_classes.h"

#include <atomic>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "fs/client/fileclient/cc/core/credentials.h"
#include "fs/client/fileclient/cc/jni/jni_binding.h"
#include "fs/client/fileclient/cc/jni/jni_common.h"
#include "fs/client/fileclient/cc/jni/jni_handles.h"
#include "fs/client/fileclient/cc/jni/jni_members.h"
#include "fs/client/fileclient/cc/core/libstart.h"
#include "fs/client/fileclient/cc/core/vrnclient.h"
#include "fs/common/errors.h"
#include "fs/common/gtrace.h"
#include "fs/common/port/time.h"
#include "fs/common/port/userdb.h"
#include "fs/proto/fid.h"

// Fills, hands out and empties a fixed set of class slots. CacheAndRef has to succeed before the
// accessors are of use, as they only peek at a slot and load nothing. It stops at the first
// required class that fails and leaves the earlier slots filled, for a later call to skip or
// ReleaseClassRefs to drop.
VORN_TRACE_FILE(vorn::fs::FileId::JniVornClient, vorn::fs::TraceModule::JniCommon);

namespace vorn {
namespace fs {
namespace jni {

namespace {

ClassRef g_FileStatusClass(kFileStatusClass);
ClassRef g_BlockLocationClass(kBlockLocationClass);
ClassRef g_InodeAttrClass(kInodeAttrClass);
ClassRef g_StringClass(kStringClass);
ClassRef g_FsStatusClass(kFsStatusClass);

struct RequiredClass {
  ClassRef* ref;
  // Short class name for the trace texts; the look-up uses the name given to the ClassRef.
  const char* notFound;
};
const RequiredClass kRequiredClasses[] = {
    {&g_FileStatusClass, "JNIFileStatus"},
    {&g_BlockLocationClass, "JNIBlockLocation"},
    {&g_InodeAttrClass, "InodeAttributes"},
    {&g_StringClass, "String"},
};

}  // namespace

int CacheAndRef(JNIEnv* env) {
  for (const RequiredClass& c : kRequiredClasses) {
    // Lets a repeated call resume: if the third class failed, the first two are skipped next time.
    if (c.ref->Held()) continue;
    if (c.ref->Get(env) != nullptr) continue;
    // ClassRef throws OutOfMemoryError itself when no global reference can
    // be made; FindClass's NoClassDefFoundError otherwise.
    if (!ExceptionPending(env)) {
      VORN_TRACE(TraceLevel::Error, "Could not create global ref for %s Class", c.notFound);
    } else {
      VORN_TRACE(TraceLevel::Error, "Could not find %s class", c.notFound);
    }
    // Returns at once, since FindClass must not be called with an exception pending.
    return 1;
  }
  // The exception is cleared so that the security look-up below can make JNI calls; the slot stays
  // empty and the next call tries again.
  if (!g_FsStatusClass.Held() && g_FsStatusClass.Get(env) == nullptr) {
    // Optional: getStatus answers null without it.
    env->ExceptionClear();
    VORN_TRACE(TraceLevel::Error, "Could not find JNIFsStatus class");
  }
  return JNISecurity_CacheMutableErrClass(env) == 0 ? 0 : 1;
}

void ReleaseClassRefs(JNIEnv* env) {
  // Goes over every slot, filled or not, because a failed fill may have stopped at any of them.
  for (const RequiredClass& c : kRequiredClasses) c.ref->Release(env);
  g_FsStatusClass.Release(env);
  JNISecurity_ReleaseMutableErrClass(env);
}

jclass FileStatusClass() { return g_FileStatusClass.Peek(); }
jclass BlockLocationClass() { return g_BlockLocationClass.Peek(); }
jclass InodeAttrClass() { return g_InodeAttrClass.Peek(); }
jclass StringClass() { return g_StringClass.Peek(); }
jclass FsStatusClass() { return g_FsStatusClass.Peek(); }

}  // namespace jni
}  // namespace fs
}  // namespace vorn
