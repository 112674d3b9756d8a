// The host's user and group database as the host answers it: no configured
// identity and no made-up records (unlike userdb.h), so that a caller can
// tell a name the host does not know from one it does. For the Java user
// and group helpers, which report unknown names to their callers.
//
// Record buffers: the first size is the one the system suggests for its
// record kind (kHostRecordBufDefault when it suggests none), taken once per
// process; a look-up that finds the buffer too small (ERANGE) is repeated
// with twice the size while the size before doubling is at most
// kHostRecordBufMaxDoubling, so the largest buffer tried is the first size
// above 4 MiB. Every buffer is freed before the call returns.
//
// Any thread; nothing here locks (the C library's re-entrant look-ups need
// no lock).
#ifndef VORN_FS_COMMON_PORT_HOST_USERDB_H_
#define VORN_FS_COMMON_PORT_HOST_USERDB_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vorn {
namespace port {

constexpr size_t kHostRecordBufDefault = 16384;
constexpr size_t kHostRecordBufMaxDoubling = 4194304;

struct HostUser {
  std::string name;
  uint32_t uid = 0;
  uint32_t gid = 0;  // primary group
};

struct HostGroup {
  std::string name;
  uint32_t gid = 0;
};

// Runs lookup(buf, size) with buffers from firstSize on, doubling on
// ERANGE as described above. Returns lookup's last result. The seam the
// look-ups below share (tests drive it with a fake look-up).
int WithGrowingBuffer(size_t firstSize, const std::function<int(char*, size_t)>& lookup);

// The first buffer sizes for user and group records.
size_t HostUserBufSize();
size_t HostGroupBufSize();

// Each returns 0 with the record, 2 (ENOENT) when the host has no such
// record, or the look-up's errno-style error (34 when even the largest
// buffer was too small). A null name is 22.
int HostUserByName(const char* name, HostUser* out);
int HostUserByUid(uint32_t uid, HostUser* out);
int HostGroupByName(const char* name, HostGroup* out);
int HostGroupByGid(uint32_t gid, HostGroup* out);

// The groups of user with gid among them, in the order the host gives
// them. 0; 2 when the host cannot list them (it answered something other
// than "this many are needed", or the list changed between the two asks).
int HostGroupList(const char* user, uint32_t gid, std::vector<uint32_t>* out);

// Changes the process's user id (all of real, effective and saved when
// the process may). 0 or the errno of the refusal.
int HostSetUid(uint32_t uid);

}  // namespace port
}  // namespace vorn

#endif  // VORN_FS_COMMON_PORT_HOST_USERDB_H_
