// What the path cache allocates and what a failed allocation leaves in it.
// A binary of its own: the allocation seam replaces operator new.
#include <gtest/gtest.h>

#include <string>

#include "fs/client/fileclient/cc/core/fidcache.h"
#include "testing/testutil/failing_new.h"

namespace vorn {
namespace fs {
namespace {

using testutil::WithAllocationFailing;

FidMsg Fid(uint32_t cinum) {
  FidMsg f;
  f.set_cid(2049);
  f.set_cinum(cinum);
  f.set_uniq(1);
  return f;
}

// The allocations `call` makes: the first n whose failure it does not reach.
template <typename Call>
long Allocations(const Call& call) {
  long n = 1;
  while (n < 100 && WithAllocationFailing(n, call)) ++n;
  return n - 1;
}

// A path spelt as its key is neither copied nor rebuilt on its way in: an
// entry reused from an earlier one with room for it costs the table's node
// alone, a path found below a directory included. Paths longer than a
// string keeps inline, so that each copy would show.
TEST(FidCacheAllocationTest, AnInsertOfAPathSpeltAsItsKeyCostsOnlyTheTablesNode) {
  const struct {
    const char* path;
    bool wholePath;
    long allocations;
  } cases[] = {
      {"/vorn/bench/dir01/part-00001.data", true, 1},
      {"/vorn/bench/dir01/part-00002.data", false, 1},
  };
  FidCache cache;
  cache.Init(nullptr, false);
  // An entry to reuse, with room for any of the paths and their look-ups.
  const FidMsg dir = Fid(1);
  cache.Insert("/vorn/bench/dir01/part-00000.data-and-room", Fid(9), cache.Ticket(), false, &dir);
  ASSERT_TRUE(cache.Remove("/vorn/bench/dir01/part-00000.data-and-room", nullptr));
  uint32_t cinum = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string path = c.path;
    const FidMsg fid = Fid(cinum++);
    const ChangeTicket t = cache.Ticket();
    EXPECT_EQ(Allocations([&] {
                try {
                  cache.Insert(path, fid, t, false, &dir, c.wholePath);
                } catch (const std::bad_alloc&) {
                }
              }),
              c.allocations);
    FidMsg got;
    ASSERT_TRUE(cache.Lookup(c.path, &got));
    EXPECT_EQ(got.cinum(), fid.cinum());
    ASSERT_TRUE(cache.Remove(c.path, nullptr));
  }
}

}  // namespace
}  // namespace fs
}  // namespace vorn
