// Key-value store operations and dangling creates of the client against the
// mini cluster, checked through the requests the file server logged.
#include <sys/time.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fs/client/fileclient/cc/core/clientcore_testutil.h"
#include "fs/client/fileclient/cc/core/cluster_testutil.h"
#include "fs/client/fileclient/cc/core/credentials.h"
#include "fs/client/fileclient/cc/core/libstart.h"
#include "fs/client/fileclient/cc/core/vrnclient.h"
#include "fs/common/errors.h"
#include "fs/proto/fileserver.pb.h"
#include "testing/minicluster/layout.h"
#include "testing/minicluster/minicluster.h"
#include "testing/minicluster/types.h"

namespace vorn {
namespace fs {
namespace {

using minicluster::FaultAction;
using minicluster::MiniCluster;

constexpr uint16_t kCreateKv = CreateKvstoreProc;
constexpr uint16_t kLookupKv = KvstoreLookupProc;
constexpr uint16_t kScanKv = KvstoreScanProc;
constexpr uint16_t kDangling = CreateDanglingWithTimeoutProc;
// Everything below lives on file server 1, in its root volume.
constexpr int kServer = 1;

uint32_t RootCid() { return minicluster::LayoutVolume(kServer, 0, "", 0, 0).root_cid; }

FidMsg RootDir() {
  FidMsg f;
  f.set_cid(RootCid());
  f.set_cinum(minicluster::kRootCinum);
  f.set_uniq(minicluster::kRootUniq);
  return f;
}

// Keys of one type, the i-th sorting before the i+1-st.
KvStoreKey Key(FSKeyType type, int i) {
  KvStoreKey k;
  k.set_keytype(type);
  switch (type) {
    case FSKeyType_1:
      k.set_key_u32(static_cast<uint32_t>(i) * 70001u + 3u);  // past one byte, then two
      break;
    case FSKeyType_2:
      k.set_key_u64((static_cast<uint64_t>(i) << 33) + 5u);  // past 32 bits
      break;
    default:
      k.set_key_bytes(std::string(1, static_cast<char>('a' + i)) + "key");
      break;
  }
  return k;
}

bool SameKey(const KvStoreKey& a, const KvStoreKey& b) {
  return a.SerializeAsString() == b.SerializeAsString();
}

class KvClusterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    minicluster::MiniClusterOptions o;
    o.cluster_name = "kvcluster";
    cctest::StartSuiteCluster(&mc_, o);
  }
  static void TearDownTestSuite() { cctest::StopSuiteCluster(&mc_); }
  void SetUp() override {
    ASSERT_NE(mc_, nullptr);
    ASSERT_TRUE(mc_->running());
    SetSoftMount(true);
    ASSERT_EQ(mc_->ClearFaults(kServer), 0);
    ASSERT_EQ(mc_->SetOption(kServer, "kv_scan_batch", 100), 0);
    ASSERT_EQ(mc_->SetOption(kServer, "kv_scan_more_status", 0), 0);
    ASSERT_EQ(mc_->SetOption(kServer, "kv_scan_stuck", 0), 0);
    c_ = cctest::NewClusterClient(*mc_);
    ASSERT_NE(c_, nullptr);
  }
  void TearDown() override { DestroyVrnClient(c_); }

  static uint64_t LastSeq(int server = kServer) {
    minicluster::GetLogReply reply;
    mc_->Control(server).GetLog(0, 0, 0, &reply);
    return reply.last_seq();
  }
  // Calls of a procedure (0: any) the server logged since seq.
  static int Logged(uint32_t proc, uint64_t since, minicluster::GetLogReply* r = nullptr,
                    int server = kServer) {
    minicluster::GetLogReply reply;
    if (mc_->Control(server).GetLog(since, proc == 0 ? 0 : kFileServerProg, proc, &reply) != 0)
      return -1;
    if (r) *r = reply;
    return reply.calls_size();
  }
  // The requests of one procedure the server received since seq.
  template <typename Req>
  static std::vector<Req> Sent(uint32_t proc, uint64_t since) {
    minicluster::GetLogReply log;
    Logged(proc, since, &log);
    std::vector<Req> out;
    for (const auto& call : log.calls()) {
      out.emplace_back();
      EXPECT_TRUE(out.back().ParseFromString(call.request()));
    }
    return out;
  }
  // The fid of `name` in the root directory, asked of the server directly.
  static FidMsg Find(const std::string& name) {
    PathWalkPlusRequest req;
    *req.mutable_fid() = RootDir();
    req.add_components(name);
    FillRequestCreds(req.mutable_creds());
    PathWalkPlusResponse resp;
    EXPECT_EQ(minicluster::CallServer(mc_->Binding(kServer), kFileServerProg, PathWalkPlusProc, req,
                                      &resp),
              0);
    EXPECT_EQ(resp.status(), 0) << name;
    if (resp.components_size() != 1) return FidMsg();
    return resp.components(0).fid();
  }
  // A store of `type` holding keys 0 to n-1, put in descending order.
  FidMsg MakeStore(const std::string& name, FSKeyType type, int n) {
    FileAttr a;
    a.mode = 0644;
    a.keytype = type;
    EXPECT_EQ(c_->CreateKvstore(RootDir(), name.c_str(), a), 0);
    FidMsg fid = Find(name);
    for (int i = n - 1; i >= 0; --i) {
      minicluster::KvPutRequest put;
      *put.mutable_fid() = fid;
      *put.mutable_key() = Key(type, i);
      put.set_value("value-" + std::to_string(i));
      minicluster::StatusReply reply;
      EXPECT_EQ(mc_->Control(kServer).Call(minicluster::KvPutProc, put, &reply), 0);
    }
    return fid;
  }

  static MiniCluster* mc_;
  VrnClient* c_ = nullptr;
};

MiniCluster* KvClusterTest::mc_ = nullptr;

TEST_F(KvClusterTest, StoresBelongToTheProcessAndKeepTheirKeyType) {
  const uint32_t other = DefaultUid() + 4242;
  const uint32_t groups[] = {77};
  struct Case {
    const char* name;
    int32_t keytype;
    bool asOther;
    int result;
  } cases[] = {
      {"kv-untyped", 0, false, 0},
      {"kv-u32", 1, false, 0},
      {"kv-u64", 2, false, 0},
      {"kv-bytes", 3, false, 0},
      {"kv-bytes", 3, false, ErrExists},
      // Another user may not write the directory; the request still says
      // who asked, and that the store would be the process's.
      {"kv-theirs", 1, true, ErrAccess},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    uint64_t since = LastSeq();
    struct timeval before, after;
    gettimeofday(&before, nullptr);
    int rc = -1;
    std::thread([&] {
      std::unique_ptr<ScopedThreadUser> as;
      if (k.asOther) as.reset(new ScopedThreadUser(other, groups, 1));
      FileAttr a;
      a.mode = 0640;
      a.keytype = k.keytype;
      rc = c_->CreateKvstore(RootDir(), k.name, a);
    }).join();
    gettimeofday(&after, nullptr);
    EXPECT_EQ(rc, k.result);
    std::vector<CreateKvstoreRequest> sent = Sent<CreateKvstoreRequest>(kCreateKv, since);
    ASSERT_EQ(sent.size(), 1u);
    const CreateKvstoreRequest& req = sent[0];
    EXPECT_EQ(req.name(), k.name);
    EXPECT_EQ(req.parent_fid().SerializeAsString(), RootDir().SerializeAsString());
    EXPECT_EQ(req.sattr().mode(), 0640u);
    EXPECT_EQ(req.sattr().uid(), GetDefaultCredentials()->uid);
    EXPECT_EQ(req.sattr().gid(), GetDefaultCredentials()->gid);
    EXPECT_EQ(req.sattr().has_keytype(), k.keytype != 0);
    EXPECT_EQ(static_cast<int32_t>(req.sattr().keytype()), k.keytype);
    // Stamped with the time of day, in seconds and 100-microsecond units.
    ASSERT_TRUE(req.sattr().has_mtime());
    EXPECT_GE(req.sattr().mtime().sec(), static_cast<uint32_t>(before.tv_sec));
    EXPECT_LE(req.sattr().mtime().sec(), static_cast<uint32_t>(after.tv_sec));
    EXPECT_LT(req.sattr().mtime().husec(), 10000u);
    EXPECT_EQ(req.creds().uid(), k.asOther ? other : DefaultUid());
    if (k.result != 0) continue;
    FileAttr attr;
    ASSERT_EQ(c_->Getattr(Find(k.name), &attr, nullptr), 0);
    EXPECT_EQ(attr.filetype, FTKvstore);
    EXPECT_EQ(attr.keytype, k.keytype);
    EXPECT_EQ(attr.mode & 0777, 0640);
  }
}

TEST_F(KvClusterTest, LookupsCopyTheKeyAndHandBackTheReply) {
  const FidMsg store = MakeStore("kv-lookup", FSKeyType_2, 4);
  struct Case {
    const char* name;
    KvStoreKey key;
    int result;
    std::string value;
  } cases[] = {
      {"present", Key(FSKeyType_2, 2), 0, "value-2"},
      {"absent", Key(FSKeyType_2, 9), ErrNoEntry, ""},
      {"another key type", Key(FSKeyType_1, 2), ErrInvalid, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    uint64_t since = LastSeq();
    KvstoreLookupResponse resp;
    EXPECT_EQ(c_->LookupKV(store, k.key, &resp), k.result);
    EXPECT_EQ(resp.status(), k.result);
    EXPECT_EQ(resp.value(), k.value);
    std::vector<KvstoreLookupRequest> sent = Sent<KvstoreLookupRequest>(kLookupKv, since);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].fid().SerializeAsString(), store.SerializeAsString());
    EXPECT_TRUE(SameKey(sent[0].key(), k.key));
    EXPECT_EQ(sent[0].creds().uid(), DefaultUid());
  }
}

TEST_F(KvClusterTest, ScansGatherEveryBatchInKeyOrder) {
  constexpr int kEntries = 7;
  // The server answers three entries a reply: a whole scan takes three.
  ASSERT_EQ(mc_->SetOption(kServer, "kv_scan_batch", 3), 0);
  struct Shape {
    const char* name;
    int from, to;  // key indices; -1: not given
    uint32_t max;
    int first, count;             // the entries expected
    std::vector<int> startsSent;  // start keys of the requests (-1: none)
  } shapes[] = {
      {"the whole store", -1, -1, 0, 0, kEntries, {-1, 3, 6}},
      {"a range", 2, 6, 0, 2, 4, {2, 5}},
      {"at most five", -1, -1, 5, 0, 5, {-1, 3}},
      {"at most two, from one reply", 1, -1, 2, 1, 2, {1}},
  };
  struct Type {
    const char* name;
    FSKeyType type;
    int32_t moreStatus;  // the status of a reply with more to give
  } types[] = {
      {"32-bit keys", FSKeyType_1, 0},
      {"64-bit keys", FSKeyType_2, 28},
      {"byte-string keys", FSKeyType_3, 28},
  };
  for (const Type& t : types) {
    SCOPED_TRACE(t.name);
    ASSERT_EQ(mc_->SetOption(kServer, "kv_scan_more_status", t.moreStatus), 0);
    const FidMsg store = MakeStore(std::string("kv-scan-") + t.name, t.type, kEntries);
    for (const Shape& s : shapes) {
      SCOPED_TRACE(s.name);
      const KvStoreKey from = Key(t.type, s.from), to = Key(t.type, s.to);
      uint64_t since = LastSeq();
      KvList list;
      *list.add_kvs()->mutable_value() = "left over";
      ASSERT_EQ(c_->KvstoreScan(store, "kv", s.from >= 0 ? &from : nullptr,
                                s.to >= 0 ? &to : nullptr, s.max, &list),
                0);
      ASSERT_EQ(list.kvs_size(), s.count);
      for (int i = 0; i < s.count; ++i) {
        EXPECT_TRUE(SameKey(list.kvs(i).key(), Key(t.type, s.first + i))) << i;
        EXPECT_EQ(list.kvs(i).value(), "value-" + std::to_string(s.first + i));
      }
      std::vector<KvstoreScanRequest> sent = Sent<KvstoreScanRequest>(kScanKv, since);
      ASSERT_EQ(sent.size(), s.startsSent.size());
      for (size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(sent[i].fid().SerializeAsString(), store.SerializeAsString());
        ASSERT_EQ(sent[i].has_start_key(), s.startsSent[i] >= 0);
        if (s.startsSent[i] >= 0) {
          EXPECT_TRUE(SameKey(sent[i].start_key(), Key(t.type, s.startsSent[i])));
        }
        ASSERT_EQ(sent[i].has_end_key(), s.to >= 0);
        if (s.to >= 0) {
          EXPECT_TRUE(SameKey(sent[i].end_key(), to));
        }
        EXPECT_TRUE(sent[i].has_opt_flag_4());
        EXPECT_FALSE(sent[i].opt_flag_4());
        EXPECT_EQ(sent[i].creds().uid(), DefaultUid());
      }
    }
  }
}

TEST_F(KvClusterTest, OneBatchEndsWithTheFullStatusAndWhereToGoOn) {
  ASSERT_EQ(mc_->SetOption(kServer, "kv_scan_batch", 3), 0);
  ASSERT_EQ(mc_->SetOption(kServer, "kv_scan_more_status", 28), 0);
  const FidMsg store = MakeStore("kv-batch", FSKeyType_3, 5);
  uint64_t since = LastSeq();
  KvstoreScanResponse first;
  EXPECT_EQ(c_->ScanKVBatch(store, Key(FSKeyType_3, 0), nullptr, &first), 28);
  ASSERT_EQ(first.kvs_size(), 3);
  EXPECT_TRUE(first.has_more());
  EXPECT_TRUE(SameKey(first.next_key(), Key(FSKeyType_3, 3)));
  const KvStoreKey end = Key(FSKeyType_3, 4);
  KvstoreScanResponse last;
  EXPECT_EQ(c_->ScanKVBatch(store, first.next_key(), &end, &last), 0);
  ASSERT_EQ(last.kvs_size(), 1);
  EXPECT_TRUE(SameKey(last.kvs(0).key(), Key(FSKeyType_3, 3)));
  EXPECT_FALSE(last.has_more());
  // A final status: one call each, and the requests carry no scan flag.
  std::vector<KvstoreScanRequest> sent = Sent<KvstoreScanRequest>(kScanKv, since);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_FALSE(sent[0].has_end_key());
  EXPECT_TRUE(SameKey(sent[1].end_key(), end));
  for (const auto& req : sent) EXPECT_FALSE(req.has_opt_flag_4());
}

TEST_F(KvClusterTest, TheTryCounterServesTheWholeScan) {
  cctest::TimeSeams sleeps(false);
  ASSERT_EQ(mc_->SetOption(kServer, "kv_scan_batch", 2), 0);
  const FidMsg store = MakeStore("kv-retries", FSKeyType_1, 6);
  // The first batch needs two tries; from the second on every try fails.
  ASSERT_EQ(mc_->AddFault(kServer, kFileServerProg, kScanKv, FaultAction::kClose), 0);
  minicluster::FaultSpec after;
  after.set_program(kFileServerProg);
  after.set_procedure(kScanKv);
  after.set_action(static_cast<uint32_t>(FaultAction::kClose));
  after.set_times(0);
  after.set_skip(1);
  ASSERT_EQ(mc_->AddFault(kServer, after), 0);
  uint64_t since = LastSeq();
  KvList list;
  // Three tries in all on a soft mount: the failing batch gets two.
  EXPECT_EQ(c_->KvstoreScan(store, "kv", nullptr, nullptr, 0, &list), ErrConnectionClosed);
  EXPECT_EQ(Logged(kScanKv, since), 4);
  ASSERT_EQ(list.kvs_size(), 2);
  EXPECT_TRUE(SameKey(list.kvs(1).key(), Key(FSKeyType_1, 1)));
}

TEST_F(KvClusterTest, AServerThatNeverMovesOnEndsTheScanWithEio) {
  ASSERT_EQ(mc_->SetOption(kServer, "kv_scan_batch", 2), 0);
  ASSERT_EQ(mc_->SetOption(kServer, "kv_scan_more_status", 28), 0);
  const FidMsg store = MakeStore("kv-stuck", FSKeyType_3, 6);
  ASSERT_EQ(mc_->SetOption(kServer, "kv_scan_stuck", 1), 0);
  const KvStoreKey from = Key(FSKeyType_3, 1);
  struct Case {
    const char* name;
    const KvStoreKey* start;
    int requests;
    int gathered;
  } cases[] = {
      // The next key it names is its own first entry: no step forward.
      {"from the start", nullptr, 1, 2},
      {"from a key", &from, 1, 2},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    uint64_t since = LastSeq();
    KvList list;
    EXPECT_EQ(c_->KvstoreScan(store, "kv", k.start, nullptr, 0, &list), ErrIo);
    EXPECT_EQ(Logged(kScanKv, since), k.requests);
    EXPECT_EQ(list.kvs_size(), k.gathered);
  }
}

TEST_F(KvClusterTest, AContainerWithoutServersSendsNothingToFileServers) {
  FidMsg lost;
  lost.set_cid(999999);
  lost.set_cinum(16);
  lost.set_uniq(2);
  KvList list;
  KvstoreLookupResponse resp;
  uint64_t s1 = LastSeq(1), s2 = LastSeq(2);
  EXPECT_EQ(c_->KvstoreScan(lost, "kv", nullptr, nullptr, 0, &list), ErrNoServerForData);
  EXPECT_EQ(c_->LookupKV(lost, Key(FSKeyType_1, 1), &resp), ErrNoServer);
  EXPECT_EQ(Logged(0, s1, nullptr, 1) + Logged(0, s2, nullptr, 2), 0);
}

TEST_F(KvClusterTest, DanglingFilesCarryTheirTimeoutAndBelongToTheGivenUser) {
  CredentialsMsg creds;
  creds.set_uid(DefaultUid() + 4242);
  creds.add_gids(77);
  creds.add_gids(88);
  const FidMsg table = MakeStore("kv-table", FSKeyType_3, 0);
  struct Case {
    const char* name;
    const FidMsg* tableFid;
    FileSubType subtype;
  } cases[] = {
      {"a full load's spill", &table, FileSubType_4},
      {"without a table", nullptr, FileSubType_5},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    uint64_t since = LastSeq();
    FidMsg made;
    ASSERT_EQ(
        c_->CreateDanglingWithTimeout(RootCid(), k.tableFid, FTRegular, k.subtype, creds, &made),
        0);
    EXPECT_EQ(made.cid(), RootCid());
    std::vector<CreateDanglingWithTimeoutRequest> sent =
        Sent<CreateDanglingWithTimeoutRequest>(kDangling, since);
    ASSERT_EQ(sent.size(), 1u);
    const CreateDanglingWithTimeoutRequest& req = sent[0];
    EXPECT_EQ(req.cid(), RootCid());
    EXPECT_EQ(req.filetype(), FTRegular);
    EXPECT_EQ(req.filesubtype(), k.subtype);
    EXPECT_EQ(req.timeout(), 7200u);
    EXPECT_EQ(req.delete_flags(), DeleteFlagsType_1);
    EXPECT_TRUE(req.has_opt_flag_5());
    EXPECT_FALSE(req.opt_flag_5());
    EXPECT_EQ(req.creds().SerializeAsString(), creds.SerializeAsString());
    EXPECT_EQ(req.sattr().mode(), 0600u);  // owner only
    EXPECT_EQ(req.sattr().uid(), creds.uid());
    EXPECT_EQ(req.sattr().gid(), 77u);
    EXPECT_TRUE(req.sattr().has_chunksize());
    EXPECT_EQ(req.sattr().chunksize(), 0u);
    EXPECT_TRUE(req.sattr().has_compress());
    EXPECT_TRUE(req.sattr().compress());
    EXPECT_EQ(req.sattr().compression_type(), static_cast<uint32_t>(CompressLz4));
    ASSERT_EQ(req.has_table_fid(), k.tableFid != nullptr);
    if (k.tableFid) {
      EXPECT_EQ(req.table_fid().SerializeAsString(), table.SerializeAsString());
    }
    // The server made it for that user.
    FileAttr attr;
    ASSERT_EQ(c_->Getattr(made, &attr, nullptr), 0);
    EXPECT_EQ(attr.filetype, FTRegular);
    EXPECT_EQ(attr.uid, creds.uid());
    EXPECT_EQ(attr.gid, 77u);
  }
}

TEST_F(KvClusterTest, RequestsWithoutAUserOrAValidKeyTypeSendNothing) {
  CredentialsMsg noUser;
  noUser.add_gids(77);
  FidMsg made;
  FileAttr badType;
  badType.mode = 0644;
  badType.keytype = 4;
  struct Case {
    const char* name;
    std::function<int()> run;
  } cases[] = {
      {"dangling, credentials without a uid",
       [&] {
         return c_->CreateDanglingWithTimeout(RootCid(), nullptr, FTRegular, FileSubType_4, noUser,
                                              &made);
       }},
      {"store, key type 4", [&] { return c_->CreateKvstore(RootDir(), "kv-bad", badType); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    uint64_t s0 = LastSeq(0), s1 = LastSeq(1), s2 = LastSeq(2);
    EXPECT_EQ(k.run(), ErrInvalid);
    EXPECT_EQ(Logged(0, s0, nullptr, 0) + Logged(0, s1, nullptr, 1) + Logged(0, s2, nullptr, 2), 0);
  }
}

}  // namespace
}  // namespace fs
}  // namespace vorn
