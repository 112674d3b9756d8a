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

#include <cstdio>
#include <string>

#include "bench/bench_cluster.h"
#include "fs/client/fileclient/cc/core/credentials.h"
#include "fs/client/fileclient/cc/core/fileattr.h"
#include "fs/client/fileclient/cc/core/vrnclient.h"
#include "fs/proto/fileserver.pb.h"
#include "fs/rpc/rpccaller.h"

namespace {

using vorn::fs::FidMsg;
using vorn::fs::VrnClient;

constexpr char kPath[] = "/d1/d2/file";
constexpr int kRepetitions = 5;

struct Setup : vorn::bench::BenchCluster {
  FidMsg root;
};

Setup* S() {
  static Setup* s = [] {
    Setup* s = new Setup;
    vorn::minicluster::MakeEntriesRequest req;
    for (const char* dir : {"d1", "d1/d2"}) {
      auto* d = req.add_entries();
      d->set_kind(2);
      d->set_path(dir);
    }
    auto* f = req.add_entries();
    f->set_kind(1);
    f->set_path("d1/d2/file");
    if (!vorn::bench::StartBenchCluster(s, req)) return s;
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

}  // namespace

int main(int argc, char** argv) {
  for (auto [name, fn] :
       {std::pair{"stat/cached", &StatCached}, std::pair{"stat/walked", &StatWalked},
        std::pair{"stat/raw_walk", &RawWalk}}) {
    vorn::bench::RegisterRepeated(name, fn, benchmark::kMicrosecond, kRepetitions);
  }
  vorn::bench::MedianRatioReporter reporter;
  if (!vorn::bench::RunBenchmarks(&argc, argv, &reporter)) return 1;
  std::printf("\nratios of the medians of %d repetitions, time per stat of %s:\n", kRepetitions,
              kPath);
  reporter.PrintRatio("walked stat vs raw walk request", "stat/walked", "stat/raw_walk");
  reporter.PrintRatio("cached stat vs raw walk request", "stat/cached", "stat/raw_walk");
  return vorn::bench::StopBenchCluster(S());
}
