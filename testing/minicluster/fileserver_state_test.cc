/*
 * Checks FileServerState by calling its methods directly, with no RPC in between, after a first
 * test of the page store SparseData on its own. The fixture sets up one volume, and the tests grow
 * a tree in it through the helpers, passing the fids that come back into later calls. Many checks
 * run from tables of cases that share one state, so a case or statement may depend on what earlier
 * ones left behind. Both the status codes and what the calls fill in are compared.
 */
#include "testing/minicluster/fileserver_state.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "testing/minicluster/data_pattern.h"
#include "testing/minicluster/sparse_data.h"

namespace vorn {
namespace minicluster {
namespace {

// The volume's owner and owner_ share this uid and gid, so owner_ may create in the root; other_
// matches neither and is judged by the mode bits for others.
constexpr uint32_t kUid = 1000;
constexpr uint32_t kGid = 100;

// With 8192-byte pages, the 10000 bytes at offset 5 end at 10005 and touch pages 0 and 1; the 300
// bytes at 20000 fit in page 2, which starts at 16384.
TEST(SparseDataTest, OutOfOrderWritesLeaveZeroHolesAndTruncateCutsPages) {
  SparseData d;
  std::string a(10000, 'a');
  std::string b(300, 'b');
  d.Write(20000, b.data(), b.size());  // the later bytes first
  d.Write(5, a.data(), a.size());
  // Filled with 'x' so that a hole passes only if Read writes zeros there; a Read that skipped
  // holes would leave the 'x' bytes. The last 100 bytes lie past the end of the data, at 20300.
  std::string out(20400, 'x');
  d.Read(0, out.size(), &out[0]);
  EXPECT_EQ(std::string(5, '\0'), out.substr(0, 5));
  EXPECT_EQ(a, out.substr(5, 10000));
  EXPECT_EQ(std::string(20000 - 10005, '\0'), out.substr(10005, 20000 - 10005));
  EXPECT_EQ(b, out.substr(20000, 300));
  EXPECT_EQ(std::string(100, '\0'), out.substr(20300));
  EXPECT_EQ(3u, d.PageCount());  // pages 0, 1 and 2; nothing between

  // Page 0 stays, since bytes 5 and 6 are still in use, but it held 'a' up to its end: bytes 7 to
  // 9 must now read as zero even though their page was kept.
  d.Truncate(7);
  d.Read(0, 10, &out[0]);
  // The explicit length is needed because the literal begins with a NUL, which would otherwise end
  // the string at once.
  EXPECT_EQ(std::string("\0\0\0\0\0aa\0\0\0", 10), out.substr(0, 10));
  EXPECT_EQ(1u, d.PageCount());
  EXPECT_EQ(1u, d.PagesInRange(0, 1));
  EXPECT_EQ(0u, d.PagesInRange(8192, 1 << 20));
}

// gtest builds a new fixture object for each test, so inode numbers, modes and the keep-data
// switch never carry over from one test to the next.
class FileServerStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VolumeSpec v;
    v.name = "vorn.cluster.root";
    v.id = 1;
    v.root_cid = 2049;
    v.data_cids = {2050, 2051};
    v.owner_uid = kUid;
    v.owner_gid = kGid;
    v.root_mode = 0755;
    v.chunk_size = 128 * 1024;
    // A fatal failure here keeps gtest from running the test body, so no test works on a missing
    // volume.
    ASSERT_EQ(kOk, st_.CreateVolume(v));
    // Put together from constants, not looked up: the tests rely on CreateVolume placing the root
    // directory at this inode and uniq of the root container.
    root_ = Fid(2049, kRootCinum, kRootUniq);
  }

  // Sets the mode and leaves every other field absent, so the same message serves for creating an
  // entry and for changing just the mode of one.
  fs::SetattrMsg Mode(uint32_t mode) {
    fs::SetattrMsg s;
    s.set_mode(mode);
    return s;
  }

  // Uses EXPECT because gtest's ASSERT macros need a function returning void. After a failure the
  // test goes on with whatever fid it got.
  Fid MkdirOk(const Fid& parent, const std::string& name, const Caller& who) {
    Fid f;
    fs::AttrMsg a;
    EXPECT_EQ(kOk, st_.Mkdir(who, parent, name, Mode(0755), &f, &a)) << name;
    EXPECT_EQ(fs::FTDirectory, a.filetype());
    return f;
  }

  Fid CreateOk(const Fid& parent, const std::string& name, const Caller& who,
               fs::SetattrMsg s = {}) {
    Fid f;
    fs::AttrMsg a;
    // Fills in a mode only when the caller gave none, so special modes such as 06664 get through
    // unchanged.
    if (!s.has_mode()) s.set_mode(0644);
    EXPECT_EQ(kOk, st_.Create(who, parent, name, s, &f, &a)) << name;
    return f;
  }

  // Starts at the volume root. A max of 0 sets no limit, as the six-step case below shows; a max
  // of 2 ends a three-name walk after two steps with kWalkPartial.
  WalkResult Walk(const std::vector<std::string>& comps, const Caller& who, size_t max = 0) {
    WalkResult r;
    st_.Walk(who, root_, comps, max, &r);
    return r;
  }

  FileServerState st_;
  Fid root_;
  Caller owner_{kUid, {kGid}};
  Caller other_{2000, {200}};
};

TEST_F(FileServerStateTest, WalkFollowsTheContract) {
  Fid d1 = MkdirOk(root_, "d1", owner_);
  Fid d2 = MkdirOk(d1, "d2", owner_);
  Fid f = CreateOk(d2, "f", owner_);
  Fid l;
  fs::AttrMsg la;
  ASSERT_EQ(kOk, st_.Symlink(owner_, d1, "ln", "/elsewhere", Mode(0777), &l, &la));
  Fid vl;
  fs::SetattrMsg vs = Mode(0666);
  vs.mutable_vol_link_attr()->set_vtype(fs::VolLinkMirror);
  ASSERT_EQ(kOk, st_.VolLinkAdd(owner_, d1, "vl", "other.volume", vs, &vl));

  // Each name walked adds one step, "." and ".." included, while an empty path gives a single step
  // for the start itself. A failed walk keeps the steps made before the failure: d1/nope/x returns
  // kNoEnt with the one step for d1. A symlink or volume link is itself the last step, and the
  // names after it are left to the caller.
  struct Case {
    std::vector<std::string> comps;
    size_t max;
    int status;
    int walk_status;
    size_t steps;
    Fid last;
  } cases[] = {
      {{"d1", "d2", "f"}, 0, kOk, kWalkDone, 3, f},
      {{}, 0, kOk, kWalkDone, 1, root_},
      {{"."}, 0, kOk, kWalkDone, 1, root_},
      {{"d1", "..", "d1", "d2", "..", "."}, 0, kOk, kWalkDone, 6, d1},
      {{".."}, 0, kOk, kWalkDone, 1, root_},  // the root's parent is the root
      {{"d1", "nope", "x"}, 0, kNoEnt, kWalkNoEntry, 1, d1},
      {{"nope"}, 0, kNoEnt, kWalkNoEntry, 0, Fid()},
      {{"d1", "ln", "more"}, 0, kOk, kWalkAtSymlink, 2, l},
      {{"d1", "vl", "deeper"}, 0, kOk, kWalkAtVolLink, 2, vl},
      {{"d1", "d2", "f"}, 2, kOk, kWalkPartial, 2, d2},
      {{"d1", "d2", "f", "below"}, 0, kNotDir, kWalkDone, 3, f},
      {{"d1", "d2/f"}, 0, kInval, kWalkDone, 1, d1},
      {{"d1", std::string("d2\0f", 4)}, 0, kInval, kWalkDone, 1, d1},
      {{"d1", ""}, 0, kInval, kWalkDone, 1, d1},
  };
  for (const auto& c : cases) {
    WalkResult r = Walk(c.comps, owner_, c.max);
    std::string what = ::testing::PrintToString(c.comps);
    EXPECT_EQ(c.status, r.status) << what;
    EXPECT_EQ(c.walk_status, r.walk_status) << what;
    // Must be fatal: the back() call below needs a non-empty vector whenever the case expects
    // steps.
    ASSERT_EQ(c.steps, r.steps.size()) << what;
    if (c.steps > 0) {
      EXPECT_EQ(c.last, r.steps.back().fid) << what;
    }
  }
  // The link's own step carries the target volume and link type, which is what a caller needs to
  // continue in the other volume.
  WalkResult r = Walk({"d1", "vl"}, owner_);
  ASSERT_EQ(2u, r.steps.size());
  EXPECT_EQ(fs::FTVolLink, r.steps[1].attr.filetype());
  EXPECT_EQ("other.volume", r.steps[1].attr.vol_link_target());
  EXPECT_EQ(fs::VolLinkMirror, r.steps[1].attr.vol_link_attr().vtype());
  // rmdir takes a volume link away like a directory entry.
  EXPECT_EQ(kOk, st_.Rmdir(owner_, d1, "vl"));
  EXPECT_EQ(kNoEnt, Walk({"d1", "vl"}, owner_).status);

  // Start fids that are not (or no longer) here.
  WalkResult bad;
  // An unknown container gives kNotOnNode; a known container and inode with the wrong uniq, as in
  // the next call, gives kStale.
  st_.Walk(owner_, Fid(9999, 16, 2), {"x"}, 0, &bad);
  EXPECT_EQ(kNotOnNode, bad.status);
  st_.Walk(owner_, Fid(2049, d1.cinum, d1.uniq + 1), {"x"}, 0, &bad);
  EXPECT_EQ(kStale, bad.status);
  // Search permission.
  fs::SetattrMsg closed = Mode(0700);
  ASSERT_EQ(kOk, st_.Setattr(owner_, d1, closed, nullptr));
  // The root is still 0755, so other_ gets as far as d1; looking up d2 inside it needs search
  // permission, which 0700 grants to the owner alone. The super-user passes regardless.
  EXPECT_EQ(kAccess, Walk({"d1", "d2"}, other_).status);
  EXPECT_EQ(kOk, Walk({"d1", "d2"}, Caller::Root()).status);
}

// A create that meets an existing name returns kExist but still fills in the fid and attributes,
// so a caller repeating its request can recognise its own earlier create by the times it stored.
TEST_F(FileServerStateTest, CreateReportsTheExistingEntryWithItsVerifierTimes) {
  fs::SetattrMsg s = Mode(0640);
  s.mutable_mtime()->set_sec(1700000000);
  s.mutable_mtime()->set_husec(1234);
  *s.mutable_atime() = s.mtime();
  Fid f = CreateOk(root_, "f", owner_, s);
  Fid again;
  fs::AttrMsg a;
  ASSERT_EQ(kExist, st_.Create(owner_, root_, "f", s, &again, &a));
  EXPECT_EQ(f, again);
  EXPECT_EQ(0u, a.filesize());
  EXPECT_EQ(1700000000u, a.mtime().sec());
  EXPECT_EQ(1234u, a.atime().husec());
  EXPECT_EQ(0640u, a.mode());
  EXPECT_EQ(kUid, a.uid());
  EXPECT_EQ(kGid, a.gid());
  EXPECT_EQ(128u * 1024, a.chunksize());  // inherited from the root
  // Neither the request nor SetUp mentions compression, so these two values are defaults.
  EXPECT_TRUE(a.compress());
  EXPECT_EQ(2u, a.compression_type());

  Fid d = MkdirOk(root_, "d", owner_);
  ASSERT_EQ(kExist, st_.Mkdir(owner_, root_, "d", Mode(0755), &again, &a));
  EXPECT_EQ(d, again);
  EXPECT_EQ(fs::FTDirectory, a.filetype());
  // Creating a file over a directory also answers kExist, with the directory's attributes. A
  // caller that wants a file has to check the type too.
  ASSERT_EQ(kExist, st_.Create(owner_, root_, "d", s, &again, &a));
  EXPECT_EQ(fs::FTDirectory, a.filetype());

  struct Bad {
    std::string name;
    int status;
  } bad[] = {{"", kInval},
             {".", kInval},
             {"..", kInval},
             {"a/b", kInval},
             {std::string(256, 'n'), kNameTooLong},
             {std::string("a\0b", 3), kInval}};
  for (const auto& b : bad) {
    // A failure prints the name's length; 3 stands for both the slash case and the NUL case.
    EXPECT_EQ(b.status, st_.Create(owner_, root_, b.name, s, &again, &a)) << b.name.size();
  }
  // The longest name accepted is 255 bytes; the table above has 256 refused.
  EXPECT_EQ(kOk, st_.Create(owner_, root_, std::string(255, 'n'), s, &again, &a));
  // Three refusals with different causes: the parent is a file, the caller may not write to a 0755
  // directory, and the chunk size is not acceptable.
  EXPECT_EQ(kNotDir, st_.Create(owner_, f, "x", s, &again, &a));
  EXPECT_EQ(kAccess, st_.Create(other_, root_, "x", s, &again, &a));
  fs::SetattrMsg odd = s;
  odd.set_chunksize(1000);
  EXPECT_EQ(kInval, st_.Create(owner_, root_, "odd", odd, &again, &a));
}

TEST_F(FileServerStateTest, ReaddirPagesByCookieAndSurvivesRemovals) {
  Fid d = MkdirOk(root_, "d", owner_);
  for (int i = 0; i < 10; ++i) CreateOk(d, "f" + std::to_string(i), owner_);
  std::vector<DirListEntry> page;
  bool eod = false;
  std::vector<std::string> names;
  uint64_t cookie = 0;
  int calls = 0;
  // The bound of 20 ends the loop if a cookie ever fails to advance.
  for (; !eod && calls < 20; ++calls) {
    ASSERT_EQ(kOk, st_.Readdir(owner_, d, cookie, 4, 1 << 20, &page, &eod));
    ASSERT_FALSE(page.empty());
    for (const auto& e : page) names.push_back(e.name);
    cookie = page.back().cookie;
    // Removing f0 between pages would move later entries up by one. If the cookie were a plain
    // position, the next page would start at f3 and lose f2; resuming after the last cookie must
    // not depend on how many entries precede it.
    if (calls == 0) {
      ASSERT_EQ(kOk, st_.Unlink(owner_, d, "f5"));  // not yet listed: it disappears
      ASSERT_EQ(kOk, st_.Unlink(owner_, d, "f0"));  // already listed
    }
  }
  // Pages of four: ".", "..", f0, f1; then f2, f3, f4, f6; then f7, f8, f9 with eod set.
  EXPECT_EQ(3, calls);
  std::vector<std::string> want{".", "..", "f0", "f1", "f2", "f3", "f4", "f6", "f7", "f8", "f9"};
  EXPECT_EQ(want, names);

  // "." and ".." carry their cookies and the fids of the directory and parent.
  ASSERT_EQ(kOk, st_.Readdir(owner_, d, 0, 2, 1 << 20, &page, &eod));
  ASSERT_EQ(2u, page.size());
  EXPECT_EQ(d, page[0].fid);
  EXPECT_EQ(1u, page[0].cookie);
  EXPECT_EQ(root_, page[1].fid);
  EXPECT_EQ(2u, page[1].cookie);
  EXPECT_FALSE(eod);
  // A byte limit still returns at least one entry.
  ASSERT_EQ(kOk, st_.Readdir(owner_, d, 2, 100, 1, &page, &eod));
  EXPECT_EQ(1u, page.size());
  // An empty directory lists only "." and "..", then ends.
  Fid e = MkdirOk(root_, "empty", owner_);
  ASSERT_EQ(kOk, st_.Readdir(owner_, e, 0, 100, 1 << 20, &page, &eod));
  EXPECT_EQ(2u, page.size());
  EXPECT_TRUE(eod);
  // Going on from the last cookie is no error: it gives an empty page with eod set.
  ASSERT_EQ(kOk, st_.Readdir(owner_, e, 2, 100, 1 << 20, &page, &eod));
  EXPECT_TRUE(page.empty());
  EXPECT_TRUE(eod);
  EXPECT_EQ(kNotDir, st_.Readdir(owner_, CreateOk(root_, "file", owner_), 0, 1, 100, &page, &eod));
}

TEST_F(FileServerStateTest, RemovalAndRenameFollowPosix) {
  Fid a = MkdirOk(root_, "a", owner_);
  Fid b = MkdirOk(root_, "b", owner_);
  MkdirOk(a, "sub", owner_);
  CreateOk(a, "file", owner_);
  CreateOk(b, "file2", owner_);
  MkdirOk(b, "full", owner_);
  CreateOk(b, "inside", owner_);
  fs::AttrMsg sa, da;
  // Despite its name, the directory "full" stays empty, since "inside" is renamed to a sibling,
  // "full_x". The later rename of "sub" onto "full" depends on that.
  ASSERT_EQ(kOk, st_.Rename(owner_, b, "inside", b, "full_x", &sa, &da));

  struct Case {
    const char* what;
    Fid sdir;
    std::string sname;
    Fid ddir;
    std::string dname;
    int status;
  } cases[] = {
      {"missing source", a, "nope", b, "x", kNoEnt},
      {"dir onto file", a, "sub", b, "file2", kNotDir},
      {"file onto dir", a, "file", b, "full", kIsDir},
      {"into itself", root_, "a", a, "a2", kInval},
      {"dot", a, ".", b, "x", kInval},
      {"bad target name", a, "file", b, "x/y", kInval},
      {"other container", Fid(2050, 300, 1), "x", b, "x", kXDev},
  };
  // Each refused rename must leave the tree as it was, because "file" and "sub" are moved for real
  // afterwards. The last case names a directory never created in container 2050 and still gets
  // kXDev, so differing containers are noticed before the source is looked up.
  for (const auto& c : cases) {
    EXPECT_EQ(c.status, st_.Rename(owner_, c.sdir, c.sname, c.ddir, c.dname, &sa, &da)) << c.what;
  }
  // A file replaces a file; a directory replaces an empty directory.
  ASSERT_EQ(kOk, st_.Rename(owner_, a, "file", b, "file2", &sa, &da));
  // sa describes the source directory, not the entry moved, which is a file.
  EXPECT_EQ(fs::FTDirectory, sa.filetype());
  ASSERT_EQ(kOk, st_.Rename(owner_, a, "sub", b, "full", &sa, &da));
  EXPECT_EQ(kNoEnt, Walk({"a", "sub"}, owner_).status);
  EXPECT_EQ(kOk, Walk({"b", "full"}, owner_).status);
  // Non-empty directory as a target.
  Fid c = MkdirOk(root_, "c", owner_);
  Fid cd = MkdirOk(c, "d", owner_);
  CreateOk(cd, "x", owner_);
  MkdirOk(root_, "e", owner_);
  EXPECT_EQ(kNotEmpty, st_.Rename(owner_, root_, "e", c, "d", &sa, &da));

  // The rows run in order on one tree. Removing "d" fails with kNotEmpty in the first row, then
  // "unlink file" takes away its only entry "x", and the same rmdir succeeds in the last row.
  struct Rm {
    const char* what;
    bool dir;
    Fid parent;
    std::string name;
    int status;
  } rms[] = {
      {"rmdir non-empty", true, c, "d", kNotEmpty}, {"rmdir file", true, cd, "x", kNotDir},
      {"unlink dir", false, c, "d", kIsDir},        {"unlink missing", false, c, "zz", kNoEnt},
      {"rmdir dot", true, c, ".", kInval},          {"rmdir dotdot", true, c, "..", kNotEmpty},
      {"unlink dot", false, c, ".", kIsDir},        {"unlink file", false, cd, "x", kOk},
      {"rmdir empty", true, c, "d", kOk},
  };
  for (const auto& r : rms) {
    int rc = r.dir ? st_.Rmdir(owner_, r.parent, r.name) : st_.Unlink(owner_, r.parent, r.name);
    EXPECT_EQ(r.status, rc) << r.what;
  }
}

TEST_F(FileServerStateTest, PermissionsOwnershipAndStickyDirectories) {
  // World-writable with the sticky bit: other_ can create here, and removal then depends on who
  // owns the entry.
  fs::SetattrMsg open = Mode(01777);
  ASSERT_EQ(kOk, st_.Setattr(owner_, root_, open, nullptr));
  Fid mine = CreateOk(root_, "mine", other_);
  Fid theirs = CreateOk(root_, "theirs", owner_);
  // Only the owner changes the mode; the super-user changes the owner.
  EXPECT_EQ(kPerm, st_.Setattr(other_, theirs, Mode(0777), nullptr));
  fs::SetattrMsg chown;
  chown.set_uid(other_.uid);
  EXPECT_EQ(kPerm, st_.Setattr(owner_, theirs, chown, nullptr));
  fs::AttrMsg a;
  // From here on "theirs" belongs to other_, whatever its name suggests; the data checks at the
  // end of the test build on this.
  EXPECT_EQ(kOk, st_.Setattr(Caller::Root(), theirs, chown, &a));
  EXPECT_EQ(other_.uid, a.uid());
  // Sticky directory: nobody removes what another owns.
  Caller third(3000, {300});
  // Mode 01777 gives this caller write permission on the directory, so the sticky bit alone stops
  // the removal, and the answer is kPerm, not kAccess.
  EXPECT_EQ(kPerm, st_.Unlink(third, root_, "mine"));
  EXPECT_EQ(kOk, st_.Unlink(other_, root_, "mine"));
  // Requests without credentials act as nobody.
  Caller nobody = Caller::FromCreds(false, fs::CredentialsMsg());
  EXPECT_EQ(Caller::kNobody, nobody.uid);
  fs::SetattrMsg closed = Mode(0755);
  ASSERT_EQ(kOk, st_.Setattr(owner_, root_, closed, nullptr));
  Fid f;
  EXPECT_EQ(kAccess, st_.Create(nobody, root_, "x", Mode(0644), &f, &a));
  // A write may clear the set-id bits of a group-writable file it does not own.
  Fid g = CreateOk(root_, "shared", owner_, Mode(06664));
  // Belongs to the file's group and so may write to it, but is not its owner. Mode 0777 would add
  // permissions and is refused; 0664 differs from 06664 only by the dropped set-id bits and is
  // accepted.
  Caller member(2500, {kGid});
  EXPECT_EQ(kPerm, st_.Setattr(member, g, Mode(0777), nullptr));
  EXPECT_EQ(kOk, st_.Setattr(member, g, Mode(0664), &a));
  EXPECT_EQ(0664u, a.mode());
  // Data: the owner always, others by the mode bits.
  EXPECT_EQ(kOk, st_.Setattr(Caller::Root(), theirs, Mode(0400), nullptr));
  // Mode 0400 has no write bit for anyone, so this write passes on ownership alone. The volume's
  // owner, no longer the file's owner, is turned away next.
  EXPECT_EQ(kOk, st_.Write(other_, theirs, 0, "x", 1, &a));  // other_ owns it now
  EXPECT_EQ(kAccess, st_.Write(owner_, theirs, 0, "x", 1, &a));
  (void)mine;
}

// Data lies in three kinds of place: the first kPrimaryBytes in the file's own fid, the rest of
// chunk 0 in its chunk fid, and every later chunk whole in a fid of its own. Size and end of file
// are those of the whole file, whichever fid is used.
TEST_F(FileServerStateTest, ChunkedFileDataRoundTripsThroughChunkFids) {
  const uint64_t cs = 128 * 1024;
  Fid f = CreateOk(root_, "big", owner_);
  std::mt19937 rng(7);
  // 656137 bytes: five full chunks and 777 bytes in a sixth. The fixed seed makes the content the
  // same on each run.
  std::string data(5 * cs + 777, '\0');
  for (auto& ch : data) ch = static_cast<char>(rng());

  // Chunk fids come from the data containers, alternately.
  std::vector<Fid> chunk(6);
  for (uint64_t k = 0; k < 6; ++k) ASSERT_EQ(kOk, st_.AllocateFid(owner_, f, k, &chunk[k])) << k;
  EXPECT_EQ(2050u, chunk[0].cid);
  EXPECT_EQ(2051u, chunk[1].cid);
  Fid again;
  // Asking again for an allocated chunk returns the fid it already has, so a repeated request does
  // not lose data.
  ASSERT_EQ(kOk, st_.AllocateFid(owner_, f, 3, &again));
  EXPECT_EQ(chunk[3], again);

  // Pieces in reverse order, each within its object.
  struct Piece {
    Fid fid;
    uint64_t obj_off;
    uint64_t file_off;
    size_t len;
  };
  std::vector<Piece> pieces;
  pieces.push_back({f, 0, 0, kPrimaryBytes});
  // Chunk 0's object offsets equal file offsets and start at kPrimaryBytes. For a later chunk k
  // the object offset is the file offset less k * cs, so file offset 2 * cs + 100 is offset 100 of
  // chunk[2].
  pieces.push_back({chunk[0], kPrimaryBytes, kPrimaryBytes, cs - kPrimaryBytes});
  for (uint64_t k = 1; k < 5; ++k) pieces.push_back({chunk[k], 0, k * cs, cs});
  pieces.push_back({chunk[5], 0, 5 * cs, 777});
  fs::AttrMsg a;
  // Writing the tail first sets the final size at once, and the writes at lower offsets that
  // follow must not shrink it.
  for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
    ASSERT_EQ(kOk,
              st_.Write(owner_, it->fid, it->obj_off, data.data() + it->file_off, it->len, &a));
  }
  ASSERT_EQ(kOk, st_.Getattr(f, &a));
  EXPECT_EQ(data.size(), a.filesize());

  // The primary fid reads the whole file; a chunk reads to its own end.
  std::string out;
  bool eof = false;
  ASSERT_EQ(kOk, st_.Read(owner_, f, 0, 10 * cs, &out, &eof, &a));
  EXPECT_TRUE(eof);
  EXPECT_TRUE(out == data);
  // The read stops at the chunk's end, cs - 100 bytes on. It is short without eof, because the
  // file continues in the next chunk; in the last chunk, 777 - 700 leaves 77 bytes and eof is set.
  ASSERT_EQ(kOk, st_.Read(owner_, chunk[2], 100, cs, &out, &eof, &a));
  EXPECT_EQ(cs - 100, out.size());
  EXPECT_FALSE(eof);
  EXPECT_TRUE(out == data.substr(2 * cs + 100, cs - 100));
  ASSERT_EQ(kOk, st_.Read(owner_, chunk[5], 700, 1000, &out, &eof, &a));
  EXPECT_EQ(77u, out.size());
  EXPECT_TRUE(eof);

  // Writes outside their object are refused.
  EXPECT_EQ(kInval, st_.Write(owner_, f, kPrimaryBytes - 1, "ab", 2, &a));
  // Offset 100 belongs to the primary fid, so chunk[0] refuses it; the next write would run one
  // byte past the end of its chunk.
  EXPECT_EQ(kInval, st_.Write(owner_, chunk[0], 100, "ab", 2, &a));
  EXPECT_EQ(kInval, st_.Write(owner_, chunk[1], cs - 1, "ab", 2, &a));

  // The map shows holes as null fids.
  Fid f2 = CreateOk(root_, "holey", owner_);
  Fid c6;
  ASSERT_EQ(kOk, st_.AllocateFid(owner_, f2, 6, &c6));
  std::vector<Fid> map;
  // Asks for four chunks from number 4, so map[2] is chunk 6. Chunk 7 lies past the last one
  // allocated and still gets a null entry.
  ASSERT_EQ(kOk, st_.GetFidMap(owner_, f2, 4, 4, &map, &eof));
  ASSERT_EQ(4u, map.size());
  EXPECT_TRUE(map[0].IsNull());
  EXPECT_EQ(c6, map[2]);
  EXPECT_TRUE(map[3].IsNull());

  // Truncation drops the chunks past the new end; their fids go stale.
  fs::SetattrMsg cut;
  // The new end lies ten bytes into chunk 1, so chunks 0 and 1 stay and 2 to 5 are freed.
  cut.set_filesize(cs + 10);
  ASSERT_EQ(kOk, st_.Setattr(owner_, f, cut, &a));
  EXPECT_EQ(cs + 10, a.filesize());
  ASSERT_EQ(kOk, st_.GetFidMap(owner_, f, 0, 4, &map, &eof));
  EXPECT_EQ(chunk[1], map[1]);
  EXPECT_TRUE(map[2].IsNull());
  EXPECT_EQ(kStale, st_.Read(owner_, chunk[2], 0, 10, &out, &eof, &a));
  ASSERT_EQ(kOk, st_.Read(owner_, f, cs, 100, &out, &eof, &a));
  EXPECT_TRUE(out == data.substr(cs, 10));
  // Unlinking the file frees every chunk.
  size_t before = st_.InodeCount();
  ASSERT_EQ(kOk, st_.Unlink(owner_, root_, "big"));
  EXPECT_EQ(before - 3, st_.InodeCount());  // the file and chunks 0 and 1
  EXPECT_EQ(kStale, st_.Read(owner_, chunk[0], kPrimaryBytes, 10, &out, &eof, &a));

  // Chunk size 0 keeps everything in the primary fid.
  fs::SetattrMsg flat;
  // An explicit 0 differs from an absent field, which would inherit the root's 128 KiB. With no
  // chunks, the primary fid takes a write at 3 * cs, and there is no chunk fid to allocate.
  flat.set_chunksize(0);
  Fid f3 = CreateOk(root_, "flat", owner_, flat);
  ASSERT_EQ(kOk, st_.Write(owner_, f3, 3 * cs, "tail", 4, &a));
  EXPECT_EQ(3 * cs + 4, a.filesize());
  EXPECT_EQ(kInval, st_.AllocateFid(owner_, f3, 1, &again));
}

TEST_F(FileServerStateTest, WithoutKeptDataReadsGiveThePatternAtFileOffsets) {
  // Has to precede the writes: from here they move the file size but their bytes are dropped, and
  // reads make up content from the offset.
  st_.set_keep_data(false);
  const uint64_t cs = 128 * 1024;
  Fid f = CreateOk(root_, "thrown", owner_);
  Fid c1, c9;
  ASSERT_EQ(kOk, st_.AllocateFid(owner_, f, 1, &c1));
  ASSERT_EQ(kOk, st_.AllocateFid(owner_, f, 9, &c9));
  const std::string junk(5000, 'j');
  fs::AttrMsg a;
  ASSERT_EQ(kOk, st_.Write(owner_, f, 10, junk.data(), junk.size(), &a));
  ASSERT_EQ(kOk, st_.Write(owner_, c9, 100, junk.data(), junk.size(), &a));
  ASSERT_EQ(kOk, st_.Getattr(f, &a));
  EXPECT_EQ(9 * cs + 5100, a.filesize()) << "sized as if kept";
  EXPECT_EQ(0u, st_.DataPageCount()) << "nothing kept";

  // Builds the expected bytes with the same generator for any file offset, so a read can be
  // compared without keeping what was written.
  auto pattern = [](uint64_t at, size_t n) {
    std::string p(n, '\0');
    FillPattern(at, n, &p[0]);
    return p;
  };
  // Written bytes, holes and a piece longer than the pattern's pool alike;
  // a chunk's offsets are its own, the pattern's the file's.
  struct Case {
    Fid fid;
    uint64_t offset;
    uint32_t count;
    uint64_t file_offset;
    size_t got;
  } cases[] = {
      {f, 0, 6000, 0, 6000},
      {f, 0, 10 * cs, 0, 9 * cs + 5100},
      {c1, 7, 1000, cs + 7, 1000},
      {c9, 5000, 1000, 9 * cs + 5000, 100},
  };
  for (const Case& c : cases) {
    std::string out;
    bool eof = false;
    ASSERT_EQ(kOk, st_.Read(owner_, c.fid, c.offset, c.count, &out, &eof, &a));
    ASSERT_EQ(c.got, out.size()) << c.file_offset;
    EXPECT_TRUE(out == pattern(c.file_offset, c.got)) << c.file_offset;
    // In these cases a short read is also one that reached the end of the file. From offset 5000
    // of chunk 9, 1000 bytes are asked for and 100 are left before 5100.
    EXPECT_EQ(c.got < c.count, eof) << c.file_offset;
  }
  // The pattern repeats after its pool, and nowhere near before.
  ASSERT_GT(9 * cs, kPatternPoolSize);
  EXPECT_EQ(pattern(3, 50), pattern(kPatternPoolSize + 3, 50));
  // One long fill must agree with short fills at the same offsets, also where it wraps round the
  // pool.
  EXPECT_EQ(pattern(3, 50), pattern(0, kPatternPoolSize + 53).substr(kPatternPoolSize + 3));
  EXPECT_NE(pattern(0, 64), pattern(64, 64));
}

TEST_F(FileServerStateTest, ReusedInodeNumbersMakeOldFidsStale) {
  Fid f = CreateOk(root_, "f", owner_);
  ASSERT_EQ(kOk, st_.Unlink(owner_, root_, "f"));
  Fid g = CreateOk(root_, "g", owner_);
  // The freed inode number is handed out again at once, so only the changed uniq tells an old fid
  // from the new file's.
  EXPECT_EQ(f.cinum, g.cinum);
  EXPECT_NE(f.uniq, g.uniq);
  fs::AttrMsg a;
  EXPECT_EQ(kStale, st_.Getattr(f, &a));
  EXPECT_EQ(kOk, st_.Getattr(g, &a));
  EXPECT_EQ(kNotOnNode, st_.Getattr(Fid(77, 16, 2), &a));
}

TEST_F(FileServerStateTest, PathsSymlinksAndKvStores) {
  Fid a = MkdirOk(root_, "a", owner_);
  Fid b = MkdirOk(a, "b", owner_);
  std::string path;
  uint32_t vol = 0;
  ASSERT_EQ(kOk, st_.GetPathForFid(b, "vorn.cluster.root", &path, &vol));
  EXPECT_EQ("/a/b", path);
  EXPECT_EQ(1u, vol);
  ASSERT_EQ(kOk, st_.GetPathForFid(root_, "vorn.cluster.root", &path, &vol));
  EXPECT_EQ("/", path);
  // Under another cluster root's name the call still returns kOk, but with an empty path, so the
  // status alone does not say a path was found.
  ASSERT_EQ(kOk, st_.GetPathForFid(root_, "another.root", &path, &vol));
  EXPECT_EQ("", path);

  Fid l;
  fs::AttrMsg la;
  ASSERT_EQ(kOk, st_.Symlink(owner_, a, "l", "../x", Mode(0777), &l, &la));
  std::string target;
  ASSERT_EQ(kOk, st_.Readlink(owner_, l, &target));
  EXPECT_EQ("../x", target);
  EXPECT_EQ(kInval, st_.Readlink(owner_, b, &target));
  EXPECT_EQ(kNameTooLong,
            st_.Symlink(owner_, a, "l2", std::string(4096, 'x'), Mode(0777), &l, &la));

  fs::SetattrMsg ks = Mode(0644);
  ks.set_keytype(fs::FSKeyType_2);
  Fid kv;
  fs::AttrMsg ka;
  ASSERT_EQ(kOk, st_.CreateKvstore(owner_, a, "kv", ks, &kv, &ka));
  EXPECT_EQ(fs::FTKvstore, ka.filetype());
  EXPECT_EQ(fs::FSKeyType_2, ka.keytype());
  // Inserted out of order, so the ascending scan result below has to come from the store.
  for (uint64_t k : {50, 10, 40, 20, 30}) {
    KvKey key;
    key.keytype = 2;
    key.u64 = k;
    ASSERT_EQ(kOk, st_.KvPut(kv, key, "v" + std::to_string(k)));
  }
  KvKey k20;
  k20.keytype = 2;
  k20.u64 = 20;
  std::string value;
  ASSERT_EQ(kOk, st_.KvLookup(owner_, kv, k20, &value, &ka));
  EXPECT_EQ("v20", value);
  KvKey missing = k20;
  missing.u64 = 21;
  EXPECT_EQ(kNoEnt, st_.KvLookup(owner_, kv, missing, &value, &ka));
  KvKey wrong;
  wrong.keytype = 3;
  EXPECT_EQ(kInval, st_.KvLookup(owner_, kv, wrong, &value, &ka));

  // Scan [20, 50) two at a time, going on from next.
  KvKey start = k20;
  KvKey end = k20;
  end.u64 = 50;
  std::vector<std::string> seen;
  bool more = true;
  int calls = 0;
  // The start is inclusive and the end exclusive. The first call returns 20 and 30 and sets next
  // beyond 30; the second returns 40 and clears more, leaving 50 out.
  for (; more && calls < 10; ++calls) {
    std::vector<KvEntry> got;
    KvKey next;
    ASSERT_EQ(kOk, st_.KvScan(owner_, kv, &start, &end, 2, &got, &more, &next, &ka));
    for (const auto& e : got) seen.push_back(e.value);
    start = next;
  }
  EXPECT_EQ(2, calls);
  EXPECT_EQ((std::vector<std::string>{"v20", "v30", "v40"}), seen);

  // Dangling files live in a container but have no path.
  Fid dang;
  fs::SetattrMsg ds = Mode(0666);
  ASSERT_EQ(kOk, st_.CreateDangling(owner_, 2050, ds, 7200, 4, 1, Fid(), &dang, &ka));
  EXPECT_EQ(2050u, dang.cid);
  EXPECT_EQ(fs::FileSubType_4, ka.filesubtype());
  EXPECT_EQ(kNoEnt, st_.GetPathForFid(dang, "vorn.cluster.root", &path, &vol));
  EXPECT_EQ(kNotOnNode, st_.CreateDangling(owner_, 4242, ds, 1, 4, 1, Fid(), &dang, &ka));
  // A table's dangling file is encrypted on the wire as the table is,
  // unless the request says otherwise.
  Fid table;
  fs::SetattrMsg ts = Mode(0644);
  ts.set_wire_encrypt(true);
  ASSERT_EQ(kOk, st_.CreateTable(owner_, root_, "enc", ts, true, &table, &ka));
  ASSERT_EQ(kOk, st_.CreateDangling(owner_, 2050, ds, 7200, 4, 1, table, &dang, &ka));
  EXPECT_TRUE(ka.wire_encrypt());
  fs::SetattrMsg plain = ds;
  // Present but false, unlike the request before, which leaves the field out and takes the table's
  // setting.
  plain.set_wire_encrypt(false);
  ASSERT_EQ(kOk, st_.CreateDangling(owner_, 2050, plain, 7200, 4, 1, table, &dang, &ka));
  EXPECT_FALSE(ka.wire_encrypt());
  Fid r;
  // Asked about a data container, GetRoot answers with the volume's root, which lives in container
  // 2049.
  ASSERT_EQ(kOk, st_.GetRoot(2051, &r));
  EXPECT_EQ(root_, r);
}

TEST_F(FileServerStateTest, MountPointsAreBusyVolumeLinks) {
  Fid m;
  fs::SetattrMsg s = Mode(0755);
  ASSERT_EQ(kOk, st_.MountAdd(owner_, root_, "mnt", "vol2", s, &m));
  WalkResult r = Walk({"mnt", "x"}, owner_);
  EXPECT_EQ(kWalkAtVolLink, r.walk_status);
  ASSERT_EQ(1u, r.steps.size());
  EXPECT_EQ("vol2", r.steps[0].attr.vol_link_target());
  EXPECT_EQ(fs::VolLinkWriteable, r.steps[0].attr.vol_link_attr().vtype());
  // Unlike the link made by VolLinkAdd, which Rmdir removes, a mount point resists both calls
  // here. MountRemove takes it away and reports which volume was mounted.
  EXPECT_EQ(kBusy, st_.Unlink(owner_, root_, "mnt"));
  EXPECT_EQ(kBusy, st_.VolLinkRemove(owner_, root_, "mnt"));
  std::string vol;
  ASSERT_EQ(kOk, st_.MountRemove(owner_, root_, "mnt", &vol));
  EXPECT_EQ("vol2", vol);
  EXPECT_EQ(kNoEnt, Walk({"mnt"}, owner_).status);
}

}  // namespace
}  // namespace minicluster
}  // namespace vorn
