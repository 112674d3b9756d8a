// How a path names an entry of a directory, the same for every binding (the
// C API and the Java natives): a path is split as a server reads it, so one
// path means one entry whichever binding it came through.
//
// Pure functions; any thread.
#ifndef VORN_FS_CLIENT_FILECLIENT_CC_CORE_PATHSPLIT_H_
#define VORN_FS_CLIENT_FILECLIENT_CC_CORE_PATHSPLIT_H_

#include <string>

namespace vorn {
namespace fs {

// The path without its trailing '/' (they name what the path without them
// names); a path of slashes only is the root, "/". Empty and "." parts
// inside are left to the walk, which skips them as a server does.
std::string WithoutTrailingSlashes(const std::string& path);

// The path split at its last '/' but trailing ones: the directory ("/" for
// an entry of the root) and the entry's name. A path without '/' is a name
// in "/"; the root's name is empty.
void SplitParent(const std::string& path, std::string* parent, std::string* name);

}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_CLIENT_FILECLIENT_CC_CORE_PATHSPLIT_H_
