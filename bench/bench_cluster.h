// What the benchmarks against the mini cluster share: a one-file-server
// cluster with the namespace entries a benchmark needs and a client of it,
// and a reporter that keeps each benchmark's repetitions for the ratio of
// their medians.
#ifndef VORN_BENCH_BENCH_CLUSTER_H_
#define VORN_BENCH_BENCH_CLUSTER_H_

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "fs/client/fileclient/cc/core/calldiscipline.h"
#include "fs/client/fileclient/cc/core/libstart.h"
#include "fs/client/fileclient/cc/core/vrnclient.h"
#include "testing/minicluster/minicluster.h"

namespace vorn {
namespace bench {

struct BenchCluster {
  minicluster::MiniCluster mc;
  fs::VrnClient* client = nullptr;
  // The handle the natives know `client` by, once a bench registers it.
  int64_t clientHandle = 0;
  bool ok = false;
};

// Starts the library and the cluster, makes `entries` on its file server
// and connects a (soft-mounted) client; false, with a line on standard
// error, when any step fails.
inline bool StartBenchCluster(BenchCluster* c, const minicluster::MakeEntriesRequest& entries) {
  if (fs::InitFileClient() != 0) return false;
  minicluster::MiniClusterOptions o;
  o.fileservers = 1;
  if (c->mc.Start(o) != 0) {
    std::fprintf(stderr, "mini cluster: %s\n", c->mc.error().c_str());
    return false;
  }
  minicluster::MakeEntriesReply r;
  if (c->mc.MakeEntries(1, entries, &r) != 0) {
    std::fprintf(stderr, "mini cluster entries: %s\n", r.message().c_str());
    return false;
  }
  const uint64_t cldb = (static_cast<uint64_t>(c->mc.ip(0)) << 32) | c->mc.port(0);
  fs::SetSoftMount(true);
  c->client =
      fs::CreateVrnClient(c->mc.cluster_name().c_str(), &cldb, 1, 0, 0, 0, nullptr, nullptr, false);
  return c->client != nullptr;
}

// Destroys the client and stops the cluster; the program's exit status.
inline int StopBenchCluster(BenchCluster* c) {
  fs::DestroyVrnClient(c->client);
  c->client = nullptr;
  return c->mc.Stop() == 0 ? 0 : 1;
}

class MedianRatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
      times_[r.run_name.function_name].push_back(r.GetAdjustedRealTime());
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // "<what>: median ratio R   spread: ours S%, theirs S%", the spread being
  // (max - min) / median of a side's repetitions.
  void PrintRatio(const char* what, const std::string& ours, const std::string& theirs) const {
    double a, sa, b, sb;
    if (!Median(ours, &a, &sa) || !Median(theirs, &b, &sb) || b <= 0) return;
    std::printf("%s: median ratio %.3f   spread: %s %.0f%%, %s %.0f%%\n", what, a / b, ours.c_str(),
                100 * sa, theirs.c_str(), 100 * sb);
  }
  // "<what>: ratio R [lo-hi]": R the ratio of the medians, lo and hi the
  // ratios of our fastest repetition to their slowest and of our slowest
  // to their fastest.
  void PrintRatioRange(const char* what, const std::string& ours, const std::string& theirs) const {
    double a, sa, b, sb;
    if (!Median(ours, &a, &sa) || !Median(theirs, &b, &sb) || b <= 0) return;
    const std::vector<double>& o = times_.at(ours);
    const std::vector<double>& t = times_.at(theirs);
    const double oMin = *std::min_element(o.begin(), o.end());
    const double oMax = *std::max_element(o.begin(), o.end());
    const double tMin = *std::min_element(t.begin(), t.end());
    const double tMax = *std::max_element(t.begin(), t.end());
    if (tMin <= 0) return;
    std::printf("%s: ratio %.3f [%.3f-%.3f]\n", what, a / b, oMin / tMax, oMax / tMin);
  }

  // The median of a benchmark's repetitions, in its time unit; false when
  // none ran.
  bool MedianTime(const std::string& key, double* m) const {
    double spread;
    return Median(key, m, &spread);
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

// Registers `fn` as `name`, timed on the wall clock in `unit` over
// `repetitions` repetitions (what the ratio lines compare); the caller
// chains what else the benchmark needs.
inline benchmark::internal::Benchmark* RegisterRepeated(const char* name,
                                                        void (*fn)(benchmark::State&),
                                                        benchmark::TimeUnit unit, int repetitions) {
  return benchmark::RegisterBenchmark(name, fn)->UseRealTime()->Unit(unit)->Repetitions(
      repetitions);
}

// Reads the benchmark flags and runs the registered benchmarks into
// `reporter`; false when an argument is not a benchmark flag.
inline bool RunBenchmarks(int* argc, char** argv, benchmark::BenchmarkReporter* reporter) {
  benchmark::Initialize(argc, argv);
  if (benchmark::ReportUnrecognizedArguments(*argc, argv)) return false;
  benchmark::RunSpecifiedBenchmarks(reporter);
  return true;
}

// RunBenchmarks with the repetitions interleaved in a random order unless
// the command line says otherwise, so that a drift of the machine falls on
// every side alike.
inline bool RunBenchmarksInterleaved(int argc, char** argv,
                                     benchmark::BenchmarkReporter* reporter) {
  std::vector<char*> args(argv, argv + argc);
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  bool given = false;
  for (int i = 1; i < argc; i++)
    given = given || std::strstr(argv[i], "random_interleaving") != nullptr;
  if (!given) args.push_back(interleave);
  int n = static_cast<int>(args.size());
  return RunBenchmarks(&n, args.data(), reporter);
}

}  // namespace bench
}  // namespace vorn

#endif  // VORN_BENCH_BENCH_CLUSTER_H_
