// The table client's calls against the mini cluster's table service: rows
// encoded with the client's own mutation writer are put, read back and
// scanned through the RPC frame and the tablet cache, and the server's
// request log shows what went over the wire.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "fs/client/fileclient/cc/core/clientcore_testutil.h"
#include "fs/client/fileclient/cc/core/cluster_testutil.h"
#include "fs/client/fileclient/cc/core/credentials.h"
#include "fs/client/fileclient/cc/core/libstart.h"
#include "fs/client/fileclient/cc/table/mutation_codec.h"
#include "fs/client/fileclient/cc/table/schema_cache.h"
#include "fs/client/fileclient/cc/table/table_rpc.h"
#include "fs/client/fileclient/cc/table/table_testutil.h"
#include "fs/client/fileclient/cc/table/tablecluster_testutil.h"
#include "fs/client/fileclient/cc/table/tablet_cache.h"
#include "fs/client/fileclient/cc/core/vrnclient.h"
#include "fs/common/errors.h"
#include "fs/proto/dbserver.pb.h"
#include "fs/proto/message_io.h"
#include "fs/proto/row_checksum.h"
#include "fs/server/db/ldb/arena.h"
#include "testing/minicluster/call_router.h"
#include "testing/minicluster/control.pb.h"
#include "testing/minicluster/layout.h"
#include "testing/minicluster/minicluster.h"

namespace vorn {
namespace fs {
namespace {

using minicluster::FaultAction;
using tablecluster::Cells;
using tablecluster::ValueOf;

// The helpers build each request by hand and call the frame directly, so a test can compare what
// it sent with what server 1 logged. Tests that count calls take LastSeq() first and hand it to
// Logged().
class TableClusterTest : public tablecluster::TableFixture {
 protected:
  // Puts rows key -> value through the frame to the tablet of the first
  // key; the acks into *acks.
  int Put(const std::map<std::string, std::string>& rows, std::vector<int32_t>* acks) {
    // Only the first key is looked up and every row goes to its tablet, so the map must not be
    // empty and its keys must all lie in one tablet.
    TabletEntry te;
    int rc =
        GetTableEntry(table_->get(), client_,
                      KeyBuf(rows.begin()->first.data(), rows.begin()->first.size()), &te, false);
    if (rc != 0) return rc;
    PutRequest req;
    AddCredentials(req.mutable_creds(), nullptr, nullptr);
    std::string payload;
    for (const auto& r : rows) {
      const std::string cells = Cells(r.second);
      // A row travels as its key followed by its cells. For "apple" the key length is 5 and the
      // row length 5 plus the size of the cells; the checksum covers both parts, while the
      // family's length counts the cells alone.
      const std::string bytes = r.first + cells;
      CompressedRow* row = req.add_rows();
      row->set_key_length(static_cast<uint32_t>(r.first.size()));
      row->set_length(static_cast<uint32_t>(bytes.size()));
      row->set_checksum(RowChecksumOf(bytes.data(), bytes.size()));
      FamilyValueIndex* f = row->add_families();
      f->set_family_id(family_);
      f->set_length(static_cast<uint32_t>(cells.size()));
      payload += bytes;
    }
    // Two vectors, as a put buffer's pages would hold the rows.
    const size_t half = payload.size() / 2;
    // The cut falls at half the bytes wherever that is, so a row may lie across the two vectors.
    // Both point into payload, which has to stay unchanged until the call returns.
    struct iovec iov[2] = {{&payload[0], half}, {&payload[half], payload.size() - half}};
    PutResponse resp;
    rc = DBPutRPC(client_, table_->get(), te.fid(), &req, &resp, 2, iov);
    // Filled whatever rc is, so a caller checks the return value before trusting the acks.
    if (acks) acks->assign(resp.acks().begin(), resp.acks().end());
    lastPutBytes_ = payload.size();
    return rc;
  }

  // Scans [start, stop) of the tablet `te`; the rows into *out.
  int Scan(const TabletEntry& te, const std::string& start, const std::string& stop,
           std::map<std::string, std::string>* out) {
    ScanRequest req;
    req.set_start_row(start);
    req.set_stop_row(stop);
    req.set_buffer_size(1 << 16);
    AddCredentials(req.mutable_creds(), nullptr, nullptr);
    ScanResponse resp;
    // Far smaller than a reply that holds rows, so a scan with results also covers the growing of
    // the buffer. The call takes the addresses of the pointer and the capacity and may replace
    // both, which is why the buffer comes from new[] and the delete[] below frees whatever buf
    // points to by then.
    char* buf = new char[16];
    uint64_t cap = 16, got = 0;
    int rc = DBScanRPC(client_, table_->get(), te.fid(), &req, &resp, &buf, &cap, &got);
    if (rc == 0) {
      // The payload has no separators: off steps over each key and then over the cells of each of
      // its families, using the lengths in the reply.
      uint64_t off = 0;
      for (const ScanRow& row : resp.rows()) {
        std::string key(buf + off, row.key_length());
        off += row.key_length();
        // Values are appended, so a key already in *out grows instead of being replaced. A row
        // with an empty value still gets its entry, as "cherry" does.
        for (const FamilyValueIndex& f : row.families()) {
          (*out)[key] += ValueOf(buf + off, f.length());
          off += f.length();
        }
      }
      // The lengths in the reply must account for every byte received, with none left over.
      EXPECT_EQ(off, got);
    }
    delete[] buf;
    return rc;
  }

  // Counts the calls of one table procedure that server 1 logged after `since`. An unreadable log
  // gives -1, which no expected count matches, so it can't pass for "no calls".
  static int Logged(uint32_t proc, uint64_t since, minicluster::GetLogReply* r = nullptr) {
    minicluster::GetLogReply reply;
    if (mc_->Control(1).GetLog(since, kTableProg, proc, &reply) != 0) return -1;
    if (r) *r = reply;
    return reply.calls_size();
  }
  static uint64_t LastSeq() {
    minicluster::GetLogReply reply;
    mc_->Control(1).GetLog(0, 0, 0, &reply);
    return reply.last_seq();
  }
  // The tests pass a limit of 1, so that one call meets the fault and a repeat of it would not.
  int AddFault(uint32_t proc, FaultAction action, int32_t status = 0, uint32_t limit = 0) {
    minicluster::FaultSpec f;
    f.set_program(kTableProg);
    f.set_procedure(proc);
    f.set_action(static_cast<uint32_t>(action));
    f.set_status(status);
    f.set_limit(limit);
    return mc_->AddFault(1, f);
  }

  size_t lastPutBytes_ = 0;
};

// Holds a long value and an empty one beside the plain ones. The map keeps the keys in order, so
// the first key is the one Put looks up.
const std::map<std::string, std::string> kRows = {
    {"apple", "red"}, {"banana", std::string(300, 'y')}, {"cherry", ""}, {"date", "brown"}};

TEST_F(TableClusterTest, PutGetAndScanThroughTheFrame) {
  const uint64_t since = LastSeq();
  std::vector<int32_t> acks;
  ASSERT_EQ(Put(kRows, &acks), 0);
  // One ack for each row, all zero.
  EXPECT_EQ(acks, std::vector<int32_t>(kRows.size(), 0));
  // One look-up, one put carrying the rows' bytes as bulk data.
  minicluster::GetLogReply log;
  EXPECT_EQ(Logged(TabletLookupProc, since), 1);
  ASSERT_EQ(Logged(PutProc, since, &log), 1);
  // Both vectors arrived whole: the bulk length is that of the full payload, without the request
  // message.
  EXPECT_EQ(log.calls(0).bulk_len(), lastPutBytes_);
  PutRequest sent;
  ASSERT_TRUE(ParseMessage(log.calls(0).request(), &sent));
  EXPECT_EQ(sent.rows_size(), static_cast<int>(kRows.size()));

  TabletEntry te;
  ASSERT_EQ(GetTableEntry(table_->get(), client_, KeyBuf("apple", 5), &te, false), 0);
  EXPECT_EQ(sent.tablet_fid().cinum(), te.fid().cinum());
  EXPECT_EQ(Logged(TabletLookupProc, since), 1);  // cached

  GetRequest get;
  // Out of key order and with a missing key in the middle, so the checks below show that reply
  // rows follow the order of the request.
  for (const char* k : {"banana", "nope", "apple"}) get.add_rows()->set_key(k);
  GetResponse resp;
  Arena arena;
  struct iovec out;
  ASSERT_EQ(DBGetRPC(client_, table_->get(), te.fid(), &get, &resp, &out, &arena), 0);
  ASSERT_EQ(resp.rows_size(), 3);
  const char* base = static_cast<const char*>(out.iov_base);
  EXPECT_EQ(resp.rows(0).status(), 0);
  // A get's offset leads straight to the cells, with no key in front of them as there is in a
  // scan's payload.
  EXPECT_EQ(ValueOf(base + resp.rows(0).offset(), resp.rows(0).families(0).length()),
            kRows.at("banana"));
  // A missing key is reported in its own row's status; the call as a whole still returns 0.
  EXPECT_EQ(resp.rows(1).status(), ErrNoEntry);
  EXPECT_EQ(ValueOf(base + resp.rows(2).offset(), resp.rows(2).families(0).length()), "red");

  std::map<std::string, std::string> scanned;
  // The stop key is exclusive and need not exist: "date" sorts after "d" and is left out, "cherry"
  // is in.
  ASSERT_EQ(Scan(te, "b", "d", &scanned), 0);
  EXPECT_EQ(scanned,
            (std::map<std::string, std::string>{{"banana", kRows.at("banana")}, {"cherry", ""}}));
  EXPECT_EQ(Logged(ScanProc, since), 1);
}

TEST_F(TableClusterTest, FinalStatusesEndTheCallAfterOneTry) {
  struct Row {
    const char* what;
    uint16_t proc;
    FaultAction action;
    int32_t status;
    int result;
  } rows[] = {
      {"get: the tablet is gone", GetProc, FaultAction::kStatus, ErrStale, ErrStale},
      {"scan: bulk-load mode", ScanProc, FaultAction::kStatus, 130, 130},
      {"get: permission denied", GetProc, FaultAction::kStatus, ErrAccess, ErrAccess},
      {"get: a payload longer than its rows say", GetProc, FaultAction::kBadLength, 0, ErrIo},
      {"scan: a payload longer than its rows say", ScanProc, FaultAction::kBadLength, 0, ErrIo},
  };
  // With the rows in place, a get or scan that met no fault would return 0, so each expected error
  // can only come from the fault.
  std::vector<int32_t> acks;
  ASSERT_EQ(Put(kRows, &acks), 0);
  TabletEntry te;
  ASSERT_EQ(GetTableEntry(table_->get(), client_, KeyBuf("apple", 5), &te, false), 0);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // Since the fault is used up by one call, a second try would succeed and show up both in rc
    // and in the logged count.
    ASSERT_EQ(AddFault(r.proc, r.action, r.status, 1), 0);
    const uint64_t since = LastSeq();
    int rc;
    if (r.proc == GetProc) {
      GetRequest get;
      get.add_rows()->set_key("apple");
      GetResponse resp;
      Arena arena;
      struct iovec out;
      rc = DBGetRPC(client_, table_->get(), te.fid(), &get, &resp, &out, &arena);
    } else {
      std::map<std::string, std::string> scanned;
      rc = Scan(te, "a", "", &scanned);
    }
    EXPECT_EQ(rc, r.result);
    EXPECT_EQ(Logged(r.proc, since), 1);
  }
}

TEST_F(TableClusterTest, EncryptedScanReplyIsRead) {
  std::vector<int32_t> acks;
  ASSERT_EQ(Put(kRows, &acks), 0);
  TabletEntry te;
  ASSERT_EQ(GetTableEntry(table_->get(), client_, KeyBuf("apple", 5), &te, false), 0);
  // The one scan that follows gets its reply encrypted and must yield the same rows as a plain
  // one.
  ASSERT_EQ(AddFault(ScanProc, FaultAction::kEncryptReply, 0, 1), 0);
  std::map<std::string, std::string> scanned;
  ASSERT_EQ(Scan(te, "", "", &scanned), 0);
  EXPECT_EQ(scanned, kRows);
}

// After a split the cached tablet no longer holds the upper keys: the
// service answers 34, and the call looks the key up again and repeats.
TEST_F(TableClusterTest, SplitTabletIsLookedUpAgain) {
  std::vector<int32_t> acks;
  ASSERT_EQ(Put(kRows, &acks), 0);
  TabletEntry before;
  // Caches the tablet while it still covers the whole table. This has to come before the split, or
  // the first try below would already go to the right tablet.
  ASSERT_EQ(GetTableEntry(table_->get(), client_, KeyBuf("cherry", 6), &before, false), 0);
  minicluster::TableSplitRequest split;
  *split.mutable_table_fid() = table_->get()->primaryFid();
  // "apple" and "banana" stay below the split key, "cherry" and "date" fall above it. The split is
  // made through the control service, so the client's cache isn't told.
  split.set_key("c");
  minicluster::TableSplitReply splitReply;
  ASSERT_EQ(mc_->Control(1).Call(minicluster::TableSplitProc, split, &splitReply), 0);
  ASSERT_EQ(splitReply.status(), 0);

  const uint64_t since = LastSeq();
  std::map<std::string, std::string> scanned;
  int scans = 0;
  const int rc =
      CallOnTablet(client_, table_->get(), KeyBuf("cherry", 6), [&](const TabletEntry& te) {
        scans++;
        // The callback can run more than once, and Scan appends to values already there: "brown"
        // read twice would become "brownbrown".
        scanned.clear();
        return Scan(te, "cherry", "", &scanned);
      });
  ASSERT_EQ(rc, 0);
  // The first scan goes to the cached tablet and is refused, the second to the tablet found by the
  // single new look-up.
  EXPECT_EQ(scans, 2);
  EXPECT_EQ(Logged(ScanProc, since), 2);
  EXPECT_EQ(Logged(TabletLookupProc, since), 1);
  EXPECT_EQ(scanned, (std::map<std::string, std::string>{{"cherry", ""}, {"date", "brown"}}));
  TabletEntry after;
  ASSERT_EQ(GetTableEntry(table_->get(), client_, KeyBuf("cherry", 6), &after, false), 0);
  // The cache now holds the upper tablet, which begins at the split key and has a fid of its own.
  EXPECT_EQ(std::string(after.startKey().data(), after.startKey().size()), "c");
  EXPECT_NE(after.fid().cinum(), before.fid().cinum());
}

}  // namespace
}  // namespace fs
}  // namespace vorn
