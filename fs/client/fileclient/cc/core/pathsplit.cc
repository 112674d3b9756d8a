/*
 * Trims and splits paths purely by the position of their slashes, without looking anything up.
 */
#include "fs/client/fileclient/cc/core/pathsplit.h"

namespace vorn {
namespace fs {

std::string WithoutTrailingSlashes(const std::string& path) {
  const size_t last = path.find_last_not_of('/');
  if (last == std::string::npos) return path.empty() ? path : std::string("/");
  return path.substr(0, last + 1);
}

void SplitParent(const std::string& path, std::string* parent, std::string* name) {
  size_t end = path.find_last_not_of('/');
  // One past the last character that is not a slash, or 0 without one: "/a/b///" gives 4, and the
  // search back from 3 finds the slash at 2.
  end = end == std::string::npos ? 0 : end + 1;
  const size_t slash = end == 0 ? std::string::npos : path.rfind('/', end - 1);
  if (slash == std::string::npos) {
    *parent = "/";
    *name = path.substr(0, end);
    return;
  }
  *parent = slash == 0 ? std::string("/") : path.substr(0, slash);
  *name = path.substr(slash + 1, end - slash - 1);
}

}  // namespace fs
}  // namespace vorn
