#include "fs/client/fileclient/cc/jni/jni_pathnative.h"

#include "fs/client/fileclient/cc/core/pathsplit.h"
#include "fs/client/fileclient/cc/core/vrnclient.h"
#include "fs/client/fileclient/cc/jni/jni_common.h"
#include "fs/common/errors.h"

namespace vorn {
namespace fs {
namespace jni {

bool NativePath::Take(JNIEnv* env, jstring path) {
  if (path == nullptr) return false;
  Utf8Chars chars(env, path);
  if (chars.get() == nullptr) {
    // A name holding U+0000 is refused as any unusable path is: 22.
    if (!chars.ok()) env->ExceptionClear();
    return false;
  }
  // Kept as every binding reads it, so that the split below is the C API's.
  path_ = WithoutTrailingSlashes(std::string(chars.get(), static_cast<size_t>(chars.length())));
  slash_ = path_.rfind('/');
  return true;
}

int NativePath::Check() const {
  if (path_.empty() || slash_ == std::string::npos) return ErrInvalid;
  if (path_.size() > kMaxWalkPathLen) return ErrNameTooLong;
  return 0;
}

std::string NativePath::Parent() const {
  std::string parent, name;
  SplitParent(path_, &parent, &name);
  return parent;
}

}  // namespace jni
}  // namespace fs
}  // namespace vorn
