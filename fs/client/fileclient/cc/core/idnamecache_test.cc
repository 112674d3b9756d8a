/*
 * Checks the id-to-name cache with a look-up that counts its calls per id and a clock that moves
 * only when a test moves it, so the count alone tells a kept answer from a fresh one. The fixture
 * resets both before each of its tests and takes the fake clock out afterwards. The last test uses
 * neither and compares the process's caches with the direct look-ups.
 */
#include "fs/client/fileclient/cc/core/idnamecache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

#include "fs/client/fileclient/cc/core/credentials.h"
#include "fs/common/port/time.h"

namespace vorn {
namespace fs {
namespace {

constexpr uint32_t kNamed = 1000;    // "alice"
constexpr uint32_t kNoEntry = 4242;  // the database has no such id
constexpr uint32_t kFailing = 5000;  // the database fails for it

std::atomic<int64_t> g_NowUs{0};
int64_t FakeClock() { return g_NowUs.load(); }
void AdvanceMs(int64_t ms) { g_NowUs += ms * 1000; }

std::map<uint32_t, int> g_Lookups;

std::string CountedLookup(uint32_t id, bool* settled) {
  g_Lookups[id]++;
  *settled = id != kFailing;
  return id == kNamed ? "alice" : std::to_string(id);
}

class IdNameCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_Lookups.clear();
    g_NowUs = int64_t{1700000000} * 1000000;
    port::SetClockForTest(&FakeClock);
  }
  void TearDown() override { port::SetClockForTest(nullptr); }
};

TEST_F(IdNameCacheTest, AnswersWithoutALookUpInItsLifeAndLooksUpAgainAfter) {
  struct Case {
    uint32_t id;
    const char* name;
  } cases[] = {{kNamed, "alice"}, {kNoEntry, "4242"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IdNameCache cache(CountedLookup);
    EXPECT_EQ(cache.Name(c.id), c.name);
    EXPECT_EQ(g_Lookups[c.id], 1);
    AdvanceMs(IdNameCache::kLifeMs - 1);
    EXPECT_EQ(cache.Name(c.id), c.name);
    EXPECT_EQ(g_Lookups[c.id], 1) << "inside its life";
    // The entry's age is now exactly 60,000 ms, and an entry lives only while its age is below
    // kLifeMs.
    AdvanceMs(1);
    EXPECT_EQ(cache.Name(c.id), c.name);
    EXPECT_EQ(g_Lookups[c.id], 2) << "its life is over";
    // The new look-up starts a new life.
    AdvanceMs(IdNameCache::kLifeMs - 1);
    EXPECT_EQ(cache.Name(c.id), c.name);
    EXPECT_EQ(g_Lookups[c.id], 2);
    // A clock that went back ends it at once.
    AdvanceMs(-IdNameCache::kLifeMs);
    // 59,999 ms forward and 60,000 back leave the clock 1 ms before the look-up.
    EXPECT_EQ(cache.Name(c.id), c.name);
    EXPECT_EQ(g_Lookups[c.id], 3);
  }
}

TEST_F(IdNameCacheTest, AFailedLookUpIsNotKept) {
  IdNameCache cache(CountedLookup);
  EXPECT_EQ(cache.Name(kFailing), "5000");
  EXPECT_EQ(cache.Name(kFailing), "5000");
  EXPECT_EQ(g_Lookups[kFailing], 2);
  EXPECT_EQ(cache.Size(), 0u);
}

TEST_F(IdNameCacheTest, AFullCacheMakesRoomWithTheEntryThatExpiresFirst) {
  IdNameCache cache(CountedLookup, 3);
  // Looked up at 0, 1000 and 2000 ms, so the three expire in that order.
  for (uint32_t id : {10u, 11u, 12u}) {
    cache.Name(id);
    AdvanceMs(1000);
  }
  cache.Name(13);
  EXPECT_EQ(cache.Size(), 3u);
  // These are all hits, and a hit does not renew an entry: 11 stays the oldest although it was
  // just read.
  for (uint32_t id : {11u, 12u, 13u}) cache.Name(id);
  EXPECT_EQ(g_Lookups, (std::map<uint32_t, int>{{10, 1}, {11, 1}, {12, 1}, {13, 1}}));
  cache.Name(10);
  EXPECT_EQ(g_Lookups[10], 2) << "10 made room for 13";
  // Asked before 11, whose return to the full cache puts 12 out.
  cache.Name(12);
  EXPECT_EQ(g_Lookups[12], 1);
  cache.Name(11);
  EXPECT_EQ(g_Lookups[11], 2) << "11 made room for 10";
  cache.Clear();
  EXPECT_EQ(cache.Size(), 0u);
}

// The process's caches, on the system's own database: the names the
// direct look-ups give, whether the database names the id or not.
TEST(CachedIdNamesTest, GiveWhatTheDirectLookUpsGive) {
  ForgetCachedIdNames();
  // The first pass starts from empty caches; the second can be answered from the names the first
  // one kept.
  for (int pass = 0; pass < 2; pass++) {
    for (uint32_t id : {0u, 1u, 65534u, 4000000u}) {
      EXPECT_EQ(CachedUserName(id), UidToUserName(id)) << id;
      EXPECT_EQ(CachedGroupName(id), GidToGroupName(id)) << id;
    }
  }
  EXPECT_EQ(CachedUserName(0), "root");
  bool settled = false;
  EXPECT_EQ(LookUpUserName(0, &settled), "root");
  EXPECT_TRUE(settled);
  settled = false;
  EXPECT_EQ(LookUpGroupName(0, &settled), "root");
  EXPECT_TRUE(settled);
}

}  // namespace
}  // namespace fs
}  // namespace vorn
