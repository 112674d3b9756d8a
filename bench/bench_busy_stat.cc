// Stats of one path while other threads of the same client write, on the
// mini cluster (two file server processes on 127.0.0.1): the stat's server
// answers its path walks and attribute fetches 20 ms late (its delay
// fault), the writers' files live on the other server, which answers at
// once. Each repetition starts with the path out of the path cache, so its
// first stat walks; the rest are answered from the caches unless the
// writers' changes make the client refuse what the walk and fetches bring.
//   - stat/quiet: 200 stats, no writer (the baseline);
//   - stat/busy: the same while 8 threads write and close files.
// Each reports calls_per_stat, the walks and fetches the stat's server got
// per stat. The lines at the end give the ratio of the medians (busy /
// quiet) of the time per stat and both sides' calls per stat.
#include <benchmark/benchmark.h>
#include <sys/uio.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_cluster.h"
#include "fs/client/fileclient/cc/core/fileattr.h"
#include "fs/client/fileclient/cc/core/inode.h"
#include "fs/client/fileclient/cc/core/libstart.h"
#include "fs/client/fileclient/cc/core/vrnclient.h"
#include "fs/proto/fileserver.pb.h"
#include "testing/minicluster/minicluster.h"

namespace {

using vorn::fs::FidMsg;
using vorn::fs::VrnClient;

constexpr char kPath[] = "/quiet/file";
constexpr int kRepetitions = 5;
constexpr int kStats = 200;
constexpr int kWriters = 8;
constexpr uint32_t kDelayMs = 20;
// Each writer's bound: files made, and writes of 4 KiB to each.
constexpr int kMaxFilesPerWriter = 100000;
constexpr int kWritesPerFile = 32;
// Writes done before the stats start.
constexpr uint64_t kWarmWrites = 2000;

struct Setup {
  vorn::minicluster::MiniCluster mc;
  VrnClient* client = nullptr;
  FidMsg busyDir;  // on file server 2
  bool ok = false;
};

bool Start(Setup* s) {
  if (vorn::fs::InitFileClient() != 0) return false;
  vorn::minicluster::MiniClusterOptions o;
  o.fileservers = 2;
  if (s->mc.Start(o) != 0) {
    std::fprintf(stderr, "mini cluster: %s\n", s->mc.error().c_str());
    return false;
  }
  vorn::minicluster::MakeEntriesRequest req;
  auto* d = req.add_entries();
  d->set_kind(2);
  d->set_path("quiet");
  auto* f = req.add_entries();
  f->set_kind(1);
  f->set_path("quiet/file");
  vorn::minicluster::MakeEntriesReply r;
  if (s->mc.MakeEntries(1, req, &r) != 0) {
    std::fprintf(stderr, "mini cluster entries: %s\n", r.message().c_str());
    return false;
  }
  const uint64_t cldb = (static_cast<uint64_t>(s->mc.ip(0)) << 32) | s->mc.port(0);
  vorn::fs::SetSoftMount(true);
  s->client = vorn::fs::CreateVrnClient(s->mc.cluster_name().c_str(), &cldb, 1, 0, 0, 0, nullptr,
                                        nullptr, false);
  if (s->client == nullptr) return false;
  if (s->client->LookupVolumeRoot("vol2", vorn::fs::VolLinkWriteable, &s->busyDir, nullptr,
                                  nullptr) != 0) {
    std::fprintf(stderr, "no volume on file server 2\n");
    return false;
  }
  // The stat's server is the slow one, for every call from now on.
  vorn::minicluster::FaultSpec slow;
  slow.set_program(vorn::fs::kFileServerProg);
  slow.set_action(static_cast<uint32_t>(vorn::minicluster::FaultAction::kDelay));
  slow.set_delay_ms(kDelayMs);
  slow.set_times(0);
  for (uint32_t proc : {vorn::fs::GetattrProc, vorn::fs::PathWalkPlusProc}) {
    slow.set_procedure(proc);
    if (s->mc.AddFault(1, slow) != 0) return false;
  }
  return true;
}

Setup* S() {
  static Setup* s = [] {
    Setup* s = new Setup;
    s->ok = Start(s);
    return s;
  }();
  return s;
}

bool Stat(Setup* s, FidMsg* fid) {
  vorn::fs::FileAttr attr;
  return s->client->LookupFid(kPath, nullptr, nullptr, fid, true, nullptr, &attr, nullptr) == 0;
}

uint64_t StatCalls(Setup* s) {
  uint64_t n = 0;
  for (uint32_t proc : {vorn::fs::GetattrProc, vorn::fs::PathWalkPlusProc}) {
    vorn::minicluster::GetLogReply log;
    if (s->mc.Control(1).GetLog(0, vorn::fs::kFileServerProg, proc, &log) == 0) {
      n += static_cast<uint64_t>(log.calls_size());
    }
  }
  return n;
}

// Writes files of 32 writes of 4 KiB each below the busy directory, one
// after another, until stop (or its bound); counts the writes.
void Writer(Setup* s, int id, const std::atomic<bool>* stop, std::atomic<uint64_t>* writes) {
  const std::string data(4096, 'x');
  struct iovec v = {const_cast<char*>(data.data()), data.size()};
  for (int n = 0; n < kMaxFilesPerWriter && !stop->load(); ++n) {
    vorn::fs::FileAttr attr;
    attr.mode = 0644;
    int err = 0;
    const std::string name = "w" + std::to_string(id) + "-" + std::to_string(n % 8);
    vorn::fs::Inode* w =
        s->client->Create(s->busyDir, name.c_str(), attr, nullptr, &err, nullptr, nullptr);
    if (w == nullptr) {
      std::fprintf(stderr, "writer %d: create failed, %d\n", id, err);
      return;
    }
    for (int i = 0; i < kWritesPerFile && !stop->load(); ++i) {
      if (s->client->Write(w, static_cast<uint64_t>(i) * data.size(),
                           static_cast<int32_t>(data.size()), 1, &v) > 0) {
        writes->fetch_add(1, std::memory_order_relaxed);
      }
      // Each write goes out at once: a reply, and a change noted, apiece.
      s->client->StartFlush(w);
    }
    s->client->Close(w);
  }
}

void Run(benchmark::State& st, bool busy) {
  Setup* s = S();
  if (!s->ok) {
    st.SkipWithError("no cluster");
    return;
  }
  // Neither the path nor the file's attributes cached: the first stat walks.
  FidMsg fid;
  if (!Stat(s, &fid)) {
    st.SkipWithError("stat failed");
    return;
  }
  s->client->RemoveFidCacheEntry(kPath, &fid);
  s->client->DropInode(fid);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> writes{0};
  std::vector<std::thread> writers;
  if (busy) {
    for (int i = 0; i < kWriters; ++i) writers.emplace_back(Writer, s, i, &stop, &writes);
    // The writers get going first (at most 10 s).
    for (int i = 0; i < 1000 && writes.load() < kWarmWrites; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  const uint64_t before = StatCalls(s);
  bool failed = false;
  for (auto _ : st) {
    if (!Stat(s, &fid)) {
      failed = true;
      break;
    }
  }
  const uint64_t calls = StatCalls(s) - before;
  stop.store(true);
  for (auto& t : writers) t.join();
  if (failed) {
    st.SkipWithError("stat failed");
    return;
  }
  st.counters["writes"] = static_cast<double>(writes.load());
  st.counters["calls_per_stat"] =
      static_cast<double>(calls) / static_cast<double>(st.iterations());
}

void Quiet(benchmark::State& st) { Run(st, false); }
void Busy(benchmark::State& st) { Run(st, true); }

}  // namespace

int main(int argc, char** argv) {
  for (auto [name, fn] : {std::pair{"stat/quiet", &Quiet}, std::pair{"stat/busy", &Busy}}) {
    vorn::bench::RegisterRepeated(name, fn, benchmark::kMicrosecond, kRepetitions)
        ->Iterations(kStats);
  }
  vorn::bench::MedianRatioReporter reporter;
  if (!vorn::bench::RunBenchmarks(&argc, argv, &reporter)) return 1;
  std::printf("\nratio of the medians of %d repetitions, time per stat of %s (%d stats each):\n",
              kRepetitions, kPath, kStats);
  reporter.PrintRatio("busy (8 writers) vs quiet", "stat/busy", "stat/quiet");
  Setup* s = S();
  vorn::fs::DestroyVrnClient(s->client);
  return s->mc.Stop() == 0 ? 0 : 1;
}
