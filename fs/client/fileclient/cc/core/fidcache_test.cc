#include "fs/client/fileclient/cc/core/fidcache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fs/client/fileclient/cc/core/clientcore_testutil.h"
#include "fs/client/fileclient/cc/core/inode.h"
#include "fs/client/fileclient/cc/core/vrnclient.h"

namespace vorn {
namespace fs {
namespace {

using cctest::TimeSeams;

FidMsg Fid(uint32_t cid, uint32_t cinum, uint32_t uniq) {
  FidMsg f;
  f.set_cid(cid);
  f.set_cinum(cinum);
  f.set_uniq(uniq);
  return f;
}

std::string Text(const FidMsg& f) {
  return std::to_string(f.cid()) + "." + std::to_string(f.cinum()) + "." + std::to_string(f.uniq());
}

class FidCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { cache_.Init(nullptr, false); }
  // The fid a path maps to, or "miss".
  std::string Get(const std::string& path) {
    FidMsg f;
    return cache_.Lookup(path, &f) ? Text(f) : "miss";
  }

  TimeSeams time_;
  FidCache cache_;
};

TEST(FidCacheHashTest, PathHashes) {
  // Worked out independently from MurmurHash64A and the byte rotation.
  struct {
    const char* path;
    uint64_t hash;
  } rows[] = {
      {"", 0x04444d37242fd800ull},
      {"/a", 0x80e8b5a32d0b2200ull},
      {"/a/b", 0xc007f72644082300ull},
  };
  for (const auto& r : rows) EXPECT_EQ(FidCache::HashPath(r.path), r.hash) << '"' << r.path << '"';
  // The text's bytes only: an embedded NUL is part of the key.
  EXPECT_NE(FidCache::HashPath(std::string("/a\0b", 4)), FidCache::HashPath("/a"));
}

TEST_F(FidCacheTest, LifetimeCountsFromTheLastConfirmationNotTheLastHit) {
  const int64_t t = TimeSeams::Now();
  cache_.Insert("/d/f", Fid(2049, 33, 7), cache_.Ticket());
  struct {
    int64_t at;
    const char* want;
  } steps[] = {
      {1, "2049.33.7"},  // hits do not lengthen its life
      {2, "2049.33.7"},
      {3, "miss"},  // 3 s after the insert, however often it was used
      {3, "miss"},
  };
  for (const auto& s : steps) {
    TimeSeams::SetNow(t + s.at);
    EXPECT_EQ(Get("/d/f"), s.want) << "t+" << s.at;
  }
  EXPECT_EQ(cache_.count(), 0);  // the stale entry went when it was found

  // The same fid found again by a server renews it.
  cache_.Insert("/d/g", Fid(1, 2, 3), cache_.Ticket());
  TimeSeams::SetNow(t + 5);
  cache_.Insert("/d/g", Fid(1, 2, 3), cache_.Ticket());
  TimeSeams::SetNow(t + 7);
  EXPECT_EQ(Get("/d/g"), "1.2.3");
  TimeSeams::SetNow(t + 8);
  EXPECT_EQ(Get("/d/g"), "miss");

  // A path keyed below a cached directory is no more confirmed than the
  // directory's entry, unless a server walked all of it.
  TimeSeams::SetNow(t + 20);
  cache_.Insert("/p", Fid(1, 5, 1), cache_.Ticket());
  TimeSeams::SetNow(t + 22);
  cache_.Insert("/p/listed", Fid(1, 5, 2), cache_.Ticket());
  cache_.Insert("/p/walked", Fid(1, 5, 3), cache_.Ticket(), false, nullptr, true);
  TimeSeams::SetNow(t + 23);
  EXPECT_EQ(Get("/p/listed"), "miss");
  EXPECT_EQ(Get("/p/walked"), "1.5.3");

}

// A life is counted in milliseconds on the monotonic clock, from when the
// filler's request went out (its ticket): not from when the reply came,
// and whatever the time of day does meanwhile.
TEST_F(FidCacheTest, ALifeRunsInMillisecondsFromTheRequestWhateverTheTimeOfDayDoes) {
  const int64_t wall = TimeSeams::Now();
  const int64_t life = FidCache::kLifetimeMs;
  const struct {
    int64_t replyAfterMs;  // the reply came this long after the request
    int64_t wallSecs;      // the time of day moved by this much
    int64_t atMs;          // looked up this long after the request
    bool live;
  } cases[] = {
      {0, 0, life - 1, true},        {0, 0, life, false},
      {2500, 0, life - 1, true},     {2500, 0, life, false},
      {0, -10, life - 1, true},      {0, -10, life, false},
      {0, 3600, life - 1, true},     {0, 3600, life, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "reply +" << c.replyAfterMs << " ms, day " << c.wallSecs
                                    << " s, at +" << c.atMs << " ms");
    const std::string path = "/life/f" + std::to_string(++n);
    TimeSeams::SetWallNow(wall);
    // Sent just before a whole second, which a clock of seconds would
    // round away.
    const int64_t sent = TimeSeams::MonotonicMs() / 1000 * 1000 + 10999;
    TimeSeams::SetMonotonicMs(sent);
    const ChangeTicket ticket = cache_.Ticket();
    TimeSeams::SetMonotonicMs(sent + c.replyAfterMs);
    cache_.Insert(path, Fid(9, n, 1), ticket);
    TimeSeams::SetWallNow(wall + c.wallSecs);
    TimeSeams::SetMonotonicMs(sent + c.atMs);
    EXPECT_EQ(Get(path), c.live ? Text(Fid(9, n, 1)) : "miss");
  }
}

TEST_F(FidCacheTest, EverySpellingAServerReadsAsOnePathIsOneKey) {
  struct {
    const char* path;
    const char* key;  // null: no key
  } rows[] = {
      {"/a/b", "/a/b"}, {"a/b", "/a/b"},   {"//a///b//", "/a/b"}, {"/./a/./b/.", "/a/b"},
      {"", "/"},        {"/", "/"},         {"./", "/"},           {"/a/../b", nullptr},
      {"..", nullptr},  {"/a/..b", "/a/..b"}, {"/a/.b/", "/a/.b"},
  };
  for (const auto& r : rows) {
    std::string key;
    EXPECT_EQ(FidCache::NormalKey(r.path, &key), r.key != nullptr) << r.path;
    EXPECT_EQ(key, r.key ? r.key : "") << r.path;
  }
  cache_.Insert("/a//b/", Fid(1, 2, 3), cache_.Ticket());
  EXPECT_EQ(Get("a/./b"), "1.2.3");
  EXPECT_TRUE(cache_.Remove("/a/b/", nullptr));
  EXPECT_EQ(Get("/a/b"), "miss");
  // A path with ".." is neither cached nor looked up.
  cache_.Insert("/a/../b", Fid(1, 2, 4), cache_.Ticket());
  EXPECT_EQ(Get("/a/../b"), "miss");
  EXPECT_EQ(cache_.count(), 0);
}

// What a link's spelling reached: /l is a link to /t (fid 1.1.1), listed
// as /l; /t/d/f was walked by its own spelling.
TEST_F(FidCacheTest, RemovingANameDropsItUnderEverySpellingWithWhatLiesBelow) {
  const FidMsg root = Fid(1, 0, 1), t = Fid(1, 1, 1), d = Fid(1, 2, 1), f = Fid(1, 3, 1);
  struct Row {
    const char* what;
    FidMsg dir;
    const char* name;
    std::vector<std::string> kept;
  } rows[] = {
      {"the file", d, "f", {"/t", "/l", "/t/d", "/l/d", "/x"}},
      {"its directory", t, "d", {"/t", "/l", "/x"}},
      {"the link's target", root, "t", {"/x"}},
      {"another name", d, "g", {"/t", "/l", "/t/d", "/l/d", "/t/d/f", "/l/d/f", "/x"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    cache_.Init(nullptr, false);
    const ChangeTicket k = cache_.Ticket();
    cache_.Insert("/t", t, k, false, &root);
    cache_.Insert("/l", t, k, true, &root);
    cache_.Insert("/t/d", d, k, false, &t);
    cache_.Insert("/l/d", d, k, false, &t);
    cache_.Insert("/t/d/f", f, k, false, &d);
    cache_.Insert("/l/d/f", f, k, false, &d);
    cache_.Insert("/x", Fid(1, 9, 1), k, false, &root);
    cache_.RemoveNamed(r.dir, r.name);
    std::vector<std::string> kept;
    for (const char* p : {"/t", "/l", "/t/d", "/l/d", "/t/d/f", "/l/d/f", "/x"}) {
      if (Get(p) != "miss") kept.push_back(p);
    }
    EXPECT_EQ(kept, r.kept);
    // A fill older than the removal brings none of it back, under any
    // spelling; one of an unrelated name still goes in.
    cache_.Insert("/l/d/f", f, k, false, &d);
    cache_.Insert("/other/spelling/of/f", f, k);
    cache_.Insert("/l2/" + std::string(r.name), Fid(1, 8, 1), k, false, &r.dir);
    cache_.Insert("/y", Fid(1, 7, 1), k, false, &root);
    const bool fGone = std::find(r.kept.begin(), r.kept.end(), "/t/d/f") == r.kept.end();
    EXPECT_EQ(Get("/l/d/f") == "miss", fGone);
    EXPECT_EQ(Get("/other/spelling/of/f") == "miss", fGone);
    EXPECT_EQ(Get("/l2/" + std::string(r.name)), "miss");
    EXPECT_EQ(Get("/y"), "1.7.1");
    for (const char* p : {"/t", "/l", "/t/d", "/l/d", "/t/d/f", "/l/d/f", "/x", "/y"}) {
      cache_.Remove(p, nullptr);
    }
  }
}

// /l1 and /l2 are volume links to one volume (root v). An entry remembers
// the look-ups of its walk, so the rename of d through /l1 takes what was
// walked through /l2/d; one found below a directory the cache did not hold
// goes with any removal of a name its path holds; the rest stays.
TEST_F(FidCacheTest, RemovingANameDropsWhatAnyWalkReachedThroughIt) {
  const FidMsg root = Fid(1, 0, 1), v = Fid(2, 0, 1), d = Fid(2, 1, 1), e = Fid(2, 2, 1);
  auto step = [](const FidMsg& dir, const char* name) {
    FidCacheStep s;
    s.cid = dir.cid();
    s.cinum = dir.cinum();
    s.uniq = dir.uniq();
    s.name = FidCache::NameHash(name, strlen(name));
    return s;
  };
  const FidCacheStep walked[] = {step(root, "l2"), step(v, "d"), step(d, "e"), step(e, "f")};
  const FidCacheStep other[] = {step(root, "l2"), step(v, "x"), step(Fid(2, 5, 1), "f")};
  const ChangeTicket k = cache_.Ticket();
  cache_.Insert("/l2/d/e/f", Fid(2, 3, 1), k, false, &e, true, walked, 4);
  cache_.Insert("/l2/x/f", Fid(2, 6, 1), k, false, nullptr, true, other, 3);
  cache_.Insert("/l2/d/g", Fid(2, 4, 1), k, false, &d);  // /l2/d not cached
  const FidMsg y = Fid(2, 8, 1);
  cache_.Insert("/l2/y/g", Fid(2, 7, 1), k, false, &y);
  // A walk longer than an entry keeps in itself.
  std::vector<FidCacheStep> deep = {step(root, "l2")};
  std::string deepPath = "/l2";
  for (uint32_t i = 0; i < 9; ++i) {
    deep.push_back(step(Fid(2, 100 + i, 1), "n"));
    deepPath += "/n";
  }
  deep.push_back(step(Fid(2, 109, 1), "d"));
  deepPath += "/d";
  cache_.Insert(deepPath, Fid(2, 9, 1), k, false, nullptr, true, deep.data(), deep.size());
  cache_.RemoveNamed(Fid(2, 109, 1), "d");
  EXPECT_EQ(Get(deepPath), "miss");
  cache_.RemoveNamed(v, "d");
  EXPECT_EQ(Get("/l2/d/e/f"), "miss");
  EXPECT_EQ(Get("/l2/d/g"), "miss");
  EXPECT_EQ(Get("/l2/x/f"), "2.6.1");
  EXPECT_EQ(Get("/l2/y/g"), "2.7.1");
  // Nor does a walk that went out before the rename put it back.
  cache_.Insert("/l2/d/e/f", Fid(2, 3, 1), k, false, &e, true, walked, 4);
  EXPECT_EQ(Get("/l2/d/e/f"), "miss");
}

TEST_F(FidCacheTest, WhatAFollowingWalkReachedAnswersOnlyFollowingLookups) {
  FidMsg f;
  cache_.Insert("/l", Fid(1, 2, 3), cache_.Ticket(), true);
  EXPECT_EQ(Get("/l"), "1.2.3");
  EXPECT_FALSE(cache_.Lookup("/l", &f, false));
  EXPECT_EQ(Get("/l"), "1.2.3");  // the entry stays for following look-ups
  // The same fid learnt as no link answers both.
  cache_.Insert("/l", Fid(1, 2, 3), cache_.Ticket());
  ASSERT_TRUE(cache_.Lookup("/l", &f, false));
  cache_.Insert("/l", Fid(1, 2, 3), cache_.Ticket(), true);
  EXPECT_TRUE(cache_.Lookup("/l", &f, false));
  // Another fid replaces the entry, with its own kind.
  cache_.Insert("/l", Fid(1, 2, 4), cache_.Ticket(), true);
  EXPECT_FALSE(cache_.Lookup("/l", &f, false));
  EXPECT_EQ(Get("/l"), "1.2.4");
}

TEST_F(FidCacheTest, RemoveAnswersOnlyForLiveEntries) {
  const int64_t t = TimeSeams::Now();
  cache_.Insert("/x", Fid(1, 100, 1), cache_.Ticket());
  FidMsg out;
  ASSERT_TRUE(cache_.Remove("/x", &out));
  EXPECT_EQ(Text(out), "1.100.1");
  EXPECT_FALSE(cache_.Remove("/x", &out));
  EXPECT_EQ(Get("/x"), "miss");

  cache_.Insert("/y", Fid(1, 101, 1), cache_.Ticket());
  TimeSeams::SetNow(t + 3);
  EXPECT_FALSE(cache_.Remove("/y", nullptr));
  EXPECT_EQ(cache_.count(), 0);
}

// 512 paths fill the cache; what happens to /p0 decides which path the
// 513th insert pushes out.
TEST_F(FidCacheTest, TheOldestGoesAtTheLimit) {
  struct {
    const char* name;
    void (*touch)(FidCache*);
    const char* evicted;
    const char* p0;
  } rows[] = {
      {"nothing", [](FidCache*) {}, "/p0", "miss"},
      // The same fid again keeps its place in the order.
      {"same fid", [](FidCache* c) { c->Insert("/p0", Fid(1, 1000, 1), c->Ticket()); }, "/p0",
       "miss"},
      // Another fid replaces the entry: it is the newest now.
      {"other fid", [](FidCache* c) { c->Insert("/p0", Fid(9, 9, 9), c->Ticket()); }, "/p1",
       "9.9.9"},
      {"hit",
       [](FidCache* c) {
         FidMsg f;
         c->Lookup("/p0", &f);
       },
       "/p1", "1.1000.1"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    FidCache c;
    c.Init(nullptr, false);
    for (uint32_t i = 0; i < 512; ++i) {
      c.Insert("/p" + std::to_string(i), Fid(1, 1000 + i, 1), c.Ticket());
    }
    ASSERT_EQ(c.count(), 512);
    r.touch(&c);
    c.Insert("/new", Fid(1, 5000, 1), c.Ticket());
    EXPECT_EQ(c.count(), 512);
    FidMsg f;
    EXPECT_FALSE(c.Lookup(r.evicted, &f));
    EXPECT_EQ(c.Lookup("/p0", &f) ? Text(f) : "miss", r.p0);
    EXPECT_TRUE(c.Lookup("/new", &f));
    EXPECT_TRUE(c.Lookup("/p2", &f));
  }
}

TEST_F(FidCacheTest, PrefixRemovalIsByCharacters) {
  const char* paths[] = {"/a/b", "/a/b/c", "/a/bc", "/a/x", "/a", "/z/b"};
  for (uint32_t i = 0; i < 6; ++i) cache_.Insert(paths[i], Fid(1, 10 + i, 1), cache_.Ticket());
  const char* drop[] = {"/a/b", "/z"};
  cache_.RemoveEntries(2, drop);
  EXPECT_EQ(Get("/a/b"), "miss");
  EXPECT_EQ(Get("/a/b/c"), "miss");
  EXPECT_EQ(Get("/a/bc"), "miss");
  EXPECT_EQ(Get("/z/b"), "miss");
  EXPECT_EQ(Get("/a/x"), "1.13.1");
  EXPECT_EQ(Get("/a"), "1.14.1");
  EXPECT_EQ(cache_.count(), 2);
  EXPECT_TRUE(PathHasPrefix("/a/b", "/a/b"));
  EXPECT_FALSE(PathHasPrefix("/a", "/a/b"));
  EXPECT_TRUE(PathHasPrefix("/anything", ""));
}

TEST_F(FidCacheTest, AFillOlderThanARemovalOfItsPathOrAPrefixIsRefused) {
  struct Row {
    const char* what;
    void (*change)(FidCache* c);
    bool kept;
  } rows[] = {
      {"no change", [](FidCache*) {}, true},
      {"the path removed", [](FidCache* c) { c->Remove("/d/x", nullptr); }, false},
      {"its parent renamed",
       [](FidCache* c) {
         const char* p[] = {"/d"};
         c->RemoveEntries(1, p);
       },
       false},
      {"a character prefix", [](FidCache* c) { c->Remove("/d/", nullptr); }, false},
      {"another path", [](FidCache* c) { c->Remove("/d/xy", nullptr); }, true},
      {"more removals than the log keeps",
       [](FidCache* c) {
         for (size_t i = 0; i <= FidCache::kRemovalLog; ++i) c->Remove("/e", nullptr);
       },
       false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    FidCache c;
    c.Init(nullptr, false);
    const ChangeTicket sent = c.Ticket();
    r.change(&c);
    c.Insert("/d/x", Fid(1, 2, 3), sent);
    FidMsg f;
    EXPECT_EQ(c.Lookup("/d/x", &f), r.kept);
    // A walk sent after the change fills it.
    c.Insert("/d/x", Fid(1, 2, 4), c.Ticket());
    ASSERT_TRUE(c.Lookup("/d/x", &f));
    EXPECT_EQ(Text(f), "1.2.4");
  }
}

TEST(FidCacheClientTest, PrefixRemovalForgetsTheInodesNobodyHolds) {
  TimeSeams time;
  rpcfake::ScriptedRpcCaller caller;
  VrnClient client("c1", &caller);
  FidCache* c = client.fidCache();
  c->Init(&client, false);
  itab* t = client.inodeTable();
  FileAttr a;
  a.filetype = FTRegular;
  const FidMsg cached = Fid(2049, 40, 1), held = Fid(2049, 41, 1), elsewhere = Fid(2049, 42, 1);
  t->RefreshFromAttr(cached, a, t->Ticket());
  Inode* h = t->GetInode(held, a);
  t->RefreshFromAttr(elsewhere, a, t->Ticket());
  c->Insert("/dir/a", cached, c->Ticket());
  c->Insert("/dir/b", held, c->Ticket());
  c->Insert("/other", elsewhere, c->Ticket());

  const char* drop[] = {"/dir"};
  client.RemoveFromFidcache(1, drop);
  EXPECT_FALSE(t->fill(cached, nullptr));
  EXPECT_TRUE(h->IsValid());  // held: stays with its holder
  EXPECT_TRUE(t->fill(elsewhere, nullptr));
  FidMsg f;
  EXPECT_FALSE(client.RemoveFidCacheEntry("/dir/b", &f));
  EXPECT_TRUE(client.RemoveFidCacheEntry("/other", &f));
  EXPECT_EQ(Text(f), "2049.42.1");
  t->Release(h);
}

TEST(FidCacheOffTest, ASwitchedOffCacheKeepsNothing) {
  TimeSeams time;
  for (bool viaInit : {false, true}) {
    FidCache c;
    if (viaInit) c.Init(nullptr, true);
    EXPECT_TRUE(c.disabled());
    c.Insert("/a", Fid(1, 2, 3), c.Ticket());
    FidMsg f;
    EXPECT_FALSE(c.Lookup("/a", &f));
    EXPECT_FALSE(c.Remove("/a", &f));
    const char* all[] = {""};
    c.RemoveEntries(1, all);
    EXPECT_EQ(c.count(), 0);
  }
}

TEST_F(FidCacheTest, ThreadsSeeOnlyTheFidTheirPathWasGiven) {
  constexpr int kThreads = 8, kRounds = 2000, kPaths = 700;  // more paths than room
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      uint32_t x = 12345u + static_cast<uint32_t>(t);
      for (int r = 0; r < kRounds; ++r) {
        x = x * 1103515245u + 12345u;
        const uint32_t i = (x >> 8) % kPaths;
        const std::string p = "/t/" + std::to_string(i);
        FidMsg f;
        switch ((x >> 4) % 4) {
          case 0:
          case 1:
            cache_.Insert(p, Fid(7, i, i ^ 0x5555), cache_.Ticket());
            break;
          case 2:
            if (cache_.Lookup(p, &f)) {
              ASSERT_EQ(f.cinum(), i);
              ASSERT_EQ(f.uniq(), i ^ 0x5555);
            }
            break;
          default:
            if (cache_.Remove(p, &f)) {
              ASSERT_EQ(f.cinum(), i);
            }
            if (r % 97 == 0) {
              const std::string pre = "/t/" + std::to_string(i % 10);
              const char* drop[] = {pre.c_str()};
              cache_.RemoveEntries(1, drop);
            }
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_LE(cache_.count(), FidCache::kMaxEntries);
  // The survivors are intact and each still reachable.
  int found = 0;
  for (uint32_t i = 0; i < kPaths; ++i) {
    FidMsg f;
    if (!cache_.Lookup("/t/" + std::to_string(i), &f)) continue;
    ++found;
    EXPECT_EQ(f.cinum(), i);
  }
  EXPECT_EQ(found, cache_.count());
}

}  // namespace
}  // namespace fs
}  // namespace vorn
