// Creating directory paths and removing trees against the mini cluster:
// what was created, removed and kept, and what the servers were asked.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fs/client/fileclient/cc/core/cluster_testutil.h"
#include "fs/client/fileclient/cc/core/namespace_testutil.h"
#include "fs/common/errors.h"
#include "fs/proto/fileserver.pb.h"

namespace vorn {
namespace fs {
namespace {

using minicluster::FaultAction;
using nstest::Dir;
using nstest::FidText;
using nstest::File;
using nstest::Link;
using nstest::VolLink;

class DirTreeTest : public nstest::NamespaceTest {
 protected:
  int MakeDirs(const std::string& parent, const char* child, FidMsg* fid,
               bool createMissing = true) {
    return c_->TraverseAndCreateDirs(parent.c_str(), child, nullptr, 0, 0755, fid, false, 0,
                                     createMissing, nullptr);
  }
  bool Exists(const std::string& path, bool followLast = true) {
    FidMsg fid;
    return Walk(path, &fid, followLast) == 0;
  }
};

TEST_F(DirTreeTest, MissingParentsAreCreatedInOrderAndCached) {
  const uint64_t seq = LastSeq();
  FidMsg d;
  ASSERT_EQ(MakeDirs(Here("a/b/c"), "d", &d), 0);
  auto made = Sent<MkdirRequest>(MkdirSUProc, seq);
  std::vector<std::string> names;
  for (const auto& m : made) names.push_back(m.name());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c", "d"}));
  // One walk found where the path stops; each created directory is cached
  // under its own path.
  EXPECT_EQ(Calls(PathWalkPlusProc, seq).size(), 1u);
  for (const char* p : {"a", "a/b", "a/b/c", "a/b/c/d"}) {
    FidMsg cached;
    ASSERT_TRUE(c_->fidCache()->Lookup(Here(p), &cached)) << p;
    ASSERT_TRUE(c_->RemoveFidCacheEntry(Here(p), &cached));
    EXPECT_EQ(FidText(WalkOk(Here(p))), FidText(cached)) << p;
  }
  EXPECT_EQ(FidText(WalkOk(Here("a/b/c/d"))), FidText(d));
}

TEST_F(DirTreeTest, ExistingPathsCostNoCreationAndACachedParentNoWalk) {
  MakeHere({Dir("x"), Dir("x/y"), File("x/f")});
  const FidMsg y = WalkOk(Here("x/y"));
  DestroyVrnClient(c_);  // nothing cached
  c_ = cctest::NewClusterClient(*mc_);
  ASSERT_NE(c_, nullptr);
  uint64_t seq = LastSeq();
  FidMsg got;
  ASSERT_EQ(MakeDirs(Here("x/y"), nullptr, &got), 0);
  EXPECT_EQ(FidText(got), FidText(y));
  EXPECT_TRUE(Calls(MkdirSUProc, seq).empty());
  // With the parent cached only the child's mkdir goes out, and an
  // existing directory counts as created.
  ASSERT_EQ(MakeDirs(Here("x"), nullptr, &got), 0);
  seq = LastSeq();
  ASSERT_EQ(MakeDirs(Here("x"), "y", &got), 0);
  EXPECT_EQ(FidText(got), FidText(y));
  EXPECT_TRUE(Calls(PathWalkPlusProc, seq).empty());
  EXPECT_EQ(Calls(MkdirSUProc, seq).size(), 1u);
  // A file in the way is no directory to go on in: 17, the out fid kept.
  FidMsg kept = root_;
  EXPECT_EQ(MakeDirs(Here("x"), "f", &kept), ErrExists);
  EXPECT_EQ(FidText(kept), FidText(root_));
  EXPECT_EQ(MakeDirs(Here("x/f"), "g", &kept), 20);
}

TEST_F(DirTreeTest, AStaleCachedParentIsWalkedAgain) {
  // The cache still names a directory that is gone (removed behind this
  // client's back): its mkdir answers 116, and the path is walked anew.
  FidMsg gone;
  ASSERT_EQ(c_->Mkdir(base_, "p", 0, 0755, &gone, false, 0, nullptr, nullptr), 0);
  c_->fidCache()->Insert(Here("p"), gone, c_->fidCache()->Ticket());
  // Another client's removal: this one's own would drop the entry.
  VrnClient* other = cctest::NewClusterClient(*mc_);
  ASSERT_NE(other, nullptr);
  const int removed = other->Rmdir(base_, "p");
  DestroyVrnClient(other);
  ASSERT_EQ(removed, 0);
  const uint64_t seq = LastSeq();
  FidMsg child;
  ASSERT_EQ(MakeDirs(Here("p"), "c", &child), 0);
  EXPECT_EQ(Calls(PathWalkPlusProc, seq).size(), 1u);
  std::vector<std::string> names;
  for (const auto& m : Sent<MkdirRequest>(MkdirSUProc, seq)) names.push_back(m.name());
  EXPECT_EQ(names, (std::vector<std::string>{"c", "p", "c"}));
  FidMsg p;
  ASSERT_TRUE(c_->fidCache()->Lookup(Here("p"), &p));
  EXPECT_NE(FidText(p), FidText(gone));
  ASSERT_TRUE(c_->RemoveFidCacheEntry(Here("p/c"), &p));
  EXPECT_EQ(FidText(WalkOk(Here("p/c"))), FidText(child));
}

TEST_F(DirTreeTest, WithoutCreateMissingAMissingParentIsAnError) {
  const uint64_t seq = LastSeq();
  FidMsg fid;
  EXPECT_EQ(MakeDirs(Here("no/such"), "c", &fid, false), ErrNoEntry);
  EXPECT_TRUE(Calls(MkdirSUProc, seq).empty());
  EXPECT_FALSE(Exists(Here("no")));
}

TEST_F(DirTreeTest, OverlongPathsAreRefusedBeforeAnyRequest) {
  // Paths of one-letter components, so that only the length decides.
  auto path = [](size_t len) {
    std::string p;
    while (p.size() < len) p += p.size() + 2 <= len ? "/q" : "q";
    return p;
  };
  struct Case {
    size_t parent;
    const char* child;
    int rc;
  } cases[] = {
      {4090, "abcde", ErrNameTooLong},  // 4096 with the separator
      {4096, nullptr, ErrNameTooLong},
      {4089, "abcde", ErrNoEntry},  // fits: walked, and "q" does not exist
      {4095, nullptr, ErrNoEntry},
  };
  for (const auto& k : cases) {
    const std::string p = path(k.parent);
    ASSERT_EQ(p.size(), k.parent);
    const uint64_t seq = LastSeq();
    FidMsg fid;
    EXPECT_EQ(MakeDirs(p, k.child, &fid, false), k.rc) << k.parent;
    EXPECT_EQ(Calls(0, seq).size(), k.rc == ErrNameTooLong ? 0u : 1u) << k.parent;
  }
}

TEST_F(DirTreeTest, DirectoriesMadeBeyondAVolumeLinkAreNotCachedUnderTheWrongPath) {
  MakeHere({VolLink("tov2", "vol2")});
  FidMsg y;
  ASSERT_EQ(MakeDirs(Here("tov2/newx"), "y", &y), 0);
  const FidMsg vol2 = VolumeRoot("vol2");
  FidMsg x;
  ASSERT_EQ(c_->LookupFid("newx", nullptr, nullptr, &x, true, &vol2, nullptr, nullptr), 0);
  EXPECT_EQ(x.cid(), vol2.cid());
  // The walk's last request named "newx" from the volume's root: no key of
  // the cluster root may take it.
  FidMsg wrong;
  EXPECT_FALSE(c_->fidCache()->Lookup("/newx", &wrong));
  EXPECT_FALSE(Exists("/newx"));
  // The child's key is built from the caller's path and holds.
  FidMsg cached;
  ASSERT_TRUE(c_->fidCache()->Lookup(Here("tov2/newx/y"), &cached));
  EXPECT_EQ(FidText(cached), FidText(y));
  EXPECT_EQ(c_->Rmdirs(vol2, "newx"), 0);
}

// --- Tree removal.

TEST_F(DirTreeTest, RemovingATreeLeavesLinkTargetsAndLinkedVolumesAlone) {
  MakeHere({Dir("keep"), File("keep/precious"), Dir("t"), File("t/f"), Dir("t/sub"),
            Dir("t/sub/deeper"), File("t/sub/deeper/g"), Link("t/sub/tokeep", Here("keep")),
            Link("t/tokeepfile", Here("keep/precious")), VolLink("t/sub/v2", "vol2"),
            VolLink("t/dangling", "no.such.volume"), File("t/z")});
  const FidMsg vol2 = VolumeRoot("vol2");
  const uint64_t seq2 = LastSeq(2);
  const uint64_t seq = LastSeq();
  ASSERT_EQ(c_->Rmdirs(base_, "t"), 0);
  EXPECT_FALSE(Exists(Here("t")));
  EXPECT_TRUE(Exists(Here("keep/precious")));
  FidMsg f;
  EXPECT_EQ(c_->LookupFid("sub/f", nullptr, nullptr, &f, true, &vol2, nullptr, nullptr), 0);
  // The other volume's server was never asked to list or remove anything,
  // and each link went as a link: volume links with rmdir, symbolic links
  // with unlink.
  for (uint32_t proc : {ReaddirProc, UnlinkProc, RmdirProc}) {
    EXPECT_TRUE(Calls(proc, seq2, 2).empty()) << proc;
  }
  std::vector<std::string> rmdirs, unlinks;
  for (const auto& r : Sent<RmdirRequest>(RmdirProc, seq)) rmdirs.push_back(r.name());
  for (const auto& r : Sent<UnlinkRequest>(UnlinkProc, seq)) unlinks.push_back(r.name());
  EXPECT_EQ(rmdirs, (std::vector<std::string>{"deeper", "v2", "sub", "dangling", "t"}));
  EXPECT_EQ(unlinks, (std::vector<std::string>{"f", "g", "tokeep", "tokeepfile", "z"}));
}

TEST_F(DirTreeTest, ATopNameThatIsALinkIsRemovedAsTheLinkOnly) {
  MakeHere({Dir("target"), File("target/x"), Link("sl", Here("target")), VolLink("vl", "vol2")});
  const FidMsg vol2 = VolumeRoot("vol2");
  const uint64_t seq2 = LastSeq(2);
  ASSERT_EQ(c_->Rmdirs(base_, "sl"), 0);
  ASSERT_EQ(c_->Rmdirs(base_, "vl"), 0);
  EXPECT_EQ(Names(base_), std::vector<std::string>{"target"});
  EXPECT_TRUE(Exists(Here("target/x")));
  EXPECT_TRUE(Calls(ReaddirProc, seq2, 2).empty());
  EXPECT_EQ(Names(vol2), std::vector<std::string>{"sub"});
  // A missing name is the look-up's error.
  EXPECT_EQ(c_->Rmdirs(base_, "nothing"), ErrNoEntry);
}

TEST_F(DirTreeTest, ANullNameEmptiesTheDirectoryAndKeepsIt) {
  MakeHere({Dir("d"), File("d/a"), Dir("d/b"), File("d/b/c")});
  const FidMsg d = WalkOk(Here("d"));
  ASSERT_EQ(c_->Rmdirs(d, nullptr), 0);
  EXPECT_TRUE(Names(d).empty());
  EXPECT_EQ(FidText(WalkOk(Here("d"))), FidText(d));
}

TEST_F(DirTreeTest, TheFirstFailureStopsTheRemovalAndLeavesTheRest) {
  MakeHere({Dir("d"), File("d/f", 5)});
  minicluster::FaultSpec fault;
  fault.set_program(kFileServerProg);
  fault.set_procedure(UnlinkProc);
  fault.set_action(static_cast<uint32_t>(FaultAction::kStatus));
  fault.set_status(ErrAccess);
  fault.set_skip(2);
  ASSERT_EQ(mc_->AddFault(1, fault), 0);
  EXPECT_EQ(c_->Rmdirs(base_, "d"), ErrAccess);
  EXPECT_EQ(Names(WalkOk(Here("d"))), (std::vector<std::string>{"f2", "f3", "f4"}));
}

TEST_F(DirTreeTest, ATreeLargerThanAPageIsRemovedWhole) {
  MakeHere({Dir("w"), File("w/f", 50), Dir("w/s"), File("w/s/g", 30)});
  ASSERT_EQ(mc_->SetOption(1, "readdir_max_entries", 7), 0);
  ASSERT_EQ(c_->Rmdirs(base_, "w"), 0);
  EXPECT_TRUE(Names(base_).empty());
}

}  // namespace
}  // namespace fs
}  // namespace vorn
