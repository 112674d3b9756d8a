#include "testing/minicluster/types.h"

#include <sys/time.h>

#include <algorithm>
#include <cstdio>

#include "fs/common/port/time.h"

namespace vorn {
namespace minicluster {

std::string Fid::ToString() const {
  char buf[40];
  std::snprintf(buf, sizeof(buf), "%u.%u.%u", cid, cinum, uniq);
  return buf;
}

Caller Caller::FromCreds(bool present, const fs::CredentialsMsg& c) {
  if (!present || !c.has_uid()) return Caller();
  return Caller(c.uid(), std::vector<uint32_t>(c.gids().begin(), c.gids().end()));
}

bool Caller::InGroup(uint32_t gid) const {
  return std::find(gids.begin(), gids.end(), gid) != gids.end();
}

FileTime FileTime::Now() {
  struct timeval tv;
  port::GetTimeOfDay(&tv);
  return FileTime{static_cast<uint32_t>(tv.tv_sec), static_cast<uint32_t>(tv.tv_usec / 100)};
}

}  // namespace minicluster
}  // namespace vorn
