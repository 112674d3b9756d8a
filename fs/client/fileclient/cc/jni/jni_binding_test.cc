// The parts of the Java binding foundation that need no virtual machine:
// the id name tables, fid texts, key ranges and the bounded byte sink.
#include "fs/client/fileclient/cc/jni/jni_binding.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "fs/common/port/time.h"

namespace vorn {
namespace fs {
namespace jni {
namespace {

// The monotonic clock entries age on, and the time of day apart from it.
int64_t g_NowMicros = 0;
int64_t g_WallMicros = 0;
int64_t FakeClock() { return g_NowMicros; }
int64_t FakeWallClock() { return g_WallMicros; }

class IdTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_NowMicros = 1000 * 1000000LL;
    g_WallMicros = 1700000000 * 1000000LL;
    port::SetMonotonicClockForTest(&FakeClock);
    port::SetClockForTest(&FakeWallClock);
  }
  void TearDown() override {
    port::SetMonotonicClockForTest(nullptr);
    port::SetClockForTest(nullptr);
  }
  void AdvanceSecs(int64_t s) { g_NowMicros += s * 1000000; }

  // The caller of Lookup holds the table mutex.
  bool Lookup(uint32_t id, std::string* name) { return LockedIdLookup(&table_, id, true, name); }

  IdTable table_;
};

TEST_F(IdTableTest, BucketIsTheUnsignedIdModulo513) {
  EXPECT_EQ(480u, table_.BucketOf(4294967295u));
  EXPECT_EQ(0u, table_.BucketOf(0));
  EXPECT_EQ(0u, table_.BucketOf(513));
  EXPECT_EQ(1u, table_.BucketOf(514));
}

TEST_F(IdTableTest, EntryIsFreshFor30SecondsThenDropped) {
  table_.Insert(1000, "alice");
  std::string name;
  ASSERT_TRUE(Lookup(1000, &name));
  EXPECT_EQ("alice", name);
  AdvanceSecs(29);
  EXPECT_TRUE(Lookup(1000, &name));
  AdvanceSecs(1);
  // At stamp + 30 the entry is stale: removed, and the next look-up finds
  // nothing either (the caller asks the user database and inserts again).
  EXPECT_FALSE(Lookup(1000, &name));
  EXPECT_FALSE(Lookup(1000, &name));
  table_.Insert(1000, "alice2");
  EXPECT_TRUE(Lookup(1000, &name));
  EXPECT_EQ("alice2", name);
}

// Setting the time of day back or forth neither stretches nor cuts a life.
TEST_F(IdTableTest, AnEntrysLifeIgnoresTheTimeOfDay) {
  for (int64_t wallSecs : {-3600, 3600}) {
    SCOPED_TRACE(wallSecs);
    const uint32_t id = wallSecs < 0 ? 2000 : 2001;
    table_.Insert(id, "bob");
    g_WallMicros += wallSecs * 1000000;
    std::string name;
    AdvanceSecs(kIdEntryFreshSecs - 1);
    EXPECT_TRUE(Lookup(id, &name));
    AdvanceSecs(1);
    EXPECT_FALSE(Lookup(id, &name));
  }
}

TEST_F(IdTableTest, NewestEntryOfAnIdAnswersAndAStaleOneUncoversTheOlder) {
  table_.Insert(7, "old");
  AdvanceSecs(20);
  table_.Insert(7, "new");
  // Ids of one chain stay apart.
  table_.Insert(7 + 513, "neighbour");
  std::string name;
  ASSERT_TRUE(Lookup(7, &name));
  EXPECT_EQ("new", name);
  ASSERT_TRUE(Lookup(7 + 513, &name));
  EXPECT_EQ("neighbour", name);
  // "old" goes stale first, but it is behind "new" and never reached.
  AdvanceSecs(15);
  ASSERT_TRUE(Lookup(7, &name));
  EXPECT_EQ("new", name);
  // Once "new" is stale it is dropped; "old" behind it is stale as well.
  AdvanceSecs(20);
  EXPECT_FALSE(Lookup(7, &name));
  EXPECT_FALSE(Lookup(7, &name));
  EXPECT_FALSE(Lookup(7, &name));
}

TEST_F(IdTableTest, EmptyNameCountsAsMissing) {
  table_.Insert(5, "");
  std::string name = "untouched";
  EXPECT_FALSE(Lookup(5, &name));
  EXPECT_EQ("untouched", name);
  EXPECT_FALSE(LockedIdLookup(nullptr, 5, true, &name));
}

TEST(ParseFidTest, TextsAndPaths) {
  struct Case {
    const char* text;
    bool ok;
    uint32_t cid, cinum, uniq;
  };
  const Case cases[] = {
      {"1.2.3", true, 1, 2, 3},
      {"4294967295.4294967295.4294967295", true, 4294967295u, 4294967295u, 4294967295u},
      {"1.2", false, 0, 0, 0},
      {"", false, 0, 0, 0},
      {"1.2.3.4", false, 0, 0, 0},
      {"1.2.x", false, 0, 0, 0},
      {"-1.2.3", false, 0, 0, 0},
      {"4294967296.1.1", false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    FidMsg fid;
    fid.set_cid(9);
    fid.set_cinum(9);
    fid.set_uniq(9);
    EXPECT_EQ(c.ok ? 0 : 22, ParseFid(c.text, &fid));
    EXPECT_EQ(c.ok ? c.cid : 9u, fid.cid());
    EXPECT_EQ(c.ok ? c.cinum : 9u, fid.cinum());
    EXPECT_EQ(c.ok ? c.uniq : 9u, fid.uniq());

    std::string path = std::string("/.vorn::fid::") + c.text;
    FidMsg byPath;
    EXPECT_EQ(c.ok, ParseFidPath(path.data(), path.size(), &byPath));
    if (c.ok) {
      EXPECT_EQ(c.uniq, byPath.uniq());
    }
  }
  FidMsg fid;
  EXPECT_EQ(22, ParseFid(nullptr, &fid));
  EXPECT_FALSE(ParseFidPath(nullptr, 0, &fid));
  const char prefixOnly[] = "/.vorn::fid::";
  EXPECT_FALSE(ParseFidPath(prefixOnly, strlen(prefixOnly), &fid));
  // Only the given length counts: the text after it is not read.
  const char longer[] = "/.vorn::fid::1.2.3/rest";
  EXPECT_TRUE(ParseFidPath(longer, strlen("/.vorn::fid::1.2.3"), &fid));
  EXPECT_FALSE(ParseFidPath(longer, strlen(longer), &fid));
  const char other[] = "/vorn::fid::1.2.3";
  EXPECT_FALSE(ParseFidPath(other, strlen(other), &fid));
}

TEST(KeyInRangeTest, BoundsAreHalfOpenAndEmptyMeansUnbounded) {
  struct Case {
    const char* start;
    const char* end;
    const char* key;
    bool in;
  };
  const Case cases[] = {
      {"", "", "", true},       {"", "", "anything", true}, {"b", "d", "b", true},
      {"b", "d", "c", true},    {"b", "d", "d", false},     {"b", "d", "a", false},
      {"b", "", "zzz", true},   {"", "d", "", true},        {"", "d", "d", false},
      {"ab", "", "a", false},   {"a", "ab", "a", true},     {"a", "ab", "aa", true},
      {"", "b", "a\xff", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.start) + " " + c.end + " " + c.key);
    EXPECT_EQ(c.in, KeyInRange(KeyBuf::FromString(c.start), KeyBuf::FromString(c.end),
                               KeyBuf::FromString(c.key)));
  }
  // Bytes compare unsigned: 0x80 sorts after 'z'.
  const char high[] = "\x80";
  EXPECT_FALSE(KeyInRange(KeyBuf(), KeyBuf("z", 1), KeyBuf(high, 1)));
}

TEST(CopyTempBytesTest, AppendsUpToTheCapacityAndRefusesBeyond) {
  char buf[8];
  memset(buf, '.', sizeof buf);
  TempBytesSink sink{buf, 6, 0};
  EXPECT_EQ(4u, CopyTempBytes(&sink, "abcd", 4));
  EXPECT_EQ(4u, CopyTempBytes(&sink, "", 0));
  // Three more would end past the capacity of 6: nothing is written.
  EXPECT_EQ(4u, CopyTempBytes(&sink, "xyz", 3));
  EXPECT_EQ(6u, CopyTempBytes(&sink, "ef", 2));
  EXPECT_EQ(6u, CopyTempBytes(&sink, "g", 1));
  // A length that would wrap the offset is refused as well.
  EXPECT_EQ(6u, CopyTempBytes(&sink, "g", UINT64_MAX));
  EXPECT_EQ(0, memcmp(buf, "abcdef..", 8));
}

// The registries only keep pointers: stand-ins for a client and its inodes
// are never touched (TakeClient hands the client back undestroyed).
TEST(BindingHandlesTest, EachOpenIsItsOwnHandleOfItsOwnClient) {
  char clientA, clientB, fileX, fileY;
  VrnClient* a = reinterpret_cast<VrnClient*>(&clientA);
  VrnClient* b = reinterpret_cast<VrnClient*>(&clientB);
  Inode* x = reinterpret_cast<Inode*>(&fileX);
  Inode* y = reinterpret_cast<Inode*>(&fileY);
  const jlong ha = RegisterClient(a);
  const jlong hb = RegisterClient(b);
  {
    ClientCall ca(ha);
    ClientCall cb(hb);
    EXPECT_EQ(a, ca.get());
    EXPECT_EQ(nullptr, ClientCall(0).get());
    EXPECT_EQ(nullptr, ClientCall(ha + 1).get());
    // Neither is an address: a client is not found by its own.
    EXPECT_EQ(nullptr, ClientCall(reinterpret_cast<jlong>(a)).get());

    // The same file opened twice: two handles, each closed once.
    const jlong hx1 = RegisterOpenFile(ca, x);
    const jlong hx2 = RegisterOpenFile(ca, x);
    EXPECT_NE(hx1, hx2);
    const jlong hy = RegisterOpenFile(cb, y);
    EXPECT_EQ(x, FileCall(ca, hx1).get());
    EXPECT_EQ(nullptr, FileCall(cb, hx1).get());  // another client's file
    EXPECT_EQ(nullptr, TakeOpenFile(cb, hx1));
    EXPECT_EQ(x, TakeOpenFile(ca, hx1));
    EXPECT_EQ(nullptr, FileCall(ca, hx1).get());
    EXPECT_EQ(x, FileCall(ca, hx2).get()) << "the other open stays";
    EXPECT_EQ(nullptr, TakeOpenFile(ca, hx1)) << "a second close of one handle";
    // Opened again, the file gets a new handle: the closed one stays closed.
    const jlong hx3 = RegisterOpenFile(ca, x);
    EXPECT_NE(hx1, hx3);
    EXPECT_EQ(nullptr, FileCall(ca, hx1).get());
    EXPECT_EQ(x, TakeOpenFile(ca, hx2));
    EXPECT_EQ(x, TakeOpenFile(ca, hx3));
    EXPECT_EQ(nullptr, TakeOpenFile(ca, 0));
    EXPECT_EQ(y, FileCall(cb, hy).get());
  }
  // Closing a client takes its files' handles with it.
  const jlong hy = [&] {
    ClientCall cb(hb);
    return RegisterOpenFile(cb, y);
  }();
  EXPECT_EQ(b, TakeClient(hb));
  EXPECT_EQ(nullptr, TakeClient(hb));
  EXPECT_EQ(nullptr, ClientCall(hb).get());
  // A client made again at the same address is a new handle; the old one
  // and its files stay refused.
  const jlong hb2 = RegisterClient(b);
  EXPECT_NE(hb, hb2);
  {
    ClientCall cb2(hb2);
    EXPECT_EQ(nullptr, FileCall(cb2, hy).get());
    EXPECT_EQ(nullptr, ClientCall(hb).get());
  }
  EXPECT_EQ(b, TakeClient(hb2));
  EXPECT_EQ(a, TakeClient(ha));
}

TEST(JoinTrailTest, AppendsTheLastComponent) {
  EXPECT_EQ("/d/x/f", JoinTrail("/d/x", "/f"));
  EXPECT_EQ("/d/x", JoinTrail("/d/x", nullptr));
}

}  // namespace
}  // namespace jni
}  // namespace fs
}  // namespace vorn
