// The error holder Java passes to the natives. Part of the
// natives' common ground (jni_binding.h), which includes it.
#ifndef VORN_FS_CLIENT_FILECLIENT_CC_JNI_ERRORHOLDER_H_
#define VORN_FS_CLIENT_FILECLIENT_CC_JNI_ERRORHOLDER_H_

#include <jni.h>

#include <string>

#include "fs/proto/common.pb.h"

namespace vorn {
namespace fs {
namespace jni {

// The error holder: any object with the fields "error" I, "fileptr" J,
// "trailpath" and "fid" (Strings). Java sets "error" to 0 before a call.

// Reports to the holder (null: nothing): "error" when code is not 0;
// "trailpath" when code is ErrCrossCluster and trailPath is not empty;
// "fid" as "%u.%u.%u" whenever fid is given, whatever the code. A holder
// lacking a field is traced and left as it is; no exception stays pending.
void SetErrorInfo(JNIEnv* env, int code, jobject holder, const std::string* trailPath,
                  const FidMsg* fid);
inline void SetErrorInfo(JNIEnv* env, int code, jobject holder) {
  SetErrorInfo(env, code, holder, nullptr, nullptr);
}
// The trail path a native reports when only the parent of its path was
// resolved: the core's trail followed by the unresolved last component,
// which begins with its '/'.
std::string JoinTrail(const std::string& coreTrail, const char* lastComponent);

}  // namespace jni
}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_CLIENT_FILECLIENT_CC_JNI_ERRORHOLDER_H_
