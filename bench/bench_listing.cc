// Listing a directory of 10,000 files on the mini cluster (one file server
// process on 127.0.0.1): the client's Readdirplus against the same pages
// fetched as raw readdir requests with the transport's synchronous call, in
// the same run and over the same binding's server.
//
// Both sides ask for the same page sizes and page by the last cookie; the
// baseline only counts the entries, so the difference is what the listing
// adds per entry: converting attributes, allocating and naming a record,
// the retry discipline's bookkeeping per page. The counter "entries/s" is
// the rate; the lines at the end give the ratio of the medians (listing
// time / raw time per directory: 1 means the listing adds nothing) and each
// side's spread, (max - min) / median of its repetitions.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "bench/bench_cluster.h"
#include "fs/client/fileclient/cc/core/credentials.h"
#include "fs/client/fileclient/cc/core/vrnclient.h"
#include "fs/proto/fileserver.pb.h"
#include "fs/rpc/rpccaller.h"

namespace {

using vorn::fs::FidMsg;
using vorn::fs::VrnClient;

constexpr int kEntries = 10000;
constexpr int kRepetitions = 5;

struct Setup : vorn::bench::BenchCluster {
  FidMsg dir;
};

Setup* S() {
  static Setup* s = [] {
    Setup* s = new Setup;
    vorn::minicluster::MakeEntriesRequest req;
    auto* d = req.add_entries();
    d->set_kind(2);
    d->set_path("big");
    auto* f = req.add_entries();
    f->set_kind(1);
    f->set_path("big/part-");
    f->set_count(kEntries);
    if (!vorn::bench::StartBenchCluster(s, req)) return s;
    if (s->client->LookupFid("/big", nullptr, nullptr, &s->dir, true, nullptr, nullptr, nullptr))
      return s;
    s->ok = true;
    return s;
  }();
  return s;
}

void Readdirplus(benchmark::State& st) {
  Setup* s = S();
  if (!s->ok) {
    st.SkipWithError("no cluster");
    return;
  }
  for (auto _ : st) {
    VrnClient::AttrList list;
    if (s->client->Readdirplus(s->dir, nullptr, &list, false, false, true) != 0 ||
        list.size() != static_cast<size_t>(kEntries)) {
      st.SkipWithError("listing failed");
      return;
    }
  }
  st.counters["entries/s"] = benchmark::Counter(static_cast<double>(kEntries),
                                                benchmark::Counter::kIsIterationInvariantRate);
}

void RawReaddir(benchmark::State& st) {
  Setup* s = S();
  if (!s->ok) {
    st.SkipWithError("no cluster");
    return;
  }
  vorn::fs::RpcBinding* b = s->mc.Binding(1);
  vorn::fs::RpcCaller* caller = vorn::fs::SyncRpcCaller::Instance();
  vorn::fs::ReaddirRequest req;
  *req.mutable_fid() = s->dir;
  req.set_need_attr(true);
  req.set_dir_count(16384);
  req.set_max_count(1048576);
  vorn::fs::FillRequestCreds(req.mutable_creds());
  vorn::fs::ReaddirResponse resp;
  for (auto _ : st) {
    uint64_t cookie = 0;
    int n = 0;
    for (;;) {
      req.set_cookie(cookie);
      resp.Clear();
      if (caller->Call(b, vorn::fs::kFileServerProg, vorn::fs::ReaddirProc, req, &resp) != 0 ||
          resp.status() != 0) {
        st.SkipWithError("readdir failed");
        return;
      }
      for (const auto& e : resp.entries()) {
        cookie = e.cookie();
        if (e.name() != "." && e.name() != "..") ++n;
      }
      if (resp.eod() || resp.entries_size() == 0) break;
    }
    if (n != kEntries) {
      st.SkipWithError("raw listing incomplete");
      return;
    }
  }
  st.counters["entries/s"] = benchmark::Counter(static_cast<double>(kEntries),
                                                benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("list/Readdirplus", Readdirplus)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond)
      ->Repetitions(kRepetitions);
  benchmark::RegisterBenchmark("list/RawReaddir", RawReaddir)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond)
      ->Repetitions(kRepetitions);
  vorn::bench::MedianRatioReporter reporter;
  if (!vorn::bench::RunBenchmarks(&argc, argv, &reporter)) return 1;
  std::printf(
      "\nratio = Readdirplus time per %d-entry directory / raw readdir pages' "
      "(medians of %d repetitions)\n",
      kEntries, kRepetitions);
  reporter.PrintRatio("listing vs raw readdir", "list/Readdirplus", "list/RawReaddir");
  return vorn::bench::StopBenchCluster(S());
}
