/*
 * Runs the table calls of the client against a fake RPC caller and checks the code they return,
 * the number of tries and the bytes they send. A test usually queues replies or failures first,
 * runs one call, then compares what the caller recorded with what was queued. The Call constants
 * give the different calls one shape, so the same status script can be run through a look-up, a
 * get or a put. Reply builders such as GetReply and ScanReply announce row lengths, and the
 * payload queued beside them either fits those lengths or breaks them. The later tests cover
 * encrypted payloads in both directions and the repeated look-up of a tablet that moved.
 */
#include "fs/client/fileclient/cc/table/table_rpc.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "baseutils/src/cc/security.h"
#include "fs/client/fileclient/cc/table/table_testutil.h"
#include "fs/common/errors.h"
#include "fs/proto/message_io.h"
#include "fs/rpc/rpccaller.h"
#include "fs/rpc/rpcerrors.h"
#include "fs/server/db/ldb/arena.h"

namespace vorn {
namespace fs {
namespace {

using rpcfake::ScriptedReply;
using tabletest::Desc;
using tabletest::Fid;
using tabletest::kTableCid;
using tabletest::kTabletCid;
using tabletest::TableClient;
using tabletest::TestTable;

// The container of this fid is the one the client's cid cache resolves to a server, and the second
// number, 17, is the cinum that a request is later checked to carry.
const FidMsg kTablet = Fid(kTabletCid, 17, 1);

// One answer of the table service: a status, or a failed call.
struct Step {
  // True when the call itself fails and no reply arrives. False when a reply arrives, even one
  // that carries an error status.
  bool fails;
  // Read as the result of the RPC when fails is set and as the status inside the reply otherwise,
  // so Fails(138) and Status(138) would be different events.
  int code;
};
Step Status(int s) { return {false, s}; }
Step Fails(int rc) { return {true, rc}; }

// The calls of the frame, each as a function that sends one request and
// the reply with a given status.
struct Call {
  const char* name;
  uint16_t proc;
  // Returns serialized bytes rather than a message, which lets calls with different response types
  // share one member type.
  std::function<std::string(int status)> reply;
  // Returns the code of the client function unchanged. The request and response live only inside
  // the function, so a test that needs to look at them makes the call itself.
  std::function<int(TableClient*, Inode*)> run;
};

// Serves a response type whose status alone matters to the test. It needs no more of Resp than
// set_status and serialization.
template <typename Resp>
std::string ReplyWith(int status) {
  Resp r;
  r.set_status(status);
  return r.SerializeAsString();
}

const Call kLookup = {"LookupTablet", TabletLookupProc,
                      [](int s) {
                        // A look-up has to hand back a tablet, so its reply starts from a full
                        // descriptor and only then gets the scripted status. ReplyWith would leave
                        // the tablet out.
                        TabletLookupResponse r = tabletest::LookupReply(Desc(17, "", ""));
                        r.set_status(s);
                        return r.SerializeAsString();
                      },
                      [](TableClient* tc, Inode* t) {
                        TabletEntry te;
                        return LookupTablet(tc->client(), t, KeyBuf("k", 1), &te, false);
                      }};
const Call kIncrement = {"DBIncrementRPC", IncrementProc, &ReplyWith<IncrementResponse>,
                         [](TableClient* tc, Inode* t) {
                           IncrementRequest req;
                           IncrementResponse resp;
                           return DBIncrementRPC(tc->client(), t, kTablet, &req, &resp);
                         }};
const Call kGet = {"DBGetRPC", GetProc, &ReplyWith<GetResponse>, [](TableClient* tc, Inode* t) {
                     GetRequest req;
                     GetResponse resp;
                     Arena arena;
                     struct iovec out;
                     return DBGetRPC(tc->client(), t, kTablet, &req, &resp, &out, &arena);
                   }};
const Call kPut = {"DBPutRPC", PutProc, &ReplyWith<PutResponse>, [](TableClient* tc, Inode* t) {
                     PutRequest req;
                     PutResponse resp;
                     // The base pointer of an iovec is not const, hence the cast. The bytes belong
                     // to a string literal, so nothing may write through this vector.
                     struct iovec v = {const_cast<char*>("row"), 3};
                     return DBPutRPC(tc->client(), t, kTablet, &req, &resp, 1, &v);
                   }};
const Call kAppend = {"DBAppendRPC", AppendProc, &ReplyWith<AppendResponse>,
                      [](TableClient* tc, Inode* t) {
                        AppendRequest req;
                        AppendResponse resp;
                        return DBAppendRPC(tc->client(), t, kTablet, &req, &resp);
                      }};
const Call kCheckAndPut = {"DBCheckAndPutRPC", CheckAndPutProc, &ReplyWith<CheckAndPutResponse>,
                           [](TableClient* tc, Inode* t) {
                             CheckAndPutRequest req;
                             CheckAndPutResponse resp;
                             return DBCheckAndPutRPC(tc->client(), t, kTablet, &req, &resp);
                           }};
const Call kScan = {"DBScanRPC", ScanProc, &ReplyWith<ScanResponse>, [](TableClient* tc, Inode* t) {
                      ScanRequest req;
                      ScanResponse resp;
                      // The scan starts without a buffer and with capacity 0. Whatever buf points
                      // at afterwards is released here with delete[], which also accepts the null
                      // left when none was made.
                      char* buf = nullptr;
                      uint64_t cap = 0, got = 0;
                      int rc = DBScanRPC(tc->client(), t, kTablet, &req, &resp, &buf, &cap, &got);
                      delete[] buf;
                      return rc;
                    }};
// The import takes no table inode, so run ignores that argument. It is there only to fit the
// signature of the other calls.
const Call kImportBucket = {"ImportBucketRPC", ImportBucketProc, &ReplyWith<ImportBucketResponse>,
                            [](TableClient* tc, Inode*) {
                              ImportBucketRequest req;
                              ImportBucketResponse resp;
                              return ImportBucketRPC(tc->client(), kTablet, req, &resp);
                            }};

// Each row scripts the answers a call gets, one for each expected try, and names the code it must
// end with. The length of the script is therefore also the expected number of calls: 119, 119, 0
// for a put means three calls and a result of 0.
TEST(TableRpcTest, TriesAndFinalStatuses) {
  struct Row {
    const char* what;
    const Call* call;
    // A hard mount goes on past the limit that ends a soft one. With 119 as the answer, the soft
    // put stops after three tries, while the hard get makes four and succeeds on the fifth.
    bool hard;
    std::vector<Step> script;
    // Not always the last scripted code: three answers of 119 end as ErrTimedOut, and a single 19
    // for an append ends as ErrNoServer.
    int result;
  } rows[] = {
      {"look-up: time-outs on three servers end with the time-out",
       &kLookup,
       false,
       {Fails(138), Fails(138), Fails(138)},
       ErrTimedOut},
      {"look-up: one time-out, then the next server", &kLookup, false, {Fails(138), Status(0)}, 0},
      {"increment: 34 ends at once", &kIncrement, false, {Status(ErrRange)}, ErrRange},
      {"increment: 116 ends at once", &kIncrement, false, {Status(ErrStale)}, ErrStale},
      {"check-and-put: 34 ends at once", &kCheckAndPut, false, {Status(ErrRange)}, ErrRange},
      {"import: 116 ends at once", &kImportBucket, false, {Status(ErrStale)}, ErrStale},
      {"get: 34 is final for the discipline too", &kGet, false, {Status(ErrRange)}, ErrRange},
      {"get: 116", &kGet, false, {Status(ErrStale)}, ErrStale},
      {"get: 130, bulk-load mode", &kGet, false, {Status(130)}, 130},
      {"scan: 13", &kScan, false, {Status(ErrAccess)}, ErrAccess},
      {"check-and-put: 22", &kCheckAndPut, false, {Status(ErrInvalid)}, ErrInvalid},
      {"put: 27, row too large", &kPut, false, {Status(27)}, 27},
      {"append: 19 at the master drops the container's entry and ends: no server for it",
       &kAppend,
       false,
       {Status(19)},
       ErrNoServer},
      {"look-up: 19, then the next server", &kLookup, false, {Status(19), Status(0)}, 0},
      {"put: 119 twice, then done", &kPut, false, {Status(119), Status(119), Status(0)}, 0},
      {"put: 119 three times on a soft mount: a time-out",
       &kPut,
       false,
       {Status(119), Status(119), Status(119)},
       ErrTimedOut},
      {"get: 119 past the soft limit on a hard mount",
       &kGet,
       true,
       {Status(119), Status(119), Status(119), Status(119), Status(0)},
       0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // Client and table are made anew for each row. A row may change the cached container entry, as
    // the append answered with 19 does, and the next row must not start from that.
    TableClient tc(3, r.hard);
    TestTable table(Fid(kTableCid, 16, 1), "/t1");
    for (const Step& s : r.script) {
      ScriptedReply reply;
      reply.prog = kTableProg;
      reply.proc = r.call->proc;
      // A failed step sets only the result and leaves the message empty. An answered step leaves
      // the result at its default and puts the status into the message.
      if (s.fails) {
        reply.result = s.code;
      } else {
        reply.message = r.call->reply(s.code);
      }
      tc.caller()->Expect(reply);
    }
    EXPECT_EQ(r.call->run(&tc, table.get()), r.result);
    // Three checks close the script from all sides: a call that gives up early leaves replies
    // pending, a call to another procedure shows as a mismatch, and an extra try makes the count
    // too large.
    EXPECT_EQ(tc.caller()->Pending(), 0u);
    EXPECT_TRUE(tc.caller()->Mismatches().empty());
    EXPECT_EQ(tc.Calls().size(), r.script.size());
  }
}

// A container without a known master whose entry carries the any-server
// mark: calls that may use any server go to the first listed one at once;
// a put never does.
TEST(TableRpcTest, AnyServerContainerWithoutMaster) {
  // The container entry is built by hand below, since the test needs one that lists two servers
  // and names no master.
  TableClient tc(0);
  cldb::ContainerInfo info;
  info.set_cid(static_cast<int32_t>(kTabletCid));
  cctest::AddServer(&info, 6005);
  cctest::AddServer(&info, 6006);
  info.set_int32_3(1);
  tc.client()->cidCache()->AddContainerInfo(kTabletCid, info, false, nullptr);
  // Confirms that the field set above is what the cache reads as the mark. Without this the scan
  // could pass or fail for another reason.
  ASSERT_TRUE(tc.client()->cidCache()->IsAnyServerEntry(kTabletCid));
  TestTable table(Fid(kTableCid, 16, 1), "/t1");

  // Only the scan gets a reply. The put that follows has none queued because it must end before it
  // sends anything.
  tc.caller()->ExpectReply(kTableProg, ScanProc, [] {
    ScanResponse r;
    r.set_status(0);
    return r;
  }());
  EXPECT_EQ(kScan.run(&tc, table.get()), 0);
  ASSERT_EQ(tc.Calls().size(), 1u);
  int32_t index;
  // Bindings are compared as pointers: the scan must have used the very binding the cache gives
  // for this container when the master is not asked for.
  EXPECT_EQ(tc.Calls()[0].binding, tc.client()->cidCache()->GetBinding(kTabletCid, false, &index));

  // The same entry that served the scan gives a put no server. The call count stays at 1, so the
  // put was refused locally and not by a server.
  EXPECT_EQ(kPut.run(&tc, table.get()), ErrNoServer);
  EXPECT_EQ(tc.Calls().size(), 1u);
}

// With a master and the mark, a failed try at the master moves the call to
// the first listed server; a put stays at the master.
TEST(TableRpcTest, FailedTryAtTheMasterMovesToTheListedServer) {
  // Both calls get the same container and the same two answers. Only the server of the second try
  // may differ, which isolates the rule that a put does not leave the master.
  for (const Call* call : {&kGet, &kPut}) {
    SCOPED_TRACE(call->name);
    TableClient tc(0);
    cldb::ContainerInfo info;
    info.set_cid(static_cast<int32_t>(kTabletCid));
    cctest::AddServer(&info, 6005);
    // The master is taken from index 1, this second server, so that it differs from the first
    // listed one. Were they the same, the move from one to the other could not be seen.
    cctest::AddServer(&info, 6006);
    *info.mutable_master() = info.servers(1);
    info.set_int32_3(1);
    tc.client()->cidCache()->AddContainerInfo(kTabletCid, info, false, nullptr);
    TestTable table(Fid(kTableCid, 16, 1), "/t1");
    // The 119 makes the first try fail in a way that is tried again, and the 0 lets the second
    // succeed, so exactly two bindings are recorded.
    for (int s : {119, 0}) {
      ScriptedReply reply;
      reply.prog = kTableProg;
      reply.proc = call->proc;
      reply.message = call->reply(s);
      tc.caller()->Expect(reply);
    }
    EXPECT_EQ(call->run(&tc, table.get()), 0);
    ASSERT_EQ(tc.Calls().size(), 2u);
    int32_t index;
    RpcBinding* master = tc.client()->cidCache()->GetBinding(kTabletCid, true, &index);
    RpcBinding* first = tc.client()->cidCache()->GetBinding(kTabletCid, false, &index);
    // The comparisons below mean something only if the two bindings are distinct objects.
    ASSERT_NE(master, first);
    EXPECT_EQ(tc.Calls()[0].binding, master);
    // The get moves to the first listed server after the failed try, while the put goes to the
    // master a second time.
    EXPECT_EQ(tc.Calls()[1].binding, call == &kPut ? master : first);
  }
}

// The request is read back from the bytes given to the caller, so the test sees what was really
// sent and not what the local request object holds afterwards.
TEST(TableRpcTest, RequestsCarryTheTabletAndTheCallersCredentials) {
  TableClient tc;
  TestTable table(Fid(kTableCid, 16, 1), "/t1");
  tc.caller()->ExpectReply(kTableProg, IncrementProc, [] {
    IncrementResponse r;
    r.set_status(0);
    return r;
  }());
  IncrementRequest req;
  req.set_key("row");
  req.mutable_creds()->set_uid(4242);  // replaced by the thread's own
  IncrementResponse resp;
  ASSERT_EQ(DBIncrementRPC(tc.client(), table.get(), kTablet, &req, &resp), 0);
  IncrementRequest sent;
  ASSERT_TRUE(ParseMessage(tc.Calls()[0].request, &sent));
  // The test never sets the tablet in the request. The 17 comes from the kTablet argument, so the
  // call itself must have filled it in.
  EXPECT_EQ(sent.tablet_fid().cinum(), 17u);
  EXPECT_EQ(sent.key(), "row");
  EXPECT_TRUE(sent.has_creds());
  // Holds as long as the tests do not run under uid 4242 themselves. The number only has to differ
  // from the uid of the thread.
  EXPECT_NE(sent.creds().uid(), 4242u);
}

// --- Payload of replies.

GetResponse GetReply(const std::vector<std::pair<uint32_t, std::vector<uint32_t>>>& rows) {
  // Each pair is one row: its offset in the payload and the lengths of its families. For {0, {4,
  // 2}} and {6, {5}} the first row covers bytes 0 to 5 and the second bytes 6 to 10, so 11 bytes
  // must follow.
  GetResponse r;
  r.set_status(0);
  for (const auto& row : rows) {
    GetResponse::Row* g = r.add_rows();
    g->set_status(0);
    g->set_offset(row.first);
    for (uint32_t len : row.second) g->add_families()->set_length(len);
  }
  return r;
}

// The last two rows have lengths that add up to the 6 bytes sent, so a check of the sum alone
// would accept them. They fail on position: offset 9 lies beyond 6, and offset 5 with length 2
// ends at 7.
TEST(TableRpcTest, GetPayloadMustMatchItsRows) {
  struct Row {
    const char* what;
    GetResponse reply;
    std::string bulk;
    int result;
  } rows[] = {
      {"two rows, three families", GetReply({{0, {4, 2}}, {6, {5}}}), "aaaabbccccc", 0},
      {"a byte short", GetReply({{0, {4, 2}}, {6, {5}}}), "aaaabbcccc", ErrIo},
      {"a byte over", GetReply({{0, {4}}}), "aaaab", ErrIo},
      {"rows announce bytes that never come", GetReply({{0, {4}}}), "", ErrIo},
      {"an offset past the payload", GetReply({{0, {4}}, {9, {2}}}), "aaaabb", ErrIo},
      {"offset and length past the payload", GetReply({{0, {4}}, {5, {2}}}), "aaaabb", ErrIo},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    TableClient tc;
    TestTable table(Fid(kTableCid, 16, 1), "/t1");
    tc.caller()->ExpectReply(kTableProg, GetProc, r.reply, r.bulk);
    GetRequest req;
    GetResponse resp;
    Arena arena;
    struct iovec out;
    EXPECT_EQ(DBGetRPC(tc.client(), table.get(), kTablet, &req, &resp, &out, &arena), r.result);
    EXPECT_EQ(tc.Calls().size(), 1u);  // a bad reply is not tried again
    if (r.result == 0) {
      // On success the vector covers the whole payload in one piece. Finding the single rows in it
      // is left to the offsets and lengths in the response.
      EXPECT_EQ(std::string(static_cast<char*>(out.iov_base), out.iov_len), r.bulk);
    } else {
      // The vector is not initialized by the test, so the call has to set its length to 0 itself
      // when it refuses a reply.
      EXPECT_EQ(out.iov_len, 0u);
    }
  }
}

// Describes one row with one family. The payload that fits it has keyLen + famLen bytes, for
// example 1000 + 99000 = 100000.
ScanResponse ScanReply(uint32_t keyLen, uint32_t famLen) {
  ScanResponse r;
  r.set_status(0);
  ScanRow* row = r.add_rows();
  row->set_key_length(keyLen);
  row->add_families()->set_length(famLen);
  return r;
}

TEST(TableRpcTest, ScanReplyLargerThanTheBufferReplacesIt) {
  TableClient tc;
  TestTable table(Fid(kTableCid, 16, 1), "/t1");
  std::string payload(100000, '\0');
  // The bytes vary with their position, so a copy that is cut, shifted by a few bytes or joined in
  // the wrong place does not compare equal.
  for (size_t i = 0; i < payload.size(); i++) payload[i] = static_cast<char>(i * 7);
  tc.caller()->ExpectReply(kTableProg, ScanProc, ScanReply(1000, 99000), payload);
  ScanRequest req;
  ScanResponse resp;
  // The capacity is below the 100000 bytes of the reply, so the call must replace the buffer. It
  // then reports the new capacity, which is exactly the payload size and not a rounded one.
  uint64_t cap = 65536, got = 0;
  // Made with new[] because the call may replace it. After the call the test owns whatever buf
  // points at and frees that, not the pointer it passed in.
  char* buf = new char[cap];
  ASSERT_EQ(DBScanRPC(tc.client(), table.get(), kTablet, &req, &resp, &buf, &cap, &got), 0);
  EXPECT_EQ(cap, 100000u);
  EXPECT_EQ(got, 100000u);
  EXPECT_EQ(std::string(buf, got), payload);
  delete[] buf;
}

TEST(TableRpcTest, EncryptedScanReplyIsDecryptedOrRefused) {
  std::string plain(100000, 'p');
  Key key;
  Security::GenerateRandomKey(&key);
  // The encrypted form is 32 bytes longer than the plain one, here 100032 for 100000. The check of
  // blobLen below pins that size.
  std::string blob(plain.size() + 32, '\0');
  int blobLen = 0;
  ASSERT_EQ(Security::Encrypt(key, reinterpret_cast<const uint8_t*>(plain.data()),
                              static_cast<int>(plain.size()), reinterpret_cast<uint8_t*>(&blob[0]),
                              static_cast<int>(blob.size()), &blobLen),
            0);
  ASSERT_EQ(static_cast<size_t>(blobLen), blob.size());
  std::string tampered = blob;
  // One changed bit is enough: the length still fits, so only the integrity check of the cipher
  // can tell this payload from the intact one.
  tampered[500] ^= 1;
  struct Row {
    const char* what;
    std::string bulk;
    int result;
  } rows[] = {{"intact", blob, 0}, {"a flipped bit", tampered, ErrIo}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    TableClient tc;
    TestTable table(Fid(kTableCid, 16, 1), "/t1");
    // The row lengths describe the plain bytes, 100 + 99900 = 100000, and not the 100032 that
    // travel. They can be compared with the payload only after decryption.
    ScanResponse reply = ScanReply(100, 99900);
    *reply.mutable_encryption_key() = key;
    tc.caller()->ExpectReply(kTableProg, ScanProc, reply, r.bulk);
    ScanRequest req;
    ScanResponse resp;
    uint64_t cap = 65536, got = 0;
    char* buf = new char[cap];
    EXPECT_EQ(DBScanRPC(tc.client(), table.get(), kTablet, &req, &resp, &buf, &cap, &got),
              r.result);
    if (r.result == 0) {
      // The capacity ends at the plain size, so the 32 extra bytes of the encrypted form do not
      // show in what the caller gets back.
      EXPECT_EQ(cap, plain.size());
      EXPECT_EQ(got, plain.size());
      EXPECT_EQ(std::string(buf, got), plain);
    } else {
      // With 0 bytes reported, the caller has nothing to read from a payload that failed its
      // check, whatever the buffer may hold.
      EXPECT_EQ(got, 0u);
    }
    delete[] buf;
  }
}

TEST(TableRpcTest, ScanRowsThatAnnounceMissingBytesFail) {
  TableClient tc;
  TestTable table(Fid(kTableCid, 16, 1), "/t1");
  // The row announces 3 + 4 = 7 bytes and the reply comes without any payload. Accepting it would
  // let a reader of the row run past the end of an empty buffer.
  tc.caller()->ExpectReply(kTableProg, ScanProc, ScanReply(3, 4));
  ScanRequest req;
  ScanResponse resp;
  uint64_t cap = 0, got = 0;
  char* buf = nullptr;
  EXPECT_EQ(DBScanRPC(tc.client(), table.get(), kTablet, &req, &resp, &buf, &cap, &got), ErrIo);
  delete[] buf;
}

// A client of the secure cluster "securetables" whose tablets' container
// is served at `port` of loopback (a port of its own per test: a binding
// belongs to the cluster that made it first).
std::unique_ptr<VrnClient> SecureTablesClient(RpcCaller* caller, uint16_t port) {
  // The option is set before the client is built, and the check below proves that the client sees
  // it. A client that was not secure would make the encryption tests meaningless.
  EXPECT_EQ(Security::GetInstance()->SetClusterOption("securetables", "secure", "true"), 0);
  std::unique_ptr<VrnClient> client(new VrnClient("securetables", caller));
  EXPECT_TRUE(client->IsSecure());
  uint32_t root;
  // Enters the server of the container straight into the cache, so a put finds its binding without
  // a look-up that the tests would have to script.
  EXPECT_EQ(client->cidCache()->InitSingleServer(kTabletCid, cctest::kLoopback, port, nullptr,
                                                 &root, false),
            0);
  return client;
}

// On a secure cluster a wire-encrypted table's put payload travels as one
// blob under a key carried in the (itself encrypted) request, made once and
// sent again unchanged by a later try; an unmarked table's goes plain.
TEST(TableRpcTest, PutPayloadOfAnEncryptedTableOnASecureCluster) {
  std::string plain(20000, '\0');
  for (size_t i = 0; i < plain.size(); i++) plain[i] = static_cast<char>(i * 13);
  for (bool marked : {true, false}) {
    SCOPED_TRACE(marked);
    cctest::TimeSeams seams;
    // Declared before the client that is given its address, and so destroyed after it.
    rpcfake::ScriptedRpcCaller caller;
    std::unique_ptr<VrnClient> owned = SecureTablesClient(&caller, 6901);
    VrnClient& client = *owned;
    TestTable table(Fid(kTableCid, 16, 1), "/t1", nullptr, marked);
    // The 119 forces a second try. Only with two recorded sends can the test compare the first
    // payload and key with the repeated ones.
    for (int s : {119, 0}) {
      PutResponse r;
      r.set_status(s);
      caller.ExpectReply(kTableProg, PutProc, r);
    }
    // The rows in three vectors, as a put buffer's pages hold them.
    struct iovec iov[3] = {{&plain[0], 8192}, {&plain[8192], 8192}, {&plain[16384], 3616}};
    PutRequest req;
    PutResponse resp;
    ASSERT_EQ(DBPutRPC(&client, table.get(), kTablet, &req, &resp, 3, iov), 0);
    const std::vector<rpcfake::SentCall> calls = caller.Sent();
    ASSERT_EQ(calls.size(), 2u);
    // Encrypting anew for the second try would change the blob, and a new key would change the
    // request. Equality of both shows that the work was done once.
    EXPECT_EQ(calls[0].bulk, calls[1].bulk);
    EXPECT_EQ(calls[0].request, calls[1].request);
    PutRequest sent;
    ASSERT_TRUE(ParseMessage(calls[1].request, &sent));
    if (!marked) {
      // The three vectors arrive joined in order, 8192 + 8192 + 3616 = 20000 bytes, and no key is
      // present that would make the server try to decrypt them.
      EXPECT_EQ(calls[1].bulk, plain);
      EXPECT_FALSE(sent.has_encryption_key());
      continue;
    }
    ASSERT_EQ(calls[1].bulk.size(), plain.size() + 32);
    EXPECT_EQ(sent.encrypted_length(), plain.size() + 32);
    ASSERT_EQ(sent.encryption_key().key().size(), 32u);
    // Decrypts with nothing but the key found in the sent request, as a receiver would, so the
    // key, the blob and the announced length are shown to belong together.
    std::string back(plain.size(), '\0');
    int got = 0;
    ASSERT_EQ(Security::Decrypt(
                  sent.encryption_key(), reinterpret_cast<const uint8_t*>(calls[1].bulk.data()),
                  static_cast<int>(calls[1].bulk.size()), reinterpret_cast<uint8_t*>(&back[0]),
                  static_cast<int>(back.size()), &got),
              0);
    EXPECT_EQ(static_cast<size_t>(got), plain.size());
    EXPECT_EQ(back, plain);
  }
}

// Counts the calls it is given and answers each with a put reply of
// status 0, without reading their vectors.
class CountingCaller : public RpcCaller {
 public:
  // Stays at 0 as long as no call reaches the caller, which is what the test below relies on.
  int calls = 0;

 protected:
  int DoCall(RpcBinding*, uint16_t, uint16_t, const google::protobuf::MessageLite&,
             google::protobuf::MessageLite* resp, const RpcBulk&) override {
    calls++;
    // The cast is right only while puts alone go through this caller. Another call would pass a
    // response of a different type here.
    static_cast<PutResponse*>(resp)->set_status(0);
    return 0;
  }
};

// A payload the cipher refuses (here: a vector without bytes behind it)
// fails the put before anything is sent: the rows never go in the clear.
// A cipher without memory says so.
TEST(TableRpcTest, AFailedPayloadEncryptionSendsNothing) {
  cctest::TimeSeams seams;
  CountingCaller caller;
  std::unique_ptr<VrnClient> client = SecureTablesClient(&caller, 6902);
  TestTable table(Fid(kTableCid, 16, 1), "/t1", nullptr, true);
  // The first vector claims 100 bytes at a null address, which makes the cipher refuse the
  // payload. The second is a placeholder until the rows exist.
  struct iovec iov[2] = {{nullptr, 100}, {nullptr, 0}};
  std::string rows(100, 'r');
  iov[1] = {&rows[0], rows.size()};
  PutRequest req;
  PutResponse resp;
  EXPECT_EQ(DBPutRPC(client.get(), table.get(), kTablet, &req, &resp, 2, iov), ErrIo);
  EXPECT_EQ(caller.calls, 0);
  // A failed put also leaves no key in the request, so the caller's object does not look as if it
  // described an encrypted payload.
  EXPECT_FALSE(req.has_encryption_key());

  // A cipher without memory: ENOMEM, not EIO, and still nothing sent.
  Security::SetIovCryptFaultForTest([] { return ErrNoMemory; });
  PutRequest again;
  // Passes only the second vector, which has real bytes. The injected fault is then the only
  // reason left for the put to fail.
  EXPECT_EQ(DBPutRPC(client.get(), table.get(), kTablet, &again, &resp, 1, &iov[1]), ErrNoMemory);
  // The hook belongs to the class and not to this test's objects, so it must be removed before
  // other code encrypts.
  Security::SetIovCryptFaultForTest(nullptr);
  EXPECT_EQ(caller.calls, 0);
  EXPECT_FALSE(again.has_encryption_key());
}

// CallOnTablet looks the key up again after a moved tablet, and gives up
// after a bounded number of rounds.
TEST(TableRpcTest, MovedTabletIsLookedUpAgainBoundedly) {
  struct Row {
    const char* what;
    int moves;  // answers of 34 before the call succeeds; -1: never
    int result;
    // Counts runs of the callback. One look-up comes before each run, so this is also the number
    // of look-ups.
    int lookups;
  } rows[] = {
      {"moved once", 1, 0, 2},
      {"moved on every try", -1, ErrRange, kMaxTabletRelookups + 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    TableClient tc;
    TestTable table(Fid(kTableCid, 16, 1), "/t1");
    // One move needs 1 + 1 = 2 rounds, the second being the one that succeeds. A tablet that keeps
    // moving uses up the limit: the first round and kMaxTabletRelookups more.
    const int rounds = r.moves < 0 ? kMaxTabletRelookups + 1 : r.moves + 1;
    for (int i = 0; i < rounds; i++) {
      // Each round names another tablet, 17, then 18 and so on, as if the key had moved on since
      // the last look-up.
      tc.ExpectLookup(Desc(17 + i, "", ""));
      const bool moved = r.moves < 0 || i < r.moves;
      tc.caller()->ExpectReply(kTableProg, IncrementProc, [&] {
        IncrementResponse resp;
        resp.set_status(moved ? ErrRange : 0);
        return resp;
      }());
    }
    int lookups = 0;
    const int rc =
        CallOnTablet(tc.client(), table.get(), KeyBuf("k", 1), [&](const TabletEntry& te) {
          lookups++;
          IncrementRequest req;
          IncrementResponse resp;
          // An increment does not try again on ErrRange by itself, so the code reaches
          // CallOnTablet at once and the repetition seen here is entirely its own.
          return DBIncrementRPC(tc.client(), table.get(), te.fid(), &req, &resp);
        });
    EXPECT_EQ(rc, r.result);
    EXPECT_EQ(lookups, r.lookups);
    EXPECT_EQ(tc.caller()->Pending(), 0u);
  }
}

}  // namespace
}  // namespace fs
}  // namespace vorn
