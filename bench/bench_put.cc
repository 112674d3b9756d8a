// Buffered table puts on the mini cluster (one file server process on
// 127.0.0.1 serving the table), in the same run:
//   - put/buffered: 1,000,000 rows of 100 bytes (key and one cell) put from
//     4 threads through the put buffers, then flushed: what a caller gets;
//   - put/raw: the same rows, made as the same CellRow objects, encoded by
//     each of 4 threads itself into put requests of the put-buffer size
//     (the rows' estimates counted as a buffer counts them) and sent with
//     the transport's synchronous call: a caller that encodes and sends its
//     own requests.
// Both sides do the same work per row (make the row, encode its key and
// cells, checksum, send), so the ratio of the medians (buffered / raw) is
// what buffering adds: the put path's locks, the hand-off to the write-queue
// workers, the sort and the pages. (Requests made before the timer would
// charge making and encoding the rows to the buffered side alone.)
// Both sides put every row once before the first timed run: each run then
// overwrites rows, so the server does the same work for both sides (its CPU
// time per run is a counter, server_cpu), and neither side's first run pays
// for cold pools, threads or connection. The repetitions of the two sides
// alternate, so that a change in the machine's load falls on both. The
// server shares the CPUs with the client: client CPU time slows the server
// down, on either side.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_cluster.h"
#include "bench/bench_tables.h"
#include "fs/client/fileclient/cc/table/cell_row.h"
#include "fs/client/fileclient/cc/core/credentials.h"
#include "fs/client/fileclient/cc/core/inode.h"
#include "fs/client/fileclient/cc/table/mutation_codec.h"
#include "fs/client/fileclient/cc/table/putbuffer.h"
#include "fs/client/fileclient/cc/table/schema_cache.h"
#include "fs/client/fileclient/cc/table/table_rpc.h"
#include "fs/client/fileclient/cc/table/tablet_cache.h"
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
  std::atomic<int> rawRequests{0};  // of the last raw run
};

std::string Key(int i) {
  char k[kKeyBytes + 1];
  std::snprintf(k, sizeof(k), "row%013d", i);
  return std::string(k, kKeyBytes);
}

// The row both sides start from.
vorn::fs::CellRow* MakeRow(int32_t family, int i) {
  vorn::fs::CellFamily f;
  f.id = family;
  f.cells.push_back(vorn::fs::Cell{
      "q", 1, std::string(kRowBytes - kKeyBytes - 16, static_cast<char>('a' + i % 26))});
  std::vector<vorn::fs::CellFamily> families;
  families.push_back(std::move(f));
  return new vorn::fs::CellRow(Key(i), std::move(families));
}

// The raw side's request being filled: the rows' descriptors, their
// encoded bytes, and the estimates counted as a put buffer counts them.
struct RawRequest {
  vorn::fs::PutRequest req;
  std::string payload;
  uint64_t copied = 0;  // payload.size(), where the row reads it
  uint64_t estimated = 0;
  vorn::fs::RowChecksum sum;  // of the row being encoded
};

void Collect(void* arg, const void* bytes, uint64_t n) {
  auto* r = static_cast<RawRequest*>(arg);
  r->payload.append(static_cast<const char*>(bytes), n);
  r->sum.Add(bytes, n);
  r->copied = r->payload.size();
}

// Encodes one row into `r` as the flush encodes it. False when the row
// refuses.
bool EncodeRaw(vorn::fs::CellRow* row, RawRequest* r) {
  vorn::fs::CompressedRow* cr = r->req.add_rows();
  r->sum = vorn::fs::RowChecksum();
  const uint64_t start = r->payload.size();
  Collect(r, row->key().data(), row->key().size());
  cr->set_key_length(static_cast<uint32_t>(row->key().size()));
  vorn::fs::MutationWriter w;
  w.Init(&Collect, r);
  if (row->Encode(nullptr, &w, &r->copied, cr) != 0) return false;
  cr->set_length(static_cast<uint32_t>(r->payload.size() - start));
  cr->set_checksum(r->sum.value());
  if (!cr->has_timestamp_only()) cr->set_timestamp_only(false);
  return true;
}

// Sends rows [from, to) as a caller that encodes its own requests would.
// False when a row or a request fails.
bool PutRawRange(Setup* s, vorn::fs::RpcBinding* b, int from, int to) {
  const uint64_t limit = static_cast<uint64_t>(vorn::fs::g_PutBufferSize.load());
  vorn::fs::RpcCaller* caller = vorn::fs::SyncRpcCaller::Instance();
  auto fresh = [limit]() {
    auto r = std::make_unique<RawRequest>();
    r->payload.reserve(limit);
    return r;
  };
  std::unique_ptr<RawRequest> r = fresh();
  auto send = [&]() {
    if (r->req.rows_size() == 0) return true;
    vorn::fs::AddCredentials(r->req.mutable_creds(), nullptr, nullptr);
    *r->req.mutable_tablet_fid() = s->tablet;
    struct iovec iov = {&r->payload[0], r->payload.size()};
    vorn::fs::RpcBulk bulk;
    bulk.inCount = 1;
    bulk.in = &iov;
    vorn::fs::PutResponse resp;
    bool ok = caller->Call(b, vorn::fs::kTableProg, vorn::fs::PutProc, r->req, &resp, bulk) == 0 &&
              resp.status() == 0 && resp.acks_size() == r->req.rows_size();
    for (int k = 0; ok && k < resp.acks_size(); ++k) ok = resp.acks(k) == 0;
    s->rawRequests++;
    r = fresh();
    return ok;
  };
  for (int i = from; i < to; ++i) {
    std::unique_ptr<vorn::fs::CellRow> row(MakeRow(s->family, i));
    const uint64_t size = row->EncodedSize();
    if (r->estimated + size > limit && !send()) return false;
    if (!EncodeRaw(row.get(), r.get())) return false;
    r->estimated += size;
  }
  return send();
}

bool PutRawAll(Setup* s) {
  vorn::fs::RpcBinding* b = s->mc.Binding(1);
  std::atomic<int> failures{0};
  std::vector<std::thread> senders;
  s->rawRequests = 0;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([s, b, t, &failures] {
      const int per = kRows / kThreads;
      if (!PutRawRange(s, b, t * per, (t + 1) * per)) failures++;
    });
  }
  for (auto& w : senders) w.join();
  return failures.load() == 0;
}

// Puts every row through the put buffers from kThreads threads and
// flushes. False when a put or the flush fails.
bool PutBufferedAll(Setup* s) {
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([s, t, &failures] {
      const int per = kRows / kThreads;
      for (int i = t * per; i < (t + 1) * per; ++i) {
        vorn::fs::CellRow* r = MakeRow(s->family, i);
        if (vorn::fs::PutRow(s->table, s->client, r, r->EncodedSize(), nullptr, nullptr) != 0)
          failures++;
      }
    });
  }
  for (auto& w : writers) w.join();
  return vorn::fs::FlushPutBuffers(s->table, s->client) == 0 && failures.load() == 0;
}

// CPU time of the file server process so far, in milliseconds.
double ServerCpuMs(Setup* s) {
  char path[64];
  std::snprintf(path, sizeof(path), "/proc/%d/stat", static_cast<int>(s->mc.pid(1)));
  FILE* f = std::fopen(path, "r");
  if (f == nullptr) return 0;
  char buf[1024];
  const size_t n = std::fread(buf, 1, sizeof(buf) - 1, f);
  std::fclose(f);
  buf[n] = 0;
  // Fields 14 and 15 (utime, stime) follow the command's closing bracket.
  const char* p = std::strrchr(buf, ')');
  unsigned long long ut = 0, st = 0;
  if (p == nullptr ||
      std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &ut, &st) != 2) {
    return 0;
  }
  return 1000.0 * static_cast<double>(ut + st) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

bool MakeTable(Setup* s) {
  vorn::fs::VrnClient* c = s->client;
  s->table = vorn::bench::MakeTableByRequests(c, "bench_table", false);
  if (s->table == nullptr) return false;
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
    // Every row once through each side, untimed: the server then holds
    // every key, so that the timed runs of both sides overwrite rows, and
    // each side's pools, workers and connection are warm.
    if (!PutBufferedAll(s) || !PutRawAll(s)) {
      std::fprintf(stderr, "bench table: could not be filled\n");
      return s;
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
  const double cpu = ServerCpuMs(s);
  for (auto _ : st) {
    if (!PutBufferedAll(s)) {
      st.SkipWithError("put failed");
      return;
    }
  }
  st.counters["server_cpu"] = ServerCpuMs(s) - cpu;
  // Every call the server logged in the run: the puts (and any look-up).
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
  const double cpu = ServerCpuMs(s);
  for (auto _ : st) {
    if (!PutRawAll(s)) {
      st.SkipWithError("raw put failed");
      return;
    }
  }
  st.counters["server_cpu"] = ServerCpuMs(s) - cpu;
  st.counters["rows/s"] =
      benchmark::Counter(static_cast<double>(kRows), benchmark::Counter::kIsIterationInvariantRate);
  st.counters["requests/s"] = benchmark::Counter(static_cast<double>(s->rawRequests.load()),
                                                 benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

int main(int argc, char** argv) {
  // One run of each side per repetition, the two sides taking turns.
  for (int r = 0; r < kRepetitions; ++r) {
    for (auto [name, fn] :
         {std::pair{"put/buffered", &PutBuffered}, std::pair{"put/raw", &PutRaw}}) {
      benchmark::RegisterBenchmark(name, fn)
          ->UseRealTime()
          ->Unit(benchmark::kMillisecond)
          ->Iterations(1);
    }
  }
  vorn::bench::MedianRatioReporter reporter;
  if (!vorn::bench::RunBenchmarks(&argc, argv, &reporter)) return 1;
  std::printf(
      "\nratio of the medians of %d repetitions, time for %d rows of %zu bytes from %d "
      "threads (%d requests on the raw side):\n",
      kRepetitions, kRows, kRowBytes, kThreads, S()->rawRequests.load());
  reporter.PrintRatio("buffered puts vs raw put requests", "put/buffered", "put/raw");
  reporter.PrintRatioRange("buffered puts vs raw put requests", "put/buffered", "put/raw");
  if (S()->table != nullptr) S()->client->inodeTable()->Release(S()->table);
  return vorn::bench::StopBenchCluster(S());
}
