/*
 * Turns the path texts a caller may write into absolute paths, and keeps one process-wide working
 * directory that relative paths are joined to. setWorkingDirectory normalises its argument, joins
 * it if relative, expands the user name and checks the length, all before it stores anything.
 * MakeAbsolute expects text that is already normalised and reads the directory through
 * WorkingDirectory, which copies it under the lock.
 */
#include "fs/client/fileclient/cc/libhdfs/paths.h"

#include <strings.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "fs/client/fileclient/cc/libhdfs/api_checks.h"
#include "fs/client/fileclient/cc/core/credentials.h"
#include "fs/common/errors.h"
#include "fs/common/gtrace.h"
#include "fs/common/port/mutex.h"

VORN_TRACE_FILE(vorn::fs::FileId::LibHdfsApiSupport, vorn::fs::TraceModule::LibHdfsApiSupport);

namespace vorn {
namespace fs {

namespace {

constexpr char kScheme[] = "vornfs:";
constexpr size_t kSchemeLen = sizeof(kScheme) - 1;

port::Mutex g_WorkingDirMutex;
std::string g_WorkingDir;  // guarded by g_WorkingDirMutex

std::string JoinRelative(const std::string& base, const char* path) { return base + "/" + path; }

}  // namespace

const char* NormalizePath(const char* text) {
  if (text == nullptr) return nullptr;
  if (text[0] == '/') return text;
  if (strncasecmp(text, kScheme, kSchemeLen) == 0) {
    const char* rest = text + kSchemeLen;
    if (rest[0] == '/' && rest[1] == '/') return std::strchr(rest + 2, '/');
    return rest;
  }
  // Matches anywhere in the text, so "x/://y" is refused too; texts starting with "/" have already
  // returned.
  if (std::strstr(text, "://") != nullptr) return nullptr;
  return text;
}

int MakeAbsolute(const char* path, std::string* out) {
  // Empties *out before path is read, so path must not point into *out.
  out->clear();
  std::string full = path[0] == '/' ? std::string(path) : JoinRelative(WorkingDirectory(), path);
  if (full.size() > kMaxApiPath) return ErrNameTooLong;
  *out = std::move(full);
  return 0;
}

std::string WorkingDirectory() {
  port::MutexLock l(&g_WorkingDirMutex);
  return g_WorkingDir;
}

bool ReplaceAll(const char* text, const char* pattern, const char* replacement, std::string* out) {
  if (text == nullptr || pattern == nullptr || replacement == nullptr) return false;
  out->assign(text);
  size_t plen = std::strlen(pattern);
  if (plen == 0 || out->empty()) return true;
  std::string result;
  const char* p = text;
  // The search resumes behind each hit and never looks at inserted text: "aaa" with "aa" to "b"
  // appends "b", moves to the last "a" and ends as "ba".
  while (const char* hit = std::strstr(p, pattern)) {
    result.append(p, hit - p);
    result.append(replacement);
    p = hit + plen;
  }
  result.append(p);
  *out = std::move(result);
  return true;
}

std::string ProcessUserName() {
  static std::once_flag once;
  static std::string name;
  // Concurrent first callers wait here for one lookup. An empty result is kept as well and not
  // looked up again.
  std::call_once(once, [] { name = UidToUserName(DefaultUid()); });
  return name;
}

int setWorkingDirectory(const char* path) {
  if (path == nullptr || path[0] == '\0') {
    VORN_TRACE(TraceLevel::Error, "NULL or Invalid path");
    SetErrno(ErrInvalid);
    return -1;
  }
  VORN_TRACE(TraceLevel::Debug, "-- Enter setWorkingDirectory -- origpath: %s", path);
  const char* norm = NormalizePath(path);
  // "vornfs:" passes the first check but normalises to "", hence the second test for empty.
  if (norm == nullptr || norm[0] == '\0') {
    SetErrno(ErrInvalid);
    return -1;
  }
  VORN_TRACE(TraceLevel::Debug, "-- setWorkingDirectory -- origpath: %s, adjustedpath #1: %s", path,
             norm);
  // Holding the lock from the read of the old directory to the store makes
  // two concurrent relative changes apply one after the other.
  port::MutexLock l(&g_WorkingDirMutex);
  std::string full;
  if (norm[0] == '/') {
    full = norm;
  } else {
    // Reads g_WorkingDir directly, since WorkingDirectory() would take the lock already held here.
    full = JoinRelative(g_WorkingDir.empty() ? kDefaultWorkingDir : g_WorkingDir, norm);
  }
  VORN_TRACE(TraceLevel::Debug, "-- setWorkingDirectory -- origpath: %s, adjustedpath #2: %s", path,
             full.c_str());
  std::string user = ProcessUserName();
  if (user.empty()) {
    SetErrno(ErrNoMemory);
    return -1;
  }
  std::string replaced;
  if (!ReplaceAll(full.c_str(), kUserNameVariable, user.c_str(), &replaced)) {
    SetErrno(ErrNoMemory);
    return -1;
  }
  // Measured after the substitution, which can lengthen or shorten the path.
  if (replaced.size() > kMaxApiPath) {
    SetErrno(ErrNameTooLong);
    return -1;
  }
  g_WorkingDir = std::move(replaced);
  VORN_TRACE(TraceLevel::Debug, "-- Exit setWorkingDirectory -- origpath: %s, workingDir: %s", path,
             g_WorkingDir.c_str());
  return 0;
}

}  // namespace fs
}  // namespace vorn
