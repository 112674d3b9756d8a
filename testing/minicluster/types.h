// Small value types shared by the mini cluster's state models and servers.
//
// The mini cluster is a test fixture: a CLDB and file servers that keep their
// state in memory and answer the client's requests. Nothing in the library
// depends on it. Everything here is plain data; any thread.
#ifndef VORN_TESTING_MINICLUSTER_TYPES_H_
#define VORN_TESTING_MINICLUSTER_TYPES_H_

#include <cstdint>
#include <string>
#include <vector>

#include "fs/proto/common.pb.h"
#include "fs/proto/fid.h"
#include "fs/proto/security.pb.h"

namespace vorn {
namespace minicluster {

// Result codes the servers answer with. Numbers that travel on the wire are
// the client's; most are Linux errno values.
enum Status : int32_t {
  kOk = 0,
  kPerm = 1,           // EPERM: not the owner
  kNoEnt = 2,          // ENOENT
  kNoMaster = 3,       // CLDB / file server: container has no master
  kIo = 5,             // EIO
  kAgain = 11,         // EAGAIN: failed-server report changed nothing
  kAccess = 13,        // EACCES
  kBusy = 16,          // EBUSY: a mount point
  kExist = 17,         // EEXIST
  kXDev = 18,          // EXDEV: rename across containers
  kNotOnNode = 19,     // the container is not on this file server
  kNotDir = 20,        // ENOTDIR
  kIsDir = 21,         // EISDIR
  kInval = 22,         // EINVAL
  kFBig = 27,          // EFBIG
  kNoSpc = 28,         // ENOSPC
  kNameTooLong = 36,   // ENAMETOOLONG
  kNotEmpty = 39,      // ENOTEMPTY
  kCrcMismatch = 52,   // a block did not match its checksum
  kStale = 116,        // ESTALE: the fid names no live inode
  kServerRetry = 119,  // ask again later
};

// A file id: container, inode number, uniquifier.
struct Fid {
  uint32_t cid = 0;
  uint32_t cinum = 0;
  uint32_t uniq = 0;

  Fid() = default;
  Fid(uint32_t c, uint32_t i, uint32_t u) : cid(c), cinum(i), uniq(u) {}
  static Fid FromMsg(const fs::FidMsg& m) { return Fid(m.cid(), m.cinum(), m.uniq()); }
  void ToMsg(fs::FidMsg* m) const {
    m->set_cid(cid);
    m->set_cinum(cinum);
    m->set_uniq(uniq);
  }
  bool IsNull() const { return cid == 0 && cinum == 0 && uniq == 0; }
  std::string ToString() const;

  bool operator==(const Fid& o) const { return cid == o.cid && cinum == o.cinum && uniq == o.uniq; }
  bool operator!=(const Fid& o) const { return !(*this == o); }
  bool operator<(const Fid& o) const {
    if (cid != o.cid) return cid < o.cid;
    if (cinum != o.cinum) return cinum < o.cinum;
    return uniq < o.uniq;
  }
};

// The root directory of every volume is <root cid>.16.2.
constexpr uint32_t kRootCinum = fs::kVolumeRootCinum;
constexpr uint32_t kRootUniq = fs::kVolumeRootUniq;

// Who asks. Requests without credentials are served as "nobody", so that a
// client that forgets them cannot act with more rights than it should.
struct Caller {
  static constexpr uint32_t kNobody = 65534;
  uint32_t uid = kNobody;
  std::vector<uint32_t> gids{kNobody};  // first is the primary group

  Caller() = default;
  Caller(uint32_t u, std::vector<uint32_t> g) : uid(u), gids(std::move(g)) {
    if (gids.empty()) gids.push_back(kNobody);
  }
  static Caller Root() { return Caller(0, {0}); }
  // From a request's credentials; absent credentials give "nobody".
  static Caller FromCreds(bool present, const fs::CredentialsMsg& c);
  bool IsRoot() const { return uid == 0; }
  bool InGroup(uint32_t gid) const;
  uint32_t PrimaryGid() const { return gids.front(); }
};

// Seconds since 1970 and the fraction in units of 100 microseconds.
struct FileTime {
  uint32_t sec = 0;
  uint32_t husec = 0;
  static FileTime Now();
  static FileTime FromMsg(const fs::FileTimeMsg& m) { return FileTime{m.sec(), m.husec()}; }
  void ToMsg(fs::FileTimeMsg* m) const {
    m->set_sec(sec);
    m->set_husec(husec);
  }
};

}  // namespace minicluster
}  // namespace vorn

#endif  // VORN_TESTING_MINICLUSTER_TYPES_H_
