// Key-value store operations against scripted servers: which server of a
// container each one asks, and the replies and arguments they refuse.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fs/client/fileclient/cc/core/clientcore_testutil.h"
#include "fs/client/fileclient/cc/core/vrnclient.h"
#include "fs/common/errors.h"
#include "fs/proto/fileserver.pb.h"
#include "fs/proto/message_io.h"
#include "fs/rpc/rpcbinding.h"

namespace vorn {
namespace fs {
namespace {

using cctest::Info;
using cctest::LookupReply;

// The ports are what tell the container's two servers apart: the first test compares the port of
// the binding each call went out on.
constexpr uint32_t kCid = 5000;
constexpr uint16_t kFirstListed = 6001;
constexpr uint16_t kMaster = 6002;

FidMsg Fid(uint32_t cid, uint32_t cinum, uint32_t uniq) {
  FidMsg f;
  f.set_cid(cid);
  f.set_cinum(cinum);
  f.set_uniq(uniq);
  return f;
}

KvStoreKey Bytes(const std::string& k) {
  KvStoreKey key;
  key.set_keytype(FSKeyType_3);
  key.set_key_bytes(k);
  return key;
}

// An empty gids list gives credentials with a uid and no group at all, which one of the refusal
// cases below relies on.
CredentialsMsg Creds(uint32_t uid, std::vector<uint32_t> gids) {
  CredentialsMsg c;
  c.set_uid(uid);
  for (uint32_t g : gids) c.add_gids(g);
  return c;
}

// A client of a cluster whose container kCid has two servers: the first
// listed one and, second, its master.
class KvOpsTest : public ::testing::Test {
 protected:
  // Queues one container lookup reply for the whole test. The first operation that needs kCid's
  // servers uses it up and later ones must work from what the client then knows, since no second
  // lookup is scripted. A test that sends nothing else still has to trigger this lookup, or
  // TearDown finds the reply pending.
  void SetUp() override {
    ASSERT_EQ(cctest::ConnectThroughScript(&caller_, &client_), 0);
    caller_.ExpectReply(kCldbProg, 4, LookupReply(Info(kCid, {kFirstListed, kMaster}, 1)));
  }
  void TearDown() override {
    EXPECT_EQ(caller_.Pending(), 0u);
    EXPECT_TRUE(caller_.Mismatches().empty());
  }
  // The calls sent to program 28, in order.
  std::vector<rpcfake::SentCall> FileServerCalls() {
    // Leaves out the container lookups, so counts taken from this list do not depend on which
    // operation happened to need one.
    std::vector<rpcfake::SentCall> out;
    for (const auto& s : caller_.Sent())
      if (s.prog == kFileServerProg) out.push_back(s);
    return out;
  }

  cctest::TimeSeams seams_;
  // Declared before client_, which keeps its address: members are destroyed in reverse order, so
  // the client goes first.
  rpcfake::ScriptedRpcCaller caller_;
  VrnClient client_{"c1", &caller_};
};

TEST_F(KvOpsTest, ChangesGoToTheMasterAndReadsToTheFirstListedServer) {
  const FidMsg store = Fid(kCid, 300, 7);
  KvstoreLookupResponse lookup;
  KvstoreScanResponse batch;
  KvList list;
  FidMsg made;
  CreateKvstoreResponse created;
  created.set_status(0);
  KvstoreLookupResponse found;
  found.set_status(0);
  found.set_value("v");
  KvstoreScanResponse scanned;
  scanned.set_status(0);
  CreateDanglingWithTimeoutResponse dangling;
  dangling.set_status(0);
  *dangling.mutable_fid() = Fid(kCid, 400, 9);
  // The cases hold their replies by reference, so the messages above must stay alive and unchanged
  // until the loop is done.
  struct Case {
    const char* op;
    uint16_t proc;
    const google::protobuf::MessageLite& reply;
    uint16_t port;
    std::function<int()> run;
  } cases[] = {
      {"create", 32, created, kMaster,
       [&] {
         FileAttr a;
         a.mode = 0644;
         return client_.CreateKvstore(Fid(kCid, 16, 2), "kv", a);
       }},
      {"lookup", 34, found, kFirstListed,
       [&] { return client_.LookupKV(store, Bytes("k"), &lookup); }},
      {"one batch", 35, scanned, kFirstListed,
       [&] { return client_.ScanKVBatch(store, Bytes("a"), nullptr, &batch); }},
      {"whole scan", 35, scanned, kMaster,
       [&] { return client_.KvstoreScan(store, "kv", nullptr, nullptr, 0, &list); }},
      {"dangling", 44, dangling, kMaster,
       [&] {
         return client_.CreateDanglingWithTimeout(kCid, nullptr, FTRegular, FileSubType_4,
                                                  Creds(500, {50}), &made);
       }},
  };
  // "one batch" and "whole scan" use the same procedure, 35, and the same reply; only the port
  // shows that a single batch asks the first listed server while a scan of the store asks the
  // master.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.op);
    size_t before = FileServerCalls().size();
    caller_.ExpectReply(kFileServerProg, k.proc, k.reply);
    EXPECT_EQ(k.run(), 0);
    std::vector<rpcfake::SentCall> calls = FileServerCalls();
    // Exactly one more call than before: a retry on the other server would fail here. It is an
    // ASSERT because back() below needs a non-empty list.
    ASSERT_EQ(calls.size(), before + 1);
    EXPECT_EQ(calls.back().binding->port(), k.port);
  }
  EXPECT_EQ(lookup.value(), "v");
  EXPECT_EQ(made.cinum(), 400u);
}

TEST_F(KvOpsTest, ScanRepliesThatLeadNowhereEndTheScanWithEio) {
  // Each case: the replies the master gives, in order, and how the scan of
  // the whole store ends.
  auto reply = [](int status, std::vector<std::string> keys, bool more, const char* next) {
    // The more flag and the next key are set independently, so a reply can claim more without a
    // key, or carry a key without more. In the last case "z" comes without the flag and must not
    // be followed.
    KvstoreScanResponse r;
    r.set_status(status);
    for (const auto& k : keys) {
      KvMsg* kv = r.add_kvs();
      *kv->mutable_key() = Bytes(k);
      kv->set_value("v" + k);
    }
    if (more) r.set_has_more(true);
    if (next) *r.mutable_next_key() = Bytes(next);
    return r;
  };
  struct Case {
    const char* name;
    std::vector<KvstoreScanResponse> replies;
    int result;
    // The keys left in the list, joined together. Entries received before a failure stay there: in
    // the cycle case "a" and "b" are both gathered, then the next key "a" points backwards and the
    // scan ends with "ab" and ErrIo.
    std::string gathered;
  } cases[] = {
      {"more without a key", {reply(28, {"a"}, true, nullptr)}, ErrIo, "a"},
      {"the start key handed back",
       {reply(28, {"a"}, true, "b"), reply(28, {"b"}, true, "b")},
       ErrIo,
       "ab"},
      {"a cycle between two keys",
       {reply(28, {"a"}, true, "b"), reply(28, {"b"}, true, "a")},
       ErrIo,
       "ab"},
      {"a next key at the last entry", {reply(28, {"a", "b"}, true, "b")}, ErrIo, "ab"},
      {"empty replies that go back",
       {reply(28, {}, true, "c"), reply(28, {}, true, "b")},
       ErrIo,
       ""},
      {"an empty reply that moves on is followed",
       {reply(28, {}, true, "c"), reply(0, {"c"}, false, nullptr)},
       0,
       "c"},
      {"a full status without more ends the scan", {reply(28, {"a", "b"}, false, "z")}, 0, "ab"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    for (const auto& r : k.replies) caller_.ExpectReply(kFileServerProg, 35, r);
    KvList list;
    EXPECT_EQ(client_.KvstoreScan(Fid(kCid, 300, 7), "kv", nullptr, nullptr, 0, &list), k.result);
    std::string got;
    for (const auto& kv : list.kvs()) got += kv.key().key_bytes();
    EXPECT_EQ(got, k.gathered);
    // Checked per case, so that a reply the scan never asked for is reported under its own case
    // name and not first noticed when it disturbs the next one.
    EXPECT_EQ(caller_.Pending(), 0u);
  }
}

TEST_F(KvOpsTest, AScanStopsWhenItsListWouldPassTheMessageLimit) {
  // Batches of one 8 MiB value: seven fit in a list of at most 64 MiB, the
  // eighth would pass it, and no ninth batch is asked for.
  const std::string value(8u << 20, 'v');
  // Eight values of 8,388,608 bytes are exactly 64 MiB by themselves, so the keys and the message
  // framing are what push the eighth entry over; seven values take 56 MiB.
  for (int i = 0; i < 8; ++i) {
    KvstoreScanResponse r;
    r.set_status(28);
    KvMsg* kv = r.add_kvs();
    *kv->mutable_key() = Bytes("k" + std::to_string(i));
    kv->set_value(value);
    // Even the last reply promises more, so the size limit is the only thing that can stop this
    // scan.
    r.set_has_more(true);
    *r.mutable_next_key() = Bytes("k" + std::to_string(i + 1));
    caller_.ExpectReply(kFileServerProg, 35, r);
  }
  KvList list;
  EXPECT_EQ(client_.KvstoreScan(Fid(kCid, 300, 7), "kv", nullptr, nullptr, 0, &list), ErrTooBig);
  // The eighth batch is fetched, as the call count below shows, but its entry is not kept.
  EXPECT_EQ(list.kvs_size(), 7);
  EXPECT_LE(list.ByteSizeLong(), kMaxMessageBytes);
  EXPECT_EQ(FileServerCalls().size(), 8u);
}

TEST_F(KvOpsTest, ArgumentsThatCannotGoOutAreRefusedBeforeSending) {
  // The container is known, so only the refusals keep requests back.
  int32_t index = 0;
  // Uses up the lookup reply queued by SetUp. The count is taken after it, so any later growth
  // comes from a request that should have been refused.
  ASSERT_NE(client_.cidCache()->GetBinding(kCid, false, &index), nullptr);
  const size_t before = caller_.Sent().size();
  // Starts with recognisable values, so that the checks for cinum 2 show the fid was not
  // overwritten.
  FidMsg made = Fid(1, 2, 3);
  FileAttr badType;
  badType.keytype = 9;
  struct Case {
    const char* name;
    std::function<int()> run;
  } cases[] = {
      {"a key type outside the enum",
       [&] { return client_.CreateKvstore(Fid(kCid, 16, 2), "kv", badType); }},
      {"no name", [&] { return client_.CreateKvstore(Fid(kCid, 16, 2), nullptr, FileAttr()); }},
      {"credentials without a uid",
       [&] {
         CredentialsMsg c;
         c.add_gids(50);
         return client_.CreateDanglingWithTimeout(kCid, nullptr, FTRegular, FileSubType_4, c,
                                                  &made);
       }},
      {"credentials without a group",
       [&] {
         return client_.CreateDanglingWithTimeout(kCid, nullptr, FTRegular, FileSubType_4,
                                                  Creds(500, {}), &made);
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(k.run(), ErrInvalid);
  }
  EXPECT_EQ(caller_.Sent().size(), before);
  EXPECT_EQ(made.cinum(), 2u);

  // A success that names no file leaves the caller's fid alone.
  CreateDanglingWithTimeoutResponse noFid;
  // Unlike the cases above, this request does go out; the refusal comes from reading the reply,
  // whose status is 0 but which has no fid.
  noFid.set_status(0);
  caller_.ExpectReply(kFileServerProg, 44, noFid);
  EXPECT_EQ(client_.CreateDanglingWithTimeout(kCid, nullptr, FTRegular, FileSubType_4,
                                              Creds(500, {50}), &made),
            ErrInvalid);
  EXPECT_EQ(made.cinum(), 2u);
}

using KvOpsDeathTest = KvOpsTest;

TEST_F(KvOpsDeathTest, OnlyRegularFilesAreMadeDangling) {
  // In this style the death test's child runs the test again from its start, SetUp included,
  // instead of continuing from a bare fork of a process that may have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  int32_t index = 0;
  // The statement in EXPECT_DEATH runs only in the child, so the parent has to use up its own
  // scripted lookup here for TearDown to pass.
  ASSERT_NE(client_.cidCache()->GetBinding(kCid, false, &index), nullptr);
  FidMsg made;
  EXPECT_DEATH(client_.CreateDanglingWithTimeout(kCid, nullptr, FTDirectory, FileSubType_4,
                                                 Creds(500, {50}), &made),
               "ft == FTRegular");
}

}  // namespace
}  // namespace fs
}  // namespace vorn
