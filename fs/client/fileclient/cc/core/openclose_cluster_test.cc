// Opening, creating and closing files against the mini cluster: handles by
// path and by fid, creates that meet an existing name or lose their reply,
// the access check, and what a close reports.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fs/client/fileclient/cc/core/clientcore_testutil.h"
#include "fs/client/fileclient/cc/core/cluster_testutil.h"
#include "fs/client/fileclient/cc/core/credentials.h"
#include "fs/client/fileclient/cc/core/inode.h"
#include "fs/client/fileclient/cc/core/vrnclient.h"
#include "fs/common/errors.h"
#include "fs/proto/fid.h"
#include "fs/proto/file_time.h"
#include "fs/proto/fileserver.pb.h"
#include "testing/minicluster/layout.h"
#include "testing/minicluster/minicluster.h"

namespace vorn {
namespace fs {
namespace {

using minicluster::FaultAction;
using minicluster::MiniCluster;
using minicluster::NamespaceEntry;

constexpr uint64_t kChunk = 1 << 20;

class OpenCloseTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cctest::StartSuiteCluster(&mc_);
    if (HasFatalFailure()) return;
    minicluster::MakeEntriesRequest req;
    auto add = [&req](uint32_t kind, const char* path, const char* target) {
      NamespaceEntry* e = req.add_entries();
      e->set_kind(kind);
      e->set_path(path);
      if (target) e->set_target(target);
    };
    add(2, "dir", nullptr);
    add(1, "dir/f", nullptr);
    add(3, "link", "/dir/f");
    ASSERT_EQ(mc_->MakeEntries(1, req), 0);
  }
  static void TearDownTestSuite() { cctest::StopSuiteCluster(&mc_); }
  void SetUp() override {
    ASSERT_NE(mc_, nullptr);
    SetSoftMount(true);
    ASSERT_EQ(mc_->ClearFaults(1), 0);
    c_ = cctest::NewClusterClient(*mc_, &caller_);
    ASSERT_NE(c_, nullptr);
    SetVolumeRootFid(minicluster::LayoutVolume(1, 0, "", 0, 0).root_cid, &root_);
  }
  void TearDown() override {
    caller_.Open();
    mc_->ClearFaults(1);
    DestroyVrnClient(c_);
  }

  // A new name in the root directory for each call.
  std::string Name(const char* base) { return base + std::to_string(++names_); }

  Inode* Create(const std::string& name, int32_t mode, int* err, FileAttr* out = nullptr,
                uint64_t* containerSize = nullptr) {
    FileAttr a;
    a.mode = mode;
    return c_->Create(root_, name.c_str(), a, ("/" + name).c_str(), err, out, containerSize);
  }

  int Write(Inode* f, uint64_t off, const std::string& d) {
    struct iovec v = {const_cast<char*>(d.data()), d.size()};
    return c_->Write(f, off, static_cast<int32_t>(d.size()), 1, &v);
  }

  static uint64_t LastSeq() {
    minicluster::GetLogReply reply;
    mc_->Control(1).GetLog(0, 0, 0, &reply);
    return reply.last_seq();
  }
  static minicluster::GetLogReply Log(uint32_t proc, uint64_t since) {
    minicluster::GetLogReply reply;
    EXPECT_EQ(mc_->Control(1).GetLog(since, kFileServerProg, proc, &reply), 0);
    return reply;
  }

  static MiniCluster* mc_;
  cctest::GatedCaller caller_;  // writes go straight through unless closed
  VrnClient* c_ = nullptr;
  FidMsg root_;
  int names_ = 0;
};

MiniCluster* OpenCloseTest::mc_ = nullptr;

bool SameFid(const FidMsg& a, const FidMsg& b) {
  return a.cid() == b.cid() && a.cinum() == b.cinum() && a.uniq() == b.uniq();
}

TEST_F(OpenCloseTest, CreateOpenAndCloseByPath) {
  const std::string name = Name("f");
  FileAttr a;
  a.mode = 0640;
  a.set_mask = kSetChunkSize;
  a.chunksize = kChunk;
  FileAttr out;
  uint64_t containerSize = 1;
  int err = -1;
  const uint64_t since = LastSeq();
  Inode* f = c_->Create(root_, name.c_str(), a, ("/" + name).c_str(), &err, &out, &containerSize);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(err, 0);
  EXPECT_TRUE(out.IsRegularFile());
  EXPECT_EQ(out.mode & 0777, 0640);
  EXPECT_EQ(out.chunksize, kChunk);
  EXPECT_EQ(out.uid, DefaultUid());
  EXPECT_EQ(containerSize % 8192, 0u);
  EXPECT_STREQ(f->path(), name.c_str());
  minicluster::GetLogReply log = Log(CreateProc, since);
  ASSERT_EQ(log.calls_size(), 1);
  CreateRequest sent;
  ASSERT_TRUE(sent.ParseFromString(log.calls(0).request()));
  EXPECT_TRUE(sent.need_container_size());
  EXPECT_EQ(sent.sattr().chunksize(), kChunk);
  EXPECT_TRUE(SameFileTime(sent.sattr().mtime(), sent.sattr().atime()));

  // The path was cached with the new fid; opening it again is the same
  // inode with a second reference.
  FidMsg cached;
  ASSERT_TRUE(c_->fidCache()->Lookup("/" + name, &cached));
  EXPECT_TRUE(SameFid(cached, f->primaryFid()));
  err = 0;
  Inode* g = c_->Open(("/" + name).c_str(), &err, true, nullptr, 4);
  ASSERT_EQ(g, f);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(f->refs(), 2u);
  EXPECT_STREQ(f->path(), ("/" + name).c_str());
  EXPECT_EQ(c_->Close(g), 0);
  EXPECT_EQ(f->refs(), 1u);
  EXPECT_EQ(c_->Close(f), 0);
  EXPECT_EQ(f->refs(), 0u);

  // No container size asked for: none in the request.
  const uint64_t again = LastSeq();
  Inode* h = Create(Name("f"), 0644, &err);
  ASSERT_NE(h, nullptr);
  log = Log(CreateProc, again);
  ASSERT_EQ(log.calls_size(), 1);
  ASSERT_TRUE(sent.ParseFromString(log.calls(0).request()));
  EXPECT_FALSE(sent.has_need_container_size());
  EXPECT_FALSE(sent.sattr().has_chunksize());
  EXPECT_EQ(c_->Close(h), 0);
}

TEST_F(OpenCloseTest, CreateOfAnExistingNameHandsOutThatFile) {
  const std::string name = Name("exists");
  int err = -1;
  Inode* f = Create(name, 0644, &err);
  ASSERT_NE(f, nullptr);
  const FidMsg fid = f->primaryFid();
  ASSERT_EQ(Write(f, 0, std::string(100, 'x')), 100);
  ASSERT_EQ(c_->Close(f), 0);

  // Another create of the name answers 17 with the existing file, which an
  // overwrite then truncates.
  Inode* g = Create(name, 0644, &err);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(err, ErrExists);
  EXPECT_TRUE(SameFid(g->primaryFid(), fid));
  EXPECT_EQ(g->fileSize(), 100u);
  FileAttr t;
  t.set_mask = kSetTruncate;
  ASSERT_EQ(c_->Setattr(g->primaryFid(), t), 0);
  ASSERT_EQ(c_->Close(g), 0);
  c_->InvalidateInode(fid);
  Inode* h = c_->Open(("/" + name).c_str(), &err, true, nullptr, 4);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->fileSize(), 0u);
  // Empty now, but with another create's times: still 17.
  Inode* again = Create(name, 0644, &err);
  EXPECT_EQ(err, ErrExists);
  EXPECT_EQ(again, h);
  EXPECT_EQ(c_->Close(again), 0);
  EXPECT_EQ(c_->Close(h), 0);
}

TEST_F(OpenCloseTest, ACreateWhoseReplyWasLostFindsItsOwnFile) {
  cctest::TimeSeams sleeps(false);
  // The server creates the file, then the connection drops: the resend
  // meets the file and knows it by its times.
  ASSERT_EQ(mc_->AddFault(1, kFileServerProg, CreateProc, FaultAction::kCloseAfter), 0);
  const uint64_t since = LastSeq();
  int err = -1;
  Inode* f = Create(Name("lost"), 0644, &err);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(err, 0);
  minicluster::GetLogReply log = Log(CreateProc, since);
  ASSERT_EQ(log.calls_size(), 2);
  CreateRequest first, second;
  ASSERT_TRUE(first.ParseFromString(log.calls(0).request()));
  ASSERT_TRUE(second.ParseFromString(log.calls(1).request()));
  EXPECT_TRUE(SameFileTime(first.sattr().mtime(), second.sattr().mtime()));
  EXPECT_EQ(log.calls(1).status(), ErrExists);
  EXPECT_EQ(c_->Close(f), 0);
}

TEST_F(OpenCloseTest, ACreateSuccessWithoutAttributesIsAnError) {
  ASSERT_EQ(mc_->SetOption(1, "create_omits_attr", 1), 0);
  int err = 0;
  Inode* f = Create(Name("noattr"), 0644, &err);
  ASSERT_EQ(mc_->SetOption(1, "create_omits_attr", 0), 0);
  EXPECT_EQ(f, nullptr);
  EXPECT_EQ(err, ErrIo);
}

TEST_F(OpenCloseTest, CreateRefusesWhatNoServerShouldSee) {
  struct Case {
    const char* name;
    int32_t keytype;
  } cases[] = {{"", 0}, {"a/b", 0}, {"..", 0}, {"kv", 1}};
  const uint64_t since = LastSeq();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileAttr a;
    a.mode = 0644;
    a.keytype = c.keytype;
    int err = 0;
    EXPECT_EQ(c_->Create(root_, c.name, a, nullptr, &err, nullptr, nullptr), nullptr);
    EXPECT_EQ(err, ErrInvalid);
  }
  EXPECT_EQ(Log(CreateProc, since).calls_size(), 0);
}

TEST_F(OpenCloseTest, OpenChecksTheModeBitsOfTheCallingUser) {
  int err = 0;
  const std::string name = Name("mode");
  Inode* f = Create(name, 0640, &err);
  ASSERT_NE(f, nullptr);
  FileAttr a;
  c_->inodeTable()->CopyAttr(f, &a);
  const uint32_t stranger = a.uid + 1000;
  const uint32_t otherGroup = a.gid + 1000;
  struct Case {
    const char* who;
    int32_t mode;
    uint32_t uid;
    uint32_t gid;
    int kind;
    int err;
  } cases[] = {
      {"owner, read-only file, write", 0444, a.uid, a.gid, 2, ErrAccess},
      {"owner, read-only file, no check", 0444, a.uid, a.gid, 0, 0},
      {"owner, read-only file, read", 0444, a.uid, a.gid, 4, 0},
      {"owner bits, not the group's", 0046, a.uid, a.gid, 4, ErrAccess},
      {"group, write", 0460, stranger, a.gid, 2, 0},
      {"group bits, not the others'", 0406, stranger, a.gid, 4, ErrAccess},
      {"other, read", 0604, stranger, otherGroup, 4, 0},
      {"other, write", 0604, stranger, otherGroup, 2, ErrAccess},
      {"execute", 0744, a.uid, a.gid, 1, 0},
      {"execute for any other kind", 0644, a.uid, a.gid, 7, ErrAccess},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.who);
    FileAttr m;
    m.set_mask = kSetMode;
    m.mode = c.mode;
    ASSERT_EQ(c_->Setattr(f->primaryFid(), m), 0);
    // The check reads the walk's attributes; the walk as a stranger needs
    // only the root directory's search bit.
    ASSERT_EQ(SetThreadLocalUserInfo(c.uid, &c.gid, 1), 0);
    int e = 0;
    Inode* g = c_->Open(("/" + name).c_str(), &e, true, nullptr, c.kind);
    RestoreThreadLocalUserInfo(nullptr);
    EXPECT_EQ(e, c.err);
    EXPECT_EQ(g != nullptr, c.err == 0);
    if (g) {
      EXPECT_EQ(c_->Close(g), 0);
    }
  }
  EXPECT_EQ(c_->Close(f), 0);
}

TEST_F(OpenCloseTest, OnlyFilesOpenWhereAFileIsAsked) {
  struct Case {
    const char* path;
    bool mustBeFile;
    int err;
    int32_t type;
  } cases[] = {
      {"/dir", true, ErrIsDirectory, 0},     {"/dir", false, 0, FTDirectory},
      {"/link", true, 0, FTRegular},     {"/dir/f", true, 0, FTRegular},
      {"/missing", true, ErrNoEntry, 0}, {"/dir/missing", false, ErrNoEntry, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + (c.mustBeFile ? " file" : ""));
    int err = 0;
    Inode* i = c_->Open(c.path, &err, c.mustBeFile, nullptr, 0);
    EXPECT_EQ(err, c.err);
    ASSERT_EQ(i != nullptr, c.err == 0);
    if (i) {
      FileAttr a;
      c_->inodeTable()->CopyAttr(i, &a);
      EXPECT_EQ(a.filetype, c.type);
      EXPECT_EQ(c_->Close(i), 0);
    }
  }

  // Below a fid only a regular file will do; a link is not followed.
  FidMsg dir;
  ASSERT_EQ(c_->LookupFid("/dir", nullptr, nullptr, &dir, true, nullptr, nullptr, nullptr), 0);
  struct FidCase {
    const FidMsg* parent;
    const char* name;
    int err;
  } fidCases[] = {{&root_, "link", ErrInvalid},
                  {&root_, "dir", ErrInvalid},
                  {&dir, "f", 0},
                  {&dir, "missing", ErrNoEntry}};
  for (const FidCase& c : fidCases) {
    SCOPED_TRACE(c.name);
    int err = 0;
    Inode* i = c_->OpenFid(*c.parent, c.name, nullptr, 0, &err);
    EXPECT_EQ(err, c.err);
    ASSERT_EQ(i != nullptr, c.err == 0);
    if (i) {
      EXPECT_EQ(c_->Close(i), 0);
    }
  }
}

TEST_F(OpenCloseTest, BelowACachedDirectoryOnlyTheLastNameIsWalked) {
  int err = 0;
  Inode* d = c_->Open("/dir", &err, false, nullptr, 0);
  ASSERT_NE(d, nullptr);
  const FidMsg dirFid = d->primaryFid();
  ASSERT_EQ(c_->Close(d), 0);
  const uint64_t since = LastSeq();
  Inode* f = c_->Open("/dir/f", &err, true, nullptr, 4);
  ASSERT_NE(f, nullptr);
  minicluster::GetLogReply log = Log(PathWalkPlusProc, since);
  ASSERT_EQ(log.calls_size(), 1);
  PathWalkPlusRequest walk;
  ASSERT_TRUE(walk.ParseFromString(log.calls(0).request()));
  EXPECT_TRUE(SameFid(walk.fid(), dirFid));
  ASSERT_EQ(walk.components_size(), 1);
  EXPECT_EQ(walk.components(0), "f");
  FidMsg cached;
  ASSERT_TRUE(c_->fidCache()->Lookup("/dir/f", &cached));
  EXPECT_TRUE(SameFid(cached, f->primaryFid()));
  EXPECT_EQ(c_->Close(f), 0);
}

TEST_F(OpenCloseTest, AStaleCachedPathIsWalkedAgain) {
  int err = 0;
  const std::string name = Name("stale");
  Inode* f = Create(name, 0644, &err);
  ASSERT_NE(f, nullptr);
  const FidMsg old = f->primaryFid();
  ASSERT_EQ(c_->Close(f), 0);
  // Replaced behind the cache's back, by another client; the old fid's
  // attributes have aged.
  VrnClient* other = cctest::NewClusterClient(*mc_, nullptr);
  ASSERT_NE(other, nullptr);
  ASSERT_EQ(other->Unlink(root_, name), 0);
  FileAttr a;
  a.mode = 0644;
  Inode* n = other->Create(root_, name.c_str(), a, nullptr, &err, nullptr, nullptr);
  ASSERT_NE(n, nullptr);
  const FidMsg fresh = n->primaryFid();
  ASSERT_EQ(other->Close(n), 0);
  DestroyVrnClient(other);
  ASSERT_FALSE(SameFid(old, fresh));
  c_->InvalidateInode(old);
  FidMsg cached;
  ASSERT_TRUE(c_->fidCache()->Lookup("/" + name, &cached));
  ASSERT_TRUE(SameFid(cached, old));

  Inode* g = c_->Open(("/" + name).c_str(), &err, true, nullptr, 4);
  ASSERT_NE(g, nullptr);
  EXPECT_TRUE(SameFid(g->primaryFid(), fresh));
  ASSERT_TRUE(c_->fidCache()->Lookup("/" + name, &cached));
  EXPECT_TRUE(SameFid(cached, fresh));
  EXPECT_EQ(c_->Close(g), 0);
}

TEST_F(OpenCloseTest, OpenFidWithParamsAsksNoServer) {
  FidMsg fid;
  fid.set_cid(4242);
  fid.set_cinum(77);
  fid.set_uniq(5);
  const uint64_t server = cctest::IpPort(mc_->ip(1), mc_->port(1));
  const uint64_t since = LastSeq();
  Inode* i = c_->OpenFidWithParams(fid, &server, 1, 3 * kChunk, 12345);
  ASSERT_NE(i, nullptr);
  EXPECT_EQ(Log(0, since).calls_size(), 0);
  EXPECT_EQ(i->chunkSize(), 3 * kChunk);
  EXPECT_EQ(i->fileSize(), 12345u);
  EXPECT_EQ(i->refs(), 1u);
  // The given servers now serve the fid's container.
  int32_t index = 0;
  EXPECT_NE(c_->cidCache()->GetBinding(4242, false, &index), nullptr);
  EXPECT_EQ(c_->Close(i), 0);
}

TEST_F(OpenCloseTest, CloseReportsTheFirstBackgroundWriteError) {
  int err = 0;
  Inode* clean = Create(Name("clean"), 0644, &err);
  ASSERT_NE(clean, nullptr);
  const std::string d(3 * 65536, 'c');
  ASSERT_EQ(Write(clean, 0, d), static_cast<int>(d.size()));
  EXPECT_EQ(c_->StartFlush(clean), 0);
  EXPECT_EQ(c_->Close(clean), 0);

  Inode* f = Create(Name("failing"), 0644, &err);
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(mc_->AddFault(1, kFileServerProg, WriteFileV2Proc, FaultAction::kStatus, 28, 1), 0);
  // The buffers go out once the write has returned: the first one's
  // refusal is the close's to report.
  caller_.Close();
  ASSERT_EQ(Write(f, 65536, d), static_cast<int>(d.size()));
  caller_.Open();
  EXPECT_EQ(c_->Close(f), ErrNoSpace);
  // The reference went back all the same.
  EXPECT_EQ(f->refs(), 0u);
}

}  // namespace
}  // namespace fs
}  // namespace vorn
