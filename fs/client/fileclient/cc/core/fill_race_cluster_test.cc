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
#include "fs/common/errors.h"
#include "testing/testutil/held_call.h"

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
            c_->InvalidateInodeForPath(Here(d));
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

TEST_F(FillRaceTest, AReplyOlderThanAWriteAndCloseLeavesTheWrittenSize) {
  enum Call { kList, kStat, kOpen };
  struct Case {
    const char* what;
    uint32_t proc;
    Call call;
  } cases[] = {{"listing", ReaddirProc, kList},
               {"stat", PathWalkPlusProc, kStat},
               {"open", PathWalkPlusProc, kOpen}};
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
            opened = c_->Open(Here(name).c_str(), &e, true, nullptr, 0);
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
