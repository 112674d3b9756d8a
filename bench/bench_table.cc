// Table reads on the mini cluster (one file server process on 127.0.0.1),
// in the same run, over one table of kRows rows in one tablet:
//   - table/scan: the whole table through a Scanner (tablet cache, reply
//     buffer growth, row references);
//   - table/raw_scan: the same rows as plain scan requests sent with the
//     transport's synchronous call, following next_start_row: the baseline;
//   - table/get: GetRows of 100 keys (one request);
//   - table/raw_get: that get request sent with the synchronous call.
// Rows per second are reported as items; the lines at the end give the
// ratios of the medians (ours / raw) and each side's spread.
#include <benchmark/benchmark.h>
#include <sys/uio.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_cluster.h"
#include "bench/bench_opentable.h"
#include "bench/bench_tables.h"
#include "fs/client/fileclient/cc/core/credentials.h"
#include "fs/client/fileclient/cc/table/mutation_codec.h"
#include "fs/client/fileclient/cc/table/scanner.h"
#include "fs/client/fileclient/cc/table/schema_cache.h"
#include "fs/client/fileclient/cc/table/table_admin.h"
#include "fs/client/fileclient/cc/table/table_get.h"
#include "fs/client/fileclient/cc/table/table_rpc.h"
#include "fs/client/fileclient/cc/table/tablet_cache.h"
#include "fs/proto/dbserver.pb.h"
#include "fs/proto/row_checksum.h"
#include "fs/rpc/rpccaller.h"
#include "fs/server/db/ldb/arena.h"
#include "testing/minicluster/layout.h"

namespace {

using namespace vorn::fs;  // NOLINT: a benchmark program

// Also the row count that both scan benchmarks check their totals against. PutAll, RowKey and the
// key stride in S() derive from it, and RowKey's seven digits keep byte order equal to numeric
// order at this size.
constexpr int kRows = 20000;
constexpr int kGetRows = 100;
constexpr int kRepetitions = 5;

// One instance lives for the whole process, built by S() and shared by the four benchmarks. The
// raw ones need the tablet's fid from it, while the others go through the table inode.
struct Setup : vorn::bench::BenchCluster {
  Inode* table = nullptr;
  TabletEntry tablet;
  std::vector<std::string> getKeys;
};

// Fills the table in batches of 1000 rows, so 20000 rows take 20 put requests. Each row has one
// cell in column "q" with a 40-byte value of one repeated letter, for example row 27 holds 'b'
// because 27 % 26 is 1. The first encoding or put failure ends it with false.
bool PutAll(Setup* s, int32_t family) {
  for (int first = 0; first < kRows; first += 1000) {
    PutRequest req;
    AddCredentials(req.mutable_creds(), nullptr, nullptr);
    std::string payload;
    for (int i = first; i < first + 1000 && i < kRows; i++) {
      std::string cells;
      MutationWriter w;
      w.Init(&vorn::bench::AppendTo, &cells);
      const std::string value(40, static_cast<char>('a' + i % 26));
      if (w.AddColumn("q", 1) != 0 || w.SetCell(100, true) != 0 ||
          w.AddValue(value.data(), value.size()) != 0) {
        return false;
      }
      vorn::bench::AddPutRow(&req, &payload, vorn::bench::RowKey(i), cells, family);
    }
    // The row bytes travel as bulk data beside the request, whose index entries carry only lengths
    // and checksums, so payload must stay unchanged until the call returns.
    struct iovec iov = {&payload[0], payload.size()};
    PutResponse resp;
    if (DBPutRPC(s->client, s->table, s->tablet.fid(), &req, &resp, 1, &iov) != 0) return false;
  }
  return true;
}

// Builds the cluster and table on the first call and hands out the same object afterwards. A
// failed step returns the object before the final line that sets ok, so callers test ok before
// using the rest.
Setup* S() {
  static Setup* s = [] {
    Setup* s = new Setup;
    if (!vorn::bench::StartBenchCluster(s, vorn::minicluster::MakeEntriesRequest())) return s;
    int err = 0;
    int32_t family = 0;
    if (!vorn::bench::MakeOpenTable(s->client, vorn::bench::RootFid(s->client), "bench", &s->table,
                                    &family, &err) ||
        GetTableEntry(s->table, s->client, KeyBuf(), &s->tablet, false) != 0 ||
        !PutAll(s, family)) {
      std::fprintf(stderr, "table set-up failed\n");
      return s;
    }
    // The stride is 20000 / 100 = 200, giving rows 0, 200, up to 19800: each key exists, and
    // together they span the whole table.
    for (int i = 0; i < kGetRows; i++)
      s->getKeys.push_back(vorn::bench::RowKey(i * (kRows / kGetRows)));
    s->ok = true;
    return s;
  }();
  return s;
}

void Scan(benchmark::State& st) {
  Setup* s = S();
  if (!s->ok) return st.SkipWithError("no cluster");
  // With room for 4096 references, 20000 rows need at least five calls of Next. The vector is made
  // once so that its allocation stays out of the timing.
  std::vector<ScanRowRef> refs(4096);
  int64_t rows = 0;
  for (auto _ : st) {
    Scanner sc;
    int rc = sc.Init(s->client, s->table, "", 0, "", 0, nullptr, false);
    int64_t n = 0;
    // got starts at 1 only to enter the loop; a call that delivers no rows marks the end of the
    // scan.
    for (uint32_t got = 1; rc == 0 && got > 0;) {
      rc = sc.Next(static_cast<uint32_t>(refs.size()), refs.data(), &got);
      n += got;
    }
    // A short scan would look fast, so a wrong row count fails the benchmark instead of being
    // timed.
    if (rc != 0 || n != kRows) return st.SkipWithError("scan failed");
    rows += n;
  }
  st.SetItemsProcessed(rows);
}

void RawScan(benchmark::State& st) {
  Setup* s = S();
  if (!s->ok) return st.SkipWithError("no cluster");
  int32_t index = 0;
  // The binding is looked up before the loop, which leaves only the requests themselves in the
  // baseline's time.
  RpcBinding* b = s->client->cidCache()->GetBinding(s->tablet.fid().cid(), true, &index);
  std::unique_ptr<char[]> buf(new char[1 << 20]);
  int64_t rows = 0;
  for (auto _ : st) {
    const int64_t n = vorn::bench::RawScanAll(b, s->tablet.fid(), buf.get(), 1 << 20);
    if (n < 0) return st.SkipWithError("raw scan failed");
    if (n != kRows) return st.SkipWithError("raw scan short");
    rows += n;
  }
  st.SetItemsProcessed(rows);
}

void Get(benchmark::State& st) {
  Setup* s = S();
  if (!s->ok) return st.SkipWithError("no cluster");
  std::vector<GetRowQuery> q(s->getKeys.size());
  for (size_t i = 0; i < q.size(); i++) q[i].key = s->getKeys[i];
  int64_t rows = 0;
  for (auto _ : st) {
    // A fresh arena and result vector for each iteration keep memory from piling up across
    // iterations; their set-up and release are part of the measured time.
    Arena arena;
    std::vector<GetRowResult> res;
    if (GetRows(s->client, s->table, q, &arena, &res) != 0) return st.SkipWithError("get failed");
    rows += static_cast<int64_t>(res.size());
  }
  st.SetItemsProcessed(rows);
}

void RawGet(benchmark::State& st) {
  Setup* s = S();
  if (!s->ok) return st.SkipWithError("no cluster");
  int32_t index = 0;
  RpcBinding* b = s->client->cidCache()->GetBinding(s->tablet.fid().cid(), true, &index);
  // The request is built once and sent unchanged in each iteration, so the baseline does not pay
  // for building it.
  GetRequest req;
  *req.mutable_tablet_fid() = s->tablet.fid();
  AddCredentials(req.mutable_creds(), nullptr, nullptr);
  for (const std::string& k : s->getKeys) req.add_rows()->set_key(k);
  std::unique_ptr<char[]> buf(new char[1 << 20]);
  int64_t rows = 0;
  for (auto _ : st) {
    GetResponse resp;
    // Three things must hold: the call went through, the server's status is 0, and a row came back
    // for each of the 100 keys.
    if (vorn::bench::RawCall(b, GetProc, req, &resp, buf.get(), 1 << 20) != 0 ||
        resp.status() != 0 || resp.rows_size() != kGetRows) {
      return st.SkipWithError("raw get failed");
    }
    rows += resp.rows_size();
  }
  st.SetItemsProcessed(rows);
}

}  // namespace

int main(int argc, char** argv) {
  // PrintRatio below looks results up by these names, so a renamed benchmark must be renamed there
  // too.
  for (auto [name, fn] : {std::pair{"table/scan", &Scan}, std::pair{"table/raw_scan", &RawScan},
                          std::pair{"table/get", &Get}, std::pair{"table/raw_get", &RawGet}}) {
    vorn::bench::RegisterRepeated(name, fn, benchmark::kMillisecond, kRepetitions);
  }
  vorn::bench::MedianRatioReporter reporter;
  if (!vorn::bench::RunBenchmarks(&argc, argv, &reporter)) return 1;
  std::printf("\nratios of the medians of %d repetitions (time per iteration):\n", kRepetitions);
  reporter.PrintRatio("scan of the table vs raw scan requests", "table/scan", "table/raw_scan");
  reporter.PrintRatio("get of 100 rows vs the raw get request", "table/get", "table/raw_get");
  Setup* s = S();
  // The table is closed while the cluster still runs, because closing it takes the client that
  // StopBenchCluster tears down.
  CloseTable(s->client, s->table);
  return vorn::bench::StopBenchCluster(s);
}
