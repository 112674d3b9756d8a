#include "fs/client/fileclient/cc/core/inode.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "fs/client/fileclient/cc/core/clientcore_testutil.h"

namespace vorn {
namespace fs {
namespace {

FidMsg Fid(uint32_t cid, uint32_t cinum, uint32_t uniq) {
  FidMsg f;
  f.set_cid(cid);
  f.set_cinum(cinum);
  f.set_uniq(uniq);
  return f;
}

FileAttr Sized(uint64_t size, uint64_t chunk = 0) {
  FileAttr a;
  a.filetype = FTRegular;
  a.filesize = size;
  a.chunksize = chunk;
  return a;
}

FileAttr Table() {
  FileAttr a;
  a.filetype = FTKvstore;
  a.filesubtype = FSTTable;
  return a;
}

// Records which inodes had their table state dropped, and under which fid.
std::vector<std::pair<Inode*, uint32_t>>& Cleared() {
  static std::vector<std::pair<Inode*, uint32_t>> v;
  return v;
}
void RecordClear(Inode* i) { Cleared().push_back({i, i->primaryFid().cinum()}); }

class InodeTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Cleared().clear();
    SetClearTableStateHook(&RecordClear);
  }
  void TearDown() override { SetClearTableStateHook(nullptr); }

  cctest::TimeSeams time_;
  itab t_;
};

TEST_F(InodeTableTest, ReferencesMoveInodesBetweenHeldCachedAndFree) {
  const FidMsg f = Fid(7, 100, 3);
  // Cached: in the table, fresh, unreferenced.
  Inode* cached = t_.RefreshFromAttr(f, Sized(10), t_.Ticket());
  ASSERT_NE(cached, nullptr);
  EXPECT_TRUE(cached->IsValid());
  EXPECT_EQ(cached->refs(), 0u);

  // Held: the same inode leaves the LRU list; its attributes are replaced
  // without a new stamp.
  Inode* held = t_.GetInode(f, Sized(20));
  EXPECT_EQ(held, cached);
  EXPECT_EQ(held->refs(), 1u);
  EXPECT_EQ(held->fileSize(), 20u);
  // GetRef of an inode in the table keeps its attributes.
  const FileAttr other = Sized(99);
  EXPECT_EQ(t_.GetRef(f, nullptr), held);
  EXPECT_EQ(t_.GetRef(f, &other), held);
  EXPECT_EQ(held->refs(), 3u);
  EXPECT_EQ(held->fileSize(), 20u);
  // A refresh of a held inode changes the attributes, not the references.
  EXPECT_EQ(t_.RefreshFromAttr(f, Sized(30), t_.Ticket()), held);
  EXPECT_EQ(held->refs(), 3u);
  EXPECT_EQ(held->fileSize(), 30u);
  // Not forgotten while held.
  t_.inval(f, false);
  EXPECT_TRUE(held->IsValid());

  t_.Release(held);
  t_.Release(held);
  EXPECT_TRUE(held->IsValid());
  t_.Release(held);
  // The last release forgets it: a later look-up misses.
  EXPECT_FALSE(held->IsValid());
  EXPECT_FALSE(t_.fill(f, nullptr));
  // Free inodes are reused first, for any fid.
  Inode* next = t_.RefreshFromAttr(Fid(8, 1, 1), Sized(1), t_.Ticket());
  EXPECT_EQ(next, held);
  EXPECT_EQ(t_.numInodes(), 1);
}

TEST_F(InodeTableTest, ForcedInvalidationOrphansAHeldInodeUntilItsLastRelease) {
  const FidMsg f = Fid(7, 101, 3);
  Inode* held = t_.GetInode(f, Sized(5));
  t_.inval(f, true);
  EXPECT_FALSE(held->IsValid());
  EXPECT_EQ(held->refs(), 1u);
  EXPECT_FALSE(t_.fill(f, nullptr));
  // The fid gets a new inode; the orphan is not reused while held.
  Inode* fresh = t_.RefreshFromAttr(f, Sized(6), t_.Ticket());
  EXPECT_NE(fresh, held);
  EXPECT_TRUE(fresh->IsValid());
  EXPECT_EQ(held->fileSize(), 5u);
  t_.Release(held);
  EXPECT_FALSE(held->IsValid());
  // The released orphan is now at the LRU head and is taken first.
  EXPECT_EQ(t_.RefreshFromAttr(Fid(9, 9, 9), Sized(0), t_.Ticket()), held);
  EXPECT_TRUE(fresh->IsValid());
  EXPECT_TRUE(t_.fill(f, nullptr));
}

TEST_F(InodeTableTest, FidsOfOneBucketAreKeptApart) {
  // cinum + 2 cid + uniq is 4099 for all three: bucket 2.
  const FidMsg fids[] = {Fid(1, 4097, 0), Fid(0, 4099, 0), Fid(2, 0, 4095)};
  Inode* in[3];
  for (int i = 0; i < 3; ++i) {
    in[i] = t_.GetInode(fids[i], Sized(i + 1));
    t_.RefreshFromAttr(fids[i], Sized(i + 1), t_.Ticket());
  }
  EXPECT_NE(in[0], in[1]);
  EXPECT_NE(in[1], in[2]);
  // Dropping the middle of the chain keeps the others found.
  t_.inval(fids[1], true);
  FileAttr a;
  EXPECT_TRUE(t_.fill(fids[0], &a));
  EXPECT_EQ(a.filesize, 1u);
  EXPECT_FALSE(t_.fill(fids[1], &a));
  EXPECT_TRUE(t_.fill(fids[2], &a));
  EXPECT_EQ(a.filesize, 3u);
  for (Inode* i : in) t_.Release(i);
}

TEST_F(InodeTableTest, UnreferencedAttributesAgeOutOnTheClock) {
  const FidMsg f = Fid(3, 50, 1);
  const int64_t t0 = cctest::TimeSeams::Now();
  t_.RefreshFromAttr(f, Sized(42), t_.Ticket());
  FileAttr a;
  cctest::TimeSeams::SetNow(t0 + 2);
  EXPECT_TRUE(t_.fill(f, &a));
  EXPECT_EQ(a.filesize, 42u);
  // A fill does not renew the stamp: three seconds after it, stale.
  cctest::TimeSeams::SetNow(t0 + 3);
  a = FileAttr();
  EXPECT_FALSE(t_.fill(f, &a));
  EXPECT_EQ(a.filesize, 0u);
  // The stale entry was dropped, not just reported.
  cctest::TimeSeams::SetNow(t0);
  EXPECT_FALSE(t_.fill(f, nullptr));

  // Held, only a file held for writing and written stays fresh; one only
  // read ages like an unheld one, but stays with its holder and takes the
  // next reply.
  for (bool written : {false, true}) {
    SCOPED_TRACE(written ? "written" : "only read");
    const FidMsg g = Fid(3, written ? 52 : 51, 1);
    cctest::TimeSeams::SetNow(t0);
    Inode* held = t_.GetInode(g, Sized(7));
    t_.RefreshFromAttr(g, Sized(7), t_.Ticket());
    if (written) {
      t_.HoldForWriting(held);
      t_.ExtendFileSize(held, 9);
    }
    cctest::TimeSeams::SetNow(t0 + 1000);
    EXPECT_EQ(t_.fill(g, &a), written);
    EXPECT_TRUE(held->IsValid());
    t_.RefreshFromAttr(g, Sized(8), t_.Ticket());
    ASSERT_TRUE(t_.fill(g, &a));
    EXPECT_EQ(a.filesize, written ? 9u : 8u);
    EXPECT_EQ(t_.FileSize(held), written ? 9u : 8u);
    t_.Release(held, written);
    EXPECT_FALSE(t_.fill(g, nullptr));
  }
}

// A life is counted in milliseconds on the monotonic clock, from when the
// request whose reply brought the attributes went out: not from when the
// reply came, and whatever the time of day does meanwhile.
TEST_F(InodeTableTest, AttributesAgeInMillisecondsFromTheirRequestWhateverTheTimeOfDayDoes) {
  const int64_t wall = cctest::TimeSeams::Now();
  const int64_t life = Inode::kAttrFreshMs;
  const struct {
    int64_t replyAfterMs;  // the reply came this long after the request
    int64_t wallSecs;      // the time of day moved by this much
    int64_t atMs;          // looked at this long after the request
    bool fresh;
  } cases[] = {
      {0, 0, life - 1, true},    {0, 0, life, false},    {2500, 0, life - 1, true},
      {2500, 0, life, false},    {0, -10, life - 1, true}, {0, -10, life, false},
      {0, 3600, life - 1, true}, {0, 3600, life, false},
  };
  uint32_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "reply +" << c.replyAfterMs << " ms, day " << c.wallSecs
                                    << " s, at +" << c.atMs << " ms");
    const FidMsg f = Fid(4, ++n, 1);
    cctest::TimeSeams::SetWallNow(wall);
    // Sent just before a whole second, which a clock of seconds would
    // round away.
    const int64_t sent = cctest::TimeSeams::MonotonicMs() / 1000 * 1000 + 10999;
    cctest::TimeSeams::SetMonotonicMs(sent);
    const ChangeTicket ticket = t_.Ticket();
    cctest::TimeSeams::SetMonotonicMs(sent + c.replyAfterMs);
    t_.RefreshFromAttr(f, Sized(5), ticket);
    cctest::TimeSeams::SetWallNow(wall + c.wallSecs);
    cctest::TimeSeams::SetMonotonicMs(sent + c.atMs);
    EXPECT_EQ(t_.fill(f, nullptr), c.fresh);
  }
}

TEST_F(InodeTableTest, RecyclesTheOldestUnreferencedInodeOnceTheWorkingSizeIsReached) {
  std::vector<Inode*> made;
  for (uint32_t i = 0; i < static_cast<uint32_t>(itab::kWorkingInodes); ++i) {
    made.push_back(t_.RefreshFromAttr(Fid(1, 1000 + i, 1), Sized(i), t_.Ticket()));
  }
  EXPECT_EQ(t_.numInodes(), itab::kWorkingInodes);
  // Touching the first moves it to the tail: the second is now the oldest.
  t_.RefreshFromAttr(Fid(1, 1000, 1), Sized(0), t_.Ticket());
  Inode* r = t_.RefreshFromAttr(Fid(2, 5, 5), Sized(5), t_.Ticket());
  EXPECT_EQ(r, made[1]);
  EXPECT_EQ(t_.numInodes(), itab::kWorkingInodes);
  EXPECT_FALSE(t_.fill(Fid(1, 1001, 1), nullptr));
  EXPECT_TRUE(t_.fill(Fid(1, 1000, 1), nullptr));
  EXPECT_TRUE(t_.fill(Fid(2, 5, 5), nullptr));
}

TEST_F(InodeTableTest, GrowsPastTheWorkingSizeWhenEveryInodeIsHeld) {
  std::vector<Inode*> held;
  for (uint32_t i = 0; i < static_cast<uint32_t>(itab::kWorkingInodes); ++i) {
    held.push_back(t_.GetInode(Fid(1, 1000 + i, 1), Sized(i)));
  }
  Inode* extra = t_.GetInode(Fid(2, 5, 5), Sized(5));
  EXPECT_EQ(t_.numInodes(), itab::kWorkingInodes + 1);
  for (Inode* i : held) {
    EXPECT_NE(i, extra);
    EXPECT_TRUE(i->IsValid());
  }
  for (Inode* i : held) t_.Release(i);
  t_.Release(extra);
}

TEST_F(InodeTableTest, ATableInodeDropsItsTableStateWheneverItLeavesTheTable) {
  // Released, invalidated, stale, and recycled: each clears once, before
  // the inode is reused; a plain file never calls the table client.
  Inode* a = t_.GetInode(Fid(1, 1, 1), Table());
  t_.Release(a);
  ASSERT_EQ(Cleared().size(), 1u);
  EXPECT_EQ(Cleared()[0].first, a);

  t_.RefreshFromAttr(Fid(1, 2, 1), Table(), t_.Ticket());
  t_.inval(Fid(1, 2, 1), false);
  ASSERT_EQ(Cleared().size(), 2u);
  EXPECT_EQ(Cleared()[1].second, 2u);

  t_.RefreshFromAttr(Fid(1, 3, 1), Table(), t_.Ticket());
  cctest::TimeSeams::SetNow(cctest::TimeSeams::Now() + 3);
  EXPECT_FALSE(t_.fill(Fid(1, 3, 1), nullptr));
  ASSERT_EQ(Cleared().size(), 3u);
  EXPECT_EQ(Cleared()[2].second, 3u);

  Inode* f = t_.GetInode(Fid(1, 4, 1), Sized(1));
  t_.Release(f);
  EXPECT_EQ(Cleared().size(), 3u);
}

TEST_F(InodeTableTest, ARecycledTableInodeIsClearedUnderItsOldFid) {
  Inode* first = t_.RefreshFromAttr(Fid(1, 1, 1), Table(), t_.Ticket());
  for (uint32_t i = 1; i < static_cast<uint32_t>(itab::kWorkingInodes); ++i) {
    t_.RefreshFromAttr(Fid(1, 1 + i, 1), Sized(0), t_.Ticket());
  }
  EXPECT_TRUE(Cleared().empty());
  Inode* r = t_.RefreshFromAttr(Fid(9, 9, 9), Sized(0), t_.Ticket());
  EXPECT_EQ(r, first);
  ASSERT_EQ(Cleared().size(), 1u);
  // Cleared while it still was the table's inode.
  EXPECT_EQ(Cleared()[0].first, first);
  EXPECT_EQ(Cleared()[0].second, 1u);
  EXPECT_FALSE(r->attr.IsTable());
}

TEST_F(InodeTableTest, AReplyOlderThanAChangeOfItsFidIsRefused) {
  struct Row {
    const char* what;
    void (*change)(itab* t, const FidMsg& f);
    bool taken;
  } rows[] = {
      {"no change", [](itab*, const FidMsg&) {}, true},
      {"a write of the file", [](itab* t, const FidMsg& f) { t->NoteChange(f); }, false},
      {"its removal", [](itab* t, const FidMsg& f) { t->inval(f, false); }, false},
      {"a change of another file",
       [](itab* t, const FidMsg& f) { t->NoteChange(Fid(f.cid(), f.cinum() + 1000, 1)); }, true},
      {"many changes of other files",
       [](itab* t, const FidMsg& f) {
         for (uint32_t i = 0; i < 1000; ++i) t->NoteChange(Fid(f.cid(), f.cinum() + 1000 + i, 1));
       },
       true},
      {"its write among many changes of other files",
       [](itab* t, const FidMsg& f) {
         t->NoteChange(f);
         for (uint32_t i = 0; i < 1000; ++i) t->NoteChange(Fid(f.cid(), f.cinum() + 1000 + i, 1));
       },
       false},
      // Fids 8,192 numbers apart (a multiple of its 4,096 slots) share a
      // slot of the change log.
      {"a busy writer of a file in its slot",
       [](itab* t, const FidMsg& f) {
         for (int i = 0; i < 100; ++i) t->NoteWrite(Fid(f.cid(), f.cinum() + 8192, 1));
         t->NoteChange(Fid(f.cid(), f.cinum() + 8192, 1));
       },
       true},
      {"changes of two files in its slot",
       [](itab* t, const FidMsg& f) {
         for (uint32_t i = 1; i <= 2; ++i) t->NoteChange(Fid(f.cid(), f.cinum() + 8192 * i, 1));
       },
       true},
      {"its write, then changes of more files in its slot than the slot tells apart",
       [](itab* t, const FidMsg& f) {
         t->NoteWrite(f);
         for (uint32_t i = 1; i <= 3; ++i) t->NoteChange(Fid(f.cid(), f.cinum() + 8192 * i, 1));
       },
       false},
      {"a reader's close", [](itab* t, const FidMsg& f) { t->Release(t->GetRef(f, nullptr)); },
       true},
      {"a writer's close",
       [](itab* t, const FidMsg& f) {
         Inode* w = t->GetRef(f, nullptr);
         t->ExtendFileSize(w, 3);
         t->Release(w);
       },
       false},
  };
  uint32_t cinum = 10;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    for (bool cached : {false, true}) {
      const FidMsg f = Fid(5, ++cinum, 1);
      if (cached) t_.RefreshFromAttr(f, Sized(1), t_.Ticket());
      const ChangeTicket sent = t_.Ticket();
      r.change(&t_, f);
      const bool cachedBefore = t_.fill(f, nullptr);
      Inode* got = t_.RefreshFromAttr(f, Sized(5), sent);
      FileAttr out;
      const bool fresh = t_.fill(f, &out);
      if (r.taken) {
        EXPECT_NE(got, nullptr);
        EXPECT_TRUE(fresh);
        EXPECT_EQ(out.filesize, 5u);
      } else {
        // Nothing made, nothing overwritten.
        EXPECT_EQ(fresh, cachedBefore);
        if (fresh) {
          EXPECT_EQ(out.filesize, 1u);
        }
        if (!cachedBefore) {
          EXPECT_EQ(got, nullptr);
        }
      }
      // A reply to a request sent after the change is taken.
      t_.RefreshFromAttr(f, Sized(6), t_.Ticket());
      EXPECT_TRUE(t_.fill(f, &out));
      EXPECT_EQ(out.filesize, 6u);
    }
  }
}

TEST_F(InodeTableTest, AHeldInodeThisClientWroteKeepsItsSizeAgainstReplies) {
  const FidMsg f = Fid(6, 1, 1), g = Fid(6, 2, 1);
  Inode* w = t_.GetInode(f, Sized(0));
  t_.HoldForWriting(w);
  t_.ExtendFileSize(w, 200);
  // Sent after the write, answered before its bytes reached the server:
  // every kind of reply, its own changes' (a create, a chmod) included.
  AttrMsg none;
  none.set_filesize(0);
  none.set_mode(0600);
  const struct {
    const char* what;
    std::function<void()> reply;
  } replies[] = {
      {"a stat", [&] { t_.RefreshFromAttr(f, Sized(0), t_.Ticket()); }},
      {"a create", [&] {
         const ChangeTicket sent = t_.Ticket();
         t_.Release(t_.upd(f, nullptr, &none, true, true, false, nullptr, &sent));
       }},
      {"an open by fid", [&] { t_.Release(t_.GetInode(f, Sized(0))); }},
      {"a chmod", [&] { t_.RefreshAfterChange(f, none, t_.Ticket()); }},
  };
  for (const auto& r : replies) {
    SCOPED_TRACE(r.what);
    r.reply();
    EXPECT_EQ(t_.FileSize(w), 200u);
    FileAttr out;
    ASSERT_TRUE(t_.fill(f, &out));
    EXPECT_EQ(out.filesize, 200u);
  }
  t_.RefreshFromAttr(f, Sized(300), t_.Ticket());
  EXPECT_EQ(t_.FileSize(w), 300u);
  // Its own truncation sets it, and bytes written after it count again.
  AttrMsg cut;
  cut.set_filesize(0);
  t_.NoteTruncation(f, 0);
  const ChangeTicket cutSent = t_.Ticket();
  t_.RefreshAfterChange(f, cut, cutSent);
  EXPECT_EQ(t_.FileSize(w), 0u);
  t_.ExtendFileSize(w, 20);
  t_.RefreshFromAttr(f, Sized(0), t_.Ticket());
  EXPECT_EQ(t_.FileSize(w), 20u);
  t_.Release(w, true);
  // A held file this client did not write follows the server.
  Inode* r = t_.GetInode(g, Sized(50));
  t_.RefreshFromAttr(g, Sized(10), t_.Ticket());
  EXPECT_EQ(t_.FileSize(r), 10u);
  t_.Release(r);
}

// The written size stands while a holder holds the file for writing or
// bytes of it are in flight, and not a moment longer: a reader left
// holding the file takes replies, and its attributes age, like any other.
TEST_F(InodeTableTest, TheWrittenSizeEndsWithTheLastWriterAndItsBytesInFlight) {
  const FidMsg f = Fid(8, 1, 1);
  Inode* w = t_.GetInode(f, Sized(0));
  t_.HoldForWriting(w);
  t_.ExtendFileSize(w, 5000);
  Inode* r = t_.GetInode(f, Sized(0));
  const int64_t t0 = cctest::TimeSeams::Now();
  cctest::TimeSeams::SetNow(t0 + 10);
  EXPECT_TRUE(t_.fill(f, nullptr)) << "held for writing";
  t_.RefreshFromAttr(f, Sized(777), t_.Ticket());
  EXPECT_EQ(t_.FileSize(r), 5000u);
  t_.Release(w, true);
  t_.RefreshFromAttr(f, Sized(777), t_.Ticket());
  EXPECT_EQ(t_.FileSize(r), 777u);
  cctest::TimeSeams::SetNow(t0 + 20);
  EXPECT_FALSE(t_.fill(f, nullptr)) << "only read now";

  // Bytes a holder wrote without holding for writing count while they are
  // on their way, from where they end; the earlier writer's end is gone.
  r->nwbufs_ = 1;
  t_.ExtendFileSize(r, 900);
  t_.RefreshFromAttr(f, Sized(777), t_.Ticket());
  EXPECT_EQ(t_.FileSize(r), 900u);
  r->nwbufs_ = 0;
  t_.RefreshFromAttr(f, Sized(777), t_.Ticket());
  EXPECT_EQ(t_.FileSize(r), 777u);
  t_.Release(r);
}

TEST_F(InodeTableTest, TheReplyOfAnOwnChangeRacedByAnotherLeavesNoAttributes) {
  const FidMsg f = Fid(7, 1, 1);
  AttrMsg m;
  m.set_filesize(7);
  t_.RefreshFromAttr(f, Sized(1), t_.Ticket());
  const ChangeTicket sent = t_.Ticket();
  t_.NoteChange(f);  // another thread's write came back first
  t_.RefreshAfterChange(f, m, sent);
  EXPECT_FALSE(t_.fill(f, nullptr));
  // Unraced it is taken, and a reply older than it no longer lands.
  const ChangeTicket older = t_.Ticket();
  t_.RefreshAfterChange(f, m, t_.Ticket());
  t_.RefreshFromAttr(f, Sized(1), older);
  FileAttr out;
  ASSERT_TRUE(t_.fill(f, &out));
  EXPECT_EQ(out.filesize, 7u);
  // Held (written or not), the raced reply is what its holders read, and
  // the attributes are asked for again.
  for (bool written : {false, true}) {
    SCOPED_TRACE(written ? "written" : "read");
    const FidMsg h = Fid(7, written ? 3 : 2, 1);
    Inode* held = t_.GetInode(h, Sized(300000));
    t_.RefreshFromAttr(h, Sized(300000), t_.Ticket());
    if (written) t_.ExtendFileSize(held, 300000);
    if (written) t_.NoteTruncation(h, 0);
    const ChangeTicket cut = t_.Ticket();
    t_.NoteChange(h);
    AttrMsg zero;
    zero.set_filesize(0);
    t_.RefreshAfterChange(h, zero, cut);
    EXPECT_EQ(t_.FileSize(held), 0u);
    EXPECT_FALSE(t_.fill(h, nullptr));
    EXPECT_TRUE(held->IsValid());
    t_.RefreshFromAttr(h, Sized(0), t_.Ticket());
    EXPECT_TRUE(t_.fill(h, nullptr));
    t_.Release(held);
  }
}

TEST_F(InodeTableTest, AnOpenOvertakenTooOftenGetsAReferenceToFetchAgain) {
  const FidMsg f = Fid(8, 1, 1);
  Inode* in = t_.GetRefToFetch(f, Sized(1000), "/x");
  ASSERT_NE(in, nullptr);
  EXPECT_FALSE(t_.fill(f, nullptr));
  // The fetch a change overtakes is refused, and it stays to be fetched.
  const ChangeTicket sent = t_.Ticket();
  t_.NoteChange(f);
  t_.RefreshFromAttr(f, Sized(1200), sent);
  EXPECT_FALSE(t_.fill(f, nullptr));
  t_.RefreshFromAttr(f, Sized(1500), t_.Ticket());
  FileAttr out;
  ASSERT_TRUE(t_.fill(f, &out));
  EXPECT_EQ(out.filesize, 1500u);
  // An inode already there keeps its attributes.
  Inode* again = t_.GetRefToFetch(f, Sized(1), "/x");
  EXPECT_EQ(again, in);
  EXPECT_TRUE(t_.fill(f, &out));
  EXPECT_EQ(out.filesize, 1500u);
  t_.Release(again);
  t_.Release(in);
}

TEST_F(InodeTableTest, TheReferenceBeyondTheLimitIsRefusedAcrossThreads) {
  const FidMsg f = Fid(4, 4, 4);
  constexpr int kThreads = 8;
  constexpr int kPerThread = (Inode::kMaxRefs + 1) / kThreads;  // 4096: one too many in all
  std::atomic<int> refused{0};
  std::atomic<Inode*> seen{nullptr};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) {
        Inode* in = t_.GetRef(f, nullptr);
        if (in == nullptr) {
          refused.fetch_add(1);
        } else {
          seen.store(in);
        }
      }
    });
  }
  for (auto& th : ts) th.join();
  EXPECT_EQ(refused.load(), 1);
  Inode* in = seen.load();
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(in->refs(), Inode::kMaxRefs);
  EXPECT_TRUE(in->IsValid());
  // A refused reference changes nothing, and the count did not spill.
  EXPECT_EQ(t_.GetInode(f, Sized(1)), nullptr);
  EXPECT_EQ(in->fileSize(), 0u);
  t_.Release(in);
  EXPECT_EQ(t_.GetRef(f, nullptr), in);
  for (uint32_t i = 0; i < Inode::kMaxRefs; ++i) t_.Release(in);
  EXPECT_FALSE(in->IsValid());
}

TEST_F(InodeTableTest, ConcurrentUseKeepsCountsAndListsConsistent) {
  // Few fids, a two-slot table in effect: holders, refreshers, fillers and
  // invalidators race over the same inodes.
  constexpr int kThreads = 8;
  constexpr int kRounds = 3000;
  std::vector<std::thread> ts;
  std::atomic<int> badHeld{0};
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const FidMsg f = Fid(1, static_cast<uint32_t>((i + t) % 5), 1);
        switch ((i + t) % 4) {
          case 0: {
            Inode* in = t_.GetInode(f, Sized(static_cast<uint64_t>(i)));
            // A held inode keeps its fid until released, even if orphaned.
            if (in->refs() == 0 || in->primaryFid().cinum() != f.cinum()) badHeld.fetch_add(1);
            t_.Release(in);
            break;
          }
          case 1:
            t_.RefreshFromAttr(f, Sized(1), t_.Ticket());
            break;
          case 2:
            t_.fill(f, nullptr);
            break;
          default:
            t_.inval(f, (i & 8) != 0);
            break;
        }
      }
    });
  }
  for (auto& th : ts) th.join();
  EXPECT_EQ(badHeld.load(), 0);
  // Five fids, at most a few inodes each: nothing leaked into new ones
  // beyond the orphans forced out while held.
  EXPECT_LE(t_.numInodes(), 5 + kThreads);
  for (uint32_t c = 0; c < 5; ++c) {
    Inode* in = t_.GetInode(Fid(1, c, 1), Sized(0));
    EXPECT_EQ(in->refs(), 1u);
    t_.Release(in);
  }
}

TEST(InodeTest, NumChunksCountsThePiecesOfARange) {
  constexpr uint64_t C = 256 * 1024;  // above the first 64 KiB
  struct Case {
    uint64_t size, chunk, start, len;
    bool usePri;
    int64_t want;
  } cases[] = {
      {0, C, 0, 0, false, 1},              // empty file
      {0, C, 0, 0, true, 1},               //
      {3 * C, C, 0, 3 * C, true, 4},       // three chunks and the first 64 KiB
      {3 * C, C, 0, 3 * C, false, 3},      //
      {3 * C, C, 0, 100 * C, false, 3},    // cut at the end of the file
      {3 * C, C, 0, ~0ull, false, 3},      // a length that overflows the offset
      {3 * C, C, C, 1, true, 1},           // past the first 64 KiB
      {3 * C, C, 1000, 1, true, 1},        // inside them
      {3 * C, C, C - 1, 2, false, 2},      // two bytes across a chunk border
      {3 * C, C, C + 1, C, false, 2},      // a chunk's length from inside a chunk
      {3 * C, C, 1000, C, true, 3},        // the first 64 KiB, the rest of chunk 0, chunk 1
      {3 * C, C, C, C, false, 1},          // exactly one chunk
      {3 * C, 0, 0, 3 * C, true, 1},       // unchunked
      {3 * C, 65536, 0, 3 * C, true, 12},  // chunks no larger than 64 KiB
      {3 * C, C, 3 * C, 1, false, 0},      // starts at the end
      {3 * C, C, 5 * C, 0, true, 0},       // starts beyond it
      {1, C, 0, 0, false, 1},              //
  };
  for (const Case& c : cases) {
    itab t;
    Inode* in = t.GetInode(Fid(1, 2, 3), Sized(c.size, c.chunk));
    EXPECT_EQ(in->NumChunks(c.start, c.len, c.usePri), c.want)
        << "size " << c.size << " chunk " << c.chunk << " start " << c.start << " len " << c.len;
    t.Release(in);
  }
}

TEST(InodeTest, SizeOnlyGrowsAndTheFirstWriteErrorSticks) {
  itab t;
  Inode* in = t.GetInode(Fid(1, 2, 3), Sized(100));
  t.ExtendFileSize(in, 50);
  EXPECT_EQ(in->fileSize(), 100u);
  t.ExtendFileSize(in, 150);
  EXPECT_EQ(in->fileSize(), 150u);
  EXPECT_EQ(in->writeError(), 0);
  in->SetWriteError(-5);
  in->SetWriteError(-28);
  EXPECT_EQ(in->writeError(), -5);
  t.Release(in);
}

TEST(InodeTest, AnAttributeMessageFillsOnlyWhatItCarries) {
  itab t;
  FileAttr base = Sized(10, 65536);
  base.mode = 0640;
  Inode* in = t.GetInode(Fid(1, 2, 3), base);
  AttrMsg m;
  m.set_filesize(77);
  in = t.upd(Fid(1, 2, 3), &base, &m, false, true, false, "/a/file");
  FileAttr out;
  t.CopyAttr(in, &out);
  // The message wins over the record; what it lacks stays.
  EXPECT_EQ(out.filesize, 77u);
  EXPECT_EQ(out.mode, 0640);
  EXPECT_EQ(out.chunksize, 65536u);
  EXPECT_EQ(out.attrs_valid, 1);
  EXPECT_STREQ(in->path(), "/a/file");
  t.Release(in);
}

}  // namespace
}  // namespace fs
}  // namespace vorn
