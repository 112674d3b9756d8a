// What the path natives of com.vorn.fs.jni.VornClient share: the path Java
// gave, copied out of its string (so nothing stays pinned while requests
// run), checked before anything is sent, and split at its last '/' as the
// C API splits it (trailing '/' name the path without them).
//
// Calling Java thread only.
#ifndef VORN_FS_CLIENT_FILECLIENT_CC_JNI_PATHNATIVE_H_
#define VORN_FS_CLIENT_FILECLIENT_CC_JNI_PATHNATIVE_H_

#include <jni.h>

#include <cstdlib>
#include <string>

namespace vorn {
namespace fs {
namespace jni {

class NativePath {
 public:
  NativePath() = default;
  NativePath(const NativePath&) = delete;
  NativePath& operator=(const NativePath&) = delete;

  // Copies the string's characters without trailing '/'. False (no
  // exception pending) when the string is null or its characters cannot be
  // had.
  bool Take(JNIEnv* env, jstring path);

  // 0 for a path a request may carry; 22 for an empty one or one without
  // '/'; 36 for one longer than a walk takes (never cut: a shorter path
  // would name another object).
  int Check() const;

  const char* c_str() const { return path_.c_str(); }
  const std::string& str() const { return path_; }
  bool empty() const { return path_.empty(); }

  // The characters before the last '/' ("/" when that is the first).
  std::string Parent() const;
  // The last '/' and what follows it, as a trail path's tail.
  const char* SlashLast() const { return path_.c_str() + slash_; }
  // What follows the last '/'.
  const char* Last() const { return path_.c_str() + slash_ + 1; }
  // The last '/', for LookupFid's end of the part to walk.
  const char* LastSlash() const { return path_.c_str() + slash_; }

 private:
  std::string path_;
  size_t slash_ = std::string::npos;
};

}  // namespace jni
}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_CLIENT_FILECLIENT_CC_JNI_PATHNATIVE_H_
