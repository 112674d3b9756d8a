// Loading rows into a table on the mini cluster (one file server process on
// 127.0.0.1), in the same run:
//   - load/bulk: 1,000,000 rows through the bulk loader into a fresh table
//     with the bulk-load attribute (spills written as files, imported in
//     segments);
//   - load/raw_put: the same rows as raw put requests of about 128 KiB
//     each, sent one after the other into a fresh table: the baseline.
// Each reports rows per second; the line at the end gives the ratio of the
// medians (bulk / raw time, below 1 when the bulk load is faster) and each
// side's spread, (max - min) / median of its repetitions.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_cluster.h"
#include "bench/bench_tables.h"
#include "fs/client/fileclient/cc/bulk/bulkloader.h"
#include "fs/client/fileclient/cc/core/credentials.h"
#include "fs/client/fileclient/cc/core/fileattr.h"
#include "fs/client/fileclient/cc/core/inode.h"
#include "fs/client/fileclient/cc/table/mutation_codec.h"
#include "fs/client/fileclient/cc/table/schema_cache.h"
#include "fs/client/fileclient/cc/table/table_rpc.h"
#include "fs/client/fileclient/cc/table/tablet_cache.h"
#include "fs/client/fileclient/cc/core/vrnclient.h"
#include "fs/proto/dbserver.pb.h"
#include "fs/proto/row_checksum.h"
#include "testing/minicluster/layout.h"

namespace {

using vorn::fs::FidMsg;
using vorn::fs::Inode;
using vorn::fs::KeyBuf;

constexpr int kRows = 1000000;
constexpr int kRepetitions = 3;
constexpr size_t kPutBytes = 131072;

struct Row {
  std::string key;
  std::string cells;
};

struct Setup : vorn::bench::BenchCluster {
  std::vector<Row> rows;
  int tables = 0;
};

Setup* S() {
  static Setup* s = [] {
    Setup* s = new Setup;
    vorn::minicluster::MakeEntriesRequest req;
    if (!vorn::bench::StartBenchCluster(s, req)) return s;
    s->rows.reserve(kRows);
    for (int i = 0; i < kRows; i++) {
      char k[16];
      snprintf(k, sizeof(k), "row%08d", i);
      Row r;
      r.key = k;
      vorn::fs::MutationWriter w;
      w.Init(&vorn::bench::AppendTo, &r.cells);
      const std::string v = "value-" + std::to_string(i * 7) + std::string(40, 'v');
      w.AddColumn("q", 1);
      w.SetCell(1000 + i % 17, true);
      w.AddValue(v.data(), v.size());
      s->rows.push_back(std::move(r));
    }
    s->ok = true;
    return s;
  }();
  return s;
}

// A fresh one-tablet table with family "cf"; null on failure.
Inode* NewTable(Setup* s, bool bulkload, int32_t* family) {
  Inode* t =
      vorn::bench::MakeTableByRequests(s->client, "bench" + std::to_string(++s->tables), bulkload);
  if (t == nullptr) return nullptr;
  if (vorn::fs::GetColumnFamilyId(t, s->client, "cf", family) != 0) return nullptr;
  return t;
}

void Bulk(benchmark::State& st) {
  Setup* s = S();
  if (!s->ok) {
    st.SkipWithError("no cluster");
    return;
  }
  for (auto _ : st) {
    st.PauseTiming();
    int32_t family;
    Inode* t = NewTable(s, true, &family);
    st.ResumeTiming();
    if (t == nullptr) {
      st.SkipWithError("no table");
      return;
    }
    vorn::fs::BulkLoader loader;
    if (loader.Init(s->client, t) != 0) {
      st.SkipWithError("init failed");
      return;
    }
    vorn::fs::BulkRow row;
    row.nFam = 1;
    row.fam[0].familyId = family;
    for (const Row& r : s->rows) {
      row.key = KeyBuf(r.key.data(), r.key.size());
      row.fam[0].cells = KeyBuf(r.cells.data(), r.cells.size());
      row.fam[0].mints = 1000;
      row.fam[0].maxts = 1016;
      loader.Append(row);
    }
    const uint32_t rc = loader.Close();
    s->client->inodeTable()->Release(t);
    if (rc != 0) {
      st.SkipWithError("load failed");
      return;
    }
  }
  st.counters["rows/s"] =
      benchmark::Counter(static_cast<double>(kRows), benchmark::Counter::kIsIterationInvariantRate);
}

void RawPut(benchmark::State& st) {
  Setup* s = S();
  if (!s->ok) {
    st.SkipWithError("no cluster");
    return;
  }
  for (auto _ : st) {
    st.PauseTiming();
    int32_t family;
    Inode* t = NewTable(s, false, &family);
    st.ResumeTiming();
    vorn::fs::TabletEntry te;
    if (t == nullptr ||
        vorn::fs::GetTableEntry(t, s->client, KeyBuf(s->rows[0].key.data(), 1), &te, false) != 0) {
      st.SkipWithError("no table");
      return;
    }
    size_t i = 0;
    std::string payload;
    while (i < s->rows.size()) {
      vorn::fs::PutRequest req;
      vorn::fs::AddCredentials(req.mutable_creds(), nullptr, nullptr);
      payload.clear();
      while (i < s->rows.size() && payload.size() < kPutBytes) {
        const Row& r = s->rows[i++];
        vorn::bench::AddPutRow(&req, &payload, r.key, r.cells, family);
      }
      struct iovec iov = {&payload[0], payload.size()};
      vorn::fs::PutResponse resp;
      if (vorn::fs::DBPutRPC(s->client, t, te.fid(), &req, &resp, 1, &iov) != 0) {
        st.SkipWithError("put failed");
        return;
      }
    }
    s->client->inodeTable()->Release(t);
  }
  st.counters["rows/s"] =
      benchmark::Counter(static_cast<double>(kRows), benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

int main(int argc, char** argv) {
  for (auto [name, fn] : {std::pair{"load/bulk", &Bulk}, std::pair{"load/raw_put", &RawPut}}) {
    vorn::bench::RegisterRepeated(name, fn, benchmark::kMillisecond, kRepetitions)->Iterations(1);
  }
  vorn::bench::MedianRatioReporter reporter;
  if (!vorn::bench::RunBenchmarks(&argc, argv, &reporter)) return 1;
  std::printf("\nratios of the medians of %d repetitions, time to load %d rows:\n", kRepetitions,
              kRows);
  reporter.PrintRatio("bulk load vs raw put requests", "load/bulk", "load/raw_put");
  return vorn::bench::StopBenchCluster(S());
}
