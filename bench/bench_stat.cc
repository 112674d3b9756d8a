// The cost of a stat on the mini cluster (one file server process on
// 127.0.0.1), in the same run:
//   - stat/cached: LookupFid of a path the path-to-fid cache holds, with its
//     attributes (fresh in the inode table): no request at all;
//   - stat/walked: the same path after its cache entry is dropped, so each
//     stat walks it with one path-walk request;
//   - stat/raw_walk: that path-walk request (root fid, three components)
//     sent with the transport's synchronous call: the baseline of a walk.
// The lines at the end give the ratios of the medians (walked / raw: what
// the client adds to a walk; cached / raw: what the cache saves) and each
// side's spread, (max - min) / median of its repetitions.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "fs/client/fileclient/cc/calldiscipline.h"
#include "fs/client/fileclient/cc/credentials.h"
#include "fs/client/fileclient/cc/fileattr.h"
#include "fs/client/fileclient/cc/libstart.h"
#include "fs/client/fileclient/cc/vrnclient.h"
#include "fs/proto/fileserver.pb.h"
#include "fs/rpc/rpccaller.h"
#include "testing/minicluster/minicluster.h"

namespace {

using vorn::fs::FidMsg;
using vorn::fs::VrnClient;

constexpr char kPath[] = "/d1/d2/file";
constexpr int kRepetitions = 5;

struct Setup {
  vorn::minicluster::MiniCluster mc;
  VrnClient* client = nullptr;
  FidMsg root;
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
    for (const char* dir : {"d1", "d1/d2"}) {
      auto* d = req.add_entries();
      d->set_kind(2);
      d->set_path(dir);
    }
    auto* f = req.add_entries();
    f->set_kind(1);
    f->set_path("d1/d2/file");
    vorn::minicluster::MakeEntriesReply r;
    if (s->mc.MakeEntries(1, req, &r) != 0) return s;
    const uint64_t cldb = (static_cast<uint64_t>(s->mc.ip(0)) << 32) | s->mc.port(0);
    vorn::fs::SetSoftMount(true);
    s->client = vorn::fs::CreateVrnClient(s->mc.cluster_name().c_str(), &cldb, 1, 0, 0, 0, nullptr,
                                          nullptr, false);
    if (s->client == nullptr) return s;
    s->client->GetRootFid(&s->root);
    s->ok = true;
    return s;
  }();
  return s;
}

bool Stat(Setup* s) {
  FidMsg fid;
  vorn::fs::FileAttr attr;
  return s->client->LookupFid(kPath, nullptr, nullptr, &fid, true, nullptr, &attr, nullptr) == 0;
}

void StatCached(benchmark::State& st) {
  Setup* s = S();
  if (!s->ok || !Stat(s)) {
    st.SkipWithError("no cluster");
    return;
  }
  for (auto _ : st) {
    if (!Stat(s)) {
      st.SkipWithError("stat failed");
      return;
    }
  }
}

void StatWalked(benchmark::State& st) {
  Setup* s = S();
  if (!s->ok) {
    st.SkipWithError("no cluster");
    return;
  }
  FidMsg dropped;
  for (auto _ : st) {
    s->client->RemoveFidCacheEntry(kPath, &dropped);
    if (!Stat(s)) {
      st.SkipWithError("stat failed");
      return;
    }
  }
}

void RawWalk(benchmark::State& st) {
  Setup* s = S();
  if (!s->ok) {
    st.SkipWithError("no cluster");
    return;
  }
  vorn::fs::RpcBinding* b = s->mc.Binding(1);
  vorn::fs::RpcCaller* caller = vorn::fs::SyncRpcCaller::Instance();
  vorn::fs::PathWalkPlusRequest req;
  *req.mutable_fid() = s->root;
  for (const char* c : {"d1", "d2", "file"}) req.add_components(c);
  vorn::fs::FillRequestCreds(req.mutable_creds());
  vorn::fs::PathWalkPlusResponse resp;
  for (auto _ : st) {
    resp.Clear();
    if (caller->Call(b, vorn::fs::kFileServerProg, vorn::fs::PathWalkPlusProc, req, &resp) != 0 ||
        resp.status() != 0 || resp.components_size() != 3) {
      st.SkipWithError("walk failed");
      return;
    }
  }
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
  void PrintRatio(const char* what, const std::string& ours, const std::string& theirs) const {
    double a, sa, b, sb;
    if (!Median(ours, &a, &sa) || !Median(theirs, &b, &sb) || b <= 0) return;
    std::printf("%s: median ratio %.3f   spread: %s %.0f%%, %s %.0f%%\n", what, a / b, ours.c_str(),
                100 * sa, theirs.c_str(), 100 * sb);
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
  for (auto [name, fn] :
       {std::pair{"stat/cached", &StatCached}, std::pair{"stat/walked", &StatWalked},
        std::pair{"stat/raw_walk", &RawWalk}}) {
    benchmark::RegisterBenchmark(name, fn)
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond)
        ->Repetitions(kRepetitions);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nratios of the medians of %d repetitions, time per stat of %s:\n", kRepetitions,
              kPath);
  reporter.PrintRatio("walked stat vs raw walk request", "stat/walked", "stat/raw_walk");
  reporter.PrintRatio("cached stat vs raw walk request", "stat/cached", "stat/raw_walk");
  Setup* s = S();
  vorn::fs::DestroyVrnClient(s->client);
  s->client = nullptr;
  return s->mc.Stop() == 0 ? 0 : 1;
}
