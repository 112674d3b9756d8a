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
#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "fs/client/fileclient/cc/credentials.h"
#include "fs/client/fileclient/cc/libstart.h"
#include "fs/client/fileclient/cc/vrnclient.h"
#include "fs/proto/fileserver.pb.h"
#include "fs/rpc/rpccaller.h"
#include "testing/minicluster/minicluster.h"

namespace {

using vorn::fs::FidMsg;
using vorn::fs::VrnClient;

constexpr int kEntries = 10000;
constexpr int kRepetitions = 5;

struct Setup {
  vorn::minicluster::MiniCluster mc;
  VrnClient* client = nullptr;
  FidMsg dir;
  bool ok = false;
};

Setup* S() {
  static Setup* s = [] {
    Setup* s = new Setup;
    if (vorn::fs::InitFileClient() != 0) return s;
    vorn::minicluster::MiniClusterOptions o;
    o.fileservers = 1;
    if (s->mc.Start(o) != 0) {
      std::fprintf(stderr, "mini cluster: %s\n", s->mc.error().c_str());
      return s;
    }
    vorn::minicluster::MakeEntriesRequest req;
    auto* d = req.add_entries();
    d->set_kind(2);
    d->set_path("big");
    auto* f = req.add_entries();
    f->set_kind(1);
    f->set_path("big/part-");
    f->set_count(kEntries);
    vorn::minicluster::MakeEntriesReply r;
    if (s->mc.MakeEntries(1, req, &r) != 0) return s;
    const uint64_t cldb = (static_cast<uint64_t>(s->mc.ip(0)) << 32) | s->mc.port(0);
    vorn::fs::SetSoftMount(true);
    s->client = vorn::fs::CreateVrnClient(s->mc.cluster_name().c_str(), &cldb, 1, 0, 0, 0, nullptr,
                                          nullptr, false);
    if (s->client == nullptr) return s;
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

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
      times_[r.run_name.function_name].push_back(r.GetAdjustedRealTime());
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatio(const std::string& ours, const std::string& theirs) const {
    double a, sa, b, sb;
    if (!Median(ours, &a, &sa) || !Median(theirs, &b, &sb) || b <= 0) return;
    std::printf("listing vs raw readdir: median ratio %.2f   spread: listing %.0f%%, raw %.0f%%\n",
                a / b, 100 * sa, 100 * sb);
  }

 private:
  bool Median(const std::string& key, double* m, double* spread) const {
    auto it = times_.find(key);
    if (it == times_.end() || it->second.empty()) return false;
    std::vector<double> v = it->second;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    *m = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    *spread = *m > 0 ? (v.back() - v.front()) / *m : 0;
    return true;
  }
  std::map<std::string, std::vector<double>> times_;
};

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
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf(
      "\nratio = Readdirplus time per %d-entry directory / raw readdir pages' "
      "(medians of %d repetitions)\n",
      kEntries, kRepetitions);
  reporter.PrintRatio("list/Readdirplus", "list/RawReaddir");
  Setup* s = S();
  vorn::fs::DestroyVrnClient(s->client);
  s->client = nullptr;
  return s->mc.Stop() == 0 ? 0 : 1;
}
