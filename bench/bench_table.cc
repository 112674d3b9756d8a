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
#include "fs/client/fileclient/cc/credentials.h"
#include "fs/client/fileclient/cc/mutation_codec.h"
#include "fs/client/fileclient/cc/scanner.h"
#include "fs/client/fileclient/cc/schema_cache.h"
#include "fs/client/fileclient/cc/table_admin.h"
#include "fs/client/fileclient/cc/table_get.h"
#include "fs/client/fileclient/cc/table_rpc.h"
#include "fs/client/fileclient/cc/tablet_cache.h"
#include "fs/proto/dbserver.pb.h"
#include "fs/proto/row_checksum.h"
#include "fs/rpc/rpccaller.h"
#include "fs/server/db/ldb/arena.h"
#include "testing/minicluster/layout.h"

namespace {

using namespace vorn::fs;  // NOLINT: a benchmark program

constexpr int kRows = 20000;
constexpr int kGetRows = 100;
constexpr int kRepetitions = 5;

struct Setup : vorn::bench::BenchCluster {
  Inode* table = nullptr;
  TabletEntry tablet;
  std::vector<std::string> getKeys;
};

void Collect(void* arg, const void* bytes, uint64_t n) {
  static_cast<std::string*>(arg)->append(static_cast<const char*>(bytes), n);
}

std::string Key(int i) {
  char b[16];
  std::snprintf(b, sizeof(b), "row%07d", i);
  return b;
}

bool PutAll(Setup* s, int32_t family) {
  for (int first = 0; first < kRows; first += 1000) {
    PutRequest req;
    AddCredentials(req.mutable_creds(), nullptr, nullptr);
    std::string payload;
    for (int i = first; i < first + 1000 && i < kRows; i++) {
      std::string cells;
      MutationWriter w;
      w.Init(&Collect, &cells);
      const std::string value(40, static_cast<char>('a' + i % 26));
      if (w.AddColumn("q", 1) != 0 || w.SetCell(100, true) != 0 ||
          w.AddValue(value.data(), value.size()) != 0) {
        return false;
      }
      const std::string bytes = Key(i) + cells;
      CompressedRow* row = req.add_rows();
      row->set_key_length(static_cast<uint32_t>(Key(i).size()));
      row->set_length(static_cast<uint32_t>(bytes.size()));
      row->set_checksum(RowChecksumOf(bytes.data(), bytes.size()));
      FamilyValueIndex* f = row->add_families();
      f->set_family_id(family);
      f->set_length(static_cast<uint32_t>(cells.size()));
      payload += bytes;
    }
    struct iovec iov = {&payload[0], payload.size()};
    PutResponse resp;
    if (DBPutRPC(s->client, s->table, s->tablet.fid(), &req, &resp, 1, &iov) != 0) return false;
  }
  return true;
}

Setup* S() {
  static Setup* s = [] {
    Setup* s = new Setup;
    if (!vorn::bench::StartBenchCluster(s, vorn::minicluster::MakeEntriesRequest())) return s;
    FidMsg root, fid;
    root.set_cid(s->client->rootCid());
    root.set_cinum(vorn::minicluster::kRootCinum);
    root.set_uniq(vorn::minicluster::kRootUniq);
    std::string trail;
    int err = 0;
    int32_t family = 0;
    if (CreateTable(s->client, "bench", root, nullptr, 0644, TableAttr(), TableAces(), &fid) != 0 ||
        CreateColumnFamily(s->client, fid, "cf", ColumnFamilyAttr()) != 0 ||
        (s->table = OpenTable(s->client, "/bench", &trail, &err)) == nullptr ||
        GetColumnFamilyId(s->table, s->client, "cf", &family) != 0 ||
        GetTableEntry(s->table, s->client, KeyBuf(), &s->tablet, false) != 0 ||
        !PutAll(s, family)) {
      std::fprintf(stderr, "table set-up failed\n");
      return s;
    }
    for (int i = 0; i < kGetRows; i++) s->getKeys.push_back(Key(i * (kRows / kGetRows)));
    s->ok = true;
    return s;
  }();
  return s;
}

void Scan(benchmark::State& st) {
  Setup* s = S();
  if (!s->ok) return st.SkipWithError("no cluster");
  std::vector<ScanRowRef> refs(4096);
  int64_t rows = 0;
  for (auto _ : st) {
    Scanner sc;
    int rc = sc.Init(s->client, s->table, "", 0, "", 0, nullptr, false);
    int64_t n = 0;
    for (uint32_t got = 1; rc == 0 && got > 0;) {
      rc = sc.Next(static_cast<uint32_t>(refs.size()), refs.data(), &got);
      n += got;
    }
    if (rc != 0 || n != kRows) return st.SkipWithError("scan failed");
    rows += n;
  }
  st.SetItemsProcessed(rows);
}

void RawScan(benchmark::State& st) {
  Setup* s = S();
  if (!s->ok) return st.SkipWithError("no cluster");
  RpcCaller* caller = SyncRpcCaller::Instance();
  int32_t index = 0;
  RpcBinding* b = s->client->cidCache()->GetBinding(s->tablet.fid().cid(), true, &index);
  std::unique_ptr<char[]> buf(new char[1 << 20]);
  int64_t rows = 0;
  for (auto _ : st) {
    ScanRequest req;
    *req.mutable_tablet_fid() = s->tablet.fid();
    req.set_buffer_size(131072);
    AddCredentials(req.mutable_creds(), nullptr, nullptr);
    int64_t n = 0;
    for (bool more = true; more;) {
      ScanResponse resp;
      struct iovec iov = {buf.get(), 1 << 20};
      RpcBulk bulk;
      bulk.outCount = 1;
      bulk.out = &iov;
      if (caller->Call(b, kTableProg, ScanProc, req, &resp, bulk) != 0 || resp.status() != 0) {
        return st.SkipWithError("raw scan failed");
      }
      n += resp.rows_size();
      more = resp.has_next_start_row();
      if (more) req.set_start_row(resp.next_start_row());
    }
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
  RpcCaller* caller = SyncRpcCaller::Instance();
  int32_t index = 0;
  RpcBinding* b = s->client->cidCache()->GetBinding(s->tablet.fid().cid(), true, &index);
  GetRequest req;
  *req.mutable_tablet_fid() = s->tablet.fid();
  AddCredentials(req.mutable_creds(), nullptr, nullptr);
  for (const std::string& k : s->getKeys) req.add_rows()->set_key(k);
  std::unique_ptr<char[]> buf(new char[1 << 20]);
  int64_t rows = 0;
  for (auto _ : st) {
    GetResponse resp;
    struct iovec iov = {buf.get(), 1 << 20};
    RpcBulk bulk;
    bulk.outCount = 1;
    bulk.out = &iov;
    if (caller->Call(b, kTableProg, GetProc, req, &resp, bulk) != 0 || resp.status() != 0 ||
        resp.rows_size() != kGetRows) {
      return st.SkipWithError("raw get failed");
    }
    rows += resp.rows_size();
  }
  st.SetItemsProcessed(rows);
}

}  // namespace

int main(int argc, char** argv) {
  for (auto [name, fn] : {std::pair{"table/scan", &Scan}, std::pair{"table/raw_scan", &RawScan},
                          std::pair{"table/get", &Get}, std::pair{"table/raw_get", &RawGet}}) {
    benchmark::RegisterBenchmark(name, fn)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond)
        ->Repetitions(kRepetitions);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  vorn::bench::MedianRatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nratios of the medians of %d repetitions (time per iteration):\n", kRepetitions);
  reporter.PrintRatio("scan of the table vs raw scan requests", "table/scan", "table/raw_scan");
  reporter.PrintRatio("get of 100 rows vs the raw get request", "table/get", "table/raw_get");
  Setup* s = S();
  CloseTable(s->client, s->table);
  return vorn::bench::StopBenchCluster(s);
}
