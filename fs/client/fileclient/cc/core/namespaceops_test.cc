// Replies no sound server sends, from scripted servers: listings whose
// entries cannot be named or lead back to where they began, mkdir replies
// without what their status promises, and walks that claim more than was
// asked. Each must end in an error code with nothing further sent: above
// all no removal of an entry the reply misnamed.
#include <gtest/gtest.h>
#include <pthread.h>

#include <string>
#include <vector>

#include "fs/client/fileclient/cc/core/clientcore_testutil.h"
#include "fs/client/fileclient/cc/core/vrnclient.h"
#include "fs/common/errors.h"
#include "fs/proto/fid.h"
#include "fs/proto/fileserver.pb.h"

namespace vorn {
namespace fs {
namespace {

using cctest::IpPort;
using cctest::kLoopback;
using cctest::RootReply;

constexpr uint32_t kRootCid = 2049;

FidMsg Fid(uint32_t cinum) {
  FidMsg f;
  f.set_cid(kRootCid);
  f.set_cinum(cinum);
  f.set_uniq(1);
  return f;
}

ReaddirEnt* AddEntry(ReaddirResponse* r, const std::string& name, uint64_t cookie, uint32_t cinum,
                     int filetype = FTRegular) {
  ReaddirEnt* e = r->add_entries();
  e->set_name(name);
  e->set_cookie(cookie);
  *e->mutable_fid() = Fid(cinum);
  e->mutable_attr()->set_filetype(static_cast<FileType>(filetype));
  return e;
}

class ScriptedNamespaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    caller_.ExpectReply(kCldbProg, 5, RootReply(kRootCid, {}));
    uint64_t cldb = IpPort(kLoopback, 7221);
    uint32_t root = 0;
    ASSERT_EQ(client_.cidCache()->InitWithCldbs("vorn.cluster.root", 1, &cldb, &root, false), 0);
    client_.SetRootCid(root);
    SetSoftMount(true);
  }
  void TearDown() override {
    EXPECT_EQ(caller_.Pending(), 0u);
    EXPECT_TRUE(caller_.Mismatches().empty());
  }
  // The procedures sent after the connect, in order.
  std::vector<uint16_t> Procs() {
    std::vector<uint16_t> out;
    for (const auto& c : caller_.Sent()) {
      if (c.prog == kFileServerProg) out.push_back(c.proc);
    }
    return out;
  }

  cctest::TimeSeams seams_;
  rpcfake::ScriptedRpcCaller caller_;
  VrnClient client_{"c1", &caller_};
};

TEST_F(ScriptedNamespaceTest, ListingEntriesThatCannotBeNamedEndTheListingAndTheRemoval) {
  struct Case {
    const char* what;
    ReaddirResponse page;
  };
  std::vector<Case> cases;
  auto page = [](const char* what, auto shape) {
    ReaddirResponse r;
    r.set_status(0);
    r.set_eod(true);
    AddEntry(&r, ".", 1, 16);
    AddEntry(&r, "fine", 2, 20);
    shape(&r);
    return Case{what, r};
  };
  cases.push_back(page("a slash", [](ReaddirResponse* r) { AddEntry(r, "fine/x", 3, 21); }));
  cases.push_back(page("empty", [](ReaddirResponse* r) { AddEntry(r, "", 3, 21); }));
  cases.push_back(
      page("a NUL", [](ReaddirResponse* r) { AddEntry(r, std::string("fine\0x", 6), 3, 21); }));
  cases.push_back(
      page("no fid", [](ReaddirResponse* r) { AddEntry(r, "nofid", 3, 21)->clear_fid(); }));
  cases.push_back(
      page("no name", [](ReaddirResponse* r) { AddEntry(r, "x", 3, 21)->clear_name(); }));
  cases.push_back(
      page("no cookie", [](ReaddirResponse* r) { AddEntry(r, "x", 3, 21)->clear_cookie(); }));
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    caller_.ExpectReply(kFileServerProg, ReaddirProc, k.page);
    VrnClient::AttrList list;
    EXPECT_EQ(client_.Readdirplus(Fid(16), nullptr, &list, false, false, true), ErrIo);
    // The tree removal lists the same page and removes nothing, not even
    // the entry before the bad one.
    caller_.ExpectReply(kFileServerProg, ReaddirProc, k.page);
    EXPECT_EQ(client_.Rmdirs(Fid(16), nullptr), ErrIo);
  }
  for (uint16_t p : Procs()) EXPECT_EQ(p, ReaddirProc);
}

TEST_F(ScriptedNamespaceTest, ALongNameIsCutInTheRecordButRemovedWhole) {
  // Two names that agree in their first 254 characters: removing by the
  // cut one would take the wrong file.
  const std::string longName(300, 'n');
  const std::string shortName(254, 'n');
  ReaddirResponse page;
  page.set_status(0);
  page.set_eod(true);
  AddEntry(&page, longName, 3, 21);
  AddEntry(&page, shortName + "x", 4, 22);
  caller_.ExpectReply(kFileServerProg, ReaddirProc, page);
  VrnClient::AttrList list;
  ASSERT_EQ(client_.Readdirplus(Fid(16), nullptr, &list, false, false, true), 0);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(std::string(list[0]->name), shortName);

  caller_.ExpectReply(kFileServerProg, ReaddirProc, page);
  UnlinkResponse ok;
  ok.set_status(0);
  caller_.ExpectReply(kFileServerProg, UnlinkProc, ok);
  caller_.ExpectReply(kFileServerProg, UnlinkProc, ok);
  ASSERT_EQ(client_.Rmdirs(Fid(16), nullptr), 0);
  std::vector<std::string> removed;
  for (const auto& c : caller_.Sent()) {
    if (c.proc != UnlinkProc) continue;
    UnlinkRequest u;
    ASSERT_TRUE(u.ParseFromString(c.request));
    removed.push_back(u.name());
  }
  EXPECT_EQ(removed, (std::vector<std::string>{longName, shortName + "x"}));
}

TEST_F(ScriptedNamespaceTest, AListingThatLeadsBackToAnEarlierPageEnds) {
  // 0 -> 10 -> 20 -> 10: each page brings a new cookie, the third one an
  // old one.
  const uint64_t ends[] = {10, 20, 10};
  for (int i = 0; i < 3; ++i) {
    ReaddirResponse r;
    r.set_status(0);
    r.set_eod(false);
    AddEntry(&r, "e" + std::to_string(i), ends[i], 30 + i);
    caller_.ExpectReply(kFileServerProg, ReaddirProc, r);
  }
  VrnClient::AttrList list;
  EXPECT_EQ(client_.Readdirplus(Fid(16), nullptr, &list, false, false, true), ErrIo);
  std::vector<uint64_t> asked;
  for (const auto& c : caller_.Sent()) {
    if (c.proc != ReaddirProc) continue;
    ReaddirRequest q;
    ASSERT_TRUE(q.ParseFromString(c.request));
    asked.push_back(q.cookie());
  }
  EXPECT_EQ(asked, (std::vector<uint64_t>{0, 10, 20}));
}

TEST_F(ScriptedNamespaceTest, MkdirRepliesWithoutTheFidTheirStatusPromisesAreInvalid) {
  struct Case {
    const char* what;
    int status;
    bool fid, attr;
  } cases[] = {
      {"created, no fid", 0, false, true},
      {"exists, no fid", ErrExists, false, true},
      {"exists, no attributes", ErrExists, true, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    MkdirResponse r;
    r.set_status(k.status);
    if (k.fid) *r.mutable_fid() = Fid(40);
    if (k.attr) r.mutable_attr()->set_filetype(FTDirectory);
    caller_.ExpectReply(kFileServerProg, MkdirSUProc, r);
    FidMsg out = Fid(99);
    EXPECT_EQ(client_.Mkdir(Fid(16), "d", 0, 0755, &out, false, 0, nullptr, nullptr), ErrInvalid);
    EXPECT_EQ(out.cinum(), 99u);
  }
}

TEST_F(ScriptedNamespaceTest, AWalkThatClaimsMoreThanItWasAskedCreatesNothing) {
  for (int results : {2, 3}) {
    SCOPED_TRACE(results);
    PathWalkPlusResponse r;
    r.set_status(ErrNoEntry);
    r.set_walk_status(WalkNoEntry);
    for (int i = 0; i < results; ++i) {
      PathWalkComponentResult* c = r.add_components();
      *c->mutable_fid() = Fid(50 + i);
      c->mutable_attr()->set_filetype(FTDirectory);
    }
    caller_.ExpectReply(kFileServerProg, PathWalkPlusProc, r);
    FidMsg out;
    EXPECT_EQ(
        client_.TraverseAndCreateDirs("/a/b", "c", nullptr, 0, 0755, &out, false, 0, true, nullptr),
        ErrIo);
  }
  for (uint16_t p : Procs()) EXPECT_EQ(p, PathWalkPlusProc);
}

// A server whose every directory holds one more: the removal goes as deep as
// a path can reach and ends there with an error, on a thread whose stack is
// a quarter of what a Java thread may have.
TEST_F(ScriptedNamespaceTest, ATreeWithoutABottomEndsAtTheDepthBoundInASmallStack) {
  constexpr int kLevels = VrnClient::kMaxTreeDepth + 1;  // the top and every level below
  for (int d = 0; d < kLevels; ++d) {
    ReaddirResponse r;
    r.set_status(0);
    r.set_eod(true);
    AddEntry(&r, "d", 1, static_cast<uint32_t>(100 + d), FTDirectory);
    caller_.ExpectReply(kFileServerProg, ReaddirProc, r);
  }
  struct Run {
    VrnClient* client;
    int rc = -1;
  } run{&client_};
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
  pthread_t t;
  ASSERT_EQ(pthread_create(
                &t, &attr,
                [](void* p) -> void* {
                  Run* r = static_cast<Run*>(p);
                  r->rc = r->client->Rmdirs(Fid(16), nullptr);
                  return nullptr;
                },
                &run),
            0);
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_EQ(run.rc, ErrNameTooLong);
  // Nothing was removed: every level still held its directory.
  std::vector<uint16_t> procs = Procs();
  EXPECT_EQ(procs.size(), static_cast<size_t>(kLevels));
  for (uint16_t p : procs) EXPECT_EQ(p, ReaddirProc);
}

}  // namespace
}  // namespace fs
}  // namespace vorn
