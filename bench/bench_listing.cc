// Listing a directory on the mini cluster (one file server process on
// 127.0.0.1), per entry, for directories of 10,000 and 100,000 files, in the
// same run:
//   - list/capi: hdfsListDirectory and hdfsFreeFileInfo, the C API's whole
//     call (path look-up, pages, records with owner and group names);
//   - list/core: what the C API calls below it, the client core's path
//     look-up and Readdirplus with the entries' names and the caches
//     filled, so that the difference is what the C API adds;
//   - list/core_bare: Readdirplus alone, without names or cache filling
//     (the core's cheapest listing);
//   - list/raw: the same pages fetched as raw readdir requests with the
//     transport's synchronous call, only counted: what the core adds.
// Repetitions are interleaved in a random order. The lines at the end give
// the ratios of the medians of the time per directory (the same entries on
// both sides, so per entry as well) with their range [our fastest / their
// slowest - our slowest / their fastest].
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_cluster.h"
#include "fs/client/fileclient/cc/core/credentials.h"
#include "fs/client/fileclient/cc/core/vrnclient.h"
#include "fs/client/fileclient/cc/libhdfs/hdfs.h"
#include "fs/client/fileclient/cc/libhdfs/start.h"
#include "fs/proto/fileserver.pb.h"
#include "fs/rpc/rpccaller.h"

namespace {

using vorn::fs::FidMsg;
using vorn::fs::VrnClient;

constexpr int kSizes[] = {10000, 100000};
constexpr int kRepetitions = 5;

struct Setup {
  vorn::minicluster::MiniCluster mc;
  hdfsFS fs = nullptr;
  VrnClient* client = nullptr;
  bool ok = false;
};

std::string DirOf(int entries) { return "/d" + std::to_string(entries); }

Setup* S() {
  static Setup* s = [] {
    Setup* s = new Setup;
    vorn::minicluster::MiniClusterOptions o;
    o.fileservers = 1;
    if (s->mc.Start(o) != 0) {
      std::fprintf(stderr, "mini cluster: %s\n", s->mc.error().c_str());
      return s;
    }
    // The C API finds the cluster through its home, and starts the library.
    setenv("VORN_HOME", s->mc.home().c_str(), 1);
    s->fs = hdfsConnect("default", 0);
    s->client = s->fs ? vorn::fs::ConnectToCluster("default", 0, false) : nullptr;
    if (s->client == nullptr) {
      std::fprintf(stderr, "no client of the mini cluster\n");
      return s;
    }
    vorn::minicluster::MakeEntriesRequest req;
    for (int n : kSizes) {
      auto* d = req.add_entries();
      d->set_kind(2);
      d->set_path(DirOf(n).substr(1));
      auto* f = req.add_entries();
      f->set_kind(1);
      f->set_path(DirOf(n).substr(1) + "/part-");
      f->set_count(n);
    }
    vorn::minicluster::MakeEntriesReply r;
    if (s->mc.MakeEntries(1, req, &r) != 0) {
      std::fprintf(stderr, "mini cluster entries: %s\n", r.message().c_str());
      return s;
    }
    s->ok = true;
    return s;
  }();
  return s;
}

void PerEntry(benchmark::State& st, int entries) {
  st.counters["us/entry"] = benchmark::Counter(
      static_cast<double>(entries) * 1e-6,
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void Capi(benchmark::State& st, int entries) {
  Setup* s = S();
  if (!s->ok) {
    st.SkipWithError("no cluster");
    return;
  }
  const std::string dir = DirOf(entries);
  for (auto _ : st) {
    int n = 0;
    hdfsFileInfo* list = hdfsListDirectory(s->fs, dir.c_str(), &n);
    if (list == nullptr || n != entries) {
      st.SkipWithError("hdfsListDirectory failed");
      return;
    }
    hdfsFreeFileInfo(list, n);
  }
  PerEntry(st, entries);
}

template <bool kBare>
void Core(benchmark::State& st, int entries) {
  Setup* s = S();
  if (!s->ok) {
    st.SkipWithError("no cluster");
    return;
  }
  const std::string dir = DirOf(entries);
  for (auto _ : st) {
    FidMsg fid;
    VrnClient::AttrList list;
    std::vector<std::string> names;
    int rc = s->client->LookupFid(dir.c_str(), nullptr, nullptr, &fid, true, nullptr, nullptr,
                                  nullptr);
    if (rc == 0) {
      rc = kBare ? s->client->Readdirplus(fid, nullptr, &list, false, false, true)
                 : s->client->Readdirplus(fid, dir.c_str(), &list, &names, false, false, false);
    }
    if (rc != 0 || list.size() != static_cast<size_t>(entries)) {
      st.SkipWithError("listing failed");
      return;
    }
  }
  PerEntry(st, entries);
}

void Raw(benchmark::State& st, int entries) {
  Setup* s = S();
  if (!s->ok) {
    st.SkipWithError("no cluster");
    return;
  }
  FidMsg dir;
  if (s->client->LookupFid(DirOf(entries).c_str(), nullptr, nullptr, &dir, true, nullptr, nullptr,
                           nullptr) != 0) {
    st.SkipWithError("no directory");
    return;
  }
  vorn::fs::RpcBinding* b = s->mc.Binding(1);
  vorn::fs::RpcCaller* caller = vorn::fs::SyncRpcCaller::Instance();
  vorn::fs::ReaddirRequest req;
  *req.mutable_fid() = dir;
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
    if (n != entries) {
      st.SkipWithError("raw listing incomplete");
      return;
    }
  }
  PerEntry(st, entries);
}

}  // namespace

int main(int argc, char** argv) {
  for (int n : kSizes) {
    for (auto [side, fn] : {std::pair{"capi", &Capi}, std::pair{"core", &Core<false>},
                            std::pair{"core_bare", &Core<true>}, std::pair{"raw", &Raw}}) {
      const std::string name = std::string("list/") + side + "/" + std::to_string(n);
      benchmark::RegisterBenchmark(name.c_str(), fn, n)
          ->UseRealTime()
          ->Unit(benchmark::kMillisecond)
          ->Repetitions(kRepetitions);
    }
  }
  vorn::bench::MedianRatioReporter reporter;
  if (!vorn::bench::RunBenchmarksInterleaved(argc, argv, &reporter)) return 1;
  std::printf("\nratios of the medians of %d repetitions, time per directory [range]:\n",
              kRepetitions);
  for (int e : kSizes) {
    const std::string k = std::to_string(e);
    std::printf("%d entries, median us per entry:", e);
    for (const char* side : {"capi", "core", "core_bare", "raw"}) {
      double ms = 0;
      if (reporter.MedianTime(std::string("list/") + side + "/" + k, &ms))
        std::printf("  %s %.2f", side, ms * 1000 / e);
    }
    std::printf("\n");
    reporter.PrintRatioRange(("hdfsListDirectory / core, " + k + " entries").c_str(),
                             "list/capi/" + k, "list/core/" + k);
    reporter.PrintRatioRange(("hdfsListDirectory / bare core, " + k + " entries").c_str(),
                             "list/capi/" + k, "list/core_bare/" + k);
    reporter.PrintRatioRange(("core / raw readdir, " + k + " entries").c_str(), "list/core/" + k,
                             "list/raw/" + k);
  }
  Setup* s = S();
  if (s->fs != nullptr) hdfsDisconnect(s->fs);
  return s->mc.Stop() == 0 ? 0 : 1;
}
