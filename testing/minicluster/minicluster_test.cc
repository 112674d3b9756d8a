// The mini cluster as separate processes, driven through the library's own
// RPC client (RpcSendAndWait) with the schema classes: the main road of a
// client, injected faults as the caller sees them, and the launcher.
#include "testing/minicluster/minicluster.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "fs/common/port/time.h"
#include "fs/proto/fileserver.pb.h"
#include "fs/proto/ipv4.h"
#include "fs/proto/message_io.h"
#include "fs/rpc/rpcerrors.h"
#include "fs/rpc/synccall.h"
#include "testing/minicluster/block_codec.h"
#include "testing/minicluster/layout.h"
#include "testing/minicluster/rpc_client.h"
#include "testing/testutil/eventually.h"
#include "testing/testutil/joining_thread.h"
#include "testing/testutil/temp_dir.h"

namespace vorn {
namespace minicluster {
namespace {

// Drives a cluster in which server 0 answers CLDB calls and servers 1 and up answer file server
// calls. The fixture tests share one running cluster, so what a test changes on a server has to be
// undone before the next one. Helpers build a request, send it and fold the transport error and
// the reply's status into one int for a test to compare. Tests that kill, pause or restart servers
// start a cluster of their own. The shell tests run the launcher binary as a child and learn
// addresses and pids from its output and the home's files.
constexpr uint32_t kProg = fs::FileServer;
// What a caller's RPC reports when the server closes the connection on it.
constexpr int kPeerClosed = 1;

// add_gids appends to a repeated field, so this is called once per request message; a request that
// is sent again keeps the credentials it has.
void SetCreds(fs::CredentialsMsg* c) {
  c->set_uid(geteuid());
  c->add_gids(getegid());
}

// One cluster for the whole suite: starting it is cheap, but sharing it
// keeps the suite quick. Tests use their own directories and clear the
// faults they add.
class MiniClusterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The pointer is set before Start, so that a failed start is still stopped and deleted by the
    // suite's tear-down.
    mc_ = new MiniCluster;
    ASSERT_EQ(0, mc_->Start()) << mc_->error();
  }
  static void TearDownTestSuite() {
    if (mc_ != nullptr) {
      EXPECT_EQ(0, mc_->Stop());
    }
    delete mc_;
    mc_ = nullptr;
  }
  // Runs also when an ASSERT has left the test early. The bound is inclusive because index 0 is
  // the CLDB and the file servers are 1 to fileservers().
  void TearDown() override {
    for (int s = 0; s <= mc_->fileservers(); ++s) {
      mc_->ClearFaults(s);
    }
  }

  // A result of 0 means that a reply came, not that the operation worked: callers still have to
  // look at the status in resp. The bulk string goes out beside the request, and room is the space
  // offered for the bulk that comes back.
  template <typename Req, typename Resp>
  int Call(int server, uint32_t program, uint32_t proc, const Req& req, Resp* resp,
           const std::string& bulk = std::string(), std::string* bulk_out = nullptr,
           size_t room = 0) {
    return CallServer(mc_->Binding(server), program, proc, req, resp, bulk, bulk_out, room);
  }

  // Asks the CLDB for the root volume's container and adds the fixed inode and uniq of a root
  // directory. It uses EXPECT because ASSERT cannot leave a function that returns a value; after a
  // failed call the fid has container 0.
  Fid Root() {
    fs::cldb::ContainerRootLookupRequest rl;
    rl.set_volume_name(kRootVolumeName);
    fs::cldb::ContainerRootLookupResponse rr;
    EXPECT_EQ(0, Call(0, fs::Cldb, fs::cldb::ContainerRootLookupProc, rl, &rr));
    return Fid(static_cast<uint32_t>(rr.container_info().cid()), kRootCinum, kRootUniq);
  }

  // Returns the call's error if there is one, else the reply's status. After a reply, out is
  // written whatever the status is, so it counts only when the result is kOk.
  int Mkdir(const Fid& parent, const std::string& name, Fid* out) {
    fs::MkdirRequest req;
    parent.ToMsg(req.mutable_parent_fid());
    req.set_name(name);
    req.set_need_attr(true);
    req.mutable_sattr()->set_mode(0755);
    SetCreds(req.mutable_creds());
    fs::MkdirResponse resp;
    int rc = Call(1, kProg, fs::MkdirSUProc, req, &resp);
    if (rc != 0) return rc;
    *out = Fid::FromMsg(resp.fid());
    return resp.status();
  }

  // A getattr of f on file server 1: the reply's status, or the call's error.
  int GetattrStatus(const Fid& f) {
    // Records no test failure itself but returns a plain int, which lets the tests run it on a
    // second thread and judge the result later.
    fs::GetattrRequest g;
    f.ToMsg(g.mutable_fid());
    fs::GetattrResponse gr;
    const int rc = Call(1, kProg, fs::GetattrProc, g, &gr);
    return rc == 0 ? gr.status() : rc;
  }

  int Create(const Fid& parent, const std::string& name, Fid* out) {
    fs::CreateRequest req;
    parent.ToMsg(req.mutable_parent_fid());
    req.set_name(name);
    req.set_need_attr(true);
    req.mutable_sattr()->set_mode(0644);
    SetCreds(req.mutable_creds());
    fs::CreateResponse resp;
    int rc = Call(1, kProg, fs::CreateProc, req, &resp);
    if (rc != 0) return rc;
    *out = Fid::FromMsg(resp.fid());
    return resp.status();
  }

  // Returns the RPC error, else the reply's status.
  int Write(const Fid& fid, uint64_t off, const std::string& data, bool compress, uint32_t type) {
    fs::WriteFileRequest req;
    std::string payload;
    // The encoder gets the request as well as the payload, because the server needs the
    // description of the blocks beside their bytes. The offset is relative to the fid written to,
    // not to the whole file.
    EncodeWritePayload(data, off, compress, type, &req, &payload);
    fid.ToMsg(req.mutable_fid());
    req.set_need_attr(true);
    req.set_is_remote(true);
    req.set_opt_flag_17(true);
    SetCreds(req.mutable_creds());
    fs::WriteFileResponse resp;
    int rc = Call(1, kProg, fs::WriteFileV2Proc, req, &resp, payload);
    return rc != 0 ? rc : resp.status();
  }

  // Reads and checks the blocks; returns the RPC error, the status, or the
  // decode result.
  int Read(const Fid& fid, uint64_t off, uint32_t count, std::string* data,
           uint16_t proc = fs::ReadFileV2Proc) {
    fs::ReadFileRequest req;
    fid.ToMsg(req.mutable_fid());
    req.set_offset(off);
    req.set_count(count);
    req.set_is_remote(true);
    // Only the newer procedure is told which compression types the caller takes; a request to the
    // older one leaves the field unset.
    if (proc == fs::ReadFileV2Proc) req.set_max_compression_type(3);
    SetCreds(req.mutable_creds());
    fs::ReadFileResponse resp;
    std::string payload;
    // The 64 bytes on top of count leave some slack, so a reply with count bytes of data does not
    // fill the room: 65536 asked for gives room for 65600.
    int rc = Call(1, kProg, proc, req, &resp, std::string(), &payload, count + 64);
    if (rc != 0) return rc;
    if (resp.status() != kOk) return resp.status();
    // A reply with status kOk can still fail here, since the blocks are checked while they are
    // decoded. That is how a bad checksum comes out as the result of a read.
    return DecodeReadPayload(resp, off, payload, data);
  }

  // Static because gtest makes a new fixture object for each test, while the cluster has to
  // outlive them. It also lets a lambda use it without a capture.
  static MiniCluster* mc_;
};

MiniCluster* MiniClusterTest::mc_ = nullptr;

TEST_F(MiniClusterTest, TreeOfFilesWrittenInChunksReadsBackIdentical) {
  // The root volume, as a client learns it at connect time.
  fs::cldb::ContainerRootLookupRequest rl;
  rl.set_volume_name(kRootVolumeName);
  rl.set_want_cldb_ips(true);
  rl.set_at_connect(true);
  fs::cldb::ContainerRootLookupResponse rr;
  ASSERT_EQ(0, Call(0, fs::Cldb, fs::cldb::ContainerRootLookupProc, rl, &rr));
  ASSERT_EQ(kOk, rr.status());
  EXPECT_EQ(mc_->port(1), rr.container_info().master().ips(0).port());
  ASSERT_EQ(1, rr.ipports_size());
  EXPECT_EQ(mc_->port(0), rr.ipports(0).port());
  const Fid root(static_cast<uint32_t>(rr.container_info().cid()), kRootCinum, kRootUniq);
  // Container look-up of a data container, as a client fills its cache.
  fs::cldb::ContainerLookupRequest cl;
  cl.add_cids(static_cast<int32_t>(root.cid + 1));
  fs::cldb::ContainerLookupResponse cr;
  ASSERT_EQ(0, Call(0, fs::Cldb, fs::cldb::ContainerLookupProc, cl, &cr));
  ASSERT_EQ(kOk, cr.status());
  EXPECT_EQ(mc_->port(1), cr.container_infos(0).servers(0).ips(0).port());

  Fid top, a, b;
  ASSERT_EQ(kOk, Mkdir(root, "tree", &top));
  ASSERT_EQ(kOk, Mkdir(top, "a", &a));
  ASSERT_EQ(kOk, Mkdir(a, "b", &b));
  // A fixed seed gives the same file contents on each run, so a failure can be repeated.
  std::mt19937 rng(3);
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < 3; ++i) {
    // The sizes are 204807, 205807 and 206807 bytes. They reach past 128 KiB + 64 KiB = 196608, so
    // the last block of each file is a short one, 8199 bytes in the first file.
    std::string data(200 * 1024 + 1000 * i + 7, '\0');
    // Runs of 3000 bytes alternate between random data and 'x': bytes 0 to 2999 are random, 3000
    // to 5999 are 'x'. The blocks so mix parts that compress well with parts that do not.
    for (size_t k = 0; k < data.size(); ++k)
      data[k] = (k / 3000) % 2 ? 'x' : static_cast<char>(rng());
    files.emplace_back("f" + std::to_string(i), data);
  }
  // Chunks are 128 KiB, and a chunk fid counts its offsets from the start of its chunk. File byte
  // 131072 is thus byte 0 of chunk 1, and byte 65536 is byte 65536 of chunk 0. Bytes below 65536
  // belong to the primary fid.
  const uint64_t cs = 128 * 1024;
  for (size_t i = 0; i < files.size(); ++i) {
    Fid f;
    ASSERT_EQ(kOk, Create(b, files[i].first, &f));
    const std::string& data = files[i].second;
    // [0, 64K) to the primary; the rest in chunk fids, chunk 1 first.
    std::vector<Fid> chunk(2);
    // Asking for chunk 1 before chunk 0 checks that chunk fids can be allocated out of order. Two
    // chunks cover 262144 bytes, enough for the largest file here.
    for (uint64_t k : {1, 0}) {
      fs::AllocateFidRequest ar;
      f.ToMsg(ar.mutable_primary_fid());
      ar.set_chunk_index(k);
      ar.set_opt_flag_4(true);
      SetCreds(ar.mutable_creds());
      fs::AllocateFidResponse ares;
      ASSERT_EQ(0, Call(1, kProg, fs::AllocateFidProc, ar, &ares));
      ASSERT_EQ(kOk, ares.status());
      chunk[k] = Fid::FromMsg(ares.fid());
      EXPECT_TRUE(ares.container_info().has_master());
    }
    uint32_t type = static_cast<uint32_t>(i + 1);  // LZF, LZ4, zlib
    // The pieces are written from the back: chunk 1, then the second half of chunk 0, then the
    // primary. The server has to accept data beyond the present end of the file.
    ASSERT_EQ(kOk, Write(chunk[1], 0, data.substr(cs, 65536), true, type));
    ASSERT_EQ(kOk, Write(chunk[1], 65536, data.substr(cs + 65536), true, type));
    ASSERT_EQ(kOk, Write(chunk[0], 65536, data.substr(65536, 65536), false, type));
    ASSERT_EQ(kOk, Write(f, 0, data.substr(0, 65536), false, type));
    std::string back, piece;
    // The same string is handed to each read and then appended to back, which relies on Read
    // replacing its content.
    ASSERT_EQ(kOk, Read(f, 0, 65536, &piece));
    back += piece;
    ASSERT_EQ(kOk, Read(chunk[0], 65536, 65536, &piece));
    back += piece;
    // Asks for a whole chunk though the file ends inside it. For the first file the reply must
    // stop after 204807 - 131072 = 73735 bytes, or the comparison fails.
    ASSERT_EQ(kOk, Read(chunk[1], 0, static_cast<uint32_t>(cs), &piece));
    back += piece;
    // Compared inside EXPECT_TRUE, so that a mismatch does not print some 200 KB of binary data.
    EXPECT_TRUE(back == data) << files[i].first;
    // The older read procedure gets LZF blocks at most; they decode too.
    ASSERT_EQ(kOk, Read(chunk[1], 0, static_cast<uint32_t>(cs), &piece, fs::ReadFileProc));
    EXPECT_TRUE(piece == data.substr(cs));
  }

  // List with cookies, two entries per reply.
  ASSERT_EQ(0, mc_->Control(1).SetOption("readdir_max_entries", 2));
  fs::ReaddirRequest rd;
  b.ToMsg(rd.mutable_fid());
  rd.set_need_attr(true);
  rd.set_dir_count(16384);
  rd.set_max_count(1048576);
  SetCreds(rd.mutable_creds());
  std::set<std::string> names;
  bool eod = false;
  // The bound of ten calls ends the loop even if the server does not report the end of the
  // directory.
  for (int calls = 0; !eod && calls < 10; ++calls) {
    fs::ReaddirResponse r;
    ASSERT_EQ(0, Call(1, kProg, fs::ReaddirProc, rd, &r));
    ASSERT_EQ(kOk, r.status());
    for (const auto& e : r.entries()) names.insert(e.name());
    // The cookie of the last entry received tells the server where the next reply goes on. The
    // rest of the request is sent again unchanged.
    rd.set_cookie(r.entries(r.entries_size() - 1).cookie());
    eod = r.eod();
  }
  ASSERT_EQ(0, mc_->Control(1).SetOption("readdir_max_entries", 0));
  EXPECT_EQ((std::set<std::string>{".", "..", "f0", "f1", "f2"}), names);

  // Rename into another directory, then remove the tree bottom up.
  fs::RenameRequest rn;
  b.ToMsg(rn.mutable_src_fid());
  top.ToMsg(rn.mutable_dst_fid());
  rn.set_src_name("f0");
  rn.set_dst_name("g0");
  rn.set_need_attr(true);
  SetCreds(rn.mutable_creds());
  fs::RenameResponse rnr;
  ASSERT_EQ(0, Call(1, kProg, fs::RenameProc, rn, &rnr));
  ASSERT_EQ(kOk, rnr.status());
  fs::PathWalkPlusRequest wr;
  // Walking to the new name from the root shows that the entry has arrived in the target
  // directory.
  root.ToMsg(wr.mutable_fid());
  for (const char* c : {"tree", "g0"}) wr.add_components(c);
  SetCreds(wr.mutable_creds());
  fs::PathWalkPlusResponse wres;
  ASSERT_EQ(0, Call(1, kProg, fs::PathWalkPlusProc, wr, &wres));
  EXPECT_EQ(kOk, wres.status());
  ASSERT_EQ(2, wres.components_size());
  // The size must cover the whole file, 204807 bytes, though only the first 65536 were written
  // through the primary fid. This checks that writes to chunk fids count towards the size of the
  // file.
  EXPECT_EQ(files[0].second.size(), wres.components(1).attr().filesize());

  // The two lambdas return the status, so the transport result is checked with EXPECT: ASSERT
  // needs a function that returns void.
  auto unlink = [&](const Fid& dir, const std::string& name) {
    fs::UnlinkRequest u;
    dir.ToMsg(u.mutable_parent_fid());
    u.set_name(name);
    SetCreds(u.mutable_creds());
    fs::UnlinkResponse ur;
    EXPECT_EQ(0, Call(1, kProg, fs::UnlinkProc, u, &ur));
    return ur.status();
  };
  auto rmdir = [&](const Fid& dir, const std::string& name) {
    fs::RmdirRequest r;
    dir.ToMsg(r.mutable_parent_fid());
    r.set_name(name);
    SetCreds(r.mutable_creds());
    fs::RmdirResponse rr2;
    EXPECT_EQ(0, Call(1, kProg, fs::RmdirProc, r, &rr2));
    return rr2.status();
  };
  // f1 and f2 are still in the directory at this point; only f0 was renamed away. The refusal must
  // leave them in place, as the unlinks that follow expect to find them.
  EXPECT_EQ(kNotEmpty, rmdir(a, "b"));
  EXPECT_EQ(kOk, unlink(b, "f1"));
  EXPECT_EQ(kOk, unlink(b, "f2"));
  EXPECT_EQ(kNoEnt, unlink(b, "f2"));
  EXPECT_EQ(kOk, rmdir(a, "b"));
  EXPECT_EQ(kOk, rmdir(top, "a"));
  // g0 is the renamed f0, and has to go before its directory can be removed. Leaving the root
  // without "tree" keeps the shared cluster tidy for other tests.
  EXPECT_EQ(kOk, unlink(top, "g0"));
  EXPECT_EQ(kOk, rmdir(root, "tree"));
}

TEST_F(MiniClusterTest, InjectedFaultsReachTheCallerAsStatuses) {
  Fid root = Root();
  Fid d, f;
  ASSERT_EQ(kOk, Mkdir(root, "faults", &d));
  ASSERT_EQ(kOk, Create(d, "f", &f));
  ASSERT_EQ(kOk, Write(f, 0, std::string(30000, 'q'), false, 1));
  std::string got;

  // status is what the fault is told to answer, expect is what Read returns. They agree for
  // kStatus, where the value travels in the reply. In the other rows the result comes from the
  // transport or from the block check, so status stays 0.
  struct Case {
    const char* what;
    FaultAction action;
    int32_t status;
    int expect;
  } cases[] = {
      {"stale once", FaultAction::kStatus, kStale, kStale},
      {"no master", FaultAction::kStatus, kNoMaster, kNoMaster},
      {"container not here", FaultAction::kStatus, kNotOnNode, kNotOnNode},
      {"server retry", FaultAction::kStatus, kServerRetry, kServerRetry},
      {"older server", FaultAction::kReject, 0, fs::ErrRpcRejected},
      {"connection closed", FaultAction::kClose, 0, kPeerClosed},
      {"closed after the read", FaultAction::kCloseAfter, 0, kPeerClosed},
      {"bad block checksum", FaultAction::kCorruptCrc, 0, kCrcMismatch},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(0, mc_->AddFault(1, kProg, fs::ReadFileV2Proc, c.action, c.status));
    EXPECT_EQ(c.expect, Read(f, 0, 30000, &got)) << c.what;
    // Once only: the next read is served.
    ASSERT_EQ(kOk, Read(f, 0, 30000, &got)) << c.what;
    EXPECT_EQ(std::string(30000, 'q'), got);
  }

  // A delayed reply comes, after the call was performed.
  FaultSpec slow;
  slow.set_program(kProg);
  slow.set_procedure(fs::GetattrProc);
  slow.set_action(static_cast<uint32_t>(FaultAction::kDelay));
  slow.set_delay_ms(20);
  ASSERT_EQ(0, mc_->AddFault(1, slow));
  EXPECT_EQ(kOk, GetattrStatus(f));

  // A reply kept back does not hold the server up: a second caller is
  // served while the first waits, and the first is answered once the test
  // lets its reply go.
  ASSERT_EQ(0, mc_->AddFault(1, kProg, fs::GetattrProc, FaultAction::kHoldReply));
  // -1 stands for "the call has not returned yet". The value is atomic because the caller's thread
  // writes it while the test reads it.
  std::atomic<int> slow_rc{-1};
  // The second function lets the held reply go. Without it, an ASSERT that leaves the test early
  // would wait in the join for a call that is still held. It accepts a count of 0, as there may be
  // nothing left to release.
  fs::testutil::JoiningThread t([&] { slow_rc = GetattrStatus(f); },
                                [&] { EXPECT_GE(mc_->HeldCalls(1, true), 0); });
  // Waits up to 2000 x 5 ms = 10 s for the call to reach the server. Without this wait, the read
  // below could be served before anything is held and would prove nothing.
  for (int i = 0; i < 2000 && mc_->HeldCalls(1) != 1; ++i) port::SleepMicros(5000);
  ASSERT_EQ(1, mc_->HeldCalls(1));
  ASSERT_EQ(kOk, Read(f, 0, 100, &got));
  EXPECT_EQ(-1, slow_rc.load());
  // With true as its second argument HeldCalls releases what is held, and the count it returns
  // covers the calls it let go.
  EXPECT_EQ(1, mc_->HeldCalls(1, true));
  t.join();
  EXPECT_EQ(kOk, slow_rc.load());
  ASSERT_EQ(0, mc_->ClearFaults(1));

  // A held call waits, without holding the server up, until the test
  // releases the holds; then it gets the status its fault names.
  ASSERT_EQ(0, mc_->AddFault(1, kProg, fs::GetattrProc, FaultAction::kHold, kStale));
  std::atomic<int> held_rc{-1};
  fs::testutil::JoiningThread h([&] { held_rc = GetattrStatus(f); },
                                [&] { EXPECT_EQ(0, mc_->ClearFaults(1)); });
  for (int i = 0; i < 2000 && mc_->HeldCalls(1) != 1; ++i) port::SleepMicros(5000);
  ASSERT_EQ(1, mc_->HeldCalls(1));
  ASSERT_EQ(kOk, Read(f, 0, 100, &got));
  EXPECT_EQ(-1, held_rc.load());
  EXPECT_EQ(1, mc_->HeldCalls(1, true));
  h.join();
  EXPECT_EQ(kStale, held_rc.load());
  EXPECT_EQ(0, mc_->HeldCalls(1));

  // Performed, then silent: the caller's try times out (the RPC ticks are
  // advanced here, not waited for) and the write took effect.
  ASSERT_TRUE(fs::SetRpcTryTimeout(5));
  ASSERT_EQ(0, mc_->AddFault(1, kProg, fs::WriteFileV2Proc, FaultAction::kDropReply));
  int rc = -1;
  // Should the test leave early, the call is let through or timed out.
  fs::testutil::JoiningThread w([&] { rc = Write(f, 0, "dropped", false, 1); },
                                [&] {
                                  EXPECT_EQ(0, mc_->ClearFaults(1));
                                  fs::RpcAdvanceTicks(6);
                                });
  GetLogReply log;
  bool seen = false;
  // No tick is advanced until the log shows that the server took the write; otherwise the try
  // could time out before the write was performed. The last log entry is the one compared, because
  // earlier writes are logged under the same procedure.
  for (int i = 0; i < 500 && !seen; ++i) {
    ASSERT_EQ(0, mc_->Control(1).GetLog(0, kProg, fs::WriteFileV2Proc, &log));
    seen = log.calls_size() > 0 && log.calls(log.calls_size() - 1).fault() ==
                                       static_cast<uint32_t>(FaultAction::kDropReply);
    if (!seen) port::SleepMicros(5000);
  }
  ASSERT_TRUE(seen);
  for (int i = 0; i < 20 && rc == -1; ++i) {
    fs::RpcAdvanceTicks(1);
    port::SleepMicros(20000);
  }
  w.join();
  fs::SetRpcTryTimeout(300);
  EXPECT_EQ(fs::ErrRpcTimedOut, rc);
  // The log keeps apart what the server did and what it sent: the write has status kOk, yet is
  // marked as not replied.
  EXPECT_FALSE(log.calls(log.calls_size() - 1).replied());
  EXPECT_EQ(kOk, log.calls(log.calls_size() - 1).status());
  // Seven bytes, the length of "dropped". They replaced the first seven 'q' bytes, so the server
  // did perform the write that the caller saw time out.
  ASSERT_EQ(kOk, Read(f, 0, 7, &got));
  EXPECT_EQ("dropped", got);

  // The log carries the requests as they came: the schema classes read them.
  ASSERT_EQ(0, mc_->Control(1).GetLog(0, kProg, fs::ReadFileV2Proc, &log));
  ASSERT_GT(log.calls_size(), 0);
  fs::ReadFileRequest logged;
  // The last logged read is the one just above, so its request must parse to the same fid and to
  // the compression limit of 3 that Read sets.
  ASSERT_TRUE(fs::ParseMessage(log.calls(log.calls_size() - 1).request(), &logged));
  EXPECT_EQ(f, Fid::FromMsg(logged.fid()));
  EXPECT_EQ(3u, logged.max_compression_type());

  // The CLDB takes faults too: a status, then a reject of every procedure.
  ASSERT_EQ(0, mc_->AddFault(0, fs::Cldb, fs::cldb::ContainerLookupProc, FaultAction::kStatus,
                             kNoMaster));
  fs::cldb::ContainerLookupRequest cl;
  cl.add_cids(static_cast<int32_t>(root.cid));
  fs::cldb::ContainerLookupResponse cr;
  ASSERT_EQ(0, Call(0, fs::Cldb, fs::cldb::ContainerLookupProc, cl, &cr));
  EXPECT_EQ(kNoMaster, cr.status());
  // Procedure 0 stands for every procedure of the program, so the look-up is refused without being
  // named. The reject shows as the result of the call, not as a status in the reply.
  ASSERT_EQ(0, mc_->AddFault(0, fs::Cldb, 0, FaultAction::kReject, 0, 0));
  EXPECT_EQ(fs::ErrRpcRejected, Call(0, fs::Cldb, fs::cldb::ContainerLookupProc, cl, &cr));
  ASSERT_EQ(0, mc_->ClearFaults(0));
  ASSERT_EQ(0, Call(0, fs::Cldb, fs::cldb::ContainerLookupProc, cl, &cr));
  EXPECT_EQ(kOk, cr.status());
}

TEST_F(MiniClusterTest, MountsAndSnapshotsReachTheCldbProcess) {
  Fid root = Root();
  fs::VolMountRequest mr;
  // The mount goes to file server 1, which holds the parent directory, although the volume itself
  // lives on file server 2.
  root.ToMsg(mr.mutable_parent_fid());
  mr.set_name("v2");
  mr.set_volume_name("vol2");
  mr.set_mount_path("/v2");
  mr.set_need_attr(true);
  mr.mutable_sattr()->set_mode(0755);
  SetCreds(mr.mutable_creds());
  fs::VolMountResponse mres;
  ASSERT_EQ(0, Call(1, kProg, fs::VolMountProc, mr, &mres));
  ASSERT_EQ(kOk, mres.status());
  // A walk stops at the mount point and names the volume, which lives on
  // the second file server.
  fs::PathWalkPlusRequest wr;
  root.ToMsg(wr.mutable_fid());
  wr.add_components("v2");
  // "x" does not exist. The walk must end at the mount point before it, so one component comes
  // back and not a missing-entry error.
  wr.add_components("x");
  SetCreds(wr.mutable_creds());
  fs::PathWalkPlusResponse wres;
  ASSERT_EQ(0, Call(1, kProg, fs::PathWalkPlusProc, wr, &wres));
  EXPECT_EQ(fs::WalkAbortedAtVolLink, wres.walk_status());
  ASSERT_EQ(1, wres.components_size());
  EXPECT_EQ("vol2", wres.components(0).attr().vol_link_target());
  fs::cldb::ContainerRootLookupRequest rl;
  rl.set_volume_name("vol2");
  fs::cldb::ContainerRootLookupResponse rr;
  ASSERT_EQ(0, Call(0, fs::Cldb, fs::cldb::ContainerRootLookupProc, rl, &rr));
  ASSERT_EQ(kOk, rr.status());
  EXPECT_EQ(mc_->port(2), rr.container_info().master().ips(0).port());
  fs::cldb::VolumePropertiesLookupRequest vp;
  // LayoutVolume works out the ids of the second volume from its index, so the test can name it
  // without asking the cluster.
  vp.set_volume_id(static_cast<int32_t>(LayoutVolume(2, 0, "", 0, 0).id));
  fs::cldb::VolumePropertiesLookupResponse vpr;
  ASSERT_EQ(0, Call(0, fs::Cldb, fs::cldb::VolumePropertiesLookupProc, vp, &vpr));
  EXPECT_TRUE(vpr.volume_properties().mounted());
  // The mount was made on a file server, but is read back from the CLDB. Equal fids show that the
  // file server passed on the very mount point it had made.
  EXPECT_EQ(Fid::FromMsg(mres.fid()), Fid::FromMsg(vpr.volume_properties().mount_point_fid()));

  // A snapshot create whose reply is lost meets its own snapshot on retry.
  fs::SnapVolumeV2Request sr;
  sr.set_snapshot_name("snap");
  sr.set_volume_id(LayoutVolume(2, 0, "", 0, 0).id);
  sr.set_cid(static_cast<uint32_t>(rr.container_info().cid()));
  sr.set_opt_flag_4(false);
  // The verifier goes into the snapshot and comes back when the name is already taken. A caller
  // that finds its own 777 there knows that its lost first try made the snapshot.
  sr.set_verifier(777);
  SetCreds(sr.mutable_creds());
  ASSERT_EQ(0, mc_->AddFault(2, kProg, fs::SnapVolumeV2Proc, FaultAction::kCloseAfter));
  fs::SnapVolumeResponse sres;
  // The connection closes after the snapshot has been made, so the caller sees an error for work
  // that was done. The same request is then sent again and must get kExist.
  EXPECT_EQ(kPeerClosed, Call(2, kProg, fs::SnapVolumeV2Proc, sr, &sres));
  ASSERT_EQ(0, Call(2, kProg, fs::SnapVolumeV2Proc, sr, &sres));
  EXPECT_EQ(kExist, sres.status());
  EXPECT_EQ(777u, sres.snapshot_info().verifier());
  EXPECT_FALSE(sres.snapshot_info().create_incomplete());
  fs::cldb::SnapshotRemoveRequest rm;
  // The id comes from the answer to the second try, as the first one brought no reply.
  rm.set_snapshot_id(sres.snapshot_info().snapshot_id());
  fs::cldb::SnapshotRemoveResponse rmr;
  ASSERT_EQ(0, Call(0, fs::Cldb, fs::cldb::SnapshotRemoveProc, rm, &rmr));
  EXPECT_EQ(kOk, rmr.status());

  fs::VolUnmountRequest ur;
  root.ToMsg(ur.mutable_parent_fid());
  ur.set_name("v2");
  SetCreds(ur.mutable_creds());
  fs::VolUnmountResponse urr;
  ASSERT_EQ(0, Call(1, kProg, fs::VolUnmountProc, ur, &urr));
  EXPECT_EQ(kOk, urr.status());
  // The same look-up as before the unmount must now show the volume as not mounted, so the unmount
  // has reached the CLDB too.
  ASSERT_EQ(0, Call(0, fs::Cldb, fs::cldb::VolumePropertiesLookupProc, vp, &vpr));
  EXPECT_FALSE(vpr.volume_properties().mounted());
}

TEST_F(MiniClusterTest, ConcurrentOutOfOrderWritesOfOneFile) {
  Fid root = Root();
  Fid f;
  ASSERT_EQ(kOk, Create(root, "concurrent", &f));
  const uint64_t cs = 128 * 1024;
  const size_t pieces = 32;  // 64 KiB each: 2 MiB
  std::mt19937 rng(9);
  std::string data(pieces * 65536, '\0');
  // Only seven different byte values occur, so the blocks compress well without being uniform.
  for (auto& c : data) c = static_cast<char>(rng() % 7);
  // Every chunk fid first, so that the writers only write.
  std::vector<Fid> chunk(data.size() / cs);
  for (uint64_t k = 0; k < chunk.size(); ++k) {
    fs::AllocateFidRequest ar;
    f.ToMsg(ar.mutable_primary_fid());
    ar.set_chunk_index(k);
    SetCreds(ar.mutable_creds());
    fs::AllocateFidResponse ares;
    ASSERT_EQ(0, Call(1, kProg, fs::AllocateFidProc, ar, &ares));
    ASSERT_EQ(kOk, ares.status()) << k;
    chunk[k] = Fid::FromMsg(ares.fid());
  }
  std::vector<size_t> order(pieces);
  for (size_t i = 0; i < pieces; ++i) order[i] = i;
  // The order is the same on each run because the seed is fixed; how the eight threads interleave
  // is not.
  std::shuffle(order.begin(), order.end(), rng);
  std::atomic<size_t> next{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([&] {
      // The atomic increment hands each piece to exactly one thread. A thread ends when it draws
      // an index of 32 or more.
      for (size_t i = next++; i < pieces; i = next++) {
        uint64_t off = order[i] * 65536;
        // Piece 0 goes to the primary fid at offset 0. Piece 1 starts at 65536 and goes to chunk 0
        // at offset 65536. Piece 5 starts at 327680, which is chunk 2 at offset 65536. All but
        // piece 0 are sent compressed.
        Fid target = off < 65536 ? f : chunk[off / cs];
        if (Write(target, off < 65536 ? off : off % cs, data.substr(off, 65536), off >= 65536, 2) !=
            kOk) {
          // Counted rather than asserted, since an ASSERT on a writer's thread would leave only
          // that thread's function. The count is checked after the joins.
          failures++;
        }
      }
    });
  }
  for (auto& w : writers) w.join();
  ASSERT_EQ(0, failures.load());
  std::string back, piece;
  // Reads follow the same layout: the first 64 KiB come from the primary, the other half of chunk
  // 0 from its fid, and the later chunks whole.
  ASSERT_EQ(kOk, Read(f, 0, 65536, &piece));
  back += piece;
  ASSERT_EQ(kOk, Read(chunk[0], 65536, 65536, &piece));
  back += piece;
  for (uint64_t k = 1; k < chunk.size(); ++k) {
    ASSERT_EQ(kOk, Read(chunk[k], 0, static_cast<uint32_t>(cs), &piece));
    back += piece;
  }
  EXPECT_TRUE(back == data);
}

// A cluster of its own: these tests end and restart its processes.
TEST(MiniClusterProcessTest, KilledPausedAndRestartedServers) {
  MiniCluster mc;
  ASSERT_EQ(0, mc.Start()) << mc.error();
  const uint16_t port2 = mc.port(2);
  InfoReply info;
  // An answer before the kill makes sure that the failure below is due to the kill.
  ASSERT_EQ(0, mc.Control(2).Info(&info));
  // Killed: nothing listens on its port any more.
  ASSERT_EQ(0, mc.Kill(2));
  int rc = mc.Control(2).Info(&info);
  EXPECT_NE(0, rc);
  EXPECT_NE(fs::ErrRpcTimedOut, rc);  // refused at once, not timed out
  // Back on the same port, registered anew.
  ASSERT_EQ(0, mc.Restart(2)) << mc.error();
  EXPECT_EQ(port2, mc.port(2));
  ASSERT_EQ(0, mc.Control(2).Info(&info));
  EXPECT_EQ(1, info.volumes_size());
  fs::cldb::ContainerRootLookupRequest rl;
  rl.set_volume_name("vol2");
  fs::cldb::ContainerRootLookupResponse rr;
  ASSERT_EQ(0, CallServer(mc.Binding(0), fs::Cldb, fs::cldb::ContainerRootLookupProc, rl, &rr));
  EXPECT_EQ(port2, rr.container_info().master().ips(0).port());
  // A second listed server that does not hold the container answers 19,
  // the answer a client takes to move on to the next server.
  const uint32_t vol2_root = LayoutVolume(2, 0, "", 0, 0).root_cid;
  // The order of the list matters: the first server, here 1, is reported as master, though the
  // container's data is on server 2.
  ASSERT_EQ(0, mc.SetContainerServers(vol2_root, {1, 2}));
  fs::cldb::ContainerLookupRequest cl;
  cl.add_cids(static_cast<int32_t>(vol2_root));
  fs::cldb::ContainerLookupResponse cr;
  ASSERT_EQ(0, CallServer(mc.Binding(0), fs::Cldb, fs::cldb::ContainerLookupProc, cl, &cr));
  ASSERT_EQ(2, cr.container_infos(0).servers_size());
  EXPECT_EQ(mc.port(1), cr.container_infos(0).master().ips(0).port());
  fs::GetattrRequest ga;
  // The same fid is sent to both servers. Only the one that holds the container may answer with
  // kOk.
  Fid(vol2_root, kRootCinum, kRootUniq).ToMsg(ga.mutable_fid());
  fs::GetattrResponse gar;
  ASSERT_EQ(0, CallServer(mc.Binding(1), fs::FileServer, fs::GetattrProc, ga, &gar));
  EXPECT_EQ(kNotOnNode, gar.status());
  ASSERT_EQ(0, CallServer(mc.Binding(2), fs::FileServer, fs::GetattrProc, ga, &gar));
  EXPECT_EQ(kOk, gar.status());

  // Paused: connected, but no answer until the try times out (the ticks are
  // advanced here).
  ASSERT_EQ(0, mc.Pause(1));
  ASSERT_TRUE(fs::SetRpcTryTimeout(5));
  rc = -1;
  std::thread t([&] { rc = mc.Control(1).Info(&info); });
  for (int i = 0; i < 100 && rc == -1; ++i) {
    fs::RpcAdvanceTicks(1);
    port::SleepMicros(50000);
  }
  t.join();
  fs::SetRpcTryTimeout(300);
  EXPECT_EQ(fs::ErrRpcTimedOut, rc);
  ASSERT_EQ(0, mc.Resume(1));
  // The server answers again after Resume, so the pause has not cost it its state or its port.
  EXPECT_EQ(0, mc.Control(1).Info(&info));
  EXPECT_EQ(0, mc.Stop());
}

// One file server's file calls over a binding of a cluster of a test's own.
struct FileCalls {
  // The binding is borrowed from the cluster: nothing here frees it. The test takes a new one from
  // the cluster after each restart.
  fs::RpcBinding* b;
  int Create(const Fid& parent, const std::string& name, Fid* out) {
    fs::CreateRequest req;
    parent.ToMsg(req.mutable_parent_fid());
    req.set_name(name);
    req.mutable_sattr()->set_mode(0644);
    SetCreds(req.mutable_creds());
    fs::CreateResponse resp;
    int rc = CallServer(b, kProg, fs::CreateProc, req, &resp);
    if (rc != 0) return rc;
    *out = Fid::FromMsg(resp.fid());
    return resp.status();
  }
  int Write(const Fid& fid, const std::string& data) {
    fs::WriteFileRequest req;
    std::string payload;
    // The whole content goes out uncompressed at offset 0, which is also the offset that Read
    // starts from, as its request sets none.
    EncodeWritePayload(data, 0, false, 0, &req, &payload);
    fid.ToMsg(req.mutable_fid());
    req.set_is_remote(true);
    SetCreds(req.mutable_creds());
    fs::WriteFileResponse resp;
    int rc = CallServer(b, kProg, fs::WriteFileV2Proc, req, &resp, payload);
    return rc != 0 ? rc : resp.status();
  }
  int Read(const Fid& fid, uint32_t count, std::string* data) {
    fs::ReadFileRequest req;
    fid.ToMsg(req.mutable_fid());
    req.set_count(count);
    req.set_is_remote(true);
    req.set_max_compression_type(3);
    SetCreds(req.mutable_creds());
    fs::ReadFileResponse resp;
    std::string payload;
    int rc = CallServer(b, kProg, fs::ReadFileV2Proc, req, &resp, std::string(), &payload,
                        count + 64);
    if (rc != 0) return rc;
    if (resp.status() != kOk) return resp.status();
    return DecodeReadPayload(resp, 0, payload, data);
  }
};

TEST(MiniClusterProcessTest, ARestartedFileServerHandsOutNoFidOfItsEarlierRuns) {
  // A client still holds the fids of files it used before the restart; none
  // of them may name a file made after it.
  MiniCluster mc;
  ASSERT_EQ(0, mc.Start()) << mc.error();
  const Fid root(LayoutVolume(2, 0, "", 0, 0).root_cid, kRootCinum, kRootUniq);
  const std::string before(3000, 'a'), after(3000, 'b');
  Fid old;
  FileCalls first{mc.Binding(2)};
  ASSERT_EQ(kOk, first.Create(root, "f", &old));
  ASSERT_EQ(kOk, first.Write(old, before));
  // Two restarts, since fids could differ after the first and repeat after the second. Each round
  // compares with the file made in the round before it.
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    ASSERT_EQ(0, mc.Kill(2));
    ASSERT_EQ(0, mc.Restart(2)) << mc.error();
    FileCalls calls{mc.Binding(2)};
    Fid made;
    // The same name in the same directory is the hardest case: a server that began its numbering
    // afresh would give out the same fid again.
    ASSERT_EQ(kOk, calls.Create(root, "f", &made));
    // Either number may come back on its own; only the pair must be new.
    EXPECT_FALSE(made.cinum == old.cinum && made.uniq == old.uniq);
    ASSERT_EQ(kOk, calls.Write(made, after));
    std::string data;
    // The old fid must be refused, not answered with the 'b' data of the new file, which a client
    // would take for its own.
    EXPECT_EQ(kStale, calls.Read(old, 3000, &data));
    ASSERT_EQ(kOk, calls.Read(made, 3000, &data));
    EXPECT_EQ(after, data);
    old = made;
  }
  EXPECT_EQ(0, mc.Stop());
}

// --- The launcher.

// Listening TCP sockets of a process, as "a.b.c.d" or "v6" entries.
std::vector<std::string> ListeningAddrs(pid_t pid) {
  std::set<std::string> inodes;
  std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(fd_dir.c_str());
  if (d == nullptr) return {};
  for (struct dirent* e = readdir(d); e != nullptr; e = readdir(d)) {
    char target[256];
    std::string link = fd_dir + "/" + e->d_name;
    // readlink does not end its result with a null byte, hence the byte kept free. It fails for
    // "." and "..", which are not links, and these are skipped.
    ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    // Cuts the number out of "socket:[12345]": n is 14, the prefix takes 8 characters and the
    // bracket 1, so 14 - 9 = 5 digits remain.
    if (std::strncmp(target, "socket:[", 8) == 0) inodes.insert(std::string(target + 8, n - 9));
  }
  closedir(d);
  std::vector<std::string> out;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // heading
    while (std::getline(in, line)) {
      std::istringstream s(line);
      std::string sl, local, remote, state, q, tr, rx, uid, timeout, inode;
      s >> sl >> local >> remote >> state >> q >> tr >> rx >> uid >> timeout >> inode;
      // 0A is the code for a listening socket in these tables. The inode is the tenth column,
      // which is why the ones before it are read into names that are not used.
      if (state != "0A" || !inodes.count(inode)) continue;
      if (std::strcmp(table, "/proc/net/tcp6") == 0) {
        // "v6" does not parse as an IPv4 address, so an IPv6 listener makes the loopback test fail
        // whatever its address is.
        out.push_back("v6");
        continue;
      }
      // Little-endian hex address: 0100007F is 127.0.0.1.
      uint32_t le = static_cast<uint32_t>(std::stoul(local.substr(0, 8), nullptr, 16));
      // 0100007F is read as 0x0100007F, and swapping its bytes gives 0x7F000001, the form
      // Ipv4ToString takes. The port behind the colon was cut off by taking eight characters.
      uint32_t ip = __builtin_bswap32(le);
      out.push_back(fs::Ipv4ToString(ip));
    }
  }
  return out;
}

TEST_F(MiniClusterTest, ProcessesListenOnLoopbackOnlyAndWriteTheClusterList) {
  for (int s = 0; s <= mc_->fileservers(); ++s) {
    std::vector<std::string> addrs = ListeningAddrs(mc_->pid(s));
    ASSERT_FALSE(addrs.empty()) << s;
    for (const auto& a : addrs) {
      uint32_t ip = 0;
      EXPECT_TRUE(fs::ParseIpv4(a, &ip) && fs::IsLoopbackIpv4(ip))
          << "server " << s << " listens on " << a;
    }
  }
  std::ifstream conf(mc_->home() + "/conf/vorn-clusters.conf");
  std::string line;
  ASSERT_TRUE(std::getline(conf, line));
  EXPECT_EQ("minicluster 127.0.0.1:" + std::to_string(mc_->port(0)), line);
  InfoReply info;
  ASSERT_EQ(0, mc_->Control(2).Info(&info));
  EXPECT_EQ("fileserver", info.role());
  EXPECT_EQ(2u, info.index());
  ASSERT_EQ(1, info.volumes_size());
  EXPECT_EQ("vol2", info.volumes(0).name());
}

// Runs the shell program with args; its standard input is a pipe whose
// write end is returned in *in_fd (-1: /dev/null). Returns the pid.
pid_t SpawnTool(const std::vector<std::string>& args, int* out_fd, int* in_fd) {
  int out[2], in[2];
  // Close-on-exec keeps the child from inheriting the test's ends of the pipes. If it held the
  // write end of its own standard input, it would not see that input end. The copies made by dup2
  // do not carry the flag, so 0 and 1 stay open.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) return -1;
  std::vector<std::string> a{DefaultServerBinary()};
  a.insert(a.end(), args.begin(), args.end());
  // argv points into the strings of a, so a must stay unchanged until execv. The null pointer
  // marks the end of the list.
  std::vector<char*> argv;
  for (auto& s : a) argv.push_back(&s[0]);
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(in[0], 0);
    execv(argv[0], argv.data());
    // Reached only if execv fails. _exit skips the exit handlers and the stdio buffers that the
    // child copied from the test process.
    _exit(127);
  }
  // The test gives up its copies of the child's ends; with out[1] still open here, a reader would
  // not see the end of the output.
  close(out[1]);
  close(in[0]);
  *out_fd = out[0];
  if (in_fd != nullptr) {
    *in_fd = in[1];
  } else {
    // With no writer left, the child reads the end of its input at once.
    close(in[1]);
  }
  return pid;
}

// Reads until `want` lines arrived or the pipe ended, bounded in time.
std::string ReadLines(int fd, int want, int limit_ms = 20000) {
  // The deadline covers the whole wait, not a single read. On a timeout or the end of the pipe the
  // text so far is returned, perhaps with fewer lines than asked for; a read can also bring more.
  std::string text;
  int64_t deadline = port::NowMs() + limit_ms;
  while (std::count(text.begin(), text.end(), '\n') < want) {
    int64_t left = deadline - port::NowMs();
    struct pollfd p = {fd, POLLIN, 0};
    // left is tested before poll, because a negative timeout would make poll wait without limit.
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char buf[512];
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

std::string Field(const std::string& text, const std::string& key) {
  size_t at = text.find(key + "=");
  if (at == std::string::npos) return std::string();
  size_t end = text.find('\n', at);
  return text.substr(at + key.size() + 1, end - at - key.size() - 1);
}

// A zombie counts as gone: signal 0 still succeeds on it, so its state is read from /proc. The
// state letter stands two characters behind the last ')', searched from the end because the
// process name may itself contain one.
bool Gone(pid_t pid) {
  if (kill(pid, 0) != 0) return true;
  std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
  std::string s;
  std::getline(st, s);
  size_t close = s.rfind(')');
  return close != std::string::npos && close + 2 < s.size() && s[close + 2] == 'Z';
}

// The server ends; the bound only keeps a hang from stalling the binary.
bool EventuallyGone(pid_t pid) {
  return fs::testutil::Eventually([pid] { return Gone(pid); });
}

TEST(MiniClusterShellTest, StartAndStopFromTheShell) {
  int out = -1;
  pid_t p = SpawnTool({"start", "--fileservers", "2"}, &out, nullptr);
  ASSERT_GT(p, 0);
  // The tool prints one line per file server and three more: five lines for two file servers, four
  // for one.
  std::string text = ReadLines(out, 5);
  close(out);
  int status = 0;
  ASSERT_EQ(p, waitpid(p, &status, 0));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
  std::string home = Field(text, "VORN_HOME");
  ASSERT_FALSE(home.empty()) << text;
  std::printf("shell start: %s\n", text.substr(text.find("started in")).c_str());
  std::ifstream conf(home + "/conf/vorn-clusters.conf");
  std::string line;
  ASSERT_TRUE(std::getline(conf, line));
  EXPECT_EQ("minicluster " + Field(text, "CLDB"), line);
  // The cluster answers.
  uint32_t ip = 0;
  std::string cldb = Field(text, "CLDB");
  ASSERT_TRUE(fs::ParseIpv4(cldb.substr(0, cldb.find(':')), &ip));
  const uint16_t ctl_port = static_cast<uint16_t>(std::stoi(cldb.substr(cldb.find(':') + 1)));
  // One port serves both kinds of calls: the control client here and the CLDB look-ups further
  // down use the same number.
  ControlClient ctl(ip, ctl_port);
  InfoReply info;
  ASSERT_EQ(0, ctl.Info(&info));
  EXPECT_EQ("cldb", info.role());
  // Kept now, because after the stop nobody can be asked for it.
  pid_t cldb_pid = static_cast<pid_t>(info.pid());

  // Faults from the shell: the CLDB answers the next look-up with 3.
  p = SpawnTool({"ctl", "--home", home, "0", "fault", "2345", "4", "status", "3"}, &out, nullptr);
  ReadLines(out, 1, 10000);
  close(out);
  ASSERT_EQ(p, waitpid(p, &status, 0));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  fs::cldb::ContainerLookupRequest cl;
  cl.add_cids(static_cast<int32_t>(LayoutVolume(1, 0, "", 0, 0).root_cid));
  fs::cldb::ContainerLookupResponse cr;
  ASSERT_EQ(0,
            CallServer(BindingTo(ip, ctl_port), fs::Cldb, fs::cldb::ContainerLookupProc, cl, &cr));
  EXPECT_EQ(kNoMaster, cr.status());
  // The fault was used up by the look-up before, so this one is served.
  ASSERT_EQ(0,
            CallServer(BindingTo(ip, ctl_port), fs::Cldb, fs::cldb::ContainerLookupProc, cl, &cr));
  EXPECT_EQ(kOk, cr.status());

  p = SpawnTool({"stop", "--home", home}, &out, nullptr);
  text = ReadLines(out, 1);
  close(out);
  ASSERT_EQ(p, waitpid(p, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
  EXPECT_NE(std::string::npos, text.find("stopped in")) << text;
  EXPECT_TRUE(EventuallyGone(cldb_pid));
  EXPECT_NE(0, access(home.c_str(), F_OK));  // its own temporary home is gone
}

// From the shell: the calls a hold fault holds are counted, and let go with
// the status the fault names.
TEST_F(MiniClusterTest, TheShellCountsAndReleasesHeldCalls) {
  Fid f;
  ASSERT_EQ(kOk, Create(Root(), "shell-held", &f));
  // Runs one control command against server 1 of the shared cluster, checks that it exits with 0
  // and returns what it printed.
  const auto shell = [](const std::vector<std::string>& args) {
    std::vector<std::string> a{"ctl", "--home", mc_->home(), "1"};
    a.insert(a.end(), args.begin(), args.end());
    int out = -1, status = -1;
    const pid_t p = SpawnTool(a, &out, nullptr);
    const std::string text = ReadLines(out, 1, 10000);
    close(out);
    EXPECT_EQ(p, waitpid(p, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
    return text;
  };
  ASSERT_EQ(0, mc_->AddFault(1, kProg, fs::GetattrProc, FaultAction::kHold, kStale));
  std::atomic<int> held_rc{-1};
  fs::testutil::JoiningThread h([&] { held_rc = GetattrStatus(f); },
                                [&] { EXPECT_EQ(0, mc_->ClearFaults(1)); });
  for (int i = 0; i < 2000 && mc_->HeldCalls(1) != 1; ++i) port::SleepMicros(5000);
  EXPECT_EQ("held 1\n", shell({"held"}));
  // Asking for the count must not let the call go; only the command with "release" does that.
  EXPECT_EQ(-1, held_rc.load());
  EXPECT_EQ("held 1\n", shell({"held", "release"}));
  h.join();
  EXPECT_EQ(kStale, held_rc.load());
  EXPECT_EQ("held 0\n", shell({"held"}));
  EXPECT_EQ(0, mc_->ClearFaults(1));
}

// The pid of the server whose control address ("IP:PORT") is given; 0 when
// it does not answer.
pid_t ServerPid(const std::string& address) {
  // Also catches the empty string that Field returns for a missing key, on which stoi would throw.
  // Only the port is used: the host is taken to be 127.0.0.1.
  if (address.find(':') == std::string::npos) return 0;
  ControlClient ctl(0x7f000001,
                    static_cast<uint16_t>(std::stoi(address.substr(address.find(':') + 1))));
  InfoReply info;
  return ctl.Info(&info) == 0 ? static_cast<pid_t>(info.pid()) : 0;
}

TEST(MiniClusterShellTest, StartMakesAMissingHome) {
  const char* tmp = std::getenv("TMPDIR");
  std::string base =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/vorn-mc-home-XXXXXX";
  // mkdtemp writes the chosen name over the X characters, so base holds the real path afterwards.
  // An empty TMPDIR is treated like an unset one.
  ASSERT_NE(nullptr, mkdtemp(&base[0]));
  // Two levels are missing, so the launcher has to make the parent as well. Both are expected to
  // be open to their owner only.
  std::string home = base + "/not/yet";
  int out = -1;
  pid_t p = SpawnTool({"start", "--home", home, "--fileservers", "1"}, &out, nullptr);
  ASSERT_GT(p, 0);
  std::string text = ReadLines(out, 4);
  close(out);
  int status = 0;
  ASSERT_EQ(p, waitpid(p, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
  EXPECT_EQ(home, Field(text, "VORN_HOME")) << text;
  for (const std::string& d : {base + "/not", home}) {
    struct stat st;
    ASSERT_EQ(0, stat(d.c_str(), &st)) << d;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << d;
    EXPECT_EQ(0700u, st.st_mode & 0777u) << d;
  }
  p = SpawnTool({"stop", "--home", home}, &out, nullptr);
  text = ReadLines(out, 1);
  close(out);
  ASSERT_EQ(p, waitpid(p, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
  // A home that was asked for stays; the test removes it.
  nftw(
      base.c_str(),
      [](const char* path, const struct stat*, int, struct FTW*) { return remove(path); }, 16,
      FTW_DEPTH | FTW_PHYS);
  // FTW_DEPTH hands over the contents before their directory, so remove meets empty directories
  // and base goes last. FTW_PHYS keeps the walk from following links out of the tree.
  EXPECT_NE(0, access(base.c_str(), F_OK));
}

// The launcher pid a home's pid file records; 0 when it records none.
pid_t RecordedLauncher(const std::string& home) {
  // A missing file and one without a number both make the extraction fail, which gives 0.
  std::ifstream f(home + "/minicluster.pid");
  int pid = 0;
  return f >> pid ? static_cast<pid_t>(pid) : 0;
}

// A second start (or run) on a home whose cluster runs is refused and
// leaves the home's records alone, so stop still stops the one cluster;
// once that has ended the home takes a new cluster.
TEST(MiniClusterShellTest, AHomeRunsOneClusterAtATime) {
  fs::testutil::TempDir home("vorn-mc-twice-");
  ASSERT_FALSE(home.path().empty());
  // Returns the exit code and the output. The code is -1 when a signal ended the tool, so this
  // cannot pass for a normal exit.
  const auto tool = [](const std::vector<std::string>& args, int lines) {
    int out = -1, status = -1;
    const pid_t p = SpawnTool(args, &out, nullptr);
    const std::string text = ReadLines(out, lines);
    close(out);
    EXPECT_EQ(p, waitpid(p, &status, 0));
    return std::make_pair(WIFEXITED(status) ? WEXITSTATUS(status) : -1, text);
  };
  const std::vector<std::string> start{"start", "--home", home.path(), "--fileservers", "1"};
  auto first = tool(start, 4);
  ASSERT_EQ(0, first.first) << first.second;
  const pid_t launcher = RecordedLauncher(home.path());
  // More than 1, because the pid is passed to kill further down: 0 would signal the test's own
  // process group, and 1 is the init process.
  ASSERT_GT(launcher, 1);
  // Copies of the records from before the second start; the loop compares the files with them byte
  // for byte.
  const std::string pids = fs::testutil::ReadFile(home.File("minicluster.pids"));
  const std::string conf = fs::testutil::ReadFile(home.File("conf/vorn-clusters.conf"));
  const pid_t cldb = ServerPid(Field(first.second, "CLDB"));
  ASSERT_GT(cldb, 0) << first.second;

  for (const char* again : {"start", "run"}) {
    std::vector<std::string> args = start;
    args[0] = again;
    auto second = tool(args, 4);
    // A refused start exits with 1 and prints nothing to standard output. ReadLines then returns
    // at the end of the pipe rather than waiting for the four lines.
    EXPECT_EQ(1, second.first) << again << ": " << second.second;
    EXPECT_EQ("", second.second) << again;
    EXPECT_EQ(launcher, RecordedLauncher(home.path())) << again;
    EXPECT_EQ(pids, fs::testutil::ReadFile(home.File("minicluster.pids"))) << again;
    EXPECT_EQ(conf, fs::testutil::ReadFile(home.File("conf/vorn-clusters.conf"))) << again;
  }

  auto stopped = tool({"stop", "--home", home.path()}, 1);
  EXPECT_EQ(0, stopped.first) << stopped.second;
  EXPECT_TRUE(EventuallyGone(launcher));
  EXPECT_TRUE(EventuallyGone(cldb));
  // Whatever a refused start began is stopped too, should one have begun.
  if (RecordedLauncher(home.path()) > 1) tool({"stop", "--home", home.path()}, 1);
  // Clean-up for a failed run: if stop did not end the launcher, it is ended here so that no
  // processes outlive the test.
  if (!Gone(launcher)) kill(launcher, SIGTERM);
  EXPECT_TRUE(EventuallyGone(launcher));

  // The home is free again.
  auto next = tool(start, 4);
  EXPECT_EQ(0, next.first) << next.second;
  stopped = tool({"stop", "--home", home.path()}, 1);
  EXPECT_EQ(0, stopped.first) << stopped.second;
}

TEST(MiniClusterShellTest, ServersEndWhenTheirLauncherDies) {
  // A launcher that is killed cannot remove its home, so the test owns it.
  fs::testutil::TempDir home("vorn-mc-killed-");
  ASSERT_FALSE(home.path().empty());
  int out = -1, in = -1;
  // "run" stays in the foreground, so p is the launcher itself and can be killed directly; "start"
  // exits and leaves another process behind. The write end of its input is kept open until the
  // launcher is dead.
  pid_t p = SpawnTool({"run", "--home", home.path(), "--fileservers", "1"}, &out, &in);
  ASSERT_GT(p, 0);
  std::string text = ReadLines(out, 4);
  close(out);
  EXPECT_EQ(home.path(), Field(text, "VORN_HOME")) << text;
  pid_t server = ServerPid(Field(text, "FILESERVER1"));
  pid_t cldb = ServerPid(Field(text, "CLDB"));
  // Both pids are checked before the kill, since ServerPid gives 0 for a server that does not
  // answer, and signal 0 to pid 0 succeeds, so it would not count as gone.
  ASSERT_GT(server, 0) << text;
  ASSERT_GT(cldb, 0) << text;
  // The launcher dies without stopping anything: its pipes close, and the
  // servers see the end of their standard input.
  kill(p, SIGKILL);
  int status = 0;
  ASSERT_EQ(p, waitpid(p, &status, 0));
  close(in);
  // The servers are not children of the test, so it cannot wait for them with waitpid and polls
  // for their end.
  EXPECT_TRUE(EventuallyGone(server));
  EXPECT_TRUE(EventuallyGone(cldb));
}

}  // namespace
}  // namespace minicluster
}  // namespace vorn
