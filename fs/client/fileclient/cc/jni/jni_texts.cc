/*
 * Both texts grow by appending std::to_string pieces to a std::string, so no fixed buffer limits
 * the length of a host name or fid.
 */
#include "fs/client/fileclient/cc/jni/jni_texts.h"

namespace vorn {
namespace fs {
namespace jni {

std::string FidText(uint32_t cid, uint32_t cinum, uint32_t uniq) {
  std::string s = std::to_string(cid);
  s += '.';
  s += std::to_string(cinum);
  s += '.';
  s += std::to_string(uniq);
  return s;
}

std::string HostPortText(const std::string& host, int port) {
  std::string s = host;
  s += ':';
  s += std::to_string(port);
  return s;
}

}  // namespace jni
}  // namespace fs
}  // namespace vorn
