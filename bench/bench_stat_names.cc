// The owner and group names of a stat through the C API, on the mini
// cluster (one file server process on 127.0.0.1), in the same run:
//   - names/cached: hdfsGetPathInfo and hdfsFreeFileInfo of a path the
//     client's caches hold, the names kept by the process's name caches:
//     no request and no look-up in the user database;
//   - names/looked_up: the same stat with the name caches emptied before
//     each call, so that both names are looked up in the user database as
//     every stat did before the caches (the baseline).
// Each line gives the median time per stat, the calling thread's CPU time
// per stat, and the process's read system calls per stat (from
// /proc/self/io). The lines at the end give the ratio of the medians of the
// repetitions, cached / looked up, with each side's spread, (max - min) /
// median.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "bench/bench_cluster.h"
#include "fs/client/fileclient/cc/core/idnamecache.h"
#include "fs/client/fileclient/cc/libhdfs/hdfs.h"

namespace {

constexpr char kPath[] = "/d1/file";
constexpr int kRepetitions = 5;

struct Setup {
  vorn::minicluster::MiniCluster mc;
  hdfsFS fs = nullptr;
  bool ok = false;
};

Setup* S() {
  static Setup* s = [] {
    Setup* s = new Setup;
    vorn::minicluster::MiniClusterOptions o;
    o.fileservers = 1;
    if (s->mc.Start(o) != 0) {
      std::fprintf(stderr, "mini cluster: %s\n", s->mc.error().c_str());
      return s;
    }
    vorn::minicluster::MakeEntriesRequest req;
    auto* d = req.add_entries();
    d->set_kind(2);
    d->set_path("d1");
    auto* f = req.add_entries();
    f->set_kind(1);
    f->set_path("d1/file");
    vorn::minicluster::MakeEntriesReply r;
    if (s->mc.MakeEntries(1, req, &r) != 0) {
      std::fprintf(stderr, "mini cluster entries: %s\n", r.message().c_str());
      return s;
    }
    // The C API finds the cluster through its home, and starts the library.
    setenv("VORN_HOME", s->mc.home().c_str(), 1);
    s->fs = hdfsConnect("default", 0);
    s->ok = s->fs != nullptr;
    if (!s->ok) std::fprintf(stderr, "no connect to the mini cluster\n");
    return s;
  }();
  return s;
}

// The read system calls of the process so far; -1 when they cannot be had.
long long ReadCalls() {
  std::ifstream io("/proc/self/io");
  std::string key;
  long long v = 0;
  while (io >> key >> v) {
    if (key == "syscr:") return v;
  }
  return -1;
}

template <bool kForget>
void Names(benchmark::State& st) {
  Setup* s = S();
  hdfsFileInfo* warm = s->ok ? hdfsGetPathInfo(s->fs, kPath) : nullptr;
  if (warm == nullptr) {
    st.SkipWithError("no cluster");
    return;
  }
  hdfsFreeFileInfo(warm, 1);
  const long long before = ReadCalls();
  for (auto _ : st) {
    if (kForget) vorn::fs::ForgetCachedIdNames();
    hdfsFileInfo* info = hdfsGetPathInfo(s->fs, kPath);
    if (info == nullptr) {
      st.SkipWithError("stat failed");
      return;
    }
    benchmark::DoNotOptimize(info->mOwner);
    hdfsFreeFileInfo(info, 1);
  }
  const long long after = ReadCalls();
  if (before >= 0 && after >= 0) {
    st.counters["reads/stat"] =
        benchmark::Counter(static_cast<double>(after - before), benchmark::Counter::kAvgIterations);
  }
}

}  // namespace

int main(int argc, char** argv) {
  vorn::bench::RegisterRepeated("names/cached", &Names<false>, benchmark::kMicrosecond,
                                kRepetitions);
  vorn::bench::RegisterRepeated("names/looked_up", &Names<true>, benchmark::kMicrosecond,
                                kRepetitions);
  vorn::bench::MedianRatioReporter reporter;
  if (!vorn::bench::RunBenchmarks(&argc, argv, &reporter)) return 1;
  std::printf("\nratio of the medians of %d repetitions, time per stat of %s:\n", kRepetitions,
              kPath);
  reporter.PrintRatio("names kept vs looked up each stat", "names/cached", "names/looked_up");
  Setup* s = S();
  return s->mc.Stop() == 0 ? 0 : 1;
}
