// A short tour of what the library can do so far: the process identity and
// interfaces it would advertise, and the in-house containers the caches are
// built on.
#include <arpa/inet.h>

#include <cstdio>
#include <vector>

#include "fs/common/port/ifaddrs.h"
#include "fs/common/port/userdb.h"
#include "fs/server/db/keybuf.h"
#include "fs/server/db/rangemap.h"
#include "fs/server/db/rbtree.h"

using namespace vorn;

int main() {
  char buf[1024];
  port::UserRecord rec;
  port::UserRecord* res = nullptr;
  port::GetPwUid(port::GetUid(), &rec, buf, sizeof(buf), &res);
  std::printf("process identity: uid %u (%s), gid %u\n", port::GetUid(), res ? res->name : "?",
              port::GetGid());

  std::vector<port::InterfaceAddr> ifs;
  if (port::GetIfAddrs(&ifs) == 0) {
    for (const auto& a : ifs) {
      char ip[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &a.ipv4, ip, sizeof(ip));
      std::printf("interface %-8s %-15s %s\n", a.name.c_str(), ip, (a.flags & port::kIfUp) ? "up" : "down");
    }
  }

  // Keys order by unsigned bytes, shorter first.
  fs::RBTree tree;
  const char* words[] = {"b", "abc", "ab", "", "abd"};
  for (const char* w : words) tree.Insert(fs::KeyBuf::FromString(w), const_cast<char*>(w));
  std::printf("ordered map:");
  fs::RBTree::RBTreeIterator it(&tree);
  for (it.SeekToFirst(); it.Valid(); it.Next()) std::printf(" '%s'", static_cast<char*>(it.Value()));
  std::printf("\n");
  for (const char* w : words) tree.Remove(fs::KeyBuf::FromString(w));

  // Tablet-style ranges: ['', 'm') and ['m', unbounded).
  fs::RangeMap<const char> tablets;
  tablets.Insert(fs::KeyBuf::FromString(""), fs::KeyBuf::FromString("m"), "tablet-1");
  tablets.Insert(fs::KeyBuf::FromString("m"), fs::KeyBuf(), "tablet-2");
  const char* rows[] = {"apple", "m", "zebra"};
  for (const char* r : rows) {
    const char** v = tablets.Find(fs::KeyBuf::FromString(r));
    std::printf("row '%s' -> %s\n", r, v ? *v : "none");
  }
  return 0;
}
