// The CLDB and file-server programs driven with raw requests in one process
// (no transport): the client's main road, the namespace procedures, and the
// injected faults as a caller sees them.
#include <gtest/gtest.h>

#include <random>

#include "baseutils/src/cc/security.h"
#include "fs/proto/cldb.pb.h"
#include "fs/proto/fileserver.pb.h"
#include "fs/proto/message_io.h"
#include "fs/proto/security.pb.h"
#include "fs/rpc/rpcwire.h"
#include "testing/minicluster/block_codec.h"
#include "testing/minicluster/local_cluster.h"

namespace vorn {
namespace minicluster {
namespace {

// Requests carry this uid and gid unless a test passes others, so what the helpers create belongs
// to 1000:100. Tests that need a stranger use another uid, such as 4321 for a mode change that
// must be refused.
constexpr uint32_t kUid = 1000;
constexpr uint32_t kGid = 100;
// The chunk size the file server is expected to report for a new file, and the step by which the
// main-road test cuts its data. If the server's default changed, both the attribute check and the
// piece layout would have to follow.
constexpr uint64_t kChunk = 128 * 1024;

// The gid is appended while the uid is replaced, so a second call on the same message would leave
// two gids in it. A test that wants another caller in a request it already filled changes the uid
// directly.
void SetCreds(fs::CredentialsMsg* c, uint32_t uid = kUid, uint32_t gid = kGid) {
  c->set_uid(uid);
  c->add_gids(gid);
}

class ServicesTest : public ::testing::Test {
 protected:
  // Servers are addressed by number: 0 is the CLDB, 1 and up are file servers. The helpers below
  // talk to file server 1, which holds the root volume.
  static constexpr int kFs = 1;
  static constexpr uint32_t kProg = fs::FileServer;

  // The helpers that return a value check with EXPECT, because gtest's ASSERT macros need a
  // function returning void. A failure is therefore recorded but the test goes on with whatever
  // fid the response holds, so the first reported failure is the one to look at.
  Fid Mkdir(const Fid& parent, const std::string& name) {
    fs::MkdirRequest req;
    parent.ToMsg(req.mutable_parent_fid());
    req.set_name(name);
    req.set_need_attr(true);
    req.mutable_sattr()->set_mode(0755);
    SetCreds(req.mutable_creds());
    fs::MkdirResponse resp;
    // Two results are checked separately: what Call returns tells whether the request was answered
    // at all (0 is yes), and the status in the response tells what the server made of it. The rest
    // of the tests keep the same distinction.
    EXPECT_EQ(0, c_.Call(kFs, kProg, fs::MkdirSUProc, req, &resp));
    EXPECT_EQ(kOk, resp.status()) << name;
    return Fid::FromMsg(resp.fid());
  }

  // Pass attr to see the attributes the server returned with the create, such as the chunk size;
  // with the default null they are dropped.
  Fid Create(const Fid& parent, const std::string& name, fs::AttrMsg* attr = nullptr) {
    fs::CreateRequest req;
    parent.ToMsg(req.mutable_parent_fid());
    req.set_name(name);
    req.set_need_attr(true);
    req.mutable_sattr()->set_mode(0644);
    SetCreds(req.mutable_creds());
    fs::CreateResponse resp;
    EXPECT_EQ(0, c_.Call(kFs, kProg, fs::CreateProc, req, &resp));
    EXPECT_EQ(kOk, resp.status()) << name;
    if (attr != nullptr) *attr = resp.attr();
    return Fid::FromMsg(resp.fid());
  }

  Fid CreateKvstore(const Fid& parent, const std::string& name) {
    fs::CreateKvstoreRequest kc;
    parent.ToMsg(kc.mutable_parent_fid());
    kc.set_name(name);
    kc.mutable_sattr()->set_mode(0644);
    // The same key type is used by KvPut, by the lookup request further down and, through the
    // returned next key, by continued scans. Change them together.
    kc.mutable_sattr()->set_keytype(fs::FSKeyType_3);
    SetCreds(kc.mutable_creds());
    fs::CreateKvstoreResponse kcr;
    EXPECT_EQ(0, c_.Call(kFs, kProg, fs::CreateKvstoreProc, kc, &kcr));
    EXPECT_EQ(kOk, kcr.status()) << name;
    return Fid::FromMsg(kcr.fid());
  }

  // Stores one entry through the control program rather than the file server's own program, so a
  // test can fill a store without going through a client-facing update call. Entries may be put in
  // any order; scans return them sorted by key.
  void KvPut(const Fid& kv, const std::string& key, const std::string& value) {
    KvPutRequest put;
    kv.ToMsg(put.mutable_fid());
    put.mutable_key()->set_keytype(fs::FSKeyType_3);
    put.mutable_key()->set_key_bytes(key);
    put.set_value(value);
    StatusReply sr;
    EXPECT_EQ(0, c_.Call(kFs, kControlProgram, KvPutProc, put, &sr));
    EXPECT_EQ(kOk, sr.status()) << key;
  }

  // Leaves the start key unset, which makes the scan begin at the first entry. To continue,
  // callers copy the reply's next key into the start key of this same request.
  fs::KvstoreScanRequest ScanRequest(const Fid& kv) {
    fs::KvstoreScanRequest sc;
    kv.ToMsg(sc.mutable_fid());
    sc.set_opt_flag_4(false);
    SetCreds(sc.mutable_creds());
    return sc;
  }

  // Checks just that the call was answered and hands back the whole response. Walks that stop
  // early are normal results here, so callers judge the status, the walk status and the components
  // themselves.
  fs::PathWalkPlusResponse Walk(const Fid& start, const std::vector<std::string>& comps) {
    fs::PathWalkPlusRequest req;
    start.ToMsg(req.mutable_fid());
    for (const auto& c : comps) req.add_components(c);
    SetCreds(req.mutable_creds());
    fs::PathWalkPlusResponse resp;
    EXPECT_EQ(0, c_.Call(kFs, kProg, fs::PathWalkPlusProc, req, &resp));
    return resp;
  }

  // Writes data at object offset off of fid with procedure 123.
  int Write(const Fid& fid, uint64_t off, const std::string& data, bool compress, uint32_t type,
            int* rpc = nullptr) {
    fs::WriteFileRequest req;
    std::string payload;
    // Fills the block descriptions and byte count in the request to match the payload it builds.
    // The payload then travels beside the message, not inside it, so the two must be sent as a
    // pair.
    EncodeWritePayload(data, off, compress, type, &req, &payload);
    fid.ToMsg(req.mutable_fid());
    req.set_need_attr(true);
    req.set_is_remote(true);
    req.set_opt_flag_17(true);
    SetCreds(req.mutable_creds());
    fs::WriteFileResponse resp;
    int r = c_.Call(kFs, kProg, fs::WriteFileV2Proc, req, &resp, payload);
    if (rpc != nullptr) *rpc = r;
    // One number carries both kinds of failure: a server status is returned as it is, a call that
    // got no answer as its negated call result. Tests that care about the second kind pass rpc and
    // look at the raw value, for example kCallSilent after a dropped reply.
    return r == 0 ? resp.status() : -r;
  }

  // Reads count bytes at object offset off of fid with procedure 122.
  int Read(const Fid& fid, uint64_t off, uint32_t count, std::string* data,
           bool crc_retry = false) {
    fs::ReadFileRequest req;
    fid.ToMsg(req.mutable_fid());
    req.set_offset(off);
    req.set_count(count);
    req.set_is_remote(true);
    req.set_max_compression_type(3);
    req.set_crc_retry(crc_retry);
    SetCreds(req.mutable_creds());
    fs::ReadFileResponse resp;
    std::string payload;
    int r = c_.Call(kFs, kProg, fs::ReadFileV2Proc, req, &resp, std::string(), &payload);
    // Failures are reported in the order they can occur: no answer (negated), a status from the
    // server, then a payload that does not decode, which includes a block whose checksum does not
    // match.
    if (r != 0) return -r;
    if (resp.status() != kOk) return resp.status();
    int rc = DecodeReadPayload(resp, off, payload, data);
    // The length is compared with the count in the reply, not with the count asked for, so a short
    // read at the end of a file passes while a payload that disagrees with its own reply becomes
    // kIo.
    if (rc == kOk && data->size() != resp.count()) return kIo;
    return rc;
  }

  // Queues a fault for one procedure of one server; procedure 0 stands for every procedure of the
  // program. By default it applies once, and times 0 keeps it in force until the faults are
  // cleared. A test that needs to skip some calls first has to build the Fault itself, since there
  // is no parameter for that.
  void AddFault(int server, uint32_t program, uint32_t proc, FaultAction a, int32_t status = 0,
                uint32_t times = 1, uint32_t extra = 0) {
    Fault f;
    f.action = a;
    f.status = status;
    f.times = times;
    // The one extra number goes into all three fields, and the action decides which of them
    // matters. With kCorruptCrc an extra of 1 means block 1.
    f.block = extra;
    f.limit = extra;
    f.delay_ms = extra;
    CallRouter* r = server == 0 ? c_.cldb_router() : &c_.fileserver(server)->router;
    r->faults()->Add(program, proc, f);
  }

  // Changes one option of a running file server: fn edits a copy of the current options and the
  // whole set is put back, so earlier changes survive. A change stays until the test undoes it or
  // ends.
  template <typename Fn>
  void SetOpt(int server, Fn fn) {
    FileServerOptions o = c_.fileserver(server)->service.options();
    fn(&o);
    c_.fileserver(server)->service.set_options(o);
  }

  // gtest builds a new fixture object for each test, so each starts with its own cluster. That is
  // why tests can reuse names such as "f" and leave faults or options behind.
  LocalCluster c_;
};

TEST_F(ServicesTest, ConnectAnswersListTheCldbPeersAfterTheCldb) {
  fs::cldb::ContainerRootLookupRequest rl;
  rl.set_volume_name(kRootVolumeName);
  rl.set_want_cldb_ips(true);
  // Captures the request by reference, so flipping its flag between calls changes what the next
  // call asks. It returns the ports in reply order, which lets the checks below pin the order too:
  // the CLDB's own 7222 first, then the peers as they were added.
  auto ports = [&] {
    fs::cldb::ContainerRootLookupResponse rr;
    EXPECT_EQ(0, c_.Call(0, fs::Cldb, fs::cldb::ContainerRootLookupProc, rl, &rr));
    std::vector<uint32_t> out;
    for (const auto& p : rr.ipports()) out.push_back(p.port());
    return out;
  };
  c_.cldb_service()->AddPeer(fs::Ipv4FromOctets(127, 0, 0, 2), 7001);
  c_.cldb_service()->AddPeer(fs::Ipv4FromOctets(127, 0, 0, 3), 7002);
  EXPECT_EQ(ports(), (std::vector<uint32_t>{7222, 7001, 7002}));
  // Asked without wanting the CLDBs: none.
  rl.set_want_cldb_ips(false);
  EXPECT_TRUE(ports().empty());
  rl.set_want_cldb_ips(true);
  // Clearing removes the added peers but not the CLDB's own address, so 7222 must still be listed.
  c_.cldb_service()->ClearPeers();
  EXPECT_EQ(ports(), (std::vector<uint32_t>{7222}));
}

TEST_F(ServicesTest, MainRoadWritesChunkedCompressedDataAndReadsItBack) {
  // The client starts with the root volume's location and the CLDBs.
  fs::cldb::ContainerRootLookupRequest rl;
  rl.set_volume_name(kRootVolumeName);
  rl.set_want_mirror(true);
  rl.set_at_connect(true);
  rl.set_want_my_topology(true);
  rl.set_want_cldb_ips(true);
  fs::cldb::ContainerRootLookupResponse rr;
  ASSERT_EQ(0, c_.Call(0, fs::Cldb, fs::cldb::ContainerRootLookupProc, rl, &rr));
  ASSERT_EQ(kOk, rr.status());
  // The lookup names just the container. The root directory's fid is completed with a fixed cinum
  // and uniq, which is how a client gets its first fid without asking a file server.
  const Fid root(static_cast<uint32_t>(rr.container_info().cid()), kRootCinum, kRootUniq);
  EXPECT_EQ(c_.RootOf(1), root);
  EXPECT_EQ(5661, rr.container_info().master().ips(0).port());
  ASSERT_EQ(1, rr.ipports_size());
  EXPECT_EQ(7222, rr.ipports(0).port());
  EXPECT_FALSE(rr.my_topology().empty());

  // /d1/d2 is missing: the walk says which part exists.
  Fid d1 = Mkdir(root, "d1");
  // The walk fails with kNoEnt and still returns the component it resolved, so a caller can create
  // the missing rest from d1 without walking again.
  fs::PathWalkPlusResponse w = Walk(root, {"d1", "d2"});
  EXPECT_EQ(kNoEnt, w.status());
  EXPECT_EQ(fs::WalkNoEntry, w.walk_status());
  ASSERT_EQ(1, w.components_size());
  EXPECT_EQ(d1, Fid::FromMsg(w.components(0).fid()));
  Fid d2 = Mkdir(d1, "d2");
  fs::AttrMsg attr;
  Fid f = Create(d2, "f", &attr);
  EXPECT_EQ(kChunk, attr.chunksize());
  EXPECT_TRUE(attr.compress());

  // 600 KiB of data in pieces addressed as a client does: the first 64 KiB
  // to the primary fid, the rest to chunk fids, from the last piece back.
  std::mt19937 rng(11);
  // 614523 bytes: four full chunks of 131072 and a last one of 90235, whose odd length makes the
  // end of the file fall inside a block.
  std::string data(600 * 1024 + 123, '\0');
  // Of every three 4 KiB runs the first is random bytes and the other two use just three letters,
  // so the data holds stretches that compress badly and stretches that compress well. The fixed
  // seed repeats the same bytes on each run.
  for (size_t i = 0; i < data.size(); ++i)
    data[i] = (i / 4096) % 3 ? 'a' + rng() % 3 : static_cast<char>(rng());
  // Five fids cover chunk indexes 0 to 4, enough for 614523 bytes. The loop that builds the pieces
  // indexes this vector by chunk, so longer data needs more entries here.
  std::vector<Fid> chunk(5);
  for (uint64_t k = 0; k < chunk.size(); ++k) {
    fs::AllocateFidRequest ar;
    f.ToMsg(ar.mutable_primary_fid());
    ar.set_chunk_index(k);
    ar.set_opt_flag_4(true);
    SetCreds(ar.mutable_creds());
    fs::AllocateFidResponse ares;
    ASSERT_EQ(0, c_.Call(kFs, kProg, fs::AllocateFidProc, ar, &ares));
    ASSERT_EQ(kOk, ares.status());
    chunk[k] = Fid::FromMsg(ares.fid());
    // The chunks must land in another container than the primary fid. Otherwise the location that
    // comes with the reply would be one the client already has, and the checks below would prove
    // little.
    EXPECT_NE(f.cid, chunk[k].cid);
    // The chunk's container is new to the client: its location comes along.
    EXPECT_EQ(static_cast<int32_t>(chunk[k].cid), ares.container_info().cid());
    EXPECT_EQ(5661, ares.container_info().master().ips(0).port());
  }
  // One stretch of the file that lives in a single object: fid holds the bytes, obj is where they
  // start in that object, file where they start in the file. The two offsets differ for chunks 1
  // and up: chunk 2 has obj 0 and file 262144.
  struct Piece {
    Fid fid;
    uint64_t obj;
    uint64_t file;
    uint64_t len;
  };
  // Chunk 0 is split between two objects. Its first 64 KiB sit in the primary fid, and the second
  // 64 KiB sit in chunk[0] at object offset 65536, not at 0. The list stays in file order, which
  // the read-back below relies on when it joins the pieces.
  std::vector<Piece> pieces{{f, 0, 0, 65536}, {chunk[0], 65536, 65536, kChunk - 65536}};
  // Adds chunks 1 to 4; the last piece is cut to 614523 - 524288 = 90235 bytes.
  for (uint64_t k = 1; k * kChunk < data.size(); ++k) {
    pieces.push_back(
        {chunk[k], 0, k * kChunk, std::min<uint64_t>(kChunk, data.size() - k * kChunk)});
  }
  const uint32_t types[] = {1, 2, 3};
  int n = 0;
  // n counts pieces, not requests, so a piece keeps one compression type. Going backwards, chunks
  // 4, 3 and 2 get types 1, 2 and 3, then chunks 1 and 0 and the primary fid get them again.
  for (auto it = pieces.rbegin(); it != pieces.rend(); ++it, ++n) {
    // 64 KiB per request at most, as the write buffers send them.
    for (uint64_t at = 0; at < it->len; at += 65536) {
      uint64_t len = std::min<uint64_t>(65536, it->len - at);
      // Compression is asked for from object offset 65536 on, so a chunk mixes both forms. Chunk 4
      // is sent as 65536 bytes without compression and 24699 with it, while the primary fid's
      // piece goes without. Reading a chunk in one request then has to decode both.
      ASSERT_EQ(kOk, Write(it->fid, it->obj + at, data.substr(it->file + at, len),
                           it->obj + at >= 65536, types[n % 3]));
    }
  }

  // Reads: the fid map gives the chunk fids; each piece comes back identical.
  fs::GetFidMapRequest mr;
  f.ToMsg(mr.mutable_fid());
  // Asks for chunks 4 to 7 of a file that ends in chunk 4. The reply still has four entries; those
  // past the end carry container 0, and eof is set.
  mr.set_chunk_index(4);
  mr.set_count(4);
  fs::GetFidMapResponse mres;
  ASSERT_EQ(0, c_.Call(kFs, kProg, fs::GetFidMapProc, mr, &mres));
  ASSERT_EQ(4, mres.fids_size());
  EXPECT_EQ(chunk[4], Fid::FromMsg(mres.fids(0)));
  EXPECT_EQ(0u, mres.fids(1).cid());  // beyond the end: no storage
  EXPECT_TRUE(mres.eof());
  std::string back;
  for (const auto& p : pieces) {
    std::string got;
    ASSERT_EQ(kOk, Read(p.fid, p.obj, static_cast<uint32_t>(p.len), &got));
    back += got;
  }
  EXPECT_TRUE(back == data);
  // A short read at the end of the file.
  std::string tail;
  // Starts 23 bytes before the end, at offset 90212 of the last chunk, and asks for 1000.
  ASSERT_EQ(kOk, Read(chunk[4], data.size() - 4 * kChunk - 23, 1000, &tail));
  EXPECT_EQ(23u, tail.size());

  fs::GetattrRequest gr;
  f.ToMsg(gr.mutable_fid());
  fs::GetattrResponse gres;
  ASSERT_EQ(0, c_.Call(kFs, kProg, fs::GetattrProc, gr, &gres));
  // The primary fid reports the size of the whole file, although all but its first 64 KiB were
  // written to other fids.
  EXPECT_EQ(data.size(), gres.attr().filesize());

  // List, rename and remove.
  Create(d2, "g");
  fs::ReaddirRequest rd;
  d2.ToMsg(rd.mutable_fid());
  rd.set_need_attr(true);
  rd.set_dir_count(16384);
  rd.set_max_count(1048576);
  SetCreds(rd.mutable_creds());
  fs::ReaddirResponse rdr;
  ASSERT_EQ(0, c_.Call(kFs, kProg, fs::ReaddirProc, rd, &rdr));
  // f and g, after two entries that the listing puts first; that is why f is looked for at index
  // 2.
  ASSERT_EQ(4, rdr.entries_size());
  EXPECT_TRUE(rdr.eod());
  EXPECT_EQ("f", rdr.entries(2).name());
  EXPECT_EQ(data.size(), rdr.entries(2).attr().filesize());
  fs::RenameRequest rn;
  d2.ToMsg(rn.mutable_src_fid());
  d1.ToMsg(rn.mutable_dst_fid());
  rn.set_src_name("f");
  rn.set_dst_name("moved");
  rn.set_need_attr(true);
  SetCreds(rn.mutable_creds());
  fs::RenameResponse rnr;
  ASSERT_EQ(0, c_.Call(kFs, kProg, fs::RenameProc, rn, &rnr));
  ASSERT_EQ(kOk, rnr.status());
  EXPECT_TRUE(rnr.has_src_attr());
  EXPECT_EQ(kOk, Walk(root, {"d1", "moved"}).status());
  fs::RmdirRequest rm;
  d1.ToMsg(rm.mutable_parent_fid());
  rm.set_name("d2");
  SetCreds(rm.mutable_creds());
  fs::RmdirResponse rmr;
  ASSERT_EQ(0, c_.Call(kFs, kProg, fs::RmdirProc, rm, &rmr));
  // g is still in d2, so the removal is refused. The same request is sent again once g is unlinked
  // and must then succeed.
  EXPECT_EQ(kNotEmpty, rmr.status());
  fs::UnlinkRequest ul;
  d2.ToMsg(ul.mutable_parent_fid());
  ul.set_name("g");
  SetCreds(ul.mutable_creds());
  fs::UnlinkResponse ulr;
  ASSERT_EQ(0, c_.Call(kFs, kProg, fs::UnlinkProc, ul, &ulr));
  EXPECT_EQ(kOk, ulr.status());
  ASSERT_EQ(0, c_.Call(kFs, kProg, fs::RmdirProc, rm, &rmr));
  EXPECT_EQ(kOk, rmr.status());
  ul.set_name("moved");
  d1.ToMsg(ul.mutable_parent_fid());
  ASSERT_EQ(0, c_.Call(kFs, kProg, fs::UnlinkProc, ul, &ulr));
  EXPECT_EQ(kOk, ulr.status());
  std::string gone;
  // Unlinking the file also does away with its chunks: a chunk fid the caller still holds turns
  // stale instead of returning old data.
  EXPECT_EQ(kStale, Read(chunk[1], 0, 10, &gone));
}

TEST_F(ServicesTest, InjectedFaultsReachTheCaller) {
  Fid root = c_.RootOf(1);
  Fid f = Create(root, "f");
  // Long enough that the read further down covers a block 1, the one whose checksum is corrupted.
  // All the later content checks build on these x bytes.
  ASSERT_EQ(kOk, Write(f, 0, std::string(20000, 'x'), false, 1));
  std::string got;

  // A status once, then the real answer.
  AddFault(kFs, kProg, fs::ReadFileV2Proc, FaultAction::kStatus, kStale);
  // The fault was queued for one call, so this read takes it and the next one gets the data.
  EXPECT_EQ(kStale, Read(f, 0, 100, &got));
  EXPECT_EQ(kOk, Read(f, 0, 100, &got));
  // A corrupted block checksum: the reader's check fails once.
  AddFault(kFs, kProg, fs::ReadFileV2Proc, FaultAction::kCorruptCrc, 0, 1, 1);
  EXPECT_EQ(kCrcMismatch, Read(f, 0, 20000, &got));
  EXPECT_EQ(kOk, Read(f, 0, 20000, &got, true));
  // An older server: the newer procedures are refused for good.
  for (uint32_t p : {122u, 123u, 124u, 125u}) AddFault(kFs, kProg, p, FaultAction::kReject, 0, 0);
  // These faults were added with times 0 and would answer every later call too, so they are
  // cleared before the next step. Read returns the refusal negated, while the write below shows
  // the raw call result.
  EXPECT_EQ(-kCallRejected, Read(f, 0, 100, &got));
  int rpc = 0;
  Write(f, 0, "abc", false, 1, &rpc);
  EXPECT_EQ(kCallRejected, rpc);
  c_.fileserver(kFs)->router.faults()->Clear();
  // Performed but unanswered: the write took effect.
  AddFault(kFs, kProg, fs::WriteFileV2Proc, FaultAction::kDropReply);
  // The reply is lost after the write was done, so the caller sees silence and the file now starts
  // with "zzx". A client cannot tell this from a write that did not happen.
  Write(f, 0, "zz", false, 1, &rpc);
  EXPECT_EQ(kCallSilent, rpc);
  ASSERT_EQ(kOk, Read(f, 0, 3, &got));
  EXPECT_EQ("zzx", got);
  // Connection closed before and after performing.
  AddFault(kFs, kProg, fs::WriteFileV2Proc, FaultAction::kClose);
  // Closed before performing: the "yy" must not reach the file. The next write, closed after
  // performing, must. The read that follows sees both at once, as "zzxwwx": no y at offset 0, and
  // ww at offset 3.
  Write(f, 0, "yy", false, 1, &rpc);
  EXPECT_EQ(kCallClosed, rpc);
  AddFault(kFs, kProg, fs::WriteFileV2Proc, FaultAction::kCloseAfter);
  Write(f, 3, "ww", false, 1, &rpc);
  EXPECT_EQ(kCallClosed, rpc);
  ASSERT_EQ(kOk, Read(f, 0, 6, &got));
  EXPECT_EQ("zzxwwx", got);
  // Skip, then apply: the third walk stops after one component.
  Mkdir(Mkdir(root, "a"), "b");
  Fault partial;
  partial.action = FaultAction::kWalkPartial;
  partial.limit = 1;
  // Two walks pass untouched, the third stops after one component, and the fourth is whole again
  // because the fault is used up.
  partial.skip = 2;
  c_.fileserver(kFs)->router.faults()->Add(kProg, fs::PathWalkPlusProc, partial);
  EXPECT_EQ(fs::WalkDone, Walk(root, {"a", "b"}).walk_status());
  EXPECT_EQ(fs::WalkDone, Walk(root, {"a", "b"}).walk_status());
  fs::PathWalkPlusResponse w = Walk(root, {"a", "b"});
  EXPECT_EQ(fs::WalkPartial, w.walk_status());
  EXPECT_EQ(1, w.components_size());
  EXPECT_EQ(fs::WalkDone, Walk(root, {"a", "b"}).walk_status());
  // Every procedure of the program (procedure 0), answering "no master".
  AddFault(kFs, kProg, 0, FaultAction::kStatus, kNoMaster, 2);
  // The fault covers the whole program with a count of 2, and the count is shared: the walk takes
  // the first, the read below the second, and the read after that is answered normally.
  EXPECT_EQ(kNoMaster, Walk(root, {"a"}).status());
  EXPECT_EQ(kNoMaster, Read(f, 0, 1, &got));
  EXPECT_EQ(kOk, Read(f, 0, 1, &got));
  // Corrupted write blocks are refused with 52 and change nothing.
  fs::WriteFileRequest wr;
  std::string payload;
  EncodeWritePayload("qqq", 0, false, 1, &wr, &payload);
  f.ToMsg(wr.mutable_fid());
  wr.set_is_remote(true);
  // No fault is queued here. The payload is intact and just the announced checksum is off by one,
  // so it is the server's own check that must refuse the write.
  wr.mutable_block_info(0)->set_crc(wr.block_info(0).crc() + 1);
  fs::WriteFileResponse wres;
  ASSERT_EQ(0, c_.Call(kFs, kProg, fs::WriteFileV2Proc, wr, &wres, payload));
  EXPECT_EQ(kCrcMismatch, wres.status());
  ASSERT_EQ(kOk, Read(f, 0, 3, &got));
  EXPECT_EQ("zzx", got);

  // The log saw every call, with its fault and result.
  auto calls = c_.fileserver(kFs)->router.log()->Since(0, 1000, kProg, fs::WriteFileV2Proc);
  // The writes so far, in order: the 20000 bytes, the refused "abc", the dropped "zz", "yy", "ww"
  // and the corrupted "qqq". The dropped one is therefore at index 2, and a write added earlier in
  // this test would shift it.
  ASSERT_GE(calls.size(), 6u);
  EXPECT_EQ(FaultAction::kDropReply, calls[2].fault);
  EXPECT_FALSE(calls[2].replied);
  EXPECT_EQ(kCrcMismatch, calls.back().status);
  fs::WriteFileRequest logged;
  ASSERT_TRUE(fs::ParseMessage(calls.back().request, &logged));
  // The logged request can be parsed again: its count is the three bytes of "qqq".
  EXPECT_EQ(3u, logged.count());
}

TEST_F(ServicesTest, CldbProceduresAndTheirFaults) {
  fs::cldb::ContainerLookupRequest lr;
  lr.add_cids(static_cast<int32_t>(c_.RootOf(2).cid));
  // An id the CLDB does not know. It turns the status of the whole reply into kNoEnt, yet both
  // containers are answered: the known one with its location, the unknown one with no servers. A
  // caller has to look at each entry.
  lr.add_cids(99);
  fs::cldb::ContainerLookupResponse lres;
  ASSERT_EQ(0, c_.Call(0, fs::Cldb, fs::cldb::ContainerLookupProc, lr, &lres));
  EXPECT_EQ(kNoEnt, lres.status());
  ASSERT_EQ(2, lres.container_infos_size());
  EXPECT_EQ(5662, lres.container_infos(0).master().ips(0).port());
  EXPECT_EQ(0, lres.container_infos(1).servers_size());

  // A failed server: nothing to move to with one copy; with two, the other
  // becomes master.
  fs::cldb::ContainerOnFileServerFailRequest fr;
  fr.set_cid(static_cast<int32_t>(c_.RootOf(2).cid));
  fr.mutable_failed_server()->set_ip(fs::Ipv4ToWire(fs::Ipv4FromOctets(127, 0, 0, 1)));
  fr.mutable_failed_server()->set_port(5662);
  fs::cldb::ContainerOnFileServerFailResponse fres;
  ASSERT_EQ(0, c_.Call(0, fs::Cldb, fs::cldb::ContainerOnFileServerFailProc, fr, &fres));
  // Server 2 holds the single copy, so there is no other master to name and the caller is told to
  // try again.
  EXPECT_EQ(kAgain, fres.status());
  // Gives the container a second copy on server 1. The same report about port 5662 now moves the
  // master to 5661.
  ASSERT_EQ(kOk, c_.cldb()->SetContainerServers(c_.RootOf(2).cid, {2, 1}, true));
  ASSERT_EQ(0, c_.Call(0, fs::Cldb, fs::cldb::ContainerOnFileServerFailProc, fr, &fres));
  EXPECT_EQ(kOk, fres.status());
  EXPECT_EQ(5661, fres.container_info().master().ips(0).port());

  // Mount vol2 under the root: the CLDB learns its mount point.
  fs::VolMountRequest mr;
  c_.RootOf(1).ToMsg(mr.mutable_parent_fid());
  mr.set_name("vol2");
  mr.set_volume_name("vol2");
  mr.set_mount_path("/vol2");
  mr.set_need_attr(true);
  mr.mutable_sattr()->set_mode(0755);
  SetCreds(mr.mutable_creds());
  fs::VolMountResponse mres;
  ASSERT_EQ(0, c_.Call(1, fs::FileServer, fs::VolMountProc, mr, &mres));
  ASSERT_EQ(kOk, mres.status());
  const Fid mount_point = Fid::FromMsg(mres.fid());
  // Sending the same mount again finds the name taken and must not mount twice.
  ASSERT_EQ(0, c_.Call(1, fs::FileServer, fs::VolMountProc, mr, &mres));
  EXPECT_EQ(kExist, mres.status());
  fs::cldb::VolumePropertiesLookupRequest vp;
  // The layout is computed here just for the id of volume 2; the other arguments do not matter to
  // this check.
  vp.set_volume_id(static_cast<int32_t>(LayoutVolume(2, 0, "", 0, 0).id));
  fs::cldb::VolumePropertiesLookupResponse vpr;
  ASSERT_EQ(0, c_.Call(0, fs::Cldb, fs::cldb::VolumePropertiesLookupProc, vp, &vpr));
  EXPECT_TRUE(vpr.volume_properties().mounted());
  EXPECT_EQ("vol2", vpr.volume_properties().volume_name());
  EXPECT_EQ(mount_point, Fid::FromMsg(vpr.volume_properties().mount_point_fid()));
  // The path of the mount point, from the volume that holds it.
  fs::GetPathForFidRequest pr;
  mount_point.ToMsg(pr.mutable_fid());
  fs::GetPathForFidResponse pres;
  ASSERT_EQ(0, c_.Call(1, fs::FileServer, fs::GetPathForFidProc, pr, &pres));
  EXPECT_EQ("/vol2", pres.path());

  // Snapshots: a create whose reply was lost meets its own snapshot.
  fs::SnapVolumeV2Request sr;
  sr.set_snapshot_name("s1");
  sr.set_volume_id(LayoutVolume(2, 0, "", 0, 0).id);
  sr.set_cid(c_.RootOf(2).cid);
  sr.set_opt_flag_4(false);
  // A number chosen by the caller and returned with the snapshot. A caller whose reply was lost
  // compares it to tell its own snapshot from someone else's of the same name.
  sr.set_verifier(12345);
  SetCreds(sr.mutable_creds());
  // The first create is carried out but not answered, so the retry meets kExist and gets the
  // existing snapshot's details, with verifier 12345 and marked complete.
  AddFault(2, fs::FileServer, fs::SnapVolumeV2Proc, FaultAction::kDropReply);
  fs::SnapVolumeResponse sres;
  EXPECT_EQ(kCallSilent, c_.Call(2, fs::FileServer, fs::SnapVolumeV2Proc, sr, &sres));
  ASSERT_EQ(0, c_.Call(2, fs::FileServer, fs::SnapVolumeV2Proc, sr, &sres));
  EXPECT_EQ(kExist, sres.status());
  EXPECT_EQ(12345u, sres.snapshot_info().verifier());
  EXPECT_FALSE(sres.snapshot_info().create_incomplete());
  // An incomplete one is removed at the CLDB and made again.
  SetOpt(2, [](FileServerOptions* o) { o->snapshots_stay_incomplete = true; });
  sr.set_snapshot_name("s2");
  // The first call makes s2 and leaves it incomplete; the second meets it and returns the id
  // needed to remove it.
  ASSERT_EQ(0, c_.Call(2, fs::FileServer, fs::SnapVolumeV2Proc, sr, &sres));
  ASSERT_EQ(0, c_.Call(2, fs::FileServer, fs::SnapVolumeV2Proc, sr, &sres));
  EXPECT_EQ(kExist, sres.status());
  EXPECT_TRUE(sres.snapshot_info().create_incomplete());
  fs::cldb::SnapshotRemoveRequest rm;
  rm.set_snapshot_id(sres.snapshot_info().snapshot_id());
  fs::cldb::SnapshotRemoveResponse rmr;
  ASSERT_EQ(0, c_.Call(0, fs::Cldb, fs::cldb::SnapshotRemoveProc, rm, &rmr));
  EXPECT_EQ(kOk, rmr.status());
  ASSERT_EQ(0, c_.Call(0, fs::Cldb, fs::cldb::SnapshotRemoveProc, rm, &rmr));
  EXPECT_EQ(kNoEnt, rmr.status());
  // With the option back off and the old s2 removed, the same request creates the snapshot afresh
  // and returns kOk instead of kExist.
  SetOpt(2, [](FileServerOptions* o) { o->snapshots_stay_incomplete = false; });
  ASSERT_EQ(0, c_.Call(2, fs::FileServer, fs::SnapVolumeV2Proc, sr, &sres));
  EXPECT_EQ(kOk, sres.status());

  // Cluster information; faults on the CLDB's program.
  fs::cldb::ClusterInfoRequest ci;
  fs::cldb::ClusterInfoResponse cir;
  AddFault(0, fs::Cldb, fs::cldb::ClusterInfoProc, FaultAction::kStatus, kNoMaster);
  ASSERT_EQ(0, c_.Call(0, fs::Cldb, fs::cldb::ClusterInfoProc, ci, &cir));
  EXPECT_EQ(kNoMaster, cir.status());
  ASSERT_EQ(0, c_.Call(0, fs::Cldb, fs::cldb::ClusterInfoProc, ci, &cir));
  EXPECT_EQ(kOk, cir.status());
  EXPECT_GT(cir.capacity_mb(), 0u);
  EXPECT_FALSE(cir.zk_connect_string().empty());
  // The secure procedures are not served yet.
  fs::cldb::GetServerKeyRequest gk;
  fs::cldb::GetServerKeyResponse gkr;
  // This test has not called EnableSecurity on the CLDB. The test further down does, and there the
  // same procedure is answered.
  EXPECT_EQ(kCallRejected, c_.Call(0, fs::Cldb, fs::cldb::GetServerKeyProc, gk, &gkr));
}

TEST_F(ServicesTest, EncryptedWritePayloadsAreDecrypted) {
  Fid f = Create(c_.RootOf(1), "secret");
  std::string data(20000, 's');
  fs::WriteFileRequest req;
  std::string payload;
  EncodeWritePayload(data, 0, false, 1, &req, &payload);
  f.ToMsg(req.mutable_fid());
  req.set_is_remote(true);
  SetCreds(req.mutable_creds());
  fs::Security::GenerateRandomKey(req.mutable_key());
  // The encrypted form is longer than the payload, so the buffer has room to spare. Encrypt
  // reports the real length in n, and the buffer is cut to it before being sent.
  std::string blob(payload.size() + 32, '\0');
  int n = 0;
  ASSERT_EQ(0, fs::Security::Encrypt(req.key(), reinterpret_cast<const uint8_t*>(payload.data()),
                                     static_cast<int>(payload.size()),
                                     reinterpret_cast<uint8_t*>(&blob[0]),
                                     static_cast<int>(blob.size()), &n));
  blob.resize(n);
  // Together with the key in the request, this tells the server that the attached bytes are
  // encrypted and how many there are. It must equal the length of the blob.
  req.set_encrypted_length(static_cast<uint32_t>(blob.size()));
  fs::WriteFileResponse resp;
  ASSERT_EQ(0, c_.Call(kFs, kProg, fs::WriteFileV2Proc, req, &resp, blob));
  ASSERT_EQ(kOk, resp.status());
  std::string got;
  ASSERT_EQ(kOk, Read(f, 0, 20000, &got));
  EXPECT_TRUE(got == data);
  // A blob that does not authenticate writes nothing.
  blob[40] ^= 1;
  req.set_offset(0);
  ASSERT_EQ(0, c_.Call(kFs, kProg, fs::WriteFileV2Proc, req, &resp, blob));
  EXPECT_NE(kOk, resp.status());
  // A length that contradicts the attached bytes is answered with kInval as a bad request.
  req.set_encrypted_length(1);
  ASSERT_EQ(0, c_.Call(kFs, kProg, fs::WriteFileV2Proc, req, &resp, blob));
  EXPECT_EQ(kInval, resp.status());
  // The log keeps the requests without their payload key.
  auto logged = c_.fileserver(kFs)->router.log()->Since(0, 1000, kProg, fs::WriteFileV2Proc);
  ASSERT_FALSE(logged.empty());
  for (const auto& call : logged) {
    fs::WriteFileRequest w;
    ASSERT_TRUE(fs::ParseMessage(call.request, &w));
    // The length stays in the log, so an encrypted write can still be recognised there, but the
    // key that would open its payload is gone.
    EXPECT_FALSE(w.has_key());
    EXPECT_TRUE(w.has_encrypted_length());
  }
}

TEST_F(ServicesTest, WireEncryptedFilesAreReadEncryptedOverSecureBindingsOnly) {
  fs::CreateRequest cr;
  c_.RootOf(1).ToMsg(cr.mutable_parent_fid());
  cr.set_name("sealed");
  cr.set_need_attr(true);
  cr.mutable_sattr()->set_mode(0644);
  cr.mutable_sattr()->set_wire_encrypt(true);
  SetCreds(cr.mutable_creds());
  fs::CreateResponse crr;
  ASSERT_EQ(0, c_.Call(kFs, kProg, fs::CreateProc, cr, &crr));
  ASSERT_EQ(kOk, crr.status());
  EXPECT_TRUE(crr.attr().wire_encrypt());
  const Fid sealed = Fid::FromMsg(crr.fid());
  const Fid open = Create(c_.RootOf(1), "open");
  std::mt19937 rng(5);
  std::string data(30000, '\0');
  for (auto& ch : data) ch = static_cast<char>(rng());
  // Both files get the same bytes through a plain call, so any difference in the reads below comes
  // from the file's attribute and the caller's binding.
  for (const Fid& f : {sealed, open}) ASSERT_EQ(kOk, Write(f, 0, data, false, 2));

  CallerAuth secure;
  secure.secure = true;
  secure.authenticated = true;
  secure.uid = kUid;
  // The reply is encrypted when both conditions hold. The sealed file over a secure binding is;
  // the sealed file without one, and the ordinary file over a secure one, are not.
  struct Case {
    Fid fid;
    const CallerAuth* auth;
    bool encrypted;
  } cases[] = {{sealed, &secure, true}, {sealed, nullptr, false}, {open, &secure, false}};
  for (const Case& t : cases) {
    fs::ReadFileRequest req;
    t.fid.ToMsg(req.mutable_fid());
    req.set_count(30000);
    req.set_is_remote(true);
    SetCreds(req.mutable_creds());
    fs::ReadFileResponse resp;
    std::string payload, got;
    ASSERT_EQ(0,
              c_.Call(kFs, kProg, fs::ReadFileV2Proc, req, &resp, std::string(), &payload, t.auth));
    ASSERT_EQ(kOk, resp.status());
    ASSERT_EQ(t.encrypted, resp.has_key());
    if (t.encrypted) {
      ASSERT_EQ(payload.size(), resp.encrypted_length());
      std::string plain(payload.size(), '\0');
      int n = 0;
      ASSERT_EQ(0, fs::Security::Decrypt(
                       resp.key(), reinterpret_cast<const uint8_t*>(payload.data()),
                       static_cast<int>(payload.size()), reinterpret_cast<uint8_t*>(&plain[0]),
                       static_cast<int>(plain.size()), &n));
      plain.resize(n);
      // From here on the decrypted bytes take the place of the payload, so all the cases go
      // through the same decoding and comparison.
      payload.swap(plain);
    }
    ASSERT_EQ(kOk, DecodeReadPayload(resp, 0, payload, &got));
    EXPECT_TRUE(got == data);
  }
}

TEST_F(ServicesTest, SecureCldbGivesTheServerKeyToTheOwnerAndTicketsToTheirHolders) {
  fs::cldb::GetServerKeyRequest kr;
  // The request claims the owner's uid in each of the calls below. What differs is the
  // authenticated caller passed to Call, and that alone must decide.
  SetCreds(kr.mutable_creds());
  kr.set_client_flag(true);
  fs::cldb::GetServerKeyResponse kresp;
  CldbSecurity sec;
  sec.cluster = "local";
  sec.admin_uid = kUid;
  // Just these two key types are given to the CLDB, which is what makes the cross-cluster case
  // below end in kNoEnt.
  fs::Security::GenerateRandomKey(&sec.keys[fs::kServerKeyType]);
  fs::Security::GenerateRandomKey(&sec.keys[fs::kUserTicketKeyType]);
  c_.cldb_service()->EnableSecurity(sec);
  c_.cldb_service()->AddBlacklistEntry(4242, 77000);

  CallerAuth owner, other;
  owner.secure = other.secure = true;
  owner.authenticated = other.authenticated = true;
  owner.uid = kUid;
  owner.gids = {kGid};
  other.uid = 2000;
  other.gids = {200};
  // The key: to the owner only, whatever the request claims.
  ASSERT_EQ(0, c_.Call(0, fs::Cldb, fs::cldb::GetServerKeyProc, kr, &kresp, std::string(), nullptr,
                       &owner));
  ASSERT_EQ(kOk, kresp.status());
  EXPECT_EQ(sec.keys[fs::kServerKeyType].key(), kresp.serverkey().key());
  ASSERT_EQ(1, kresp.blacklisted_aes_size());
  EXPECT_EQ(4242u, kresp.blacklisted_aes(0).uid());
  EXPECT_EQ(77000u, kresp.blacklisted_aes(0).blacklist_time());
  // The casts give both elements the type const CallerAuth*; without them the braced list would
  // mix a pointer with nullptr and its element type could not be deduced. Null stands for a caller
  // without authentication.
  for (const CallerAuth* a :
       {static_cast<const CallerAuth*>(&other), static_cast<const CallerAuth*>(nullptr)}) {
    ASSERT_EQ(
        0, c_.Call(0, fs::Cldb, fs::cldb::GetServerKeyProc, kr, &kresp, std::string(), nullptr, a));
    EXPECT_EQ(kPerm, kresp.status());
    EXPECT_FALSE(kresp.has_serverkey());
  }

  // Tickets: for oneself, or by the owner for anyone; of this cluster and
  // of a key type the CLDB holds.
  fs::Security opener;
  // Holds the server key, so it can open the tickets the way a server of the cluster would.
  ASSERT_EQ(0, opener.InstallKey(fs::kServerKeyType, sec.keys[fs::kServerKeyType]));
  // auth is who calls and for_uid whom the ticket is asked for. Uid 2000 may ask for itself but
  // gets kPerm for 3000, while the owner gets a ticket for 3000. With for_uid 0 the holder is
  // taken from the authenticated caller, so the ticket is for 2000.
  struct Case {
    const CallerAuth* auth;
    uint32_t for_uid;  // 0: the request names no credentials
    int key_type;
    const char* cluster;
    int32_t status;
    uint32_t holder;
  } cases[] = {
      {&other, 2000, fs::kServerKeyType, "local", kOk, 2000},
      {&other, 0, fs::kServerKeyType, "local", kOk, 2000},
      {&other, 3000, fs::kServerKeyType, "local", kPerm, 0},
      {&owner, 3000, fs::kServerKeyType, "local", kOk, 3000},
      {nullptr, 2000, fs::kServerKeyType, "local", kPerm, 0},
      {&owner, kUid, fs::kCrossClusterKeyType, "local", kNoEnt, 0},
      {&owner, kUid, fs::kServerKeyType, "elsewhere", kNoEnt, 0},
  };
  for (const Case& t : cases) {
    fs::cldb::GetServerTicketRequest tr;
    if (t.for_uid != 0) SetCreds(tr.mutable_creds(), t.for_uid);
    tr.set_server_key_type(static_cast<fs::ServerKeyType>(t.key_type));
    tr.set_target_cluster_name(t.cluster);
    fs::cldb::GetServerTicketResponse tresp;
    ASSERT_EQ(0, c_.Call(0, fs::Cldb, fs::cldb::GetServerTicketProc, tr, &tresp, std::string(),
                         nullptr, t.auth));
    ASSERT_EQ(t.status, tresp.status()) << t.for_uid << " " << t.cluster;
    EXPECT_EQ(t.status == kOk, tresp.has_serverticket());
    if (t.status != kOk) continue;
    fs::Ticket ticket;
    const std::string& blob = tresp.serverticket().encrypted_ticket();
    ASSERT_EQ(0, opener.DecryptTicket(reinterpret_cast<const uint8_t*>(blob.data()),
                                      static_cast<int>(blob.size()), &ticket));
    // The holder is checked twice: inside the encrypted ticket, which is what a server reads, and
    // in the readable copy handed to the client. The two must agree.
    EXPECT_EQ(t.holder, ticket.user_creds().uid());
    EXPECT_EQ(t.holder, tresp.serverticket().user_creds().uid());
  }
}

TEST_F(ServicesTest, LinksDanglingFilesRootsAndAttributeChanges) {
  Fid root = c_.RootOf(1);
  // Symbolic links and volume links.
  fs::SymlinkRequest sl;
  root.ToMsg(sl.mutable_parent_fid());
  sl.set_name("ln");
  sl.set_target("/somewhere/else");
  sl.mutable_sattr()->set_mode(0777);
  SetCreds(sl.mutable_creds());
  fs::SymlinkResponse slr;
  ASSERT_EQ(0, c_.Call(kFs, kProg, fs::SymlinkProc, sl, &slr));
  ASSERT_EQ(kOk, slr.status());
  fs::ReadlinkRequest rl;
  *rl.mutable_fid() = slr.fid();
  SetCreds(rl.mutable_creds());
  fs::ReadlinkResponse rlr;
  ASSERT_EQ(0, c_.Call(kFs, kProg, fs::ReadlinkProc, rl, &rlr));
  EXPECT_EQ("/somewhere/else", rlr.target());
  // The server does not follow the link. The walk ends at ln with x unresolved, and the caller has
  // to read the target and go on from there.
  EXPECT_EQ(fs::WalkAbortedAtSymlink, Walk(root, {"ln", "x"}).walk_status());
  fs::VolLinkAddRequest va;
  root.ToMsg(va.mutable_parent_fid());
  va.set_name("vl");
  va.set_volume_name("vol2");
  va.set_need_attr(true);
  va.mutable_sattr()->set_mode(0666);
  va.mutable_sattr()->mutable_vol_link_attr()->set_vtype(fs::VolLinkWriteable);
  SetCreds(va.mutable_creds());
  fs::VolLinkAddResponse var;
  ASSERT_EQ(0, c_.Call(kFs, kProg, fs::VolLinkAddProc, va, &var));
  ASSERT_EQ(kOk, var.status());
  fs::PathWalkPlusResponse w = Walk(root, {"vl"});
  EXPECT_EQ(fs::WalkAbortedAtVolLink, w.walk_status());
  EXPECT_EQ(fs::VolLinkWriteable, w.components(0).attr().vol_link_attr().vtype());
  fs::VolLinkRemoveRequest vr;
  root.ToMsg(vr.mutable_parent_fid());
  vr.set_name("vl");
  SetCreds(vr.mutable_creds());
  fs::VolLinkRemoveResponse vrr;
  ASSERT_EQ(0, c_.Call(kFs, kProg, fs::VolLinkRemoveProc, vr, &vrr));
  EXPECT_EQ(kOk, vrr.status());

  // A dangling file, written, then entered into a directory.
  fs::CreateDanglingWithTimeoutRequest dr;
  // A container of the root volume other than the one with the root directory. The file exists
  // without a name at first and can already be written.
  dr.set_cid(root.cid + 1);
  dr.set_filetype(fs::FTRegular);
  dr.mutable_sattr()->set_mode(0666);
  dr.mutable_sattr()->set_chunksize(0);
  dr.set_timeout(7200);
  dr.set_filesubtype(fs::FileSubType_4);
  dr.set_delete_flags(fs::DeleteFlagsType_1);
  SetCreds(dr.mutable_creds());
  fs::CreateDanglingWithTimeoutResponse drr;
  ASSERT_EQ(0, c_.Call(kFs, kProg, fs::CreateDanglingWithTimeoutProc, dr, &drr));
  ASSERT_EQ(kOk, drr.status());
  Fid dangling = Fid::FromMsg(drr.fid());
  EXPECT_EQ(root.cid + 1, dangling.cid);
  ASSERT_EQ(kOk, Write(dangling, 0, "spill", false, 1));
  Fid d = Mkdir(root, "tables");
  fs::DirConnectRequest dc;
  d.ToMsg(dc.mutable_parent_fid());
  dangling.ToMsg(dc.mutable_child_fid());
  dc.set_name("t1");
  SetCreds(dc.mutable_creds());
  fs::DirConnectResponse dcr;
  ASSERT_EQ(0, c_.Call(kFs, kProg, fs::DirConnectProc, dc, &dcr));
  EXPECT_EQ(kXDev, dcr.status());  // not the directory's container
  // Entering a file needs it in the directory's own container, so the create is repeated there.
  // The new fid replaces the first one in drr, and the same connect request then succeeds.
  dr.set_cid(root.cid);
  ASSERT_EQ(0, c_.Call(kFs, kProg, fs::CreateDanglingWithTimeoutProc, dr, &drr));
  *dc.mutable_child_fid() = drr.fid();
  ASSERT_EQ(0, c_.Call(kFs, kProg, fs::DirConnectProc, dc, &dcr));
  EXPECT_EQ(kOk, dcr.status());
  EXPECT_EQ(Fid::FromMsg(drr.fid()),
            Fid::FromMsg(Walk(root, {"tables", "t1"}).components(1).fid()));

  // Roots and sizes of containers.
  fs::GetRootRequest gr;
  // Asked about a container that does not hold the root directory itself, the server still answers
  // with the root of the volume it belongs to.
  gr.set_cid(root.cid + 2);
  fs::GetRootResponse grr;
  ASSERT_EQ(0, c_.Call(kFs, kProg, fs::GetRootProc, gr, &grr));
  EXPECT_EQ(root, Fid::FromMsg(grr.fid()));
  fs::ContainerStatRequest cs;
  cs.set_cid(root.cid + 1);
  fs::ContainerStatResponse csr;
  ASSERT_EQ(0, c_.Call(kFs, kProg, fs::ContainerStatProc, cs, &csr));
  // The five bytes of "spill" count as one whole page. Anything else stored in that container
  // before this point would change the number.
  EXPECT_EQ(1u, csr.container_size());  // the dangling file's one page
  cs.set_cid(12345);
  ASSERT_EQ(0, c_.Call(kFs, kProg, fs::ContainerStatProc, cs, &csr));
  EXPECT_EQ(kNotOnNode, csr.status());

  // Truncation with the newer procedure, and its plain form for an older
  // server.
  Fid f = Create(root, "trunc");
  ASSERT_EQ(kOk, Write(f, 0, std::string(5000, 't'), false, 1));
  fs::SetattrRequest sa;
  f.ToMsg(sa.mutable_fid());
  sa.mutable_sattr()->set_filesize(0);
  sa.set_need_attr(true);
  SetCreds(sa.mutable_creds());
  fs::SetattrResponse sar;
  // Refused once, as by a server that lacks the procedure. The same request message is then sent
  // to the plain procedure, which is what a client falls back to.
  AddFault(kFs, kProg, fs::SetattrSUProc, FaultAction::kReject);
  EXPECT_EQ(kCallRejected, c_.Call(kFs, kProg, fs::SetattrSUProc, sa, &sar));
  ASSERT_EQ(0, c_.Call(kFs, kProg, fs::SetattrProc, sa, &sar));
  ASSERT_EQ(kOk, sar.status());
  EXPECT_EQ(0u, sar.attr().filesize());
  // Not the owner: no mode change.
  sa.clear_sattr();
  // The earlier size was cleared first, so this request asks for a mode change and nothing else.
  // The fault above is used up, and the newer procedure answers again.
  sa.mutable_sattr()->set_mode(0777);
  // Just the uid changes; the gid is still the file's group, so this also shows that being in the
  // group is not enough.
  sa.mutable_creds()->set_uid(4321);
  ASSERT_EQ(0, c_.Call(kFs, kProg, fs::SetattrSUProc, sa, &sar));
  EXPECT_EQ(kPerm, sar.status());
  // A request that does not parse is answered, not dropped.
  fs::GetattrResponse bad;
  // Goes straight to the router, because Call takes a message and would send well-formed bytes.
  // Two 0xff bytes are a number that breaks off before it ends, so no protobuf message can be
  // parsed from them.
  CallOutcome o =
      c_.fileserver(kFs)->router.Handle(kProg, fs::GetattrProc, std::string("\xff\xff", 2), "");
  ASSERT_EQ(CallOutcome::kReply, o.action);
  ASSERT_TRUE(fs::ParseMessage(o.reply, &bad));
  EXPECT_EQ(kInval, bad.status());
}

TEST_F(ServicesTest, ListingPagesAndKvScansFollowTheirCursors) {
  Fid root = c_.RootOf(1);
  Fid d = Mkdir(root, "d");
  for (int i = 0; i < 7; ++i) Create(d, "e" + std::to_string(i));
  SetOpt(kFs, [](FileServerOptions* o) { o->readdir_max_entries = 3; });
  fs::ReaddirRequest rd;
  d.ToMsg(rd.mutable_fid());
  rd.set_need_attr(true);
  rd.set_dir_count(16384);
  SetCreds(rd.mutable_creds());
  std::vector<std::string> names;
  bool eod = false;
  int calls = 0;
  // The limit of ten calls ends the loop if the server does not advance or does not report the
  // end; the count checked afterwards then fails instead of the test hanging.
  for (; !eod && calls < 10; ++calls) {
    fs::ReaddirResponse r;
    ASSERT_EQ(0, c_.Call(kFs, kProg, fs::ReaddirProc, rd, &r));
    ASSERT_EQ(kOk, r.status());
    for (const auto& e : r.entries()) names.push_back(e.name());
    // The cookie of the last entry received is where the next listing goes on. Without it, each
    // call would return the first three entries again.
    if (r.entries_size() > 0) rd.set_cookie(r.entries(r.entries_size() - 1).cookie());
    eod = r.eod();
  }
  // Seven files and the two leading entries make nine, in batches of three. The end is reported
  // with the third batch, so no further empty call is needed.
  EXPECT_EQ(3, calls);
  EXPECT_EQ(9u, names.size());

  Fid kv = CreateKvstore(root, "kv");
  // Put out of order on purpose: the scan must return them sorted.
  for (const char* k : {"b", "a", "d", "c", "e"}) KvPut(kv, k, std::string("v") + k);
  SetOpt(kFs, [](FileServerOptions* o) { o->kv_scan_batch = 2; });
  fs::KvstoreScanRequest sc = ScanRequest(kv);
  std::string seen;
  bool more = true;
  for (calls = 0; more && calls < 10; ++calls) {
    fs::KvstoreScanResponse r;
    ASSERT_EQ(0, c_.Call(kFs, kProg, fs::KvstoreScanProc, sc, &r));
    ASSERT_EQ(kOk, r.status());
    for (const auto& e : r.kvs()) seen += e.key().key_bytes();
    more = r.has_more();
    // The next key is the first one not yet returned, and a scan includes its start key. With
    // batches of two the calls yield ab, cd and e, without a gap or a repeat.
    if (more) *sc.mutable_start_key() = r.next_key();
  }
  EXPECT_EQ(3, calls);
  EXPECT_EQ("abcde", seen);
  fs::KvstoreLookupRequest kl;
  kv.ToMsg(kl.mutable_fid());
  kl.mutable_key()->set_keytype(fs::FSKeyType_3);
  kl.mutable_key()->set_key_bytes("c");
  SetCreds(kl.mutable_creds());
  fs::KvstoreLookupResponse klr;
  ASSERT_EQ(0, c_.Call(kFs, kProg, fs::KvstoreLookupProc, kl, &klr));
  EXPECT_EQ("vc", klr.value());
  kl.mutable_key()->set_key_bytes("zz");
  ASSERT_EQ(0, c_.Call(kFs, kProg, fs::KvstoreLookupProc, kl, &klr));
  EXPECT_EQ(kNoEnt, klr.status());
}

// A scan reply is one frame: a batch takes entries only while its body fits
// one, and the rest follow in the next batches; an entry that no frame
// carries fails the scan with EFBIG.
TEST_F(ServicesTest, KvScanRepliesFitOneFrame) {
  Fid kv = CreateKvstore(c_.RootOf(1), "big");
  // Values of 5 MiB: three of them fit one reply and four do not, so it is the size of the frame
  // and not a count of entries that ends the first batch.
  const size_t value = 5u << 20;
  for (const char* k : {"a", "b", "c", "d", "e"}) KvPut(kv, k, std::string(value, *k));
  fs::KvstoreScanRequest sc = ScanRequest(kv);
  std::string seen;
  std::vector<int> perBatch;
  bool more = true;
  for (int calls = 0; more && calls < 10; ++calls) {
    fs::KvstoreScanResponse r;
    ASSERT_EQ(0, c_.Call(kFs, kProg, fs::KvstoreScanProc, sc, &r));
    ASSERT_EQ(kOk, r.status());
    // The bound is lower than the largest body by what encryption adds, so a reply that passes
    // would also fit when sent encrypted.
    EXPECT_LE(r.ByteSizeLong(), fs::kMaxBodyLen - fs::kEncryptOverhead);
    for (const auto& e : r.kvs()) {
      seen += e.key().key_bytes();
      // Each value repeats its key's letter, so a value returned under the wrong key or cut short
      // shows up.
      EXPECT_EQ(e.value(), std::string(value, e.key().key_bytes()[0]));
    }
    perBatch.push_back(r.kvs_size());
    more = r.has_more();
    if (more) *sc.mutable_start_key() = r.next_key();
  }
  EXPECT_EQ("abcde", seen);
  EXPECT_EQ(perBatch, (std::vector<int>{3, 2}));

  // The value alone is as large as the largest body, so with its key around it no frame can carry
  // the entry.
  KvPut(kv, "f", std::string(fs::kMaxBodyLen, 'f'));
  // The start key was filled from the first batch's next key and still has its key type; just the
  // bytes are replaced, which makes the scan begin at the oversized entry.
  sc.mutable_start_key()->set_key_bytes("f");
  fs::KvstoreScanResponse r;
  ASSERT_EQ(0, c_.Call(kFs, kProg, fs::KvstoreScanProc, sc, &r));
  EXPECT_EQ(kFBig, r.status());
  EXPECT_EQ(0, r.kvs_size());
}

}  // namespace
}  // namespace minicluster
}  // namespace vorn
