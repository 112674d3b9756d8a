// The path-to-fid cache's hit against std::unordered_map<std::string, fid>
// look-ups in the same run, under 1 and 8 threads.
//
// 400 paths of a typical shape ("/vorn/bench/dir<d>/part-<n>.data"), all
// inside the cache's 512 entries, looked up round-robin (each thread from
// its own start). Two baselines: the map behind one std::mutex, which is
// what the cache pays for (every hit renews the entry's time and moves it in
// the recency order, so a hit writes), and the bare map read without any
// lock, the floor for a string-keyed look-up. A look-up that misses (an
// entry older than the cache's lifetime after a pause between runs) puts the
// path back and is counted; the "misses" counter shows them.
//
// Each benchmark runs at least 5 repetitions; the lines at the end give,
// per thread count, the ratio of the medians (cache / baseline, real time
// per look-up: below 1 means the cache is faster) and each side's spread,
// (max - min) / median of its repetitions.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "fs/client/fileclient/cc/core/fidcache.h"
#include "fs/proto/common.pb.h"

namespace {

using vorn::fs::FidCache;
using vorn::fs::FidMsg;

constexpr int kPaths = 400;
constexpr int kRepetitions = 7;

struct Fid {
  uint32_t cid, cinum, uniq;
};

const std::vector<std::string>& Paths() {
  static const std::vector<std::string> paths = [] {
    std::vector<std::string> v;
    for (int i = 0; i < kPaths; ++i) {
      v.push_back("/vorn/bench/dir" + std::to_string(i % 17) + "/part-" + std::to_string(i) +
                  ".data");
    }
    return v;
  }();
  return paths;
}

FidMsg FidOf(int i) {
  FidMsg f;
  f.set_cid(2049);
  f.set_cinum(static_cast<uint32_t>(1000 + i));
  f.set_uniq(7);
  return f;
}

FidCache* Cache() {
  static FidCache* cache = [] {
    auto* c = new FidCache;
    c->Init(nullptr, false);
    for (int i = 0; i < kPaths; ++i) c->Insert(Paths()[i], FidOf(i), c->Ticket());
    return c;
  }();
  return cache;
}

struct Baseline {
  std::mutex mu;
  std::unordered_map<std::string, Fid> map;
};

Baseline* Base() {
  static Baseline* b = [] {
    auto* base = new Baseline;
    base->map.reserve(FidCache::kBuckets);
    for (int i = 0; i < kPaths; ++i) {
      FidMsg f = FidOf(i);
      base->map[Paths()[i]] = Fid{f.cid(), f.cinum(), f.uniq()};
    }
    return base;
  }();
  return b;
}

void CacheHit(benchmark::State& st) {
  FidCache* c = Cache();
  const auto& paths = Paths();
  int i = st.thread_index() * 53 % kPaths;
  int64_t misses = 0;
  FidMsg f;
  for (auto _ : st) {
    if (!c->Lookup(paths[i], &f)) {
      ++misses;
      c->Insert(paths[i], FidOf(i), c->Ticket());
    }
    benchmark::DoNotOptimize(f.cinum());
    if (++i == kPaths) i = 0;
  }
  st.counters["misses"] = static_cast<double>(misses);
  st.SetItemsProcessed(st.iterations());
}

void LockedMapHit(benchmark::State& st) {
  Baseline* b = Base();
  const auto& paths = Paths();
  int i = st.thread_index() * 53 % kPaths;
  FidMsg f;
  for (auto _ : st) {
    {
      std::lock_guard<std::mutex> l(b->mu);
      auto it = b->map.find(paths[i]);
      if (it != b->map.end()) {
        f.set_cid(it->second.cid);
        f.set_cinum(it->second.cinum);
        f.set_uniq(it->second.uniq);
      }
    }
    benchmark::DoNotOptimize(f.cinum());
    if (++i == kPaths) i = 0;
  }
  st.SetItemsProcessed(st.iterations());
}

void BareMapHit(benchmark::State& st) {
  const Baseline* b = Base();
  const auto& paths = Paths();
  int i = st.thread_index() * 53 % kPaths;
  FidMsg f;
  for (auto _ : st) {
    auto it = b->map.find(paths[i]);
    if (it != b->map.end()) {
      f.set_cid(it->second.cid);
      f.set_cinum(it->second.cinum);
      f.set_uniq(it->second.uniq);
    }
    benchmark::DoNotOptimize(f.cinum());
    if (++i == kPaths) i = 0;
  }
  st.SetItemsProcessed(st.iterations());
}

struct Summary {
  double median = 0, spread = 0;
};

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
      const std::string key = r.run_name.function_name + "/" + std::to_string(r.threads);
      times_[key].push_back(r.GetAdjustedRealTime());
    }
    ConsoleReporter::ReportRuns(runs);
  }

  bool Get(const std::string& key, Summary* s) const {
    auto it = times_.find(key);
    if (it == times_.end() || it->second.empty()) return false;
    std::vector<double> v = it->second;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    s->median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    s->spread = s->median > 0 ? (v.back() - v.front()) / s->median : 0;
    return true;
  }

  void PrintRatio(const std::string& what, const std::string& ours,
                  const std::string& theirs) const {
    Summary a, b;
    if (!Get(ours, &a) || !Get(theirs, &b) || b.median <= 0) return;
    std::printf("%-34s median ratio %.2f   spread: cache %.0f%%, baseline %.0f%%\n", what.c_str(),
                a.median / b.median, 100 * a.spread, 100 * b.spread);
  }

 private:
  std::map<std::string, std::vector<double>> times_;
};

void Register() {
  for (auto [name, fn] :
       {std::pair<const char*, void (*)(benchmark::State&)>{"hit/FidCache", CacheHit},
        {"hit/MutexUnorderedMap", LockedMapHit},
        {"hit/BareUnorderedMap", BareMapHit}}) {
    benchmark::RegisterBenchmark(name, fn)->Threads(1)->Threads(8)->UseRealTime()->Repetitions(
        kRepetitions);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Register();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nratio = path cache's time per hit / the baseline's (medians of %d repetitions)\n",
              kRepetitions);
  for (int t : {1, 8}) {
    const std::string suffix = "/" + std::to_string(t);
    reporter.PrintRatio("vs mutex map, " + std::to_string(t) + " threads", "hit/FidCache" + suffix,
                        "hit/MutexUnorderedMap" + suffix);
    reporter.PrintRatio("vs bare map, " + std::to_string(t) + " threads", "hit/FidCache" + suffix,
                        "hit/BareUnorderedMap" + suffix);
  }
  return 0;
}
