/*
 * Runs the client's file server call against scripted replies and checks how it decides between
 * retrying, switching servers and giving up. Each table row is turned into RPC replies by ToReply,
 * queued on a fake caller in the order they must be used, and played through one CallFileServer on
 * a fresh client. The result, the sleeps and the servers still listed then have to match the row.
 * The mount mode is process-wide state, so the fixture puts it back after each test. Two smaller
 * tests cover what the table cannot show: when refused procedures return, and a container with no
 * server.
 */
#include "fs/client/fileclient/cc/core/vrnclient.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fs/client/fileclient/cc/core/clientcore_testutil.h"
#include "fs/common/errors.h"
#include "fs/proto/fileserver.pb.h"
#include "fs/rpc/rpcerrors.h"

namespace vorn {
namespace fs {
namespace {

using cctest::Info;
using cctest::IpPort;
using cctest::kLoopback;
using cctest::LookupReply;
using cctest::RootReply;
using cctest::TimeSeams;
using rpcfake::ScriptedReply;

constexpr uint32_t kCid = 5000;

// One step of a script: a file server's answer or failure, or a CLDB's.
struct Step {
  enum Kind { Server, ServerFails, ServerEmpty, Lookup, Report, ReportFails } kind;
  // Ignored for ServerEmpty and Lookup, whose builders pass 0.
  int code;                     // the status, or the failure's result
  // An empty list in a Report step means the reply carries no container info at all, not a
  // container without servers.
  std::vector<uint16_t> ports;  // Lookup and Report: the servers, master first
};

Step Fs(int status) { return {Step::Server, status, {}}; }
Step FsFails(int rc) { return {Step::ServerFails, rc, {}}; }
// A reply without its required status.
Step FsEmpty() { return {Step::ServerEmpty, 0, {}}; }
Step Cldb(std::vector<uint16_t> ports) { return {Step::Lookup, 0, ports}; }
Step Reported(int status, std::vector<uint16_t> ports) { return {Step::Report, status, ports}; }
Step ReportFails(int rc) { return {Step::ReportFails, rc, {}}; }

// Expected values describe the state after the whole call. The closing flag comes last and has a
// default, so rows for an open client can leave it out.
struct Row {
  const char* name;
  bool hard;
  bool isUpd;
  uint16_t proc;
  int servers;  // listed for kCid before the call, from port 6001 on
  std::vector<Step> script;
  int result;
  // In milliseconds and in order; an empty list asserts that the call never slept.
  std::vector<uint64_t> sleeps;
  // Counts the cached list for kCid. It shrinks when a server is dropped and is replaced when a
  // CLDB step brings a new list: two servers become one after Reported(0, {6002}).
  int serversAfter;
  bool closing = false;  // the client's close began before the call
};

// The row's procedure number applies to file server steps only; CLDB steps carry their own fixed
// numbers. So the row that gets 40 on ReadFileV2Proc still scripts its repeat under that same
// number.
ScriptedReply ToReply(const Step& s, uint16_t proc) {
  ScriptedReply r;
  switch (s.kind) {
    case Step::ServerEmpty:
      r.prog = kFileServerProg;
      r.proc = proc;
      break;
    case Step::Server:
    // Both kinds share the case, but a failure sets only the RPC result and drops the response
    // built here, so the client sees no status from the server.
    case Step::ServerFails: {
      r.prog = kFileServerProg;
      r.proc = proc;
      GetattrResponse resp;
      resp.set_status(s.code);
      if (s.kind == Step::Server) {
        r.message = resp.SerializeAsString();
      } else {
        r.result = s.code;
      }
      break;
    }
    case Step::Lookup:
      r.prog = kCldbProg;
      r.proc = 4;
      r.message = LookupReply(Info(kCid, s.ports, 0)).SerializeAsString();
      break;
    case Step::Report:
    case Step::ReportFails: {
      r.prog = kCldbProg;
      r.proc = 8;
      cldb::ContainerOnFileServerFailResponse resp;
      resp.set_status(s.code);
      // Reported(22, {}) takes the path without container info: the client gets a status and no
      // new server list.
      if (!s.ports.empty()) *resp.mutable_container_info() = Info(kCid, s.ports, 0);
      if (s.kind == Step::Report) {
        r.message = resp.SerializeAsString();
      } else {
        r.result = s.code;
      }
      break;
    }
  }
  return r;
}

class CallDisciplineTest : public ::testing::Test {
 protected:
  // Rows with hard set turn soft mounting off for the whole process; without this the last such
  // setting would leak into later tests.
  void TearDown() override { SetSoftMount(true); }
  // Lives as long as the test, so it spans all rows of the table; the row loop has to clear the
  // recorded sleeps itself.
  TimeSeams seams_;
};

TEST_F(CallDisciplineTest, DecisionTable) {
  // To read a row, follow its script. In "19 three times", three servers are listed, the first 19
  // moves on without sleeping, the second costs 1000 ms, and the third ends the call with one
  // server left. For reads, a lost connection leads straight to the next listed server. For
  // updates, a retryable one is first reported to the CLDB, whose answer supplies the next master.
  // Status 3 on a read with one server needs a new lookup before each further try. Soft calls stop
  // after three tries, while the hard read shown gets through four failures, with sleeps growing
  // from 1000 to 4000 ms.
  const Row rows[] = {
      {"soft read, time-outs everywhere",
       false,
       false,
       1,
       3,
       {FsFails(138), FsFails(138), FsFails(138)},
       ErrTimedOut,
       {1000, 1000},
       0},
      {"19 with two servers: the next one, no sleep",
       false,
       false,
       1,
       2,
       {Fs(19), Fs(0)},
       0,
       {},
       1},
      {"19 three times: a sleep before the third",
       false,
       false,
       1,
       3,
       {Fs(19), Fs(19), Fs(19)},
       ErrNoServer,
       {1000},
       1},
      {"19 on the last server ends at once", false, false, 1, 1, {Fs(19)}, ErrNoServer, {}, 0},
      {"3 drops the entry and backs off",
       false,
       false,
       1,
       1,
       {Fs(3), Cldb({6001}), Fs(3), Cldb({6001}), Fs(3)},
       ErrNoServer,
       {1000, 1000},
       1},
      {"119 on a read with two servers", false, false, 1, 2, {Fs(119), Fs(0)}, 0, {1000}, 1},
      {"119 on an update stays at the master", false, true, 2, 2, {Fs(119), Fs(0)}, 0, {1000}, 2},
      {"2 is the result", false, false, 1, 3, {Fs(2)}, ErrNoEntry, {}, 3},
      {"17 is the result", false, true, 2, 3, {Fs(17)}, ErrExists, {}, 3},
      {"40 on 122 switches procedures, no try counted",
       false,
       false,
       ReadFileV2Proc,
       1,
       {FsFails(40), Fs(0)},
       0,
       {},
       1},
      {"40 on 21 is final", false, false, 21, 2, {FsFails(40)}, ErrRpcRejected, {}, 2},
      {"a call too large for a frame is final",
       true,
       true,
       2,
       2,
       {FsFails(ErrMessageTooBig)},
       ErrMessageTooBig,
       {},
       2},
      {"no descriptor for a connection is EMFILE at once",
       false,
       false,
       1,
       2,
       {FsFails(EMFILE)},
       EMFILE,
       {},
       2},
      {"ENFILE is EMFILE", true, true, 2, 2, {FsFails(ENFILE)}, EMFILE, {}, 2},
      {"no ticket is final", false, false, 1, 3, {FsFails(ErrNoTicket)}, ErrNoTicket, {}, 3},
      {"invalid ticket is final",
       true,
       true,
       2,
       3,
       {FsFails(ErrInvalidTicket)},
       ErrInvalidTicket,
       {},
       3},
      {"a peer's close is retried",
       false,
       false,
       1,
       3,
       {FsFails(ErrPeerClosed), Fs(0)},
       0,
       {1000},
       2},
      {"a reply without its status is retried",
       false,
       false,
       1,
       2,
       {FsEmpty(), Fs(0)},
       0,
       {1000},
       1},
      {"a refused connect is retried",
       false,
       false,
       1,
       3,
       {FsFails(ECONNREFUSED), Fs(0)},
       0,
       {1000},
       2},
      {"a reset is retried", false, false, 1, 3, {FsFails(ECONNRESET), Fs(0)}, 0, {1000}, 2},
      {"soft update: the dead master is reported, the new one answers",
       false,
       true,
       2,
       2,
       {FsFails(108), Reported(0, {6002}), Fs(0)},
       0,
       {1000},
       1},
      {"hard update: 15, 5, 3, 3 seconds until a server answers",
       true,
       true,
       2,
       1,
       {FsFails(101), Reported(0, {6001}), FsFails(101), Reported(0, {6001}), FsFails(101),
        Reported(0, {6001}), FsFails(101), Reported(0, {6001}), Fs(0)},
       0,
       {15000, 5000, 3000, 3000},
       1},
      {"hard read: 3 retries past the soft limit",
       true,
       false,
       1,
       1,
       {Fs(3), Cldb({6001}), Fs(3), Cldb({6001}), Fs(3), Cldb({6001}), Fs(3), Cldb({6001}), Fs(0)},
       0,
       {1000, 2000, 3000, 4000},
       1},
      {"update: a CLDB that closes the connection is unreachable",
       false,
       true,
       2,
       2,
       {FsFails(138), ReportFails(ErrPeerClosed), Cldb({6002}), Fs(0)},
       0,
       {1000},
       1},
      {"closing, hard update: a lost reply is tried once more, after a soft back-off",
       true,
       true,
       2,
       2,
       {FsFails(138), Reported(0, {6002}), Fs(0)},
       0,
       {1000},
       1,
       true},
      {"closing, hard update: the second time-out ends it",
       true,
       true,
       2,
       2,
       {FsFails(138), Reported(0, {6002}), FsFails(138)},
       ErrTimedOut,
       {1000},
       1,
       true},
      {"closing, hard read: a second refused connect ends it as the connect failure",
       true,
       false,
       1,
       2,
       {FsFails(ECONNREFUSED), FsFails(ECONNREFUSED)},
       ErrConnectFailed,
       {1000},
       1,
       true},
      {"closing: a second 119 ends it",
       true,
       true,
       2,
       2,
       {Fs(119), Fs(119)},
       ErrTimedOut,
       {1000},
       2,
       true},
      {"update: a failure report refused ends the update",
       false,
       true,
       2,
       2,
       {FsFails(138), Reported(22, {})},
       138,
       {},
       0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Set before the client is built and its cache initialised; the IsHardMount check below
    // confirms that the cache took the mode over.
    SetSoftMount(!row.hard);
    // Declared before the client, which is given its address, so that it is destroyed after the
    // client.
    rpcfake::ScriptedRpcCaller caller;
    VrnClient client("c1", &caller);
    // Must be queued ahead of the row's script, because InitWithCldbs uses up this root lookup
    // before the call under test starts.
    caller.ExpectReply(kCldbProg, 5, RootReply(2049, {}));
    uint64_t cldb = IpPort(kLoopback, 7221);
    uint32_t root;
    ASSERT_EQ(client.cidCache()->InitWithCldbs("vorn.cluster.root", 1, &cldb, &root, false), 0);
    ASSERT_EQ(client.cidCache()->IsHardMount(), row.hard);
    // All servers share the loopback address and differ only by port: three servers are 6001, 6002
    // and 6003, in parallel arrays.
    std::vector<uint32_t> ips(row.servers, kLoopback);
    std::vector<uint16_t> ports;
    for (int i = 0; i < row.servers; ++i) ports.push_back(static_cast<uint16_t>(6001 + i));
    ASSERT_NE(
        client.cidCache()->AddEntriesForCid(kCid, row.servers, ips.data(), ports.data(), false),
        nullptr);
    for (const Step& s : row.script) caller.Expect(ToReply(s, row.proc));
    // Drops sleeps recorded by earlier rows and by the setup above, so that only those of the call
    // are compared.
    TimeSeams::Clear();
    // Comes after the setup, so the root lookup and the server list are handled by a client that
    // is still open.
    if (row.closing) client.BeginClose();

    FidMsg fid;
    fid.set_cid(kCid);
    fid.set_cinum(16);
    fid.set_uniq(2);
    GetattrRequest req;
    GetattrResponse resp;
    EXPECT_EQ(client.CallFileServer(kFileServerProg, row.proc, fid, row.isUpd, req, &resp),
              row.result);
    // Zero means every scripted reply was used. A call that gives up one try early is caught here
    // even when its result happens to match.
    EXPECT_EQ(caller.Pending(), 0u);
    EXPECT_TRUE(caller.Mismatches().empty());
    EXPECT_EQ(TimeSeams::Sleeps(), row.sleeps);
    EXPECT_EQ(client.cidCache()->NumServers(kCid), row.serversAfter);
    // Only the row that gets 40 on ReadFileV2Proc may switch the newer read and write procedures
    // off; every other row must leave them on.
    EXPECT_EQ(client.SuReadWriteEnabled(), row.proc != ReadFileV2Proc);
  }
}

TEST_F(CallDisciplineTest, RejectedNewerProceduresComeBackAfter8192Calls) {
  rpcfake::ScriptedRpcCaller caller;
  VrnClient client("c1", &caller);
  RpcBinding* none = nullptr;
  FidMsg fid;
  int tries = 0;
  // Calls the decision step directly, without a binding or any traffic. ErrAgain with tries still
  // 0 means the refusal asks for another round without using up one of the limited tries.
  EXPECT_EQ(client.CheckRpcStatus(ErrRpcRejected, 0, kFileServerProg, WriteFileV2Proc, none, 0, fid,
                                  false, &tries),
            ErrAgain);
  EXPECT_EQ(tries, 0);
  EXPECT_FALSE(client.SuReadWriteEnabled());
  // Pins the boundary: after exactly kSuRetryInterval calls the procedures are still off, and the
  // next call turns them on.
  for (int i = 0; i < kSuRetryInterval; ++i) client.RetrySuReadWrite();
  EXPECT_FALSE(client.SuReadWriteEnabled());
  client.RetrySuReadWrite();
  EXPECT_TRUE(client.SuReadWriteEnabled());

  // A refused SetattrSUProc clears a different flag from the one above.
  EXPECT_EQ(client.CheckRpcStatus(ErrRpcRejected, 0, kFileServerProg, SetattrSUProc, none, 0, fid,
                                  false, &tries),
            ErrAgain);
  EXPECT_EQ(tries, 0);
  EXPECT_FALSE(client.SuMkdirSetattrEnabled());
  // Runs 2 * kSuRetryInterval + 1 calls, well past the point where the read and write flag came
  // back, to show that this flag does not return with it.
  for (int i = 0; i <= 2 * kSuRetryInterval; ++i) client.RetrySuReadWrite();
  EXPECT_FALSE(client.SuMkdirSetattrEnabled());
}

TEST_F(CallDisciplineTest, NoServerForTheContainer) {
  rpcfake::ScriptedRpcCaller caller;
  VrnClient client("c1", &caller);
  uint32_t root;
  ASSERT_EQ(client.cidCache()->InitSingleServer(1, kLoopback, 5660, nullptr, &root, false), 0);
  FidMsg fid;
  fid.set_cid(2);
  GetattrRequest req;
  GetattrResponse resp;
  // No reply is scripted and nothing may be sent, so the error has to come from the client's own
  // search for a server for container 2.
  EXPECT_EQ(client.CallFileServer(kFileServerProg, 1, fid, false, req, &resp), ErrNoServer);
  EXPECT_TRUE(caller.Sent().empty());
}

}  // namespace
}  // namespace fs
}  // namespace vorn
