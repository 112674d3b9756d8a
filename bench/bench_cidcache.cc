// The container location cache against a std::shared_mutex-guarded
// std::unordered_map in the same run, under 1, 8 and 32 threads.
//
// hit: every look-up finds its container (1,024 containers, well inside the
// cache's 2,048 entries). miss: the threads cycle through 8,192 containers,
// so every look-up evicts and fills an entry; the "CLDB" answers in
// process at once with a ready reply, so a miss costs the cache's own work
// plus building one reply, which the baseline pays too. The ratio lines at
// the end divide the cache's time per look-up by the baseline's (real time,
// since the threads contend); below 1 means the cache is faster.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "fs/client/fileclient/cc/core/calldiscipline.h"
#include "fs/client/fileclient/cc/core/cidcache.h"
#include "fs/proto/cldb.pb.h"
#include "fs/rpc/rpcbinding.h"
#include "fs/rpc/rpccaller.h"
#include "fs/rpc/synccall.h"

namespace {

using vorn::fs::CidCache;
using vorn::fs::RpcBinding;

constexpr uint32_t kLoopback = 0x7f000001;
constexpr uint32_t kHitCids = 1024;
constexpr uint32_t kMissCids = 8192;
constexpr uint16_t kServers = 16;

// Answers every container look-up with three servers on 127.0.0.1.
class InstantCldb : public vorn::fs::RpcCaller {
 protected:
  int DoCall(RpcBinding*, uint16_t, uint16_t proc, const google::protobuf::MessageLite& req,
             google::protobuf::MessageLite* resp, const vorn::fs::RpcBulk&) override {
    if (proc == 5) {
      auto* r = static_cast<vorn::fs::cldb::ContainerRootLookupResponse*>(resp);
      r->set_status(0);
      Fill(r->mutable_container_info(), 1);
      return 0;
    }
    const auto& q = static_cast<const vorn::fs::cldb::ContainerLookupRequest&>(req);
    auto* r = static_cast<vorn::fs::cldb::ContainerLookupResponse*>(resp);
    r->set_status(0);
    Fill(r->add_container_infos(), static_cast<uint32_t>(q.cids(0)));
    return 0;
  }

 public:
  static void Fill(vorn::fs::cldb::ContainerInfo* info, uint32_t cid) {
    info->set_cid(static_cast<int32_t>(cid));
    for (int i = 0; i < 3; ++i) {
      vorn::fs::IPAddress* a = info->add_servers()->add_ips();
      a->set_ip(static_cast<int32_t>(kLoopback));
      a->set_port(static_cast<uint16_t>(6000 + (cid + i) % kServers));
    }
    *info->mutable_master() = info->servers(0);
  }
};

InstantCldb g_cldb;

std::vector<uint32_t> NoLocalIps() { return {}; }

CidCache* Cache() {
  static CidCache* cache = [] {
    vorn::fs::SetSoftMount(true);
    auto* c = new CidCache("bench", &g_cldb);
    c->SetLocalIpsForTest(&NoLocalIps);
    uint64_t cldb = (static_cast<uint64_t>(kLoopback) << 32) | 7222;
    uint32_t root;
    c->InitWithCldbs("vorn.cluster.root", 1, &cldb, &root, false);
    return c;
  }();
  return cache;
}

// The baseline: one map, readers shared, fills exclusive.
struct Baseline {
  std::shared_mutex mu;
  std::unordered_map<uint32_t, RpcBinding*> map;
};
Baseline g_base;

RpcBinding* BaselineFill(uint32_t cid) {
  vorn::fs::cldb::ContainerLookupResponse resp;
  InstantCldb::Fill(resp.add_container_infos(), cid);
  const auto& ip = resp.container_infos(0).servers(0).ips(0);
  uint32_t a = static_cast<uint32_t>(ip.ip());
  return vorn::fs::CreateBindingForIps(1, &a, static_cast<uint16_t>(ip.port()), "bench", 1, false);
}

RpcBinding* BaselineGet(uint32_t cid) {
  {
    std::shared_lock<std::shared_mutex> l(g_base.mu);
    auto it = g_base.map.find(cid);
    if (it != g_base.map.end()) return it->second;
  }
  RpcBinding* b = BaselineFill(cid);
  std::unique_lock<std::shared_mutex> l(g_base.mu);
  // Bounded like the cache: drop an arbitrary entry when full.
  if (g_base.map.size() >= vorn::fs::kCidCacheEntries) g_base.map.erase(g_base.map.begin());
  g_base.map[cid] = b;
  return b;
}

void Warm() {
  static std::once_flag once;
  std::call_once(once, [] {
    int32_t idx;
    for (uint32_t c = 1; c <= kHitCids; ++c) {
      Cache()->GetBinding(c, false, &idx);
      BaselineGet(c);
    }
  });
}

void CacheHit(benchmark::State& st) {
  Warm();
  uint32_t c = static_cast<uint32_t>(st.thread_index()) * 37u;
  int32_t idx;
  for (auto _ : st) {
    benchmark::DoNotOptimize(Cache()->GetBinding(1 + c++ % kHitCids, false, &idx));
  }
  st.SetItemsProcessed(st.iterations());
}

void BaselineHit(benchmark::State& st) {
  Warm();
  uint32_t c = static_cast<uint32_t>(st.thread_index()) * 37u;
  for (auto _ : st) benchmark::DoNotOptimize(BaselineGet(1 + c++ % kHitCids));
  st.SetItemsProcessed(st.iterations());
}

std::atomic<uint32_t> g_next{0};

void CacheMiss(benchmark::State& st) {
  Warm();
  int32_t idx;
  for (auto _ : st) {
    uint32_t c = 100000 + g_next.fetch_add(1, std::memory_order_relaxed) % kMissCids;
    benchmark::DoNotOptimize(Cache()->GetBinding(c, false, &idx));
  }
  st.SetItemsProcessed(st.iterations());
}

void BaselineMiss(benchmark::State& st) {
  Warm();
  for (auto _ : st) {
    uint32_t c = 100000 + g_next.fetch_add(1, std::memory_order_relaxed) % kMissCids;
    benchmark::DoNotOptimize(BaselineGet(c));
  }
  st.SetItemsProcessed(st.iterations());
}

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      // The fastest repetition stands for the benchmark: on a busy machine
      // the slower ones measure the neighbours.
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "min") continue;
      const std::string key = r.run_name.function_name + "/" + std::to_string(r.threads);
      const double t = r.GetAdjustedRealTime();
      auto it = times_.find(key);
      if (it == times_.end() || t < it->second) times_[key] = t;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatio(const std::string& what, const std::string& ours,
                  const std::string& theirs) const {
    auto a = times_.find(ours), b = times_.find(theirs);
    if (a == times_.end() || b == times_.end() || b->second <= 0) return;
    std::printf("%s ratio: %.2f\n", what.c_str(), a->second / b->second);
  }

 private:
  std::map<std::string, double> times_;
};

double Fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

void Register() {
  for (auto [name, fn] :
       {std::pair<const char*, void (*)(benchmark::State&)>{"hit/CidCache", CacheHit},
        {"hit/SharedMutexMap", BaselineHit},
        {"miss/CidCache", CacheMiss},
        {"miss/SharedMutexMap", BaselineMiss}}) {
    benchmark::RegisterBenchmark(name, fn)
        ->Threads(1)
        ->Threads(8)
        ->Threads(32)
        ->UseRealTime()
        ->ComputeStatistics("min", Fastest);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Register();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nratio = container cache's time per look-up / shared-mutex map's\n");
  for (const char* op : {"hit", "miss"}) {
    for (int t : {1, 8, 32}) {
      std::string suffix = "/" + std::to_string(t);
      reporter.PrintRatio(std::string(op) + " " + std::to_string(t) + " threads",
                          std::string(op) + "/CidCache" + suffix,
                          std::string(op) + "/SharedMutexMap" + suffix);
    }
  }
  return 0;
}
