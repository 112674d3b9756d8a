// The error holder Java passes to the natives: its code, trail path and fid.
#include "fs/client/fileclient/cc/jni/jni_errorholder.h"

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
#include "fs/common/port/time.h"
#include "fs/common/port/userdb.h"
#include "fs/proto/fid.h"

namespace vorn {
namespace fs {
namespace jni {

namespace {

// Sets a String field from UTF-8 text; a string that cannot be made is
// skipped.
void SetStringField(JNIEnv* env, jobject obj, jfieldID field, const char* text) {
  jstring s = NewString(env, text);
  if (s == nullptr) {
    env->ExceptionClear();
    return;
  }
  env->SetObjectField(obj, field, s);
  env->DeleteLocalRef(s);
}

}  // namespace

void SetErrorInfo(JNIEnv* env, int code, jobject holder, const std::string* trailPath,
                  const FidMsg* fid) {
  if (holder == nullptr) return;
  if (code != 0) {
    ErrorFieldIds ids;
    if (CacheErrorFieldIds(env, holder, &ids)) env->SetIntField(holder, ids.error, code);
  }
  if (code == ErrCrossCluster && trailPath != nullptr && !trailPath->empty()) {
    jfieldID f;
    if (CacheTrailpathFieldId(env, holder, &f)) SetStringField(env, holder, f, trailPath->c_str());
  }
  if (fid != nullptr) {
    // Room for the longest text (32 characters): never cut a large fid.
    char text[kMaxFidTextLen + 1];
    FormatFid(fid->cid(), fid->cinum(), fid->uniq(), text);
    jfieldID f;
    if (CacheFidFieldId(env, holder, &f)) SetStringField(env, holder, f, text);
  }
}

std::string JoinTrail(const std::string& coreTrail, const char* lastComponent) {
  std::string t = coreTrail;
  if (lastComponent != nullptr) t += lastComponent;
  return t;
}

}  // namespace jni
}  // namespace fs
}  // namespace vorn
