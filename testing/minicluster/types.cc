/*
 * Bridges the fs library's messages and helpers to the mini cluster's plain values: fid text,
 * caller identity and current time.
 */
#include "testing/minicluster/types.h"

#include <sys/time.h>

#include <algorithm>

#include "fs/common/port/time.h"
#include "fs/proto/file_time.h"

namespace vorn {
namespace minicluster {

std::string Fid::ToString() const {
  char buf[fs::kMaxFidTextLen + 1];
  fs::FormatFid(cid, cinum, uniq, buf);
  return buf;
}

Caller Caller::FromCreds(bool present, const fs::CredentialsMsg& c) {
  // Without a uid any gids sent are dropped too, leaving nobody.
  if (!present || !c.has_uid()) return Caller();
  // The constructor turns an empty gid list into {kNobody}, which PrimaryGid() relies on.
  return Caller(c.uid(), std::vector<uint32_t>(c.gids().begin(), c.gids().end()));
}

bool Caller::InGroup(uint32_t gid) const {
  return std::find(gids.begin(), gids.end(), gid) != gids.end();
}

FileTime FileTime::Now() {
  struct timeval tv;
  port::GetTimeOfDay(&tv);
  fs::FileTimeMsg m;
  m.set_sec(0);
  m.set_husec(0);
  // Half a second, tv_usec 500000, is husec 5000.
  fs::FileTimeFromClock(static_cast<uint64_t>(tv.tv_sec), static_cast<uint32_t>(tv.tv_usec), &m);
  return FromMsg(m);
}

}  // namespace minicluster
}  // namespace vorn
