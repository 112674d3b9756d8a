// Buffered table puts on the mini cluster (one file server process on
// 127.0.0.1 serving the table), in the same run:
//   - put/buffered: 1,000,000 rows of 100 bytes (key and one cell) put from
//     4 threads through the put buffers, then flushed: what a caller gets;
//   - put/raw: the same rows, already encoded into requests of 128 KiB,
//     sent by 4 threads as put requests with the transport's synchronous
//     call: the baseline of the wire and the server.
// Counters give rows and requests per second. The line at the end is the
// ratio of the medians (buffered / raw: what buffering, sorting and
// encoding on the workers add) with each side's spread.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_cluster.h"
#include "fs/client/fileclient/cc/cell_row.h"
#include "fs/client/fileclient/cc/credentials.h"
#include "fs/client/fileclient/cc/inode.h"
#include "fs/client/fileclient/cc/mutation_codec.h"
#include "fs/client/fileclient/cc/putbuffer.h"
#include "fs/client/fileclient/cc/schema_cache.h"
#include "fs/client/fileclient/cc/table_rpc.h"
#include "fs/client/fileclient/cc/tablet_cache.h"
#include "fs/proto/dbserver.pb.h"
#include "fs/proto/row_checksum.h"
#include "fs/rpc/rpccaller.h"
#include "testing/minicluster/control.pb.h"
#include "testing/minicluster/layout.h"

namespace {

using vorn::fs::Inode;

constexpr int kRows = 1000000;
constexpr int kThreads = 4;
constexpr size_t kRowBytes = 100;
constexpr size_t kKeyBytes = 16;
constexpr int kRepetitions = 3;

struct Setup : vorn::bench::BenchCluster {
  Inode* table = nullptr;
  int32_t family = 0;
  vorn::fs::FidMsg tablet;
  // The raw side's requests, each with its payload, per thread.
  struct Raw {
    vorn::fs::PutRequest req;
    std::string payload;
  };
  std::vector<std::vector<Raw>> raw;
  int rawRequests = 0;
};

std::string Key(int i) {
  char k[kKeyBytes + 1];
  std::snprintf(k, sizeof(k), "row%013d", i);
  return std::string(k, kKeyBytes);
}

std::string Value(int i) {
  return std::string(kRowBytes - kKeyBytes - 16, static_cast<char>('a' + i % 26));
}

std::vector<vorn::fs::CellFamily> Cells(int32_t family, int i) {
  vorn::fs::CellFamily f;
  f.id = family;
  f.cells.push_back(vorn::fs::Cell{"q", 1, Value(i)});
  return {f};
}

void Collect(void* arg, const void* bytes, uint64_t n) {
  static_cast<std::string*>(arg)->append(static_cast<const char*>(bytes), n);
}

// Encodes rows [from, to) as the flush would, into requests of at most the
// put-buffer size.
void BuildRaw(Setup* s, int from, int to, std::vector<Setup::Raw>* out) {
  const size_t limit = static_cast<size_t>(vorn::fs::g_PutBufferSize.load());
  out->emplace_back();
  for (int i = from; i < to; ++i) {
    const std::string key = Key(i);
    std::string cells;
    vorn::fs::MutationWriter w;
    w.Init(&Collect, &cells);
    w.AddColumn("q", 1);
    w.SetCell(1, true);
    const std::string v = Value(i);
    w.AddValue(v.data(), v.size());
    if (out->back().payload.size() + key.size() + cells.size() > limit) out->emplace_back();
    Setup::Raw& r = out->back();
    vorn::fs::CompressedRow* row = r.req.add_rows();
    const std::string bytes = key + cells;
    row->set_key_length(static_cast<uint32_t>(key.size()));
    row->set_length(static_cast<uint32_t>(bytes.size()));
    row->set_checksum(vorn::fs::RowChecksumOf(bytes.data(), bytes.size()));
    row->set_timestamp_only(false);
    vorn::fs::FamilyValueIndex* f = row->add_families();
    f->set_family_id(s->family);
    f->set_length(static_cast<uint32_t>(cells.size()));
    r.payload += bytes;
  }
  for (Setup::Raw& r : *out) {
    vorn::fs::AddCredentials(r.req.mutable_creds(), nullptr, nullptr);
    *r.req.mutable_tablet_fid() = s->tablet;
  }
}

bool MakeTable(Setup* s) {
  vorn::fs::VrnClient* c = s->client;
  const uint32_t root = c->rootCid();
  int32_t index;
  vorn::fs::RpcBinding* b = c->cidCache()->GetBinding(root, true, &index);
  if (b == nullptr) return false;
  vorn::fs::TableCreateRequest cr;
  cr.mutable_parent_fid()->set_cid(root);
  cr.mutable_parent_fid()->set_cinum(vorn::minicluster::kRootCinum);
  cr.mutable_parent_fid()->set_uniq(vorn::minicluster::kRootUniq);
  cr.set_name("bench_table");
  vorn::fs::AddCredentials(cr.mutable_creds(), nullptr, nullptr);
  vorn::fs::TableCreateResponse cresp;
  if (c->caller()->Call(b, vorn::fs::kTableProg, vorn::fs::TableCreateProc, cr, &cresp) != 0 ||
      cresp.status() != 0) {
    return false;
  }
  vorn::fs::FileAttr a;
  a.filetype = vorn::fs::FTKvstore;
  a.filesubtype = vorn::fs::FSTTable;
  s->table =
      c->inodeTable()->upd(cresp.table_fid(), &a, nullptr, true, false, false, "/bench_table");
  if (s->table == nullptr) return false;
  vorn::fs::ColumnFamilyCreateRequest fr;
  *fr.mutable_table_fid() = cresp.table_fid();
  fr.mutable_schema_family()->set_name("cf");
  vorn::fs::AddCredentials(fr.mutable_creds(), nullptr, nullptr);
  vorn::fs::ColumnFamilyCreateResponse fresp;
  if (c->caller()->Call(b, vorn::fs::kTableProg, vorn::fs::ColumnFamilyCreateProc, fr, &fresp) !=
          0 ||
      fresp.status() != 0) {
    return false;
  }
  if (vorn::fs::GetColumnFamilyId(s->table, c, "cf", &s->family) != 0) return false;
  vorn::fs::TabletEntry te;
  if (vorn::fs::GetTableEntry(s->table, c, vorn::fs::KeyBuf("", 0), &te, false) != 0) return false;
  s->tablet = te.fid();
  return true;
}

Setup* S() {
  static Setup* s = [] {
    Setup* s = new Setup;
    if (!vorn::bench::StartBenchCluster(s, vorn::minicluster::MakeEntriesRequest())) return s;
    if (!MakeTable(s)) {
      std::fprintf(stderr, "bench table: could not be made\n");
      return s;
    }
    s->raw.resize(kThreads);
    for (int t = 0; t < kThreads; ++t) {
      BuildRaw(s, t * (kRows / kThreads), (t + 1) * (kRows / kThreads), &s->raw[t]);
      s->rawRequests += static_cast<int>(s->raw[t].size());
    }
    s->ok = true;
    return s;
  }();
  return s;
}

void PutBuffered(benchmark::State& st) {
  Setup* s = S();
  if (!s->ok) {
    st.SkipWithError("no cluster");
    return;
  }
  vorn::minicluster::InfoReply before;
  s->mc.Control(1).Info(&before);
  for (auto _ : st) {
    std::atomic<int> failures{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([s, t, &failures] {
        const int per = kRows / kThreads;
        for (int i = t * per; i < (t + 1) * per; ++i) {
          auto* r = new vorn::fs::CellRow(Key(i), Cells(s->family, i));
          if (vorn::fs::PutRow(s->table, s->client, r, r->EncodedSize(), nullptr, nullptr) != 0)
            failures++;
        }
      });
    }
    for (auto& w : writers) w.join();
    if (vorn::fs::FlushPutBuffers(s->table, s->client) != 0 || failures.load() != 0) {
      st.SkipWithError("put failed");
      return;
    }
  }
  // Every call the server logged in the run: the puts, and one look-up.
  vorn::minicluster::InfoReply after;
  s->mc.Control(1).Info(&after);
  st.counters["rows/s"] =
      benchmark::Counter(static_cast<double>(kRows), benchmark::Counter::kIsIterationInvariantRate);
  st.counters["requests/s"] = benchmark::Counter(
      static_cast<double>(after.calls() - before.calls()), benchmark::Counter::kIsRate);
}

void PutRaw(benchmark::State& st) {
  Setup* s = S();
  if (!s->ok) {
    st.SkipWithError("no cluster");
    return;
  }
  vorn::fs::RpcBinding* b = s->mc.Binding(1);
  vorn::fs::RpcCaller* caller = vorn::fs::SyncRpcCaller::Instance();
  for (auto _ : st) {
    std::atomic<int> failures{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t) {
      senders.emplace_back([&, t] {
        for (Setup::Raw& r : s->raw[t]) {
          struct iovec iov = {&r.payload[0], r.payload.size()};
          vorn::fs::RpcBulk bulk;
          bulk.inCount = 1;
          bulk.in = &iov;
          vorn::fs::PutResponse resp;
          if (caller->Call(b, vorn::fs::kTableProg, vorn::fs::PutProc, r.req, &resp, bulk) != 0 ||
              resp.status() != 0) {
            failures++;
          }
        }
      });
    }
    for (auto& w : senders) w.join();
    if (failures.load() != 0) {
      st.SkipWithError("raw put failed");
      return;
    }
  }
  st.counters["rows/s"] =
      benchmark::Counter(static_cast<double>(kRows), benchmark::Counter::kIsIterationInvariantRate);
  st.counters["requests/s"] = benchmark::Counter(static_cast<double>(s->rawRequests),
                                                 benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

int main(int argc, char** argv) {
  for (auto [name, fn] : {std::pair{"put/buffered", &PutBuffered}, std::pair{"put/raw", &PutRaw}}) {
    benchmark::RegisterBenchmark(name, fn)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1)
        ->Repetitions(kRepetitions);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  vorn::bench::MedianRatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf(
      "\nratio of the medians of %d repetitions, time for %d rows of %zu bytes from %d "
      "threads (%d requests on the raw side):\n",
      kRepetitions, kRows, kRowBytes, kThreads, S()->rawRequests);
  reporter.PrintRatio("buffered puts vs raw put requests", "put/buffered", "put/raw");
  if (S()->table != nullptr) S()->client->inodeTable()->Release(S()->table);
  return vorn::bench::StopBenchCluster(S());
}
