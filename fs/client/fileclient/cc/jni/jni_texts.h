// Texts the file natives hand to Java: fid texts "cid.cinum.uniq" and
// server texts "host:port". Built to their full length: a cut fid names
// another file, a cut host name another machine. Pure, any thread.
#ifndef VORN_FS_CLIENT_FILECLIENT_CC_JNI_TEXTS_H_
#define VORN_FS_CLIENT_FILECLIENT_CC_JNI_TEXTS_H_

#include <cstdint>
#include <string>

#include "fs/proto/common.pb.h"

namespace vorn {
namespace fs {
namespace jni {

// "%u.%u.%u"; the longest, 4294967295.4294967295.4294967295, has 32
// characters.
std::string FidText(uint32_t cid, uint32_t cinum, uint32_t uniq);
inline std::string FidText(const FidMsg& fid) {
  return FidText(fid.cid(), fid.cinum(), fid.uniq());
}

// "%s:%d" of a host name and port (the port as the signed value it is
// given as).
std::string HostPortText(const std::string& host, int port);

}  // namespace jni
}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_CLIENT_FILECLIENT_CC_JNI_TEXTS_H_
