/*
 * Asks the kernel for the effective user id and the host's user database for its name, and copies
 * that name into the caller's buffer.
 */
#include "fs/common/port/host_account.h"

#include <errno.h>
#include <pwd.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "fs/common/errors.h"

namespace vorn {
namespace port {

uint32_t HostEffectiveUid() { return static_cast<uint32_t>(geteuid()); }

int HostUserName(char* buf, size_t buflen) {
  // Emptied before anything can fail, so both error returns leave the empty string.
  if (buf != nullptr && buflen > 0) buf[0] = '\0';
  std::vector<char> scratch(1024);
  struct passwd pw;
  struct passwd* res = nullptr;
  int rc;
  // The database's entry size is unknown in advance; grow, bounded.
  while ((rc = getpwuid_r(geteuid(), &pw, scratch.data(), scratch.size(), &res)) == ERANGE &&
         scratch.size() < (1u << 20)) {
    // From 1024 this doubles at most ten times, to 1048576.
    scratch.resize(scratch.size() * 2);
  }
  if (rc != 0 || res == nullptr || pw.pw_name == nullptr) return fs::ErrNoEntry;
  size_t n = std::strlen(pw.pw_name);
  if (buf == nullptr || n + 1 > buflen) return fs::ErrRange;
  std::memcpy(buf, pw.pw_name, n + 1);
  return 0;
}

}  // namespace port
}  // namespace vorn
