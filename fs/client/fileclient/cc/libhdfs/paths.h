// Paths of the C API: the forms a caller may write (absolute, relative to
// the working directory, vornfs URIs), the process-wide working directory
// and the "$USERNAME" substitution.
//
// Any thread. The working directory is read as a copy taken under its
// lock, so a thread that changes it never frees what another is reading.
#ifndef VORN_FS_CLIENT_FILECLIENT_CC_LIBHDFS_PATHS_H_
#define VORN_FS_CLIENT_FILECLIENT_CC_LIBHDFS_PATHS_H_

#include <string>

namespace vorn {
namespace fs {

// The longest path the C API hands on; a longer one is refused with 36
// rather than cut, since a cut path may name another object.
constexpr size_t kMaxApiPath = 4095;
constexpr char kUserNameVariable[] = "$USERNAME";
constexpr char kDefaultWorkingDir[] = "/user/$USERNAME";

// The path to use for text, pointing into text, or null when it is
// refused: "/..." as it is; "vornfs://host[:port]/rest" (any case) as
// "/rest" (the host does not choose the cluster); "vornfs:rest" as "rest";
// any other text with "://" refused; anything else as a relative path.
const char* NormalizePath(const char* text);

// A normalised path made absolute: a relative one joined to the working
// directory with "/". 0, or 36 when the result is longer than kMaxApiPath
// (*out is then left empty).
int MakeAbsolute(const char* path, std::string* out);

// Sets the working directory: a relative path is joined to the current one
// (to the default "/user/$USERNAME" while none is set), every "$USERNAME"
// becomes the process user's name. 0, or -1 with errno 22 (missing, empty
// or refused path), 36 (too long) or 12 (no user name). On failure the old
// directory stays.
int setWorkingDirectory(const char* path);

// A copy of the working directory; "" until one is set.
std::string WorkingDirectory();

// text with every occurrence of pattern replaced, left to right without
// overlap; a copy of text when the pattern does not occur or either text
// is empty. False for a missing argument.
bool ReplaceAll(const char* text, const char* pattern, const char* replacement, std::string* out);

// The process user's name, looked up once; "" when it cannot be had.
std::string ProcessUserName();

}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_CLIENT_FILECLIENT_CC_LIBHDFS_PATHS_H_
