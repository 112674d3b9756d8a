// A stat the caches answer, through the C API of two builds of the library,
// side by side in one run: what it costs, and that it sends nothing while
// what the caches hold is within its life.
//
// Processes:
//   - the mini cluster (a CLDB and one file server), as its shell program;
//   - one client process per library, this program again with --worker
//     PATH: it opens that library (dlopen, RTLD_LOCAL) and calls its hdfs*
//     functions through dlsym, so that one binary drives both builds and
//     neither is ever loaded into a process that held the other.
// The files stated, /st/f<r> for repetition r, are made by the cluster's
// control program: no client has them cached before its first stat. Each
// repetition, each client stats its file once (the walk that fills its
// caches), then the timed pass: kStats hdfsGetPathInfo of the same path,
// well inside the caches' life of 3 s. The calls the CLDB and the file
// server logged during the timed pass are counted (their control
// programs, which log nothing of their own): a cached stat sends none,
// while the first stat's calls show that the count sees them.
// Which client goes first alternates.
// Reported: nanoseconds per stat (median [min-max]), calls sent per timed
// pass (the most of any pass), those of the first stat (the fewest), and
// B / A, the ratio of the medians with its
// range [B's fastest / A's slowest - B's slowest / A's fastest].
//
//   bench_stat_ab --lib-a PATH --lib-b PATH [--reps N] [--stats N]
#include <dlfcn.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_passes.h"
// Types only: the functions come from the library a worker opens.
#include "fs/client/fileclient/cc/libhdfs/hdfs.h"
#include "testing/minicluster/control.pb.h"
#include "testing/minicluster/rpc_client.h"

namespace {

using vorn::bench::CpuSeconds;
using vorn::bench::Max;
using vorn::bench::Median;
using vorn::bench::Min;
using vorn::bench::Now;
using vorn::bench::RealPath;
using vorn::bench::Resolve;

constexpr int kDefaultStats = 50000;
constexpr uint32_t kLoopback = 0x7f000001;

// --- a client process (--worker LIBRARY)

struct Api {
  decltype(&hdfsConnect) connect = nullptr;
  decltype(&hdfsDisconnect) disconnect = nullptr;
  decltype(&hdfsGetPathInfo) getPathInfo = nullptr;
  decltype(&hdfsFreeFileInfo) freeFileInfo = nullptr;
};

// Opens the library and checks that its hdfsGetPathInfo is the one that
// will be called: a symbol from anywhere else would measure the wrong build.
bool LoadApi(const char* path, Api* api) {
  void* lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    std::fprintf(stderr, "worker: %s\n", dlerror());
    return false;
  }
  if (!Resolve(lib, "hdfsConnect", &api->connect) ||
      !Resolve(lib, "hdfsDisconnect", &api->disconnect) ||
      !Resolve(lib, "hdfsGetPathInfo", &api->getPathInfo) ||
      !Resolve(lib, "hdfsFreeFileInfo", &api->freeFileInfo))
    return false;
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(api->getPathInfo), &info) == 0 ||
      info.dli_fname == nullptr || RealPath(info.dli_fname) != RealPath(path)) {
    std::fprintf(stderr, "worker: hdfsGetPathInfo is not from %s\n", path);
    return false;
  }
  return true;
}

bool StatOnce(const Api& api, hdfsFS fs, const char* path) {
  hdfsFileInfo* info = api.getPathInfo(fs, path);
  if (info == nullptr) return false;
  api.freeFileInfo(info, 1);
  return true;
}

// Commands, a line each on standard input; a line each back on standard
// output: "ok SECONDS CPU" or "fail".
//   warm PATH      one stat
//   stat PATH N    N stats
int WorkerMain(const char* library) {
  Api api;
  hdfsFS fs = nullptr;
  if (LoadApi(library, &api)) fs = api.connect("default", 0);
  if (fs == nullptr) {
    std::printf("fail start\n");
    std::fflush(stdout);
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  char line[512];
  while (std::fgets(line, sizeof(line), stdin) != nullptr) {
    char path[256] = {0};
    long n = 0;
    bool ok = false;
    const double c0 = CpuSeconds(RUSAGE_SELF);
    const double t0 = Now();
    if (std::sscanf(line, "warm %255s", path) == 1) {
      ok = StatOnce(api, fs, path);
    } else if (std::sscanf(line, "stat %255s %ld", path, &n) == 2) {
      ok = n > 0;
      for (long i = 0; i < n && ok; ++i) ok = StatOnce(api, fs, path);
    }
    vorn::bench::AnswerPass(ok, t0, c0);
  }
  api.disconnect(fs);
  return 0;
}

// --- the driver

using Proc = vorn::bench::Piped;

struct Cluster {
  Proc proc;
  std::string home;
  uint16_t cldb = 0, fileserver = 0;
};

// The launcher prints its VORN_HOME and the servers' addresses, then
// "started in ..."; it stops the cluster when its standard input closes.
bool StartCluster(Cluster* c) {
  if (!vorn::bench::SpawnPiped({VORN_BENCH_MINICLUSTER, "run", "--fileservers", "1"}, &c->proc))
    return false;
  char line[4096];
  unsigned port = 0;
  while (std::fgets(line, sizeof(line), c->proc.out) != nullptr) {
    line[std::strcspn(line, "\n")] = '\0';
    if (std::strncmp(line, "VORN_HOME=", 10) == 0) c->home = line + 10;
    if (std::sscanf(line, "CLDB=127.0.0.1:%u", &port) == 1) c->cldb = static_cast<uint16_t>(port);
    if (std::sscanf(line, "FILESERVER1=127.0.0.1:%u", &port) == 1)
      c->fileserver = static_cast<uint16_t>(port);
    if (std::strncmp(line, "started in", 10) == 0)
      return !c->home.empty() && c->cldb != 0 && c->fileserver != 0;
  }
  return false;
}

// The calls the CLDB and the file server have logged so far, or -1.
long long CallsLogged(const Cluster& c) {
  long long sum = 0;
  for (uint16_t port : {c.cldb, c.fileserver}) {
    vorn::minicluster::InfoReply r;
    if (vorn::minicluster::ControlClient(kLoopback, port).Info(&r) != 0) return -1;
    sum += static_cast<long long>(r.calls());
  }
  return sum;
}

bool MakeFiles(const Cluster& c, int count) {
  vorn::minicluster::MakeEntriesRequest req;
  auto* d = req.add_entries();
  d->set_kind(2);
  d->set_path("st");
  for (int i = 0; i < count; ++i) {
    auto* f = req.add_entries();
    f->set_kind(1);
    f->set_path("st/f" + std::to_string(i));
  }
  vorn::minicluster::MakeEntriesReply r;
  return vorn::minicluster::ControlClient(kLoopback, c.fileserver)
             .Call(vorn::minicluster::MakeEntriesProc, req, &r) == 0;
}

struct Side {
  std::vector<double> nsPerStat;
  long long mostSent = 0;
  // Calls of the stat that filled the caches: shows that the count sees a
  // stat's calls at all.
  long long fewestFirst = LLONG_MAX;
};

int Driver(const std::string& self, const std::string (&libs)[2], int reps, int stats) {
  std::string lib[2];
  for (int i = 0; i < 2; i++) {
    lib[i] = RealPath(libs[i].c_str());
    if (lib[i].empty()) {
      std::fprintf(stderr, "%s: no such library\n", libs[i].c_str());
      return 1;
    }
  }
  Cluster mc;
  if (!StartCluster(&mc)) {
    std::fprintf(stderr, "the mini cluster did not start\n");
    return 1;
  }
  setenv("VORN_HOME", mc.home.c_str(), 1);
  if (vorn::minicluster::EnsureRpcStarted() != 0 || !MakeFiles(mc, reps)) {
    std::fprintf(stderr, "making the files failed\n");
    return 1;
  }
  Proc workers[2];
  for (int i = 0; i < 2; i++) {
    if (!vorn::bench::SpawnPiped({self, "--worker", lib[i]}, &workers[i]) ||
        !vorn::bench::WorkerReady(&workers[i])) {
      std::fprintf(stderr, "the client process of %s did not start\n", lib[i].c_str());
      return 1;
    }
  }
  std::printf("%d repetitions of %d cached stats each\n  A: %s\n  B: %s\n", reps, stats,
              lib[0].c_str(), lib[1].c_str());
  std::fflush(stdout);
  Side sides[2];
  double s, c;
  for (int r = 0; r < reps; r++) {
    const std::string path = "/st/f" + std::to_string(r);
    for (int k = 0; k < 2; k++) {
      const int l = (r % 2 == 0) ? k : 1 - k;
      const long long cold = CallsLogged(mc);
      if (!vorn::bench::AskWorker(&workers[l], "warm " + path, &s, &c)) {
        std::fprintf(stderr, "%c: the stat of %s failed\n", "AB"[l], path.c_str());
        return 1;
      }
      const long long before = CallsLogged(mc);
      sides[l].fewestFirst = std::min(sides[l].fewestFirst, before - cold);
      const bool ok = vorn::bench::AskWorker(
          &workers[l], "stat " + path + " " + std::to_string(stats), &s, &c);
      const long long after = CallsLogged(mc);
      if (!ok || before < 0 || after < 0) {
        std::fprintf(stderr, "%c: the stats of %s failed\n", "AB"[l], path.c_str());
        return 1;
      }
      sides[l].nsPerStat.push_back(s * 1e9 / stats);
      sides[l].mostSent = std::max(sides[l].mostSent, after - before);
      std::fprintf(stderr, "%d/%d %c %.0f ns/stat, %lld calls sent, pass %.3f s\n", r + 1, reps,
                   "AB"[l], s * 1e9 / stats, after - before, s);
    }
  }
  std::printf("\n%-4s %28s %22s %18s\n", "lib", "ns per cached stat", "calls sent per pass",
              "first stat's calls");
  for (int l = 0; l < 2; l++) {
    const Side& x = sides[l];
    char ns[64];
    std::snprintf(ns, sizeof(ns), "%.0f [%.0f-%.0f]", Median(x.nsPerStat), Min(x.nsPerStat),
                  Max(x.nsPerStat));
    std::printf("%-4c %28s %22lld %18lld\n", "AB"[l], ns, x.mostSent, x.fewestFirst);
  }
  const Side& a = sides[0];
  const Side& b = sides[1];
  std::printf("\nB / A, ratio of the medians [range] (below 1: B takes less): %.3f [%.3f-%.3f]\n",
              Median(b.nsPerStat) / Median(a.nsPerStat), Min(b.nsPerStat) / Max(a.nsPerStat),
              Max(b.nsPerStat) / Min(a.nsPerStat));
  std::fflush(stdout);

  for (Proc& w : workers) vorn::bench::EndPiped(&w);
  // Its input's end stops the cluster; it exits once every server ended.
  std::fclose(mc.proc.in);
  mc.proc.in = nullptr;
  int mcStatus = 1;
  waitpid(mc.proc.pid, &mcStatus, 0);
  std::fclose(mc.proc.out);
  return mcStatus == 0 && a.mostSent == 0 && b.mostSent == 0 ? 0 : 1;
}

int Usage() {
  std::fprintf(stderr, "usage: bench_stat_ab --lib-a PATH --lib-b PATH [--reps N] [--stats N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  if (argc == 3 && std::strcmp(argv[1], "--worker") == 0) return WorkerMain(argv[2]);
  std::string libs[2];
  int reps = 9;
  int stats = kDefaultStats;
  if (argc % 2 == 0) return Usage();
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--lib-a") == 0) {
      libs[0] = argv[i + 1];
    } else if (std::strcmp(argv[i], "--lib-b") == 0) {
      libs[1] = argv[i + 1];
    } else if (std::strcmp(argv[i], "--reps") == 0) {
      reps = std::max(1, std::atoi(argv[i + 1]));
    } else if (std::strcmp(argv[i], "--stats") == 0) {
      stats = std::max(1, std::atoi(argv[i + 1]));
    } else {
      return Usage();
    }
  }
  if (libs[0].empty() || libs[1].empty()) return Usage();
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) return 1;
  self[n] = '\0';
  return Driver(self, libs, reps, stats);
}
