// The table service (program 35) of a mini-cluster file server, driven
// with hand-built requests: over real sockets against a server process,
// and in one process where a test must say how a call arrived (secure).
// Row payloads are written out here byte by byte from the mutation-stream
// format, so the service's decoder is checked against the format, not
// against another decoder.
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "baseutils/src/cc/security.h"
#include "fs/proto/dbserver.pb.h"
#include "fs/proto/fileserver.pb.h"
#include "fs/proto/message_io.h"
#include "testing/minicluster/layout.h"
#include "testing/minicluster/local_cluster.h"
#include "testing/minicluster/minicluster.h"
#include "testing/minicluster/mutation_stream.h"
#include "testing/minicluster/rpc_client.h"
#include "testing/minicluster/table_service.h"

namespace vorn {
namespace minicluster {
namespace {

std::string Le(uint64_t v, int bytes) {
  std::string s;
  for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  return s;
}

// One family's stream: the column marker, then per column one value (under
// 256 bytes) at ts, marked last.
std::string Stream(const std::vector<std::pair<std::string, std::string>>& cols, int64_t ts) {
  std::string s = "\x84";
  for (const auto& c : cols) {
    s += Le(c.first.size(), 2) + c.first;
    s += "\x90" + Le(static_cast<uint64_t>(ts), 8) + Le(c.second.size(), 1) + c.second;
  }
  return s;
}

uint32_t Xor(const std::string& s) {
  uint32_t x = 0;
  for (size_t i = 0; i < s.size(); ++i)
    x ^= static_cast<uint32_t>(static_cast<uint8_t>(s[i])) << (8 * (i % 4));
  return x;
}

// Appends a row (key, one family) to a put request and its payload.
void AddRow(fs::PutRequest* req, std::string* payload, const std::string& key, int32_t family,
            const std::string& stream) {
  fs::CompressedRow* r = req->add_rows();
  std::string bytes = key + stream;
  r->set_key_length(static_cast<uint32_t>(key.size()));
  r->set_length(static_cast<uint32_t>(bytes.size()));
  r->set_checksum(Xor(bytes));
  fs::FamilyValueIndex* f = r->add_families();
  f->set_family_id(family);
  f->set_length(static_cast<uint32_t>(stream.size()));
  *payload += bytes;
}

// A row of a reply: its key and (qualifier, value) of every family's
// newest versions, decoded from the payload.
struct Got {
  std::string key;
  std::vector<std::pair<std::string, std::string>> cells;
};

bool DecodeFamilies(const std::string& payload, size_t* off,
                    const google::protobuf::RepeatedPtrField<fs::FamilyValueIndex>& fams, Got* g) {
  for (const auto& f : fams) {
    if (f.length() > payload.size() - *off) return false;
    MutFamily mf;
    if (!DecodeFamilyStream(reinterpret_cast<const uint8_t*>(payload.data()) + *off, f.length(),
                            &mf))
      return false;
    *off += f.length();
    for (const auto& c : mf.columns)
      for (const auto& e : c.elements) g->cells.emplace_back(c.qualifier, e.value);
  }
  return true;
}

bool DecodeScan(const fs::ScanResponse& resp, const std::string& payload, std::vector<Got>* out) {
  size_t off = 0;
  for (const auto& r : resp.rows()) {
    Got g;
    if (r.key_length() > payload.size() - off) return false;
    g.key = payload.substr(off, r.key_length());
    off += r.key_length();
    if (!DecodeFamilies(payload, &off, r.families(), &g)) return false;
    out->push_back(g);
  }
  return off == payload.size();
}

std::string Keys(const std::vector<Got>& rows) {
  std::string s;
  for (const auto& g : rows) s += g.key + ";";
  return s;
}

void SetCreds(fs::CredentialsMsg* c) {
  c->set_uid(geteuid());
  c->add_gids(getegid());
}

class TableServiceTest : public ::testing::Test {
 protected:
  static constexpr uint32_t kProg = kTableProgram;

  static void SetUpTestSuite() {
    mc_ = new MiniCluster;
    MiniClusterOptions o;
    o.fileservers = 1;
    ASSERT_EQ(0, mc_->Start(o)) << mc_->error();
  }
  static void TearDownTestSuite() {
    if (mc_ != nullptr) {
      EXPECT_EQ(0, mc_->Stop());
    }
    delete mc_;
    mc_ = nullptr;
  }
  void TearDown() override { mc_->ClearFaults(1); }

  template <typename Req, typename Resp>
  int Call(uint32_t proc, const Req& req, Resp* resp, const std::string& bulk = std::string(),
           std::string* bulk_out = nullptr) {
    return CallServer(mc_->Binding(1), kProg, proc, req, resp, bulk, bulk_out, 1 << 20);
  }

  static Fid Root() { return Fid(LayoutVolume(1, 0, "", 0, 0).root_cid, kRootCinum, kRootUniq); }

  // A table "name" in the root directory with the family "cf"; returns its
  // fid, its first tablet and the family id.
  void MakeTable(const std::string& name, Fid* table, Fid* tablet, int32_t* family) {
    fs::TableCreateRequest cr;
    Root().ToMsg(cr.mutable_parent_fid());
    cr.set_name(name);
    SetCreds(cr.mutable_creds());
    fs::TableCreateResponse cresp;
    ASSERT_EQ(0, Call(fs::TableCreateProc, cr, &cresp));
    ASSERT_EQ(kOk, cresp.status());
    *table = Fid::FromMsg(cresp.table_fid());
    *tablet = Fid::FromMsg(cresp.tablet_fid());
    fs::ColumnFamilyCreateRequest fr;
    table->ToMsg(fr.mutable_table_fid());
    fr.mutable_schema_family()->set_name("cf");
    SetCreds(fr.mutable_creds());
    fs::ColumnFamilyCreateResponse fresp;
    ASSERT_EQ(0, Call(fs::ColumnFamilyCreateProc, fr, &fresp));
    ASSERT_EQ(kOk, fresp.status());
    fs::ColumnFamilyScanRequest sr;
    table->ToMsg(sr.mutable_table_fid());
    fs::ColumnFamilyScanResponse sresp;
    ASSERT_EQ(0, Call(fs::ColumnFamilyScanProc, sr, &sresp));
    ASSERT_EQ(1, sresp.family_attrs_size());
    *family = sresp.family_attrs(0).schema_family().id();
  }

  // Splits table at key (control program); returns the new tablet.
  Fid Split(const Fid& table, const std::string& key) {
    TableSplitRequest req;
    table.ToMsg(req.mutable_table_fid());
    req.set_key(key);
    TableSplitReply r;
    EXPECT_EQ(0, mc_->Control(1).Call(TableSplitProc, req, &r));
    return Fid::FromMsg(r.tablet_fid());
  }

  // Puts rows (key, value of column "q") to tablet; returns the RPC error
  // or the status, the acks into *acks.
  int Put(const Fid& tablet, int32_t family, const std::vector<std::string>& keys,
          std::vector<int32_t>* acks = nullptr, fs::PutResponse* out = nullptr) {
    fs::PutRequest req;
    std::string payload;
    tablet.ToMsg(req.mutable_tablet_fid());
    SetCreds(req.mutable_creds());
    for (const auto& k : keys) AddRow(&req, &payload, k, family, Stream({{"q", "v-" + k}}, 100));
    fs::PutResponse resp;
    int rc = Call(fs::PutProc, req, &resp, payload);
    if (rc != 0) return rc;
    if (acks != nullptr) acks->assign(resp.acks().begin(), resp.acks().end());
    if (out != nullptr) *out = resp;
    return resp.status();
  }

  fs::GetResponse Get(const Fid& tablet, const std::vector<std::string>& keys,
                      std::string* payload) {
    fs::GetRequest req;
    tablet.ToMsg(req.mutable_tablet_fid());
    SetCreds(req.mutable_creds());
    for (const auto& k : keys) req.add_rows()->set_key(k);
    fs::GetResponse resp;
    payload->clear();
    EXPECT_EQ(0, Call(fs::GetProc, req, &resp, std::string(), payload));
    return resp;
  }

  fs::ScanResponse Scan(const Fid& tablet, const std::string& start, uint32_t buffer,
                        std::string* payload) {
    fs::ScanRequest req;
    tablet.ToMsg(req.mutable_tablet_fid());
    req.set_start_row(start);
    req.set_buffer_size(buffer);
    req.set_scanner_id(77);
    SetCreds(req.mutable_creds());
    fs::ScanResponse resp;
    payload->clear();
    EXPECT_EQ(0, Call(fs::ScanProc, req, &resp, std::string(), payload));
    return resp;
  }

  void AddFault(uint32_t proc, FaultAction a, int32_t status = 0, uint32_t limit = 0,
                std::vector<int32_t> rows = {}) {
    FaultSpec f;
    f.set_program(kProg);
    f.set_procedure(proc);
    f.set_action(static_cast<uint32_t>(a));
    f.set_status(status);
    f.set_limit(limit);
    f.set_delay_ms(limit);
    for (int32_t s : rows) f.add_row_statuses(s);
    ASSERT_EQ(0, mc_->AddFault(1, f));
  }

  static MiniCluster* mc_;
};

MiniCluster* TableServiceTest::mc_ = nullptr;

TEST_F(TableServiceTest, CreatePutGetAndScanAcrossTwoTablets) {
  Fid table, t1;
  int32_t cf = 0;
  ASSERT_NO_FATAL_FAILURE(MakeTable("t-main", &table, &t1, &cf));
  // The table is a namespace object of type 5, subtype 1, in its directory.
  fs::GetattrRequest ga;
  table.ToMsg(ga.mutable_fid());
  SetCreds(ga.mutable_creds());
  fs::GetattrResponse gar;
  ASSERT_EQ(0, CallServer(mc_->Binding(1), fs::FileServer, fs::GetattrProc, ga, &gar));
  ASSERT_EQ(kOk, gar.status());
  EXPECT_EQ(fs::FTKvstore, gar.attr().filetype());
  EXPECT_EQ(fs::FSTTable, gar.attr().filesubtype());
  fs::TableCreateRequest again;
  Root().ToMsg(again.mutable_parent_fid());
  again.set_name("t-main");
  SetCreds(again.mutable_creds());
  fs::TableCreateResponse again_resp;
  ASSERT_EQ(0, Call(fs::TableCreateProc, again, &again_resp));
  EXPECT_EQ(kExist, again_resp.status());

  const Fid t2 = Split(table, "m");
  ASSERT_FALSE(t2.IsNull());
  struct Lookup {
    std::string key;
    uint32_t max;
    std::vector<std::pair<Fid, std::string>> want;  // tablet, its range
  } lookups[] = {
      {"", 0, {{t1, "[,m)"}}},
      {"l", 2, {{t1, "[,m)"}, {t2, "[m,)"}}},
      {"m", 2, {{t2, "[m,)"}}},
  };
  for (const Lookup& l : lookups) {
    fs::TabletLookupRequest req;
    table.ToMsg(req.mutable_table_fid());
    req.set_key(l.key);
    if (l.max != 0) req.set_max_tablets(l.max);
    fs::TabletLookupResponse resp;
    ASSERT_EQ(0, Call(fs::TabletLookupProc, req, &resp));
    ASSERT_EQ(kOk, resp.status());
    std::vector<std::pair<Fid, std::string>> got;
    for (const auto& d : resp.tablets())
      got.emplace_back(Fid::FromMsg(d.tablet_fid()), "[" + d.start_key() + "," + d.end_key() + ")");
    EXPECT_EQ(l.want, got) << l.key;
  }

  std::vector<int32_t> acks;
  ASSERT_EQ(kOk, Put(t1, cf, {"b", "a", "zz"}, &acks));
  EXPECT_EQ((std::vector<int32_t>{kOk, kOk, kOutOfRange}), acks);
  ASSERT_EQ(kOk, Put(t2, cf, {"zz", "m"}, &acks));
  EXPECT_EQ((std::vector<int32_t>{kOk, kOk}), acks);

  // Gets: found rows carry their offsets, others their status and no bytes.
  std::string payload;
  fs::GetResponse g = Get(t1, {"a", "aa", "m", "b"}, &payload);
  ASSERT_EQ(kOk, g.status());
  ASSERT_EQ(4, g.rows_size());
  EXPECT_EQ(kOk, g.rows(0).status());
  EXPECT_EQ(kNoEnt, g.rows(1).status());
  EXPECT_EQ(kOutOfRange, g.rows(2).status());
  EXPECT_EQ(kOk, g.rows(3).status());
  for (int i : {0, 3}) {
    Got row;
    size_t off = g.rows(i).offset();
    ASSERT_TRUE(DecodeFamilies(payload, &off, g.rows(i).families(), &row));
    ASSERT_EQ(1u, row.cells.size());
    EXPECT_EQ(std::make_pair(std::string("q"), std::string(i == 0 ? "v-a" : "v-b")), row.cells[0]);
  }
  EXPECT_EQ(Stream({{"q", "v-a"}}, 100) + Stream({{"q", "v-b"}}, 100), payload);

  // A scan from the start: the first tablet's rows in key order, then on to
  // its end key; the second tablet from there to the end of the table.
  fs::ScanResponse s = Scan(t1, "", 65536, &payload);
  ASSERT_EQ(kOk, s.status());
  std::vector<Got> rows;
  ASSERT_TRUE(DecodeScan(s, payload, &rows));
  EXPECT_EQ("a;b;", Keys(rows));
  ASSERT_TRUE(s.has_next_start_row());
  EXPECT_EQ("m", s.next_start_row());
  s = Scan(t2, s.next_start_row(), 65536, &payload);
  ASSERT_EQ(kOk, s.status());
  rows.clear();
  ASSERT_TRUE(DecodeScan(s, payload, &rows));
  EXPECT_EQ("m;zz;", Keys(rows));
  EXPECT_EQ("v-zz", rows[1].cells[0].second);
  EXPECT_FALSE(s.has_next_start_row());
  // A small buffer stops within the tablet at the next row.
  s = Scan(t1, "", 20, &payload);
  EXPECT_EQ(1, s.rows_size());
  EXPECT_EQ("b", s.next_start_row());
  // A start row outside the tablet.
  s = Scan(t2, "a", 65536, &payload);
  EXPECT_EQ(kOutOfRange, s.status());

  fs::TabletStatRequest st;
  t2.ToMsg(st.mutable_tablet_fid());
  fs::TabletStatResponse str;
  ASSERT_EQ(0, Call(fs::TabletStatProc, st, &str));
  ASSERT_EQ(kOk, str.status());
  EXPECT_EQ(2, str.space_usage().num_rows());
}

TEST_F(TableServiceTest, PutRowsThatDoNotHoldTogetherAreRefused) {
  Fid table, tablet;
  int32_t cf = 0;
  ASSERT_NO_FATAL_FAILURE(MakeTable("t-bad", &table, &tablet, &cf));
  const std::string good = Stream({{"q", "v"}}, 5);
  struct Case {
    const char* what;
    std::string stream;
    int32_t fam_delta;       // added to the family's length
    uint32_t checksum_flip;  // XORed into the checksum
    uint32_t length_delta;   // added to the row's length (and the payload)
    int32_t status;          // of the request
    int32_t ack;             // of the row
  } cases[] = {
      {"a good row", good, 0, 0, 0, kOk, kOk},
      {"a wrong checksum", good, 0, 1, 0, kOk, kInval},
      {"family lengths short of the row", good, -1, 0, 0, kOk, kInval},
      {"a stream that does not end", "\x84\x01\x00q\x10" + Le(5, 8) + "\x01v", 0, 0, 0, kOk,
       kInval},
      {"an unknown element type", "\x84\x01\x00q\x95" + Le(5, 8), 0, 0, 0, kOk, kInval},
      {"rows longer than the payload", good, 0, 0, 3, kInval, kOk},
  };
  for (const Case& c : cases) {
    fs::PutRequest req;
    std::string payload;
    tablet.ToMsg(req.mutable_tablet_fid());
    AddRow(&req, &payload, "k", cf, c.stream);
    fs::CompressedRow* r = req.mutable_rows(0);
    r->mutable_families(0)->set_length(r->families(0).length() + c.fam_delta);
    r->set_checksum(r->checksum() ^ c.checksum_flip);
    r->set_length(r->length() + c.length_delta);
    fs::PutResponse resp;
    ASSERT_EQ(0, Call(fs::PutProc, req, &resp, payload)) << c.what;
    EXPECT_EQ(c.status, resp.status()) << c.what;
    if (c.status != kOk) continue;
    ASSERT_EQ(1, resp.acks_size()) << c.what;
    EXPECT_EQ(c.ack, resp.acks(0)) << c.what;
  }
  // A tablet the server does not have, in a container it holds.
  std::vector<int32_t> acks;
  EXPECT_EQ(kStale, Put(Fid(tablet.cid, 0xfffff, 1), cf, {"k"}, &acks));
}

TEST_F(TableServiceTest, InjectedFaultsReachTheCaller) {
  Fid table, tablet;
  int32_t cf = 0;
  ASSERT_NO_FATAL_FAILURE(MakeTable("t-faults", &table, &tablet, &cf));
  ASSERT_EQ(kOk, Put(tablet, cf, {"a", "b", "c"}));
  GetLogReply log;
  ASSERT_EQ(0, mc_->Control(1).GetLog(0, kProg, 0, &log));
  const uint64_t since = log.last_seq();

  // Whole-request statuses: nothing is performed.
  for (int32_t st : {int32_t{kStale}, kBulkLoadMode, int32_t{kAccess}}) {
    AddFault(fs::PutProc, FaultAction::kStatus, st);
    EXPECT_EQ(st, Put(tablet, cf, {"x"})) << st;
  }
  std::string payload;
  EXPECT_EQ(kNoEnt, Get(tablet, {"x"}, &payload).rows(0).status());

  // Per-row statuses: the rows with one are not performed; 13 names the
  // family it was refused for.
  AddFault(fs::PutProc, FaultAction::kRowStatus, 0, 0, {kOk, kAgain, kAccess});
  std::vector<int32_t> acks;
  fs::PutResponse pr;
  ASSERT_EQ(kOk, Put(tablet, cf, {"r0", "r1", "r2", "r3"}, &acks, &pr));
  EXPECT_EQ((std::vector<int32_t>{kOk, kAgain, kAccess, kOk}), acks);
  ASSERT_TRUE(pr.has_access_response());
  EXPECT_EQ(fs::AccessResponse::WRITE, pr.access_response().action());
  EXPECT_EQ(cf, pr.access_response().family_id());
  fs::GetResponse g = Get(tablet, {"r0", "r1", "r2", "r3"}, &payload);
  EXPECT_EQ(kOk, g.rows(0).status());
  EXPECT_EQ(kNoEnt, g.rows(1).status());
  EXPECT_EQ(kNoEnt, g.rows(2).status());
  EXPECT_EQ(kOk, g.rows(3).status());
  AddFault(fs::GetProc, FaultAction::kRowStatus, 0, 0, {kOutOfRange});
  g = Get(tablet, {"a"}, &payload);
  EXPECT_EQ(kOutOfRange, g.rows(0).status());
  EXPECT_EQ(0, g.rows(0).families_size());

  // Wrong counts: one ack for three rows, three get rows for one.
  AddFault(fs::PutProc, FaultAction::kWrongCount, 0, 1);
  ASSERT_EQ(kOk, Put(tablet, cf, {"w0", "w1", "w2"}, &acks));
  EXPECT_EQ(1u, acks.size());
  AddFault(fs::GetProc, FaultAction::kWrongCount, 0, 3);
  EXPECT_EQ(3, Get(tablet, {"a"}, &payload).rows_size());

  // A schema change: the reply says so and the listing shows a newer
  // version.
  fs::ColumnFamilyScanRequest cs;
  table.ToMsg(cs.mutable_table_fid());
  fs::ColumnFamilyScanResponse before, after;
  ASSERT_EQ(0, Call(fs::ColumnFamilyScanProc, cs, &before));
  AddFault(fs::GetProc, FaultAction::kSchemaChanged);
  fs::GetRequest gr;
  tablet.ToMsg(gr.mutable_tablet_fid());
  gr.set_schema_version(before.schema_version());
  gr.add_rows()->set_key("a");
  fs::GetResponse gresp;
  ASSERT_EQ(0, Call(fs::GetProc, gr, &gresp, std::string(), &payload));
  EXPECT_TRUE(gresp.schema_changed());
  ASSERT_EQ(0, Call(fs::ColumnFamilyScanProc, cs, &after));
  EXPECT_EQ(before.schema_version() + 1, after.schema_version());

  // Lengths that do not add up to the payload.
  AddFault(fs::ScanProc, FaultAction::kBadLength, 0, 5);
  fs::ScanResponse s = Scan(tablet, "", 65536, &payload);
  ASSERT_EQ(kOk, s.status());
  uint64_t claimed = 0;
  for (const auto& r : s.rows()) {
    claimed += r.key_length();
    for (const auto& f : r.families()) claimed += f.length();
  }
  EXPECT_EQ(payload.size() + 5, claimed);

  // An encrypted get payload: 32 bytes longer, and the key opens it.
  std::string plain;
  Get(tablet, {"a", "b"}, &plain);
  AddFault(fs::GetProc, FaultAction::kEncryptReply);
  g = Get(tablet, {"a", "b"}, &payload);
  ASSERT_TRUE(g.has_encryption_key());
  EXPECT_EQ(plain.size() + fs::kEncryptionOverHeadBytes, payload.size());
  EXPECT_EQ(payload.size(), g.encrypted_length());
  std::string opened(payload.size(), '\0');
  int n = 0;
  ASSERT_EQ(0, fs::Security::Decrypt(
                   g.encryption_key(), reinterpret_cast<const uint8_t*>(payload.data()),
                   static_cast<int>(payload.size()), reinterpret_cast<uint8_t*>(&opened[0]),
                   static_cast<int>(opened.size()), &n));
  opened.resize(static_cast<size_t>(n));
  EXPECT_EQ(plain, opened);

  // A delay still answers; a dropped connection fails the call, and the
  // put it cut off was not performed.
  AddFault(fs::TabletLookupProc, FaultAction::kDelay, 0, 50);
  fs::TabletLookupRequest lr;
  table.ToMsg(lr.mutable_table_fid());
  fs::TabletLookupResponse lresp;
  ASSERT_EQ(0, Call(fs::TabletLookupProc, lr, &lresp));
  EXPECT_EQ(kOk, lresp.status());
  AddFault(fs::PutProc, FaultAction::kClose);
  EXPECT_NE(0, Put(tablet, cf, {"cut"}));
  EXPECT_EQ(kNoEnt, Get(tablet, {"cut"}, &payload).rows(0).status());

  // Every faulted call is in the request log with its fault.
  ASSERT_EQ(0, mc_->Control(1).GetLog(since, kProg, 0, &log));
  std::vector<std::pair<uint32_t, uint32_t>> faulted;
  for (const auto& c : log.calls())
    if (c.fault() != 0) faulted.emplace_back(c.procedure(), c.fault());
  using P = std::pair<uint32_t, uint32_t>;
  auto F = [](FaultAction a) { return static_cast<uint32_t>(a); };
  EXPECT_EQ((std::vector<P>{
                {fs::PutProc, F(FaultAction::kStatus)},
                {fs::PutProc, F(FaultAction::kStatus)},
                {fs::PutProc, F(FaultAction::kStatus)},
                {fs::PutProc, F(FaultAction::kRowStatus)},
                {fs::GetProc, F(FaultAction::kRowStatus)},
                {fs::PutProc, F(FaultAction::kWrongCount)},
                {fs::GetProc, F(FaultAction::kWrongCount)},
                {fs::GetProc, F(FaultAction::kSchemaChanged)},
                {fs::ScanProc, F(FaultAction::kBadLength)},
                {fs::GetProc, F(FaultAction::kEncryptReply)},
                {fs::TabletLookupProc, F(FaultAction::kDelay)},
                {fs::PutProc, F(FaultAction::kClose)},
            }),
            faulted);
}

// In one process, where the test says how each call arrived.
TEST(TableServiceLocalTest, WireEncryptedTablesAnswerEncryptedOverSecureBindingsOnly) {
  LocalCluster c(1);
  const Fid root = c.RootOf(1);
  fs::TableCreateRequest cr;
  root.ToMsg(cr.mutable_parent_fid());
  cr.set_name("secret");
  cr.mutable_attrs()->set_wire_encrypt(true);
  cr.mutable_creds()->set_uid(1000);
  cr.mutable_creds()->add_gids(100);
  fs::TableCreateResponse cresp;
  ASSERT_EQ(0, c.Call(1, kTableProgram, fs::TableCreateProc, cr, &cresp));
  ASSERT_EQ(kOk, cresp.status());
  fs::ColumnFamilyCreateRequest fr;
  *fr.mutable_table_fid() = cresp.table_fid();
  fr.mutable_schema_family()->set_name("cf");
  fs::ColumnFamilyCreateResponse fresp;
  ASSERT_EQ(0, c.Call(1, kTableProgram, fs::ColumnFamilyCreateProc, fr, &fresp));
  ASSERT_EQ(kOk, fresp.status());
  const int32_t cf = 1;

  // A put whose payload is encrypted with the key it carries; the log keeps
  // the request without the key.
  fs::PutRequest put;
  std::string plain;
  *put.mutable_tablet_fid() = cresp.tablet_fid();
  AddRow(&put, &plain, "row", cf, Stream({{"q", "hidden"}}, 9));
  fs::Security::GenerateRandomKey(put.mutable_encryption_key());
  std::string blob(plain.size() + fs::kEncryptionOverHeadBytes, '\0');
  int n = 0;
  ASSERT_EQ(
      0, fs::Security::Encrypt(put.encryption_key(), reinterpret_cast<const uint8_t*>(plain.data()),
                               static_cast<int>(plain.size()), reinterpret_cast<uint8_t*>(&blob[0]),
                               static_cast<int>(blob.size()), &n));
  put.set_encrypted_length(static_cast<uint32_t>(n));
  CallerAuth secure;
  secure.secure = true;
  fs::PutResponse presp;
  ASSERT_EQ(0, c.Call(1, kTableProgram, fs::PutProc, put, &presp, blob, nullptr, &secure));
  ASSERT_EQ(kOk, presp.status());
  ASSERT_EQ(1, presp.acks_size());
  EXPECT_EQ(kOk, presp.acks(0));
  auto logged = c.fileserver(1)->router.log()->Since(0, 1000, kTableProgram, fs::PutProc);
  ASSERT_EQ(1u, logged.size());
  fs::PutRequest kept;
  ASSERT_TRUE(fs::ParseMessage(logged[0].request, &kept));
  EXPECT_FALSE(kept.has_encryption_key());
  EXPECT_TRUE(kept.has_encrypted_length());
  put.set_encrypted_length(static_cast<uint32_t>(n) - 1);
  ASSERT_EQ(0, c.Call(1, kTableProgram, fs::PutProc, put, &presp, blob, nullptr, &secure));
  EXPECT_EQ(kInval, presp.status()) << "a blob of another length than announced";

  // Scan replies: encrypted over the secure binding only.
  for (bool over_secure : {false, true}) {
    fs::ScanRequest sr;
    *sr.mutable_tablet_fid() = cresp.tablet_fid();
    fs::ScanResponse sresp;
    std::string payload;
    ASSERT_EQ(0, c.Call(1, kTableProgram, fs::ScanProc, sr, &sresp, std::string(), &payload,
                        over_secure ? &secure : nullptr));
    ASSERT_EQ(kOk, sresp.status());
    ASSERT_EQ(1, sresp.rows_size());
    const size_t want = 3 + Stream({{"q", "hidden"}}, 9).size();
    EXPECT_EQ(over_secure, sresp.has_encryption_key());
    EXPECT_EQ(over_secure ? want + fs::kEncryptionOverHeadBytes : want, payload.size());
    EXPECT_EQ(over_secure, payload.find("hidden") == std::string::npos);
  }
}

}  // namespace
}  // namespace minicluster
}  // namespace vorn
