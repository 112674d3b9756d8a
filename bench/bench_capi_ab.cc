// Sequential file I/O through the C API of two builds of the library, side
// by side in one run: which of them moves the same bytes faster, and with
// how much client CPU.
//
// Processes:
//   - the mini cluster (a CLDB and one file server), as its shell program
//     in its throughput mode: file data calls on several server threads,
//     written bytes dropped and a fixed pattern read back (data_pattern.h),
//     so that the server is not what is measured. A process of its own:
//     nothing of a client starts in this program's driver;
//   - one short setup process that makes the directory /plain (no
//     compression, the chunk size asked for) through the client core, as
//     the C API can make neither choice;
//   - one client process per library, this program again with --worker
//     PATH: it opens that library (dlopen, RTLD_LOCAL) and calls its hdfs*
//     functions through dlsym, so that one binary drives both builds and
//     neither is ever loaded into a process that held the other. It tells
//     standard error which file its hdfsRead came from. Its own CPU time
//     (every thread, getrusage) around each pass is the client CPU.
// The source of the reads, /plain/src, is written once through the C API by
// the client of library B. Every write pass makes a new file (never an
// overwrite of existing chunks). Before the timed passes each client reads
// the source once in each call size and checks the bytes against the
// pattern; that also warms both processes alike.
//
// Configurations: reads in 8 KiB and in 1 MiB calls, writes in 1 MiB calls,
// each through A and through B. Each repetition runs every configuration
// once, A's and B's passes of the same kind back to back; which of the two
// goes first alternates, and the kinds' order turns by one each repetition.
// Reported: MB/s (median), client CPU seconds per GiB (median [min-max]),
// and B / A for time and CPU, ratios of the medians with their range
// [B's lowest / A's highest - B's highest / A's lowest].
//
//   bench_capi_ab --lib-a PATH --lib-b PATH [--reps N] [--mib N] [--small-mib N]
//                 [--chunk-kib N] [--filter SUBSTRING]
// --mib: bytes of a 1 MiB-call pass (default 256 MiB); --small-mib: of an
// 8 KiB-call pass (default 32 MiB); --chunk-kib: the chunk size of /plain
// and its files (default 65536, bench_io's). The filter keeps
// configurations whose name holds it ("read/8K/A", "write/1M/B", ...).
// Standard error shows each pass.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fs/client/fileclient/cc/core/fileattr.h"
#include "fs/client/fileclient/cc/core/vrnclient.h"
#include "bench/bench_passes.h"
// Types only: the functions come from the library a worker opens.
#include "fs/client/fileclient/cc/libhdfs/hdfs.h"
#include "fs/client/fileclient/cc/libhdfs/start.h"
#include "testing/minicluster/data_pattern.h"

namespace {

using vorn::bench::CpuSeconds;
using vorn::bench::kBigCall;
using vorn::bench::kGiB;
using vorn::bench::kSmallCall;
using vorn::bench::Max;
using vorn::bench::Median;
using vorn::bench::Min;
using vorn::bench::Now;
using vorn::bench::RealPath;
using vorn::bench::Resolve;
using vorn::bench::Pattern;
using vorn::minicluster::kPatternPoolSize;

constexpr int kServerThreads = 8;

// --- a client process (--worker LIBRARY)

// The C API as one library has it. decltype names the prototypes without
// referring to any definition, so this program links none of them.
struct Api {
  decltype(&hdfsConnect) connect = nullptr;
  decltype(&hdfsDisconnect) disconnect = nullptr;
  decltype(&hdfsOpenFile) openFile = nullptr;
  decltype(&hdfsCloseFile) closeFile = nullptr;
  decltype(&hdfsRead) read = nullptr;
  decltype(&hdfsWrite) write = nullptr;
};

// Opens the library and checks that its hdfsRead is the one that will be
// called: a symbol from anywhere else would measure the wrong build.
bool LoadApi(const char* path, Api* api) {
  void* lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    std::fprintf(stderr, "worker: %s\n", dlerror());
    return false;
  }
  if (!Resolve(lib, "hdfsConnect", &api->connect) ||
      !Resolve(lib, "hdfsDisconnect", &api->disconnect) ||
      !Resolve(lib, "hdfsOpenFile", &api->openFile) ||
      !Resolve(lib, "hdfsCloseFile", &api->closeFile) || !Resolve(lib, "hdfsRead", &api->read) ||
      !Resolve(lib, "hdfsWrite", &api->write))
    return false;
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(api->read), &info) == 0 || info.dli_fname == nullptr) {
    std::fprintf(stderr, "worker: hdfsRead lies in no loaded file\n");
    return false;
  }
  const std::string got = RealPath(info.dli_fname);
  std::fprintf(stderr, "worker %d: hdfsRead from %s (%s)\n", static_cast<int>(getpid()),
               info.dli_fname, got.c_str());
  if (got.empty() || got != RealPath(path)) {
    std::fprintf(stderr, "worker: hdfsRead is not from %s\n", path);
    return false;
  }
  return true;
}

struct Worker {
  Api api;
  hdfsFS fs = nullptr;
  tSize chunk = 0;
  std::vector<char> buf = std::vector<char>(kBigCall);
};

bool Write(Worker* w, const char* path, size_t call, uint64_t bytes) {
  hdfsFile f = w->api.openFile(w->fs, path, O_WRONLY, 0, 0, w->chunk);
  if (f == nullptr) return false;
  bool ok = true;
  for (uint64_t at = 0; at < bytes && ok; at += call)
    ok = w->api.write(w->fs, f, Pattern() + at % kPatternPoolSize, static_cast<tSize>(call)) ==
         static_cast<tSize>(call);
  return w->api.closeFile(w->fs, f) == 0 && ok;
}

bool Read(Worker* w, const char* path, size_t call, uint64_t bytes, bool verify) {
  hdfsFile f = w->api.openFile(w->fs, path, O_RDONLY, 0, 0, 0);
  if (f == nullptr) return false;
  bool ok = true;
  for (uint64_t at = 0; at < bytes && ok; at += call) {
    ok = w->api.read(w->fs, f, w->buf.data(), static_cast<tSize>(call)) == static_cast<tSize>(call);
    if (ok && verify) ok = std::memcmp(w->buf.data(), Pattern() + at % kPatternPoolSize, call) == 0;
  }
  return w->api.closeFile(w->fs, f) == 0 && ok;
}

// Commands, a line each on standard input; a line each back on standard
// output: "ok SECONDS CPU" or "fail". Open and close are inside the pass
// (a write's last bytes leave at its close); the connect is not.
//   write PATH CALL BYTES
//   read PATH CALL BYTES VERIFY
int WorkerMain(const char* library, tSize chunk) {
  Worker w;
  w.chunk = chunk;
  Pattern();
  if (LoadApi(library, &w.api)) w.fs = w.api.connect("default", 0);
  if (w.fs == nullptr) {
    std::printf("fail start\n");
    std::fflush(stdout);
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  char line[512];
  while (std::fgets(line, sizeof(line), stdin) != nullptr) {
    char path[256] = {0};
    unsigned long long call = 0, bytes = 0;
    int verify = 0;
    bool ok = false;
    const double c0 = CpuSeconds(RUSAGE_SELF);
    const double t0 = Now();
    if (std::sscanf(line, "write %255s %llu %llu", path, &call, &bytes) == 3) {
      ok = call > 0 && call <= kBigCall && Write(&w, path, call, bytes);
    } else if (std::sscanf(line, "read %255s %llu %llu %d", path, &call, &bytes, &verify) == 4) {
      ok = call > 0 && call <= kBigCall && Read(&w, path, call, bytes, verify != 0);
    }
    vorn::bench::AnswerPass(ok, t0, c0);
  }
  w.api.disconnect(w.fs);
  return 0;
}

// --- the setup process

// /plain, uncompressed, with chunks of the given size; its new files take
// both from it. The client core runs in this short-lived child only.
[[noreturn]] void MakePlainDir(uint64_t chunk) {
  vorn::fs::VrnClient* c = vorn::fs::ConnectToCluster("default", 0, false);
  if (c == nullptr) _exit(1);
  vorn::fs::FidMsg root, dir;
  c->GetRootFid(&root);
  if (c->Mkdir(root, "plain", vorn::fs::kSetCompress | vorn::fs::kSetChunkSize, 0755, &dir, false,
               chunk, nullptr, nullptr) != 0)
    _exit(1);
  vorn::fs::FileAttr a;
  a.set_mask = vorn::fs::kSetCompress | vorn::fs::kSetCompressionType;
  a.compress = 0;
  a.compression_type = 0;
  _exit(c->Setattr(dir, a) == 0 ? 0 : 1);
}

// --- the driver

using Proc = vorn::bench::Piped;

// The mini cluster's launcher prints its VORN_HOME, then "started in ...";
// it stops the cluster when its standard input closes.
bool StartCluster(Proc* mc, std::string* home) {
  if (!vorn::bench::SpawnPiped({VORN_BENCH_MINICLUSTER, "run", "--fileservers", "1", "--data-threads",
              std::to_string(kServerThreads), "--discard-data"},
             mc))
    return false;
  char line[4096];
  while (std::fgets(line, sizeof(line), mc->out) != nullptr) {
    line[std::strcspn(line, "\n")] = '\0';
    if (std::strncmp(line, "VORN_HOME=", 10) == 0) *home = line + 10;
    if (std::strncmp(line, "started in", 10) == 0) return !home->empty();
  }
  return false;
}

bool StartWorker(const std::string& self, const std::string& lib, uint64_t chunk, Proc* w) {
  return vorn::bench::SpawnPiped({self, "--worker", lib, std::to_string(chunk)}, w) &&
         vorn::bench::WorkerReady(w);
}

bool Ask(Proc* w, const std::string& command, double* secs, double* cpu) {
  return vorn::bench::AskWorker(w, command, secs, cpu);
}

struct Config {
  std::string name;  // "<kind>/<lib>"
  bool write;
  size_t call;
  uint64_t bytes;
  int lib;  // 0 A, 1 B
  std::vector<double> secs, cpu;
};

int Driver(const std::string& self, const std::string (&libs)[2], int reps, uint64_t bigBytes,
           uint64_t smallBytes, uint64_t chunk, const std::string& filter) {
  // Whole paths: dlopen looks for a bare name in the library path only.
  std::string lib[2];
  for (int i = 0; i < 2; i++) {
    lib[i] = RealPath(libs[i].c_str());
    if (lib[i].empty()) {
      std::fprintf(stderr, "%s: no such library\n", libs[i].c_str());
      return 1;
    }
  }
  // Kinds in the order of the first repetition; A's and B's of a kind next
  // to each other.
  std::vector<Config> configs;
  struct Kind {
    const char* name;
    bool write;
    size_t call;
  };
  for (const Kind& k : {Kind{"read/8K", false, kSmallCall}, Kind{"read/1M", false, kBigCall},
                        Kind{"write/1M", true, kBigCall}})
    for (int l : {0, 1}) {
      Config x;
      x.name = std::string(k.name) + (l == 0 ? "/A" : "/B");
      if (x.name.find(filter) == std::string::npos) continue;
      x.write = k.write;
      x.call = k.call;
      x.bytes = k.call == kBigCall ? bigBytes : smallBytes;
      x.lib = l;
      configs.push_back(x);
    }
  if (configs.empty()) {
    std::fprintf(stderr, "no configuration holds \"%s\"\n", filter.c_str());
    return 2;
  }
  Proc mc;
  std::string home;
  if (!StartCluster(&mc, &home)) {
    std::fprintf(stderr, "the mini cluster did not start\n");
    return 1;
  }
  setenv("VORN_HOME", home.c_str(), 1);
  const pid_t setup = fork();
  if (setup == 0) MakePlainDir(chunk);
  int status = 1;
  if (setup < 0 || waitpid(setup, &status, 0) != setup || status != 0) {
    std::fprintf(stderr, "making /plain failed\n");
    return 1;
  }
  Proc workers[2];
  for (int i = 0; i < 2; i++) {
    if (!StartWorker(self, lib[i], chunk, &workers[i])) {
      std::fprintf(stderr, "the client process of %s did not start\n", lib[i].c_str());
      return 1;
    }
  }
  double s, c;
  const uint64_t srcBytes = std::max(bigBytes, smallBytes);
  if (!Ask(&workers[1],
           "write /plain/src " + std::to_string(kBigCall) + " " + std::to_string(srcBytes), &s,
           &c)) {
    std::fprintf(stderr, "writing /plain/src failed\n");
    return 1;
  }
  for (int i = 0; i < 2; i++) {
    for (size_t call : {kSmallCall, kBigCall}) {
      const uint64_t bytes = call == kBigCall ? bigBytes : smallBytes;
      if (!Ask(&workers[i],
               "read /plain/src " + std::to_string(call) + " " + std::to_string(bytes) + " 1", &s,
               &c)) {
        std::fprintf(stderr, "%s: the bytes read differ from the pattern\n", lib[i].c_str());
        return 1;
      }
    }
  }

  std::printf(
      "%zu configurations x %d repetitions, %llu MiB in 1 MiB calls, %llu MiB in 8 KiB "
      "calls; server: %d data threads, data not kept; /plain: no compression, %llu KiB "
      "chunks\n  A: %s\n  B: %s\n",
      configs.size(), reps, static_cast<unsigned long long>(bigBytes >> 20),
      static_cast<unsigned long long>(smallBytes >> 20), kServerThreads,
      static_cast<unsigned long long>(chunk >> 10), lib[0].c_str(), lib[1].c_str());
  std::fflush(stdout);
  // The pairs (A and B of one kind, or a lone one a filter left).
  std::vector<std::vector<Config*>> pairs;
  for (Config& x : configs) {
    if (!pairs.empty() && pairs.back().front()->name.substr(0, x.name.size() - 2) ==
                              x.name.substr(0, x.name.size() - 2)) {
      pairs.back().push_back(&x);
    } else {
      pairs.push_back({&x});
    }
  }
  int files = 0;
  for (int r = 0; r < reps; r++) {
    for (size_t i = 0; i < pairs.size(); i++) {
      std::vector<Config*> pair = pairs[(i + static_cast<size_t>(r)) % pairs.size()];
      if (r % 2 == 1) std::reverse(pair.begin(), pair.end());
      for (Config* k : pair) {
        const std::string cmd = k->write
                                    ? "write /plain/w" + std::to_string(files++) + " " +
                                          std::to_string(k->call) + " " + std::to_string(k->bytes)
                                    : "read /plain/src " + std::to_string(k->call) + " " +
                                          std::to_string(k->bytes) + " 0";
        if (!Ask(&workers[k->lib], cmd, &s, &c)) {
          std::fprintf(stderr, "%s failed (%s)\n", k->name.c_str(), cmd.c_str());
          return 1;
        }
        k->secs.push_back(s);
        k->cpu.push_back(c);
        std::fprintf(stderr, "%d/%d %-12s %.3f s, cpu %.3f s\n", r + 1, reps, k->name.c_str(), s,
                     c);
      }
    }
  }

  std::printf("\n%-14s %9s %22s\n", "configuration", "MB/s", "client CPU s/GiB");
  for (const Config& k : configs) {
    const double mib = static_cast<double>(k.bytes) / (1 << 20);
    const double gib = static_cast<double>(k.bytes) / kGiB;
    char cpu[64];
    std::snprintf(cpu, sizeof(cpu), "%.2f [%.2f-%.2f]", Median(k.cpu) / gib, Min(k.cpu) / gib,
                  Max(k.cpu) / gib);
    std::printf("%-14s %9.0f %22s\n", k.name.c_str(), mib * 1.048576 / Median(k.secs), cpu);
  }
  std::printf("\nB / A, ratios of medians [range] (below 1: B takes less):\n");
  for (const std::vector<Config*>& p : pairs) {
    if (p.size() != 2) continue;
    const Config* a = p[0];
    const Config* b = p[1];
    std::printf("  %-10s time %.3f [%.3f-%.3f]   cpu %.3f [%.3f-%.3f]\n",
                a->name.substr(0, a->name.size() - 2).c_str(), Median(b->secs) / Median(a->secs),
                Min(b->secs) / Max(a->secs), Max(b->secs) / Min(a->secs),
                Median(b->cpu) / Median(a->cpu), Min(b->cpu) / Max(a->cpu),
                Max(b->cpu) / Min(a->cpu));
  }
  std::fflush(stdout);

  for (Proc& w : workers) vorn::bench::EndPiped(&w);
  // Its input's end stops the cluster; it exits once every server ended.
  std::fclose(mc.in);
  mc.in = nullptr;
  int mcStatus = 1;
  waitpid(mc.pid, &mcStatus, 0);
  std::fclose(mc.out);
  return mcStatus == 0 ? 0 : 1;
}

int Usage() {
  std::fprintf(stderr,
               "usage: bench_capi_ab --lib-a PATH --lib-b PATH [--reps N] [--mib N] "
               "[--small-mib N] [--chunk-kib N] [--filter S]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  if (argc == 4 && std::strcmp(argv[1], "--worker") == 0)
    return WorkerMain(argv[2], static_cast<tSize>(std::atoll(argv[3])));
  std::string libs[2];
  int reps = 7;
  uint64_t mib = 256;
  uint64_t smallMib = 32;
  uint64_t chunkKib = 64 << 10;
  std::string filter;
  if (argc % 2 == 0) return Usage();
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--lib-a") == 0) {
      libs[0] = argv[i + 1];
    } else if (std::strcmp(argv[i], "--lib-b") == 0) {
      libs[1] = argv[i + 1];
    } else if (std::strcmp(argv[i], "--reps") == 0) {
      reps = std::max(1, std::atoi(argv[i + 1]));
    } else if (std::strcmp(argv[i], "--mib") == 0) {
      mib = static_cast<uint64_t>(std::max(1, std::atoi(argv[i + 1])));
    } else if (std::strcmp(argv[i], "--small-mib") == 0) {
      smallMib = static_cast<uint64_t>(std::max(1, std::atoi(argv[i + 1])));
    } else if (std::strcmp(argv[i], "--chunk-kib") == 0) {
      // The C API takes multiples of 64 KiB below 2 GiB.
      chunkKib = static_cast<uint64_t>(std::min(1 << 20, std::max(64, std::atoi(argv[i + 1]))));
      chunkKib -= chunkKib % 64;
    } else if (std::strcmp(argv[i], "--filter") == 0) {
      filter = argv[i + 1];
    } else {
      return Usage();
    }
  }
  if (libs[0].empty() || libs[1].empty()) return Usage();
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) return 1;
  self[n] = '\0';
  return Driver(self, libs, reps, mib << 20, smallMib << 20, chunkKib << 10, filter);
}
