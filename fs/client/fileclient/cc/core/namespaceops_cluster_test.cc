// The single-request namespace operations and the directory listing
// against the mini cluster, checked through what the file servers logged.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "fs/client/fileclient/cc/core/credentials.h"
#include "fs/client/fileclient/cc/core/fidmap.h"
#include "fs/client/fileclient/cc/core/inode.h"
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

// The tests share one pattern: LastSeq() is read first, and Sent or Calls with that number then
// returns what was logged after it. Read it after set-up calls such as MakeHere, so that their
// traffic stays out of the counts.
class NamespaceOpsTest : public nstest::NamespaceTest {};

TEST_F(NamespaceOpsTest, MkdirSendsTheOwnerAndOnlyTheSelectedFields) {
  struct Case {
    const char* name;
    // The mask decides what is sent, not the values. "plain" passes compress and a chunk size with
    // mask 0, and neither may reach the server; "nocompress" sets the bit with the value false,
    // which has to arrive as an explicit false, not as an absent field.
    uint32_t mask;
    bool compress;
    uint64_t chunk;
    bool wantCompress;  // sent, with the value `compress`
    bool wantChunk;
  } cases[] = {
      {"plain", 0, true, 65536, false, false},
      {"nocompress", kSetCompress, false, 0, true, false},
      {"chunked", kSetChunkSize, true, 1 << 20, false, true},
  };
  const uint32_t uid = GetDefaultCredentials()->uid;
  for (const auto& k : cases) {
    const uint64_t seq = LastSeq();
    FidMsg fid;
    ASSERT_EQ(c_->Mkdir(base_, k.name, k.mask, 0750, &fid, k.compress, k.chunk, nullptr, nullptr),
              0)
        << k.name;
    EXPECT_EQ(FidText(WalkOk(Here(k.name))), FidText(fid)) << k.name;
    auto sent = Sent<MkdirRequest>(MkdirSUProc, seq);
    ASSERT_EQ(sent.size(), 1u) << k.name;
    const SetattrMsg& s = sent[0].sattr();
    EXPECT_TRUE(sent[0].need_attr());
    // The last argument of Mkdir is null here, so no container size is asked for. The fallback
    // test passes a pointer there and expects the field to be set.
    EXPECT_FALSE(sent[0].has_need_container_size());
    EXPECT_EQ(s.mode(), 0750u);
    EXPECT_EQ(s.uid(), uid);
    EXPECT_EQ(s.has_compress(), k.wantCompress) << k.name;
    // The value is compared only where the field was sent: an unset protobuf field reads as its
    // default and would say nothing about the request.
    if (k.wantCompress) {
      EXPECT_EQ(s.compress(), k.compress) << k.name;
    }
    EXPECT_EQ(s.has_chunksize(), k.wantChunk) << k.name;
    if (k.wantChunk) {
      EXPECT_EQ(s.chunksize(), k.chunk) << k.name;
    }
  }
}

// The outcome follows from what the name leads to. A directory gives ErrExists but still hands out
// its fid; a link to a directory or to a volume counts as success with the fid it leads to; a
// file, or a link to one, gives ErrExists and leaves the out parameter alone.
TEST_F(NamespaceOpsTest, MkdirOfAnExistingNameDependsOnWhatItIs) {
  MakeHere({Dir("d"), File("f"), Dir("target"), File("target/x"), Link("tod", Here("target")),
            Link("tof", Here("f")), VolLink("tovol", "vol2")});
  const FidMsg target = WalkOk(Here("target"));
  const FidMsg vol2 = VolumeRoot("vol2");
  const FidMsg untouched = root_;
  struct Case {
    const char* name;
    int rc;
    FidMsg want;  // *fidOut afterwards
  } cases[] = {
      {"d", ErrExists, WalkOk(Here("d"))}, {"f", ErrExists, untouched}, {"tod", 0, target},
      {"tof", ErrExists, untouched},       {"tovol", 0, vol2},
  };
  for (const auto& k : cases) {
    // Reset for each case. Otherwise the fid that "d" stored would still be there when "f" is
    // checked, and an untouched *fidOut could not be told from a stale one.
    FidMsg got = untouched;
    EXPECT_EQ(c_->Mkdir(base_, k.name, 0, 0755, &got, false, 0, nullptr, nullptr), k.rc) << k.name;
    EXPECT_EQ(FidText(got), FidText(k.want)) << k.name;
  }
  // Nothing was created inside the link's target.
  EXPECT_EQ(Names(target), std::vector<std::string>{"x"});
}

TEST_F(NamespaceOpsTest, MkdirFallsBackToThePlainProcedureAndReportsTheContainerSize) {
  ASSERT_EQ(mc_->AddFault(1, kFileServerProg, MkdirSUProc, FaultAction::kReject, 0, 0), 0);
  const uint64_t seq = LastSeq();
  FidMsg fid;
  // Starts at 1, which is no multiple of 8192, so the remainder check below fails if Mkdir leaves
  // the variable unwritten. `again` starts at 1 for the same reason on the error path.
  uint64_t bytes = 1;
  ASSERT_EQ(c_->Mkdir(base_, "old", 0, 0755, &fid, false, 0, nullptr, &bytes), 0);
  // The rejection is remembered in the client and not just worked around. This one Mkdir costs two
  // requests: the refused MkdirSUProc, then MkdirProc.
  EXPECT_FALSE(c_->SuMkdirSetattrEnabled());
  EXPECT_EQ(Calls(MkdirSUProc, seq).size(), 1u);
  auto plain = Sent<MkdirRequest>(MkdirProc, seq);
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_TRUE(plain[0].need_container_size());
  // Written in bytes (the reply counts blocks of 8 KiB).
  EXPECT_EQ(bytes % 8192, 0u);
  // Also on an error: the name exists now.
  uint64_t again = 1;
  EXPECT_EQ(c_->Mkdir(base_, "old", 0, 0755, &fid, false, 0, nullptr, &again), ErrExists);
  EXPECT_EQ(again % 8192, 0u);
}

TEST_F(NamespaceOpsTest, UnlinkAndRmdirRemoveOnlyWhatTheyMayRemove) {
  MakeHere({File("f"), Dir("empty"), Dir("full"), File("full/x")});
  // The cases run in order on shared entries: the second Unlink of "f" gets ErrNoEntry because the
  // first one removed it. A directory that still has an entry gives 39 from Rmdir, and any Unlink
  // of a directory here gives 21, so "full" has to survive both attempts.
  struct Case {
    bool dir;  // Rmdir, else Unlink
    const char* name;
    int rc;
    bool gone;
  } cases[] = {
      {false, "f", 0, true},    {false, "f", ErrNoEntry, true}, {true, "full", 39, false},
      {true, "empty", 0, true}, {false, "full", 21, false},     {true, "missing", ErrNoEntry, true},
  };
  for (const auto& k : cases) {
    const int rc = k.dir ? c_->Rmdir(base_, k.name) : c_->Unlink(base_, k.name);
    EXPECT_EQ(rc, k.rc) << k.name;
    FidMsg fid;
    // For `gone` false this accepts any result but ErrNoEntry, even another failure. The listing
    // after the loop settles it by naming what is left.
    EXPECT_EQ(Walk(Here(k.name), &fid) == ErrNoEntry, k.gone) << k.name;
  }
  EXPECT_EQ(Names(base_), std::vector<std::string>{"full"});
}

TEST_F(NamespaceOpsTest, NamesThatAreNoSingleEntryAreRefusedBeforeAnyRequest) {
  MakeHere({File("a"), Dir("d"), File("d/b")});
  // The explicit length 3 keeps the NUL inside the string. Built from the bare literal it would
  // end at the NUL and become "a", a good name of an existing file. "d/b" exists too, and is
  // refused for its slash although a walk would find it.
  const std::string bad[] = {
      "", ".", "..", "a/b", "/a", "d/b", std::string("a\0b", 3), std::string(1, '\0')};
  const uint64_t seq = LastSeq();
  for (const auto& n : bad) {
    FidMsg fid;
    EXPECT_EQ(c_->Unlink(base_, n), ErrInvalid) << n;
    EXPECT_EQ(c_->Rmdir(base_, n), ErrInvalid) << n;
    EXPECT_EQ(c_->Mkdir(base_, n, 0, 0755, &fid, false, 0, nullptr, nullptr), ErrInvalid) << n;
    EXPECT_EQ(c_->createSymlink(base_, "/x", n), ErrInvalid) << n;
    EXPECT_EQ(c_->Rename(base_, base_, n, "ok"), ErrInvalid) << n;
    // The source "a" exists and is a good name, so the refusal can come only from the destination.
    // The line before tests the source in the same way.
    EXPECT_EQ(c_->Rename(base_, base_, "a", n), ErrInvalid) << n;
  }
  FidMsg untouched;
  // The name is good here; kNoMode in place of a mode is enough for a refusal.
  EXPECT_EQ(c_->Mkdir(base_, "m", 0, kNoMode, &untouched, false, 0, nullptr, nullptr), ErrInvalid);
  // These are C strings, which cannot carry an embedded NUL, so the NUL names above have no
  // counterpart. The empty name must not be mistaken for nullptr, with which Rmdirs works on the
  // contents of the directory itself.
  for (const char* n : {"", ".", "..", "d/b", "/a"})
    EXPECT_EQ(c_->Rmdirs(base_, n), ErrInvalid) << n;
  // A link target no walk could take is not stored either.
  EXPECT_EQ(c_->createSymlink(base_, std::string("a\0b", 3), "l"), ErrInvalid);
  EXPECT_EQ(c_->createSymlink(base_, "", "l"), ErrInvalid);
  EXPECT_EQ(c_->createSymlink(base_, std::string(kMaxWalkPathLen + 1, 'a'), "l"), ErrNameTooLong);
  // Checked before the listings below, whose own requests would otherwise be counted.
  EXPECT_TRUE(Calls(0, seq).empty());
  EXPECT_EQ(Names(base_), (std::vector<std::string>{"a", "d"}));
  EXPECT_EQ(Names(WalkOk(Here("d"))), std::vector<std::string>{"b"});
}

TEST_F(NamespaceOpsTest, RenameMovesReplacesAndRefusesAsTheServerDecides) {
  MakeHere(
      {File("a"), File("b"), File("c"), Dir("d"), Dir("e"), File("e/x"), Dir("p"), Dir("p/q")});
  // The fids are taken before anything moves. A rename keeps the fid and changes the name, so
  // comparing fids later shows that the same file arrived, not just some file of that name.
  const FidMsg a = WalkOk(Here("a"));
  const FidMsg b = WalkOk(Here("b"));
  const FidMsg d = WalkOk(Here("d"));
  const FidMsg p = WalkOk(Here("p"));
  const FidMsg q = WalkOk(Here("p/q"));
  // Into a directory: the destination's attributes come back with it.
  uint64_t seq = LastSeq();
  ASSERT_EQ(c_->Rename(base_, d, "a", "a2"), 0);
  auto sent = Sent<RenameRequest>(RenameProc, seq);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].need_attr());
  EXPECT_EQ(FidText(WalkOk(Here("d/a2"))), FidText(a));
  EXPECT_TRUE(c_->inodeTable()->fill(d, nullptr));
  EXPECT_TRUE(c_->inodeTable()->fill(base_, nullptr));
  // Over an existing file: it is replaced by the source. The cached paths
  // are the caller's to drop.
  const FidMsg cf = WalkOk(Here("c"));
  ASSERT_EQ(c_->Rename(base_, base_, "c", "b"), 0);
  const std::string over = Here("b");
  const char* replaced[] = {over.c_str()};
  // "b" was walked before the rename, so the path cache may still map it to the file that was
  // replaced. Without this drop the next walk could answer with the old fid.
  c_->RemoveFromFidcache(1, replaced);
  EXPECT_EQ(FidText(WalkOk(Here("b"))), FidText(cf));
  EXPECT_NE(FidText(cf), FidText(b));
  // The table builds on the renames above: "d" now holds a2, and "b" is the file that used to be
  // "c".
  struct Refused {
    FidMsg src, dst;
    const char* from;
    const char* to;
    int rc;
  } refused[] = {
      {base_, base_, "missing", "z", ErrNoEntry},
      {base_, base_, "d", "e", 39},       // over a directory that is not empty
      {base_, base_, "d", "b", 20},       // a directory over a file
      {base_, base_, "b", "d", 21},       // a file over a directory
      {base_, q, "p", "p2", ErrInvalid},  // into its own subdirectory
  };
  for (const auto& k : refused) {
    EXPECT_EQ(c_->Rename(k.src, k.dst, k.from, k.to), k.rc) << k.from << "->" << k.to;
  }
  // A refused rename must leave both sides as they were: p and p/q keep their fids, and "e" keeps
  // its file.
  EXPECT_EQ(FidText(WalkOk(Here("p/q"))), FidText(q));
  EXPECT_EQ(FidText(WalkOk(Here("p"))), FidText(p));
  EXPECT_EQ(Names(WalkOk(Here("e"))), std::vector<std::string>{"x"});
}

TEST_F(NamespaceOpsTest, SymlinkStoresItsTargetAndReadlinkCutsToTheBuffer) {
  const uint64_t seq = LastSeq();
  ASSERT_EQ(c_->createSymlink(base_, "/abcdef", "ln"), 0);
  auto sent = Sent<SymlinkRequest>(SymlinkProc, seq);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].sattr().mode(), 0777u);
  EXPECT_EQ(sent[0].target(), "/abcdef");
  FileAttr attr;
  FidMsg ln;
  // The false leaves the last link unfollowed, so the attributes are those of the link itself. Its
  // target "/abcdef" is not created by this test.
  ASSERT_EQ(Walk(Here("ln"), &ln, false, &attr), 0);
  EXPECT_TRUE(attr.IsSymlink());
  // The size counts the terminating NUL. "/abcdef" has 7 characters and fits whole in 8; with 7
  // there is room for 6, "/abcde", and with 1 just for the NUL. Cutting is no error: Readlink
  // returns 0 in all five cases.
  struct Case {
    size_t size;
    const char* want;
  } cases[] = {{64, "/abcdef"}, {8, "/abcdef"}, {7, "/abcde"}, {4, "/ab"}, {1, ""}};
  for (const auto& k : cases) {
    // One byte more than the largest size tested, so that buf[k.size] is still inside the array
    // when the size is 64.
    char buf[65];
    std::fill(buf, buf + sizeof buf, 'X');
    EXPECT_EQ(c_->Readlink(ln, buf, k.size), 0) << k.size;
    EXPECT_STREQ(buf, k.want) << k.size;
    EXPECT_EQ(buf[k.size], 'X') << k.size;  // nothing past the room given
  }
  char one[1];
  // With no room even for the NUL there is nothing Readlink could store, so this is an error and
  // not an empty result.
  EXPECT_EQ(c_->Readlink(ln, one, 0), ErrInvalid);
  EXPECT_EQ(c_->createSymlink(base_, "/other", "ln"), ErrExists);
}

TEST_F(NamespaceOpsTest, AdviceGoesPieceByPieceToEachChunkAndSkipsHoles) {
  constexpr uint64_t K = 1024;
  // A file of 300 KiB in chunks of 128 KiB: chunk 0 (past the first
  // 64 KiB) and chunk 2 allocated, chunk 1 a hole.
  CreateRequest req;
  *req.mutable_parent_fid() = base_;
  req.set_name("adv");
  req.set_need_attr(true);
  req.mutable_sattr()->set_mode(0644);
  AddCredentials(req.mutable_creds(), nullptr, nullptr);
  CreateResponse resp;
  ASSERT_EQ(c_->CallFileServer(kFileServerProg, CreateProc, base_, true, req, &resp), 0);
  AttrMsg attr = resp.attr();
  ASSERT_EQ(attr.chunksize(), 128 * K);
  // No data is written. The size is raised only in the attributes given to the client's inode,
  // which is enough for AdviseFile to see a file of 300 KiB.
  attr.set_filesize(300 * K);
  Inode* ino = c_->inodeTable()->upd(resp.fid(), nullptr, &attr, true, true, false, "/adv");
  ASSERT_NE(ino, nullptr);
  FidMsg chunk0, chunk2;
  // The first 64 KiB belong to the primary fid, so offset 64 KiB is the first that leads to chunk
  // 0's own fid. Offset 256 KiB is where chunk 2 begins, at 2 * 128 KiB.
  ASSERT_EQ(GetFidForOffset(c_->fidMap(), c_, ino, 64 * K, true, &chunk0, nullptr), 0);
  ASSERT_EQ(GetFidForOffset(c_->fidMap(), c_, ino, 256 * K, true, &chunk2, nullptr), 0);
  const std::string primary = FidText(resp.fid());
  // The offset is relative to the chunk, not to the file. File offset 260 KiB becomes 4 KiB in
  // chunk 2, while chunk 0's fid starts at 64 KiB because the bytes before it are in the primary.
  struct Piece {
    std::string fid;
    uint64_t off, len;
  };
  // Length 0 means up to the end of the file. A range from 0 to 300 KiB splits into 64 KiB on the
  // primary, 64 KiB on chunk 0, nothing for the hole from 128 to 256 KiB, and the last 44 KiB on
  // chunk 2.
  struct Case {
    uint64_t offset, length;
    std::vector<Piece> want;
  } cases[] = {
      {0,
       300 * K,
       {{primary, 0, 64 * K}, {FidText(chunk0), 64 * K, 64 * K}, {FidText(chunk2), 0, 44 * K}}},
      {10 * K,
       0,
       {{primary, 10 * K, 54 * K},
        {FidText(chunk0), 64 * K, 64 * K},
        {FidText(chunk2), 0, 44 * K}}},
      {100 * K, 200 * K, {{FidText(chunk0), 100 * K, 28 * K}, {FidText(chunk2), 0, 44 * K}}},
      {260 * K, 1000 * K, {{FidText(chunk2), 4 * K, 40 * K}}},  // cut at the file's end
      {200 * K, 10 * K, {}},                                    // all in the hole
      {400 * K, 10 * K, {}},                                    // past the end
  };
  for (const auto& k : cases) {
    const uint64_t seq = LastSeq();
    EXPECT_EQ(c_->AdviseFile(ino, AdviseDontNeed, k.offset, k.length), 0);
    auto sent = Sent<AdviseFileRequest>(AdviseFileProc, seq);
    // An ASSERT, because the loop below indexes k.want by the number of requests sent.
    ASSERT_EQ(sent.size(), k.want.size()) << k.offset;
    for (size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(FidText(sent[i].fid()), k.want[i].fid) << k.offset << " piece " << i;
      EXPECT_EQ(sent[i].offset(), k.want[i].off) << k.offset << " piece " << i;
      EXPECT_EQ(sent[i].length(), k.want[i].len) << k.offset << " piece " << i;
      EXPECT_EQ(sent[i].advise_type(), AdviseDontNeed);
    }
  }
  // Failures change nothing for the caller.
  ASSERT_EQ(mc_->AddFault(1, kFileServerProg, AdviseFileProc, FaultAction::kStatus, 5, 0), 0);
  EXPECT_EQ(c_->AdviseFile(ino, AdviseDontNeed, 0, 0), 0);
  c_->inodeTable()->Release(ino);
}

// --- Listing.

TEST_F(NamespaceOpsTest, AnEmptyDirectoryListsNothing) {
  VrnClient::AttrList list;
  const uint64_t seq = LastSeq();
  EXPECT_EQ(c_->Readdirplus(base_, nullptr, &list, false, false, true), 0);
  // The server's pages also carry "." and "..", so an empty list shows that Readdirplus filters
  // them out.
  EXPECT_TRUE(list.empty());
  auto sent = Sent<ReaddirRequest>(ReaddirProc, seq);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].cookie(), 0u);
  EXPECT_TRUE(sent[0].need_attr());
  EXPECT_EQ(sent[0].dir_count(), 16384u);
  EXPECT_EQ(sent[0].max_count(), 1048576u);
  EXPECT_FALSE(sent[0].has_opt_flag_8());
}

TEST_F(NamespaceOpsTest, ALargeDirectoryIsListedPageByPageFromTheLastCookie) {
  constexpr int kFiles = 1000;
  constexpr int kPage = 37;
  MakeHere({Dir("big"), File("big/f", kFiles)});
  const FidMsg big = WalkOk(Here("big"));
  ASSERT_EQ(mc_->SetOption(1, "readdir_max_entries", kPage), 0);
  const uint64_t seq = LastSeq();
  VrnClient::AttrList list;
  // The path is the prefix for the cache keys, and the false at the end lets the entries enter the
  // path-to-fid cache, which the end of this test relies on.
  ASSERT_EQ(c_->Readdirplus(big, Here("big").c_str(), &list, false, false, false), 0);
  ASSERT_EQ(list.size(), static_cast<size_t>(kFiles));
  // Together with the list size this rules out repeats: 1000 records with 1000 different names
  // means that no entry came twice across a page border.
  std::set<std::string> names;
  for (const auto& a : list) {
    names.insert(a->name);
    EXPECT_TRUE(a->IsRegularFile()) << a->name;
  }
  EXPECT_EQ(names.size(), static_cast<size_t>(kFiles));
  EXPECT_EQ(names.count("f0") + names.count("f999"), 2u);
  // "." and ".." ride along on the first page.
  auto calls = Calls(ReaddirProc, seq);
  // Rounded up: 1002 entries at 37 a page give 1038 / 37 = 28 requests, the last page holding 3.
  ASSERT_EQ(calls.size(), static_cast<size_t>((kFiles + 2 + kPage - 1) / kPage));
  // Each page starts where the one before ended.
  uint64_t want = 0;
  for (const auto& c : calls) {
    ReaddirRequest r;
    ASSERT_TRUE(r.ParseFromString(c.request()));
    EXPECT_EQ(r.cookie(), want);
    // This counts on the mini cluster's cookies being entry positions: 0, 37, 74 and so on up to
    // 999.
    want = r.cookie() + kPage;
  }
  // Filled into the path-to-fid cache: the next look-up asks nobody.
  FidMsg cached;
  EXPECT_TRUE(c_->fidCache()->Lookup(Here("big/f512"), &cached));
  const uint64_t after = LastSeq();
  EXPECT_EQ(FidText(WalkOk(Here("big/f512"))), FidText(cached));
  EXPECT_TRUE(Calls(PathWalkPlusProc, after).empty());
}

// Without a guard the client would ask for the same page for ever. Ending with success would be
// wrong as well, since the caller would take a partial list for the whole directory.
TEST_F(NamespaceOpsTest, AServerThatRepeatsItsCookieEndsTheListingWithAnIoError) {
  MakeHere({File("f", 10)});
  for (uint32_t limit : {0u, 2u, 5u}) {
    minicluster::FaultSpec f;
    f.set_program(kFileServerProg);
    f.set_procedure(ReaddirProc);
    f.set_action(static_cast<uint32_t>(FaultAction::kRepeatCookie));
    f.set_times(0);
    f.set_limit(limit);
    // Drops the fault of the round before, so that its limit does not stay in force beside the new
    // one.
    ASSERT_EQ(mc_->ClearFaults(1), 0);
    ASSERT_EQ(mc_->AddFault(1, f), 0);
    const uint64_t seq = LastSeq();
    VrnClient::AttrList list;
    EXPECT_EQ(c_->Readdirplus(base_, nullptr, &list, false, false, true), ErrIo) << limit;
    // One page to learn the server is stuck, one that comes back to it.
    EXPECT_LE(Calls(ReaddirProc, seq).size(), 2u) << limit;
  }
}

TEST_F(NamespaceOpsTest, LinksAreListedAsLinksAndVolumeLinksAsTheirVolumesRoot) {
  MakeHere({File("a"), Link("sl", "/elsewhere"), VolLink("v2", "vol2"),
            VolLink("gone", "no.such.volume"), File("z")});
  const FidMsg vol2 = VolumeRoot("vol2");
  // Both forms give the fid of the volume's root. Without fill the entry looks like a plain
  // directory; with it the type stays FTVolLink and vol_link records the volume's name and the
  // link's own place.
  for (bool fill : {false, true}) {
    VrnClient::AttrList list;
    ASSERT_EQ(c_->Readdirplus(base_, Here("").c_str(), &list, fill, false, true), 0);
    std::vector<std::string> names;
    for (const auto& a : list) names.push_back(a->name);
    // The link to a volume that does not exist is left out, the rest stays.
    EXPECT_EQ(names, (std::vector<std::string>{"a", "sl", "v2", "z"})) << fill;
    // The EXPECT above does not stop the test, so a list of another length must not reach the
    // fixed indexes below.
    if (list.size() != 4) continue;
    EXPECT_TRUE(list[1]->IsSymlink());
    const FileAttr& v = *list[2];
    EXPECT_EQ(FidText(v.fid), FidText(vol2));
    EXPECT_EQ(v.filetype, fill ? FTVolLink : FTDirectory);
    ASSERT_EQ(v.vol_link != nullptr, fill);
    if (fill) {
      EXPECT_EQ(v.vol_link->volName, "vol2");
      EXPECT_EQ(v.vol_link->cid, base_.cid());  // the link's own fid
    }
  }
}

TEST_F(NamespaceOpsTest, AFailedVolumeLinkAtAPageEndDoesNotStopTheListing) {
  // Pages of four: ".", "..", "a", "gone" | "b", ... With the cookie left
  // before "gone", the next page would start at it again, and so would
  // every page of one entry.
  MakeHere({File("a"), VolLink("gone", "no.such.volume"), File("b"), File("c"), File("d")});
  // With 3 entries a page "gone" opens the second page, with 4 it closes the first, and with 1 it
  // is a page by itself that adds nothing to the list and still has to move the cookie on.
  for (int page : {3, 4, 1}) {
    ASSERT_EQ(mc_->SetOption(1, "readdir_max_entries", page), 0);
    EXPECT_EQ(Names(base_), (std::vector<std::string>{"a", "b", "c", "d"})) << page;
  }
}

TEST_F(NamespaceOpsTest, CacheFillKeysNameTheEntriesAndLeaveVolumeLinksOut) {
  MakeHere({Dir("d"), File("d/f"), VolLink("d/v", "vol2")});
  const FidMsg d = WalkOk(Here("d"));
  const FidMsg f = WalkOk(Here("d/f"));
  VrnClient::AttrList list;
  ASSERT_EQ(c_->Readdirplus(d, Here("d").c_str(), &list, false, false, false), 0);
  FidMsg got;
  ASSERT_TRUE(c_->fidCache()->Lookup(Here("d/f"), &got));
  EXPECT_EQ(FidText(got), FidText(f));
  EXPECT_FALSE(c_->fidCache()->Lookup(Here("d/v"), &got));
  // Without cache filling nothing enters.
  ASSERT_TRUE(c_->RemoveFidCacheEntry(Here("d/f"), &got));
  list.clear();
  ASSERT_EQ(c_->Readdirplus(d, Here("d").c_str(), &list, false, false, true), 0);
  EXPECT_FALSE(c_->fidCache()->Lookup(Here("d/f"), &got));
}

// Two volume links to one volume spell each path in it twice. Another
// process made the names; a rename by this client through one link leaves
// nothing cached that the other spelling reached through what moved, and
// keeps what it did not move.
TEST_F(NamespaceOpsTest, ARenameThroughOneVolumeLinkLeavesNoPathThroughAnother) {
  MakeHere({VolLink("l1", "vol2"), VolLink("l2", "vol2")});
  const std::string kept = base_name_ + "-kept";
  Make(2, {Dir(kept), File(kept + "/f")}, "vol2");
  // What the stat names below the moved directory; nothing between is
  // cached.
  const char* const below[] = {"f", "e/f"};
  int n = 0;
  for (const std::string k : below) {
    SCOPED_TRACE(k);
    // A fresh directory for each round, since the round before has moved its own away.
    const std::string d = base_name_ + "-" + std::to_string(n++);
    Make(2, {Dir(d), Dir(d + "/e"), File(d + "/f"), File(d + "/e/f")}, "vol2");
    const std::string other = Here("l2/" + d + "/" + k);
    // Walked through the second link so that this spelling is cached before the rename; the same
    // goes for the kept file on the next line. Without these walks the checks below would prove
    // nothing about the cache.
    const FidMsg f = WalkOk(other);
    WalkOk(Here("l2/" + kept + "/f"));
    // What the C API does for a rename through the first link.
    const FidMsg vol = WalkOk(Here("l1"));
    ASSERT_EQ(c_->Rename(vol, vol, d, d + "-moved"), 0);
    // Both paths are spelled through l1. The l2 spelling is not handed over and must stop
    // resolving all the same. The array also keeps the strings alive for the pointers in `paths`.
    const std::string gone[] = {Here("l1/" + d), Here("l1/" + d + "-moved")};
    const char* paths[] = {gone[0].c_str(), gone[1].c_str()};
    c_->RemoveFromFidcache(2, paths);

    FidMsg fid;
    EXPECT_EQ(Walk(other, &fid), ErrNoEntry);
    EXPECT_EQ(FidText(WalkOk(Here("l1/" + d + "-moved/" + k))), FidText(f));
    // Guards against the easy way out: emptying the whole cache would satisfy the checks above,
    // but would make this walk go to the server.
    const uint64_t seq = LastSeq();
    WalkOk(Here("l2/" + kept + "/f"));
    EXPECT_TRUE(Calls(PathWalkPlusProc, seq).empty()) << "what did not move stays cached";
  }
}

}  // namespace
}  // namespace fs
}  // namespace vorn
