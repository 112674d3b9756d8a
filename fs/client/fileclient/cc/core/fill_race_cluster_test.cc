// Replies that a change of this client overtakes: the file server answered
// a listing or a walk, and before the client took the reply in, another of
// its threads renamed, removed or wrote what the reply names. The mini
// cluster keeps the served reply (kHoldReply) until the change is done, so
// the order is the one asserted, never a race.
#include <gtest/gtest.h>
#include <sys/uio.h>

#include <functional>
#include <string>

#include "fs/client/fileclient/cc/core/namespace_testutil.h"
#include "fs/client/fileclient/cc/core/writebuffer.h"
#include "fs/common/errors.h"
#include "fs/proto/file_time.h"
#include "testing/testutil/held_call.h"
#include "testing/testutil/joining_thread.h"

namespace vorn {
namespace fs {
namespace {

class FillRaceTest : public nstest::NamespaceTest {
 protected:
  // Runs `call` while the server keeps its reply of `proc`; once the reply
  // waits there, runs `change`, then lets it go.
  void WithReplyHeld(uint32_t proc, const std::function<void()>& call,
                     const std::function<void()>& change) {
    testutil::WithCallHeld(mc_, 1, kFileServerProg, proc, minicluster::FaultAction::kHoldReply,
                           call, change);
  }
  std::string Dir() const { return "/" + base_name_; }
  void List() {
    VrnClient::AttrList list;
    EXPECT_EQ(c_->Readdirplus(base_, Dir().c_str(), &list, false, false, false), 0);
  }
  // A new file of `name`, held, with `bytes` written (buffered).
  Inode* Written(const std::string& name, size_t bytes) {
    FileAttr attr;
    attr.mode = 0644;
    int err = 0;
    Inode* w = c_->Create(base_, name.c_str(), attr, nullptr, &err, nullptr, nullptr);
    EXPECT_NE(w, nullptr) << err;
    if (w != nullptr && bytes > 0) Append(w, 0, bytes);
    return w;
  }
  void Append(Inode* w, uint64_t at, size_t bytes) {
    const std::string data(bytes, 'w');
    struct iovec v = {const_cast<char*>(data.data()), data.size()};
    EXPECT_EQ(c_->Write(w, at, static_cast<int32_t>(data.size()), 1, &v),
              static_cast<int>(data.size()));
  }
  // What a stat of the fid says of its size.
  uint64_t StatSize(const FidMsg& fid) {
    FileAttr a;
    EXPECT_EQ(c_->Getattr(fid, &a, nullptr), 0);
    return a.filesize;
  }
  // The size a holder reads and a stat's are `want`; the holder closes.
  void ExpectSizeAndClose(Inode* held, uint64_t want) {
    EXPECT_EQ(c_->inodeTable()->FileSize(held), want);
    EXPECT_EQ(StatSize(held->primaryFid()), want);
    EXPECT_EQ(c_->Close(held), 0);
  }
  // Waits until the server holds the reply of the n-th call of proc since
  // seq (and no other).
  static bool HeldNth(uint32_t proc, uint64_t seq, size_t n) {
    return testutil::Eventually(
        [&] { return Calls(proc, seq).size() == n && mc_->HeldCalls(1) == 1; });
  }
};

TEST_F(FillRaceTest, AListingOlderThanARenameOrRemovalLeavesTheOldNameOut) {
  for (bool rename : {true, false}) {
    SCOPED_TRACE(rename ? "rename" : "remove");
    const std::string d = rename ? "renamed" : "removed";
    const std::string moved = d + "-moved";
    FidMsg made;
    ASSERT_EQ(c_->Mkdir(base_, d, 0, 0755, &made, false, 0, nullptr, nullptr), 0);
    WithReplyHeld(
        ReaddirProc, [&] { List(); },
        [&] {
          // What the C API and the natives do after each of these.
          if (rename) {
            ASSERT_EQ(c_->Rename(base_, base_, d, moved), 0);
            const std::string gone[] = {Here(d), Here(moved)};
            const char* paths[] = {gone[0].c_str(), gone[1].c_str()};
            c_->RemoveFromFidcache(2, paths);
          } else {
            ASSERT_EQ(c_->Rmdir(base_, d), 0);
            const std::string gone = Here(d);
            const char* paths[] = {gone.c_str()};
            c_->RemoveFromFidcache(1, paths);
          }
        });
    FidMsg fid;
    EXPECT_EQ(Walk(Here(d), &fid), ErrNoEntry);
    if (rename) {
      EXPECT_EQ(nstest::FidText(WalkOk(Here(moved))), nstest::FidText(made));
    }
  }
  // Without a change in between the same listing fills the cache: a
  // look-up of a listed name sends nothing.
  FidMsg made;
  ASSERT_EQ(c_->Mkdir(base_, "kept", 0, 0755, &made, false, 0, nullptr, nullptr), 0);
  List();
  const uint64_t seq = LastSeq();
  EXPECT_EQ(nstest::FidText(WalkOk(Here("kept"))), nstest::FidText(made));
  EXPECT_TRUE(Calls(PathWalkPlusProc, seq).empty());
}

// An open whose walk was answered before this client removed the file and
// made another at its path (or renamed another over it) never holds the
// removed file: with the path cache it walks again and holds the new one,
// the directory cached or not; without the cache, which keeps no log of
// removals, the removed fid's noted change fails it.
TEST_F(FillRaceTest, AnOpenOlderThanItsOwnClientsRemovalNeverHoldsTheRemovedFile) {
  const struct {
    const char* name;
    bool dirCached;
    bool rename;  // another file renamed over it, else removed and made again
    bool cacheOff;
    int err;      // of the open; 0: it holds the new file
  } cases[] = {
      {"walked", false, false, false, 0},
      {"below-a-cached-dir", true, false, false, 0},
      {"renamed-over", false, true, false, 0},
      {"without-the-cache", false, false, true, ErrStale},
      {"renamed-over-without-the-cache", false, true, true, ErrStale},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    if (k.cacheOff) {
      DestroyVrnClient(c_);
      const uint64_t cldb = cctest::IpPort(mc_->ip(0), mc_->port(0));
      c_ = CreateVrnClient(mc_->cluster_name().c_str(), &cldb, 1, 0, 0, 0, nullptr, nullptr, true);
      ASSERT_NE(c_, nullptr);
    }
    Inode* w = Written(k.name, 0);
    ASSERT_NE(w, nullptr);
    const FidMsg old = w->primaryFid();
    ASSERT_EQ(c_->Close(w), 0);
    if (k.dirCached) WalkOk(Dir());
    Inode* opened = nullptr;
    int err = -1;
    FidMsg made;
    WithReplyHeld(
        PathWalkPlusProc, [&] { opened = c_->Open(Here(k.name).c_str(), &err, true, nullptr, 0); },
        [&] {
          // What the C API and the natives do: the fid at the name is known.
          const std::string from = std::string(k.name) + "-new";
          Inode* again = nullptr;
          if (k.rename) {
            again = Written(from, 0);
          } else {
            ASSERT_EQ(c_->Unlink(base_, k.name, &old), 0);
            again = Written(k.name, 0);
          }
          ASSERT_NE(again, nullptr);
          made = again->primaryFid();
          EXPECT_EQ(c_->Close(again), 0);
          if (k.rename) {
            ASSERT_EQ(c_->Rename(base_, base_, from, k.name, &old), 0);
          }
          const std::string gone[] = {Here(k.name), Here(from)};
          const char* paths[] = {gone[0].c_str(), gone[1].c_str()};
          c_->RemoveFromFidcache(2, paths);
        });
    ASSERT_NE(nstest::FidText(made), nstest::FidText(old));
    if (k.err != 0) {
      EXPECT_EQ(opened, nullptr);
      EXPECT_EQ(err, k.err);
    } else {
      ASSERT_NE(opened, nullptr) << err;
      EXPECT_EQ(nstest::FidText(opened->primaryFid()), nstest::FidText(made));
    }
    if (opened != nullptr) {
      EXPECT_EQ(c_->Close(opened), 0);
    }
  }
}

TEST_F(FillRaceTest, AReplyOlderThanAWriteAndCloseLeavesTheWrittenSize) {
  enum Call { kList, kStat, kOpen, kOpenFid };
  struct Case {
    const char* what;
    uint32_t proc;
    Call call;
  } cases[] = {{"listing", ReaddirProc, kList},
               {"stat", PathWalkPlusProc, kStat},
               {"open", PathWalkPlusProc, kOpen},
               {"openfid", PathWalkPlusProc, kOpenFid}};
  const std::string data(200, 'w');
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const std::string name = std::string("f-") + k.what;
    FileAttr attr;
    attr.mode = 0644;
    int err = 0;
    Inode* w = c_->Create(base_, name.c_str(), attr, nullptr, &err, nullptr, nullptr);
    ASSERT_NE(w, nullptr) << err;
    Inode* opened = nullptr;
    WithReplyHeld(
        k.proc,
        [&] {
          if (k.call == kList) {
            List();
          } else if (k.call == kStat) {
            FidMsg fid;
            FileAttr seen;
            EXPECT_EQ(Walk(Here(name), &fid, true, &seen), 0);
          } else {
            int e = 0;
            opened = k.call == kOpen ? c_->Open(Here(name).c_str(), &e, true, nullptr, 0)
                                     : c_->OpenFid(base_, name.c_str(), nullptr, 0, &e);
            EXPECT_NE(opened, nullptr) << e;
          }
        },
        [&] {
          struct iovec v = {const_cast<char*>(data.data()), data.size()};
          EXPECT_EQ(c_->Write(w, 0, static_cast<int32_t>(data.size()), 1, &v),
                    static_cast<int>(data.size()));
          EXPECT_EQ(c_->Close(w), 0);
        });
    if (opened != nullptr) {
      EXPECT_EQ(c_->inodeTable()->FileSize(opened), data.size());
      EXPECT_EQ(c_->Close(opened), 0);
    }
    Inode* r = c_->Open(Here(name).c_str(), &err, true, nullptr, 0);
    ASSERT_NE(r, nullptr) << err;
    EXPECT_EQ(c_->inodeTable()->FileSize(r), data.size());
    EXPECT_EQ(c_->Close(r), 0);
    // A stat of the path says the same.
    FidMsg fid;
    FileAttr a;
    ASSERT_EQ(Walk(Here(name), &fid, true, &a), 0);
    EXPECT_EQ(a.filesize, data.size());
  }
}

// A second open of a file whose writer still holds it: the server's size
// lacks the bytes not flushed yet, the writer's inode has them.
TEST_F(FillRaceTest, AnOpenBesideTheWriterKeepsTheBytesNotFlushedYet) {
  const std::string data(300, 'b');
  FileAttr attr;
  attr.mode = 0644;
  int err = 0;
  Inode* w = c_->Create(base_, "held", attr, nullptr, &err, nullptr, nullptr);
  ASSERT_NE(w, nullptr) << err;
  struct iovec v = {const_cast<char*>(data.data()), data.size()};
  ASSERT_EQ(c_->Write(w, 0, static_cast<int32_t>(data.size()), 1, &v),
            static_cast<int>(data.size()));
  Inode* r = c_->Open(Here("held").c_str(), &err, true, nullptr, 0);
  ASSERT_EQ(r, w) << err;
  EXPECT_EQ(c_->inodeTable()->FileSize(w), data.size());
  EXPECT_EQ(c_->Close(r), 0);
  EXPECT_EQ(c_->Close(w), 0);
}

// Replies to this client's own create and set of attributes, answered
// before its buffered bytes reached the server, leave the bytes counted: in
// the writer's size, a stat's and what a read of them returns.
TEST_F(FillRaceTest, RepliesToItsOwnCreateAndSetattrKeepTheBytesItWrote) {
  enum Call { kCreate, kChmod, kUtime, kWalk, kOpenFid };
  const struct {
    const char* what;
    Call call;
  } cases[] = {{"create of the name", kCreate},
               {"chmod", kChmod},
               {"utime", kUtime},
               {"stat that walks the path", kWalk},
               {"open by the parent's fid", kOpenFid}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    const std::string name = std::string("own-") + k.what;
    Inode* w = Written(name, 300);
    ASSERT_NE(w, nullptr);
    const FidMsg fid = w->primaryFid();
    if (k.call == kCreate) {
      FileAttr attr;
      attr.mode = 0644;
      int err = 0;
      Inode* again = c_->Create(base_, name.c_str(), attr, nullptr, &err, nullptr, nullptr);
      EXPECT_EQ(err, ErrExists);
      EXPECT_EQ(again, w);
      if (again != nullptr) {
        EXPECT_EQ(c_->Close(again), 0);
      }
    } else if (k.call == kWalk) {
      FidMsg walked;
      FileAttr seen;
      ASSERT_EQ(Walk(Here(name), &walked, true, &seen), 0);
      EXPECT_EQ(seen.filesize, 300u);
    } else if (k.call == kOpenFid) {
      int err = 0;
      Inode* again = c_->OpenFid(base_, name.c_str(), nullptr, 0, &err);
      EXPECT_EQ(again, w) << err;
      if (again != nullptr) {
        EXPECT_EQ(c_->Close(again), 0);
      }
    } else {
      FileAttr set;
      set.set_mask = k.call == kChmod ? kSetMode : kSetMtime;
      set.mode = 0600;
      set.mtime = 1700000000000ll;
      EXPECT_EQ(c_->Setattr(fid, set), 0);
    }
    EXPECT_EQ(c_->inodeTable()->FileSize(w), 300u);
    EXPECT_EQ(StatSize(fid), 300u);
    // A read after the bytes went out reads them all.
    EXPECT_EQ(w->FlushAndWait(c_, 0), 0);
    std::string buf(400, '\0');
    struct iovec v = {&buf[0], buf.size()};
    bool eof = false;
    uint64_t local = 0;
    EXPECT_EQ(c_->ReadRPC(w, 0, 400, 400, 1, &v, &eof, nullptr, &local, nullptr, nullptr, 0,
                          nullptr),
              300);
    EXPECT_EQ(c_->Close(w), 0);
  }
}

// A truncation of a held file whose reply is taken after other changes of
// this client: what the holder reads follows the cut.
TEST_F(FillRaceTest, ATruncationsOwnReplyIsWhatAHolderOfTheFileReads) {
  const struct {
    const char* what;
    bool sameFile;
  } cases[] = {{"1000 changes of other files while it was out", false},
               {"a change of the same file while it was out", true}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    const std::string name = std::string("cut-") + (k.sameFile ? "same" : "others");
    Inode* w = Written(name, 3000);
    ASSERT_NE(w, nullptr);
    const FidMsg fid = w->primaryFid();
    EXPECT_EQ(c_->Close(w), 0);
    int err = 0;
    Inode* r = c_->Open(Here(name).c_str(), &err, true, nullptr, 0);
    ASSERT_NE(r, nullptr) << err;
    ASSERT_EQ(c_->inodeTable()->FileSize(r), 3000u);
    for (uint32_t proc : {SetattrProc, SetattrSUProc}) {
      ASSERT_EQ(mc_->AddFault(1, kFileServerProg, proc, minicluster::FaultAction::kHoldReply), 0);
    }
    std::thread t([&] {
      FileAttr cut;
      cut.set_mask = kSetTruncate;
      EXPECT_EQ(c_->Setattr(fid, cut), 0);
    });
    const bool held = testutil::Eventually([] { return mc_->HeldCalls(1) == 1; });
    EXPECT_TRUE(held);
    if (k.sameFile) {
      c_->inodeTable()->NoteChange(fid);
    } else {
      // What the write replies and closes of other files note.
      for (uint32_t i = 1; i <= 1000; ++i) {
        FidMsg other = fid;
        other.set_cinum(fid.cinum() + i);
        c_->inodeTable()->NoteChange(other);
      }
    }
    EXPECT_GE(mc_->HeldCalls(1, true), 0);
    t.join();
    EXPECT_EQ(mc_->ClearFaults(1), 0);
    ExpectSizeAndClose(r, 0);
  }
}

// An open whose walk and two attribute fetches were each overtaken by a
// write and close of the file: the attributes it keeps are checked too.
TEST_F(FillRaceTest, AnOpenOvertakenThreeTimesChecksWhatItKeeps) {
  Inode* w = Written("thrice", 1000);
  ASSERT_NE(w, nullptr);
  const FidMsg fid = w->primaryFid();
  const uint64_t chunk = w->chunkSize();
  EXPECT_EQ(c_->Close(w), 0);
  const uint64_t seq = LastSeq();
  ASSERT_EQ(mc_->AddFault(1, kFileServerProg, PathWalkPlusProc,
                          minicluster::FaultAction::kHoldReply),
            0);
  ASSERT_EQ(
      mc_->AddFault(1, kFileServerProg, GetattrProc, minicluster::FaultAction::kHoldReply, 0, 2),
      0);
  Inode* opened = nullptr;
  // A step that fails leaves the open held: clearing the faults lets it end.
  testutil::JoiningThread t(
      [&] {
        int e = 0;
        opened = c_->Open(Here("thrice").c_str(), &e, true, nullptr, 0);
        EXPECT_NE(opened, nullptr) << e;
      },
      [] { EXPECT_EQ(mc_->ClearFaults(1), 0); });
  // Each held reply is overtaken by an append of this client and its close.
  uint64_t size = 1000;
  const struct {
    uint32_t proc;
    size_t nth;
    size_t bytes;
  } steps[] = {{PathWalkPlusProc, 1, 100}, {GetattrProc, 1, 100}, {GetattrProc, 2, 300}};
  for (const auto& s : steps) {
    ASSERT_TRUE(HeldNth(s.proc, seq, s.nth));
    Inode* a = c_->OpenFidWithParams(fid, nullptr, 0, chunk, size);
    ASSERT_NE(a, nullptr);
    Append(a, size, s.bytes);
    EXPECT_EQ(c_->Close(a), 0);
    size += s.bytes;
    EXPECT_GE(mc_->ReleaseHeldCalls(1), 0);
  }
  t.join();
  EXPECT_EQ(mc_->ClearFaults(1), 0);
  ASSERT_NE(opened, nullptr);
  ExpectSizeAndClose(opened, 1500);
}

// A read that opens the file it reads (by fid, or by its name in a
// directory) while this client appends to the file and closes it: the
// inode it hands out has the appended size, which bounds later reads.
TEST_F(FillRaceTest, AReadThatOpensTheFileKeepsTheSizeOfALaterAppend) {
  for (bool byName : {false, true}) {
    SCOPED_TRACE(byName ? "by name" : "by fid");
    const std::string name = byName ? "read-name" : "read-fid";
    Inode* w = Written(name, 1000);
    ASSERT_NE(w, nullptr);
    const FidMsg fid = w->primaryFid();
    const uint64_t chunk = w->chunkSize();
    EXPECT_EQ(c_->Close(w), 0);
    Inode* opened = nullptr;
    WithReplyHeld(
        ReadFileV2Proc,
        [&] {
          std::string buf(100, '\0');
          struct iovec v = {&buf[0], buf.size()};
          bool eof = false;
          uint64_t local = 0;
          EXPECT_EQ(c_->ReadRPC(nullptr, 0, 100, 100, 1, &v, &eof, nullptr, &local,
                                byName ? &base_ : &fid, byName ? name.c_str() : nullptr, 0,
                                &opened),
                    100);
        },
        [&] {
          Inode* a = c_->OpenFidWithParams(fid, nullptr, 0, chunk, 1000);
          ASSERT_NE(a, nullptr);
          Append(a, 1000, 500);
          EXPECT_EQ(c_->Close(a), 0);
        });
    ASSERT_NE(opened, nullptr);
    ExpectSizeAndClose(opened, 1500);
  }
}

// A write whose reply the server made before this client set the file's
// mode or times, and which the client takes in after that set: the set is
// what a stat of this client says. Another write of the file whose reply
// comes in between is no such change: the held reply is taken as it would
// be alone, and the stat asks the server nothing.
TEST_F(FillRaceTest, AWriteReplyOlderThanASetOfAttributesLeavesTheSet) {
  enum Between { kChmod, kUtime, kWrite };
  const struct {
    const char* what;
    Between between;
  } cases[] = {{"chmod", kChmod}, {"utime", kUtime}, {"another write", kWrite}};
  constexpr int64_t kSetTime = 1700000000000ll;  // ms, before any write here
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    Inode* w = Written(std::string("set-") + k.what, 300);
    ASSERT_NE(w, nullptr);
    const FidMsg fid = w->primaryFid();
    // The procedure the client picks is its own: both are held once.
    for (uint32_t proc : {WriteFileProc, WriteFileV2Proc}) {
      ASSERT_EQ(mc_->AddFault(1, kFileServerProg, proc, minicluster::FaultAction::kHoldReply), 0);
    }
    testutil::JoiningThread flush([&] { EXPECT_EQ(w->FlushAndWait(c_, 0), 0); },
                                  [] { EXPECT_EQ(mc_->ClearFaults(1), 0); });
    ASSERT_TRUE(testutil::Eventually([] { return mc_->HeldCalls(1) == 1; }));
    if (k.between == kWrite) {
      Append(w, 300, 300);
      EXPECT_EQ(w->Flush(c_, 0, 0), 0);
      // Its reply is in once the held buffer is the only one left.
      ASSERT_TRUE(testutil::Eventually([&] {
        InodeStripe* st = InodeLock(w);
        port::MutexLock l(&st->mu);
        return w->nwbufs_ == 1;
      }));
    } else {
      FileAttr set;
      set.set_mask = k.between == kChmod ? kSetMode : kSetMtime;
      set.mode = 0600;
      set.mtime = kSetTime;
      ASSERT_EQ(c_->Setattr(fid, set), 0);
    }
    const uint64_t seq = LastSeq();
    EXPECT_EQ(mc_->ReleaseHeldCalls(1), 1);
    flush.join();
    EXPECT_EQ(mc_->ClearFaults(1), 0);
    FileAttr seen;
    ASSERT_EQ(c_->Getattr(fid, &seen, nullptr), 0);
    if (k.between == kChmod) {
      EXPECT_EQ(seen.mode & 07777, 0600);
    } else if (k.between == kUtime) {
      EXPECT_EQ(seen.mtime, kSetTime);
    } else {
      EXPECT_TRUE(Calls(GetattrProc, seq).empty());
      // The modification time of the later write, which the server keeps.
      GetattrRequest req;
      *req.mutable_fid() = fid;
      GetattrResponse resp;
      ASSERT_EQ(c_->CallFileServer(kFileServerProg, GetattrProc, fid, false, req, &resp), 0);
      EXPECT_EQ(seen.mtime, FileTimeToMs(resp.attr().mtime()));
    }
    EXPECT_EQ(c_->Close(w), 0);
  }
}

// Only real changes are noted: a reader's close of the file an open looks
// up, or a rename within one directory, costs no further request.
TEST_F(FillRaceTest, AReadersCloseAndARenameInOneDirectoryCostNoRequest) {
  Inode* w = Written("read", 100);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(c_->Close(w), 0);
  uint64_t seq = LastSeq();
  Inode* opened = nullptr;
  WithReplyHeld(
      PathWalkPlusProc,
      [&] {
        int e = 0;
        opened = c_->Open(Here("read").c_str(), &e, true, nullptr, 0);
        EXPECT_NE(opened, nullptr) << e;
      },
      [&] {
        int e = 0;
        Inode* r = c_->Open(Here("read").c_str(), &e, true, nullptr, 0);
        ASSERT_NE(r, nullptr) << e;
        EXPECT_EQ(c_->Close(r), 0);
      });
  ASSERT_NE(opened, nullptr);
  EXPECT_EQ(c_->inodeTable()->FileSize(opened), 100u);
  EXPECT_TRUE(Calls(GetattrProc, seq).empty());
  EXPECT_EQ(c_->Close(opened), 0);

  FileAttr dir;
  ASSERT_EQ(c_->Getattr(base_, &dir, nullptr), 0);
  ASSERT_EQ(c_->Rename(base_, base_, "read", "renamed"), 0);
  seq = LastSeq();
  ASSERT_EQ(c_->Getattr(base_, &dir, nullptr), 0);
  EXPECT_TRUE(Calls(GetattrProc, seq).empty());
}

// A stat whose cached fid the server no longer knows forgets that fid
// only: the file made again at the path meanwhile, held by its writer,
// keeps its inode and its buffered bytes.
TEST_F(FillRaceTest, AFailedFetchOfACachedFidLeavesWhatThePathNamesNow) {
  FileAttr attr;
  attr.mode = 0644;
  int err = 0;
  Inode* old = c_->Create(base_, "again", attr, Here("again").c_str(), &err, nullptr, nullptr);
  ASSERT_NE(old, nullptr) << err;
  const FidMsg oldFid = old->primaryFid();
  ASSERT_EQ(c_->Close(old), 0);
  // Not answered from the inode table: the stat asks the server.
  c_->InvalidateInode(oldFid);
  const std::string data(50, 'n');
  struct iovec v = {const_cast<char*>(data.data()), data.size()};
  Inode* w = nullptr;
  testutil::WithCallHeld(
      mc_, 1, kFileServerProg, GetattrProc, minicluster::FaultAction::kHold,
      [&] {
        FidMsg fid;
        FileAttr seen;
        EXPECT_EQ(Walk(Here("again"), &fid, true, &seen), 0);
      },
      [&] {
        ASSERT_EQ(c_->Unlink(base_, "again"), 0);
        const std::string gone = Here("again");
        const char* paths[] = {gone.c_str()};
        c_->RemoveFromFidcache(1, paths);
        w = c_->Create(base_, "again", attr, Here("again").c_str(), &err, nullptr, nullptr);
        ASSERT_NE(w, nullptr) << err;
        EXPECT_EQ(c_->Write(w, 0, static_cast<int32_t>(data.size()), 1, &v),
                  static_cast<int>(data.size()));
      });
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(c_->inodeTable()->FileSize(w), data.size());
  EXPECT_EQ(c_->Write(w, data.size(), static_cast<int32_t>(data.size()), 1, &v),
            static_cast<int>(data.size()));
  EXPECT_EQ(c_->Close(w), 0);
  Inode* r = c_->Open(Here("again").c_str(), &err, true, nullptr, 0);
  ASSERT_NE(r, nullptr) << err;
  EXPECT_EQ(c_->inodeTable()->FileSize(r), 2 * data.size());
  EXPECT_EQ(c_->Close(r), 0);
}

}  // namespace
}  // namespace fs
}  // namespace vorn
