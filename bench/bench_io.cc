// Sequential file I/O through the C API (hdfsWrite, hdfsRead) and through
// the client core, each against raw loopback TCP moving the same bytes in
// calls of the same size, in the same run. The core's calls are the ones
// the C API makes (the call cut into pieces, WritePieces, ReadPieces with
// its pieces in flight), so that C API / core is the C API's own cost.
//
// Processes:
//   - a raw TCP peer, forked before anything else starts: a sink that
//     takes a stream and acknowledges its end, a source that sends one;
//   - the mini cluster (a CLDB and one file server), in its throughput
//     mode: file data calls of more than 64 KiB on several server threads,
//     written bytes dropped and a fixed pattern read back (data_pattern.h),
//     so that the server is not what is measured;
//   - one client process per flusher count (1, 2, 4, 8: the C API's
//     hdfsSetThreads, which a process applies once), this program again
//     with --worker; its own CPU time (every thread of it, getrusage) is
//     the client CPU, the servers' is not in it.
// Every write pass makes a new file (never an overwrite of existing
// chunks); a read pass reads a file of the same compression written once
// at the start. The client writes the pattern's bytes, so that a read of
// any file gives the pattern back; each read configuration is checked by
// one more, untimed, pass at the end.
//
// Each repetition runs every configuration once, each right after a raw
// pass of the same direction and call size; a C API configuration and the
// core's of the same kind run back to back, which of them first
// alternating, and the pairs' order turns by one each repetition. Reported: MB/s, the ratio of the medians
// (client throughput / raw throughput) with its range [raw fastest /
// client slowest - raw slowest / client fastest], and client CPU seconds
// per GiB (median [min-max]).
//
//   bench_io [--reps N] [--mib N] [--small-mib N] [--server-threads N] [--filter SUBSTRING]
// --mib: bytes of a 1 MiB-call pass (default 256 MiB); --small-mib: of an
// 8 KiB-call pass (default 32 MiB: such reads are one round trip each, and
// the figures are rates, so fewer bytes keep the run short). The filter
// keeps configurations whose name holds it ("capi/write/plain/1M/f4",
// "core/read/lz4/8K/f8", ...). --server-threads: the file server's data
// threads (default 8; 0: its RPC thread serves every call). Standard error
// shows each pass.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench/bench_passes.h"
#include "fs/client/fileclient/cc/core/fileattr.h"
#include "fs/client/fileclient/cc/core/inode.h"
#include "fs/client/fileclient/cc/core/libstart.h"
#include "fs/client/fileclient/cc/core/pagepool.h"
#include "fs/client/fileclient/cc/core/transfer.h"
#include "fs/client/fileclient/cc/core/vrnclient.h"
#include "fs/client/fileclient/cc/core/writequeue.h"
#include "fs/client/fileclient/cc/libhdfs/hdfs.h"
#include "fs/client/fileclient/cc/libhdfs/start.h"
#include "testing/minicluster/data_pattern.h"
#include "testing/minicluster/minicluster.h"

namespace {

using vorn::bench::CpuSeconds;
using vorn::bench::kBigCall;
using vorn::bench::kGiB;
using vorn::bench::kSmallCall;
using vorn::bench::Max;
using vorn::bench::Median;
using vorn::bench::Min;
using vorn::bench::Now;
using vorn::bench::Pattern;
using vorn::minicluster::kPatternPoolSize;

constexpr uint64_t kChunk = 64ull << 20;
constexpr int kFlushers[] = {1, 2, 4, 8};
constexpr int kDefaultServerThreads = 8;
bool WriteAll(int fd, const void* p, size_t n) {
  const char* c = static_cast<const char*>(p);
  while (n > 0) {
    ssize_t k = write(fd, c, n);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    c += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

bool ReadAll(int fd, void* p, size_t n) {
  char* c = static_cast<char*>(p);
  while (n > 0) {
    ssize_t k = read(fd, c, n);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    c += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

// --- the raw TCP peer

struct RawCommand {
  char op;  // 'W': take bytes, 'R': send bytes
  uint32_t call;
  uint64_t bytes;
};

// Serves one connection's commands until it closes.
[[noreturn]] void RawPeer(int listener) {
  int s = accept(listener, nullptr, nullptr);
  if (s < 0) _exit(1);
  int on = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  std::vector<char> buf(kBigCall);
  RawCommand c;
  while (ReadAll(s, &c, sizeof(c))) {
    if (c.call == 0 || c.call > kBigCall) _exit(1);
    for (uint64_t done = 0; done < c.bytes; done += c.call) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(c.call, c.bytes - done));
      const bool ok = c.op == 'W' ? ReadAll(s, buf.data(), n)
                                  : WriteAll(s, Pattern() + done % kPatternPoolSize, n);
      if (!ok) _exit(1);
    }
    if (c.op == 'W' && !WriteAll(s, "k", 1)) _exit(1);
  }
  _exit(0);
}

// One raw pass from the client side: seconds, and this thread's CPU.
bool RawPass(int s, char op, size_t call, uint64_t bytes, double* secs, double* cpu) {
  static std::vector<char> buf(kBigCall);
  RawCommand c = {op, static_cast<uint32_t>(call), bytes};
  const double c0 = CpuSeconds(RUSAGE_THREAD);
  const double t0 = Now();
  if (!WriteAll(s, &c, sizeof(c))) return false;
  for (uint64_t done = 0; done < bytes; done += call) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(call, bytes - done));
    const bool ok = op == 'W' ? WriteAll(s, Pattern() + done % kPatternPoolSize, n)
                              : ReadAll(s, buf.data(), n);
    if (!ok) return false;
  }
  char k;
  if (op == 'W' && !ReadAll(s, &k, 1)) return false;
  *secs = Now() - t0;
  *cpu = CpuSeconds(RUSAGE_THREAD) - c0;
  return true;
}

// --- a client process (--worker FLUSHERS)

struct Worker {
  hdfsFS fs = nullptr;
  vorn::fs::VrnClient* client = nullptr;
  std::vector<char> buf = std::vector<char>(kBigCall);
};

bool CapiWrite(Worker* w, const std::string& path, size_t call, uint64_t bytes) {
  hdfsFile f = hdfsOpenFile(w->fs, path.c_str(), O_WRONLY, 0, 0, static_cast<tSize>(kChunk));
  if (f == nullptr) return false;
  bool ok = true;
  for (uint64_t at = 0; at < bytes && ok; at += call)
    ok = hdfsWrite(w->fs, f, Pattern() + at % kPatternPoolSize, static_cast<tSize>(call)) ==
         static_cast<tSize>(call);
  return hdfsCloseFile(w->fs, f) == 0 && ok;
}

bool CapiRead(Worker* w, const std::string& path, size_t call, uint64_t bytes, bool verify) {
  hdfsFile f = hdfsOpenFile(w->fs, path.c_str(), O_RDONLY, 0, 0, 0);
  if (f == nullptr) return false;
  bool ok = true;
  for (uint64_t at = 0; at < bytes && ok; at += call) {
    ok = hdfsRead(w->fs, f, w->buf.data(), static_cast<tSize>(call)) == static_cast<tSize>(call);
    if (ok && verify) ok = std::memcmp(w->buf.data(), Pattern() + at % kPatternPoolSize, call) == 0;
  }
  return hdfsCloseFile(w->fs, f) == 0 && ok;
}

bool CoreWrite(Worker* w, const std::string& dir, const std::string& name, size_t call,
               uint64_t bytes) {
  vorn::fs::FidMsg parent;
  if (w->client->LookupFid(dir.c_str(), nullptr, nullptr, &parent, true, nullptr, nullptr,
                           nullptr) != 0)
    return false;
  vorn::fs::FileAttr a;
  a.mode = 0644;
  a.set_mask = vorn::fs::kSetChunkSize;
  a.chunksize = kChunk;
  int err = 0;
  const std::string path = dir + "/" + name;
  vorn::fs::Inode* f =
      w->client->Create(parent, name.c_str(), a, path.c_str(), &err, nullptr, nullptr);
  if (f == nullptr || err != 0) return false;
  bool ok = true;
  std::vector<struct iovec> iov;
  for (uint64_t at = 0; at < bytes && ok; at += call) {
    const std::vector<vorn::fs::TransferPiece> pieces = vorn::fs::CutFlatRange(
        const_cast<char*>(Pattern() + at % kPatternPoolSize), at, call, &iov);
    const vorn::fs::WriteOutcome out = vorn::fs::WritePieces(
        w->client, f, pieces.data(), static_cast<int>(pieces.size()), true);
    ok = out.error == 0 && out.bytes == static_cast<int64_t>(call);
  }
  return w->client->Close(f) == 0 && ok;
}

bool CoreRead(Worker* w, const std::string& path, size_t call, uint64_t bytes, bool verify) {
  int err = 0;
  vorn::fs::Inode* f = w->client->Open(path.c_str(), &err, true, nullptr, 4);
  if (f == nullptr) return false;
  vorn::fs::sfid hint;
  vorn::fs::ReadTarget target;
  target.inode = f;
  target.hint = &hint;
  std::vector<struct iovec> iov;
  bool ok = true;
  for (uint64_t at = 0; at < bytes && ok; at += call) {
    const std::vector<vorn::fs::TransferPiece> pieces =
        vorn::fs::CutFlatRange(w->buf.data(), at, call, &iov);
    const vorn::fs::ReadOutcome out = vorn::fs::ReadPieces(
        w->client, target, pieces.data(), static_cast<int>(pieces.size()), at + call - 1);
    ok = out.error == 0 && out.bytes == static_cast<int64_t>(call);
    if (ok && verify) ok = std::memcmp(w->buf.data(), Pattern() + at % kPatternPoolSize, call) == 0;
  }
  return w->client->Close(f) == 0 && ok;
}

// The two directories, plain and LZ4, with kChunk chunks; new files take
// their compression from them.
bool MakeDirs(Worker* w) {
  vorn::fs::FidMsg root;
  w->client->GetRootFid(&root);
  for (bool lz4 : {false, true}) {
    vorn::fs::FidMsg dir;
    const char* name = lz4 ? "lz4" : "plain";
    if (w->client->Mkdir(root, name, vorn::fs::kSetCompress | vorn::fs::kSetChunkSize, 0755, &dir,
                         lz4, kChunk, nullptr, nullptr) != 0)
      return false;
    vorn::fs::FileAttr a;
    a.set_mask = vorn::fs::kSetCompress | vorn::fs::kSetCompressionType;
    a.compress = lz4 ? 1 : 0;
    a.compression_type = lz4 ? 2 : 0;  // LZ4
    if (w->client->Setattr(dir, a) != 0) return false;
  }
  return true;
}

// Commands, a line each on standard input; a line each back on standard
// output: "ok SECONDS CPU" or "fail".
//   setup BYTES                   the directories and each one's "src"
//   write capi|core DIR NAME CALL BYTES
//   read capi|core PATH CALL BYTES VERIFY
int WorkerMain(int flushers) {
  hdfsSetThreads(flushers);
  Worker w;
  w.fs = hdfsConnect("default", 0);
  w.client = w.fs ? vorn::fs::ConnectToCluster("default", 0, false) : nullptr;
  if (w.client == nullptr || vorn::fs::g_WriteQueue.workers() != flushers) {
    std::printf("fail start (flushers %d)\n", vorn::fs::g_WriteQueue.workers());
    std::fflush(stdout);
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  char line[512];
  while (std::fgets(line, sizeof(line), stdin) != nullptr) {
    char op[16] = {0}, api[16] = {0}, a1[256] = {0}, a2[256] = {0};
    unsigned long long call = 0, bytes = 0;
    int verify = 0;
    bool ok = false;
    const double c0 = CpuSeconds(RUSAGE_SELF);
    const double t0 = Now();
    if (std::sscanf(line, "setup %llu", &bytes) == 1) {
      ok = MakeDirs(&w) && CoreWrite(&w, "/plain", "src", kBigCall, bytes) &&
           CoreWrite(&w, "/lz4", "src", kBigCall, bytes);
    } else if (std::sscanf(line, "%15s %15s %255s %255s %llu %llu", op, api, a1, a2, &call,
                           &bytes) == 6 &&
               std::strcmp(op, "write") == 0) {
      ok = std::strcmp(api, "capi") == 0
               ? CapiWrite(&w, std::string(a1) + "/" + a2, call, bytes)
               : CoreWrite(&w, a1, a2, call, bytes);
    } else if (std::sscanf(line, "%15s %15s %255s %llu %llu %d", op, api, a1, &call, &bytes,
                           &verify) == 6 &&
               std::strcmp(op, "read") == 0) {
      ok = std::strcmp(api, "capi") == 0 ? CapiRead(&w, a1, call, bytes, verify != 0)
                                         : CoreRead(&w, a1, call, bytes, verify != 0);
    }
    vorn::bench::AnswerPass(ok, t0, c0);
  }
  return 0;
}

// --- the driver

struct WorkerProc {
  int flushers = 0;
  vorn::bench::Piped pipe;
};

bool SpawnWorker(const std::string& self, int flushers, WorkerProc* w) {
  w->flushers = flushers;
  return vorn::bench::SpawnPiped({self, "--worker", std::to_string(flushers)}, &w->pipe) &&
         vorn::bench::WorkerReady(&w->pipe);
}

bool Ask(WorkerProc* w, const std::string& command, double* secs, double* cpu) {
  return vorn::bench::AskWorker(&w->pipe, command, secs, cpu);
}

struct Config {
  std::string name;
  bool capi;
  bool write;
  bool lz4;
  size_t call;
  uint64_t bytes;
  int flushers;
  std::vector<double> secs, cpu, rawSecs, rawCpu;
};

const Config* Find(const std::vector<Config>& cs, const std::string& name) {
  for (const Config& c : cs)
    if (c.name == name && !c.secs.empty()) return &c;
  return nullptr;
}

// "<what>: R [lo-hi]" for time(b) / time(a): how many times faster a is.
void Speedup(const std::vector<Config>& cs, const char* what, const std::string& a,
             const std::string& b) {
  const Config* x = Find(cs, a);
  const Config* y = Find(cs, b);
  if (x == nullptr || y == nullptr) return;
  std::printf("  %-58s %.2f [%.2f-%.2f]\n", what, Median(y->secs) / Median(x->secs),
              Min(y->secs) / Max(x->secs), Max(y->secs) / Min(x->secs));
}

// The quartiles of a / b taken repetition by repetition: the two ran back
// to back, so that what the machine did meanwhile mostly cancels out.
void PairedQuartiles(const std::vector<double>& a, const std::vector<double>& b, double* q1,
                     double* q2, double* q3) {
  std::vector<double> r;
  for (size_t i = 0; i < a.size() && i < b.size(); i++) r.push_back(a[i] / b[i]);
  std::sort(r.begin(), r.end());
  const size_t n = r.size();
  *q1 = r[n / 4];
  *q2 = Median(r);
  *q3 = r[(3 * n) / 4 < n ? (3 * n) / 4 : n - 1];
}

// C API against the core: time and CPU per GiB, each C API / core, as the
// ratio of the medians [range] and the median of the paired ratios
// [quartiles].
void ApiVsCore(const std::vector<Config>& cs, const std::string& rest) {
  const Config* x = Find(cs, "capi/" + rest);
  const Config* y = Find(cs, "core/" + rest);
  if (x == nullptr || y == nullptr) return;
  double t1, t2, t3, c1, c2, c3;
  PairedQuartiles(x->secs, y->secs, &t1, &t2, &t3);
  PairedQuartiles(x->cpu, y->cpu, &c1, &c2, &c3);
  std::printf("  %-22s time %.2f [%.2f-%.2f] paired %.2f [%.2f-%.2f]   cpu %.2f [%.2f-%.2f] "
              "paired %.2f [%.2f-%.2f]\n",
              rest.c_str(), Median(x->secs) / Median(y->secs), Min(x->secs) / Max(y->secs),
              Max(x->secs) / Min(y->secs), t2, t1, t3, Median(x->cpu) / Median(y->cpu),
              Min(x->cpu) / Max(y->cpu), Max(x->cpu) / Min(y->cpu), c2, c1, c3);
}

int Driver(const std::string& self, int reps, uint64_t bigBytes, uint64_t smallBytes,
           int serverThreads, const std::string& filter) {
  // The raw peer first, before any thread of this process starts.
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t alen = sizeof(addr);
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &alen) != 0)
    return 1;
  Pattern();
  const pid_t peer = fork();
  if (peer == 0) RawPeer(listener);
  close(listener);
  int raw = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(raw, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  if (connect(raw, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return 1;

  if (vorn::fs::InitFileClient() != 0) return 1;
  vorn::minicluster::MiniCluster mc;
  vorn::minicluster::MiniClusterOptions o;
  o.fileservers = 1;
  o.data_threads = serverThreads;
  o.keep_data = false;
  if (mc.Start(o) != 0) {
    std::fprintf(stderr, "mini cluster: %s\n", mc.error().c_str());
    return 1;
  }
  setenv("VORN_HOME", mc.home().c_str(), 1);
  std::vector<WorkerProc> workers(std::size(kFlushers));
  for (size_t i = 0; i < workers.size(); i++) {
    if (!SpawnWorker(self, kFlushers[i], &workers[i])) {
      std::fprintf(stderr, "client process with %d flushers did not start\n", kFlushers[i]);
      return 1;
    }
  }
  WorkerProc* reader = &workers.back();
  double s, c;
  if (!Ask(reader, "setup " + std::to_string(std::max(bigBytes, smallBytes)), &s, &c)) {
    std::fprintf(stderr, "setup failed\n");
    return 1;
  }

  std::vector<Config> configs;
  for (bool write : {true, false})
    for (bool lz4 : {false, true})
      for (size_t call : {kBigCall, kSmallCall})
        for (int f : kFlushers)
          for (bool capi : {true, false}) {
            // Reads send no buffers: one flusher count is enough.
            if (!write && f != reader->flushers) continue;
            Config k;
            k.name = std::string(capi ? "capi" : "core") + (write ? "/write/" : "/read/") +
                     (lz4 ? "lz4/" : "plain/") + (call == kBigCall ? "1M" : "8K") + "/f" +
                     std::to_string(f);
            if (k.name.find(filter) == std::string::npos) continue;
            k.capi = capi;
            k.write = write;
            k.lz4 = lz4;
            k.call = call;
            k.bytes = call == kBigCall ? bigBytes : smallBytes;
            k.flushers = f;
            configs.push_back(k);
          }
  std::printf("%zu configurations x %d repetitions, %llu MiB in 1 MiB calls, %llu MiB in 8 KiB "
              "calls; server: %d data threads, data not kept\n",
              configs.size(), reps, static_cast<unsigned long long>(bigBytes >> 20),
              static_cast<unsigned long long>(smallBytes >> 20), serverThreads);
  std::fflush(stdout);
  // A C API configuration and the core's of the same kind run back to back
  // (which of them first alternates), so that what drifts during a run
  // (the machine's load, the server's growing namespace) meets both alike.
  std::vector<std::vector<size_t>> pairs;
  for (size_t i = 0; i < configs.size(); i++) {
    if (i > 0 && configs[i].name.substr(5) == configs[i - 1].name.substr(5)) {
      pairs.back().push_back(i);
    } else {
      pairs.push_back({i});
    }
  }
  int files = 0;
  for (int r = 0; r < reps; r++) {
    std::vector<size_t> order;
    for (size_t p = 0; p < pairs.size(); p++) {
      const std::vector<size_t>& pair = pairs[(p + static_cast<size_t>(r)) % pairs.size()];
      if (r % 2 == 0) {
        order.insert(order.end(), pair.begin(), pair.end());
      } else {
        order.insert(order.end(), pair.rbegin(), pair.rend());
      }
    }
    for (size_t i : order) {
      Config& k = configs[i];
      WorkerProc* w = reader;
      for (WorkerProc& x : workers)
        if (x.flushers == k.flushers) w = &x;
      double rs, rc;
      const uint64_t bytes = k.bytes;
      if (!RawPass(raw, k.write ? 'W' : 'R', k.call, bytes, &rs, &rc)) {
        std::fprintf(stderr, "raw pass failed\n");
        return 1;
      }
      const std::string dir = k.lz4 ? "/lz4" : "/plain";
      const std::string api = k.capi ? "capi" : "core";
      const std::string cmd =
          k.write ? "write " + api + " " + dir + " w" + std::to_string(files++) + " " +
                        std::to_string(k.call) + " " + std::to_string(bytes)
                  : "read " + api + " " + dir + "/src " + std::to_string(k.call) + " " +
                        std::to_string(bytes) + " 0";
      if (!Ask(w, cmd, &s, &c)) {
        std::fprintf(stderr, "%s failed (%s)\n", k.name.c_str(), cmd.c_str());
        return 1;
      }
      k.secs.push_back(s);
      k.cpu.push_back(c);
      k.rawSecs.push_back(rs);
      k.rawCpu.push_back(rc);
      std::fprintf(stderr, "%d/%d %-22s %.3f s (raw %.3f s)\n", r + 1, reps, k.name.c_str(), s,
                   rs);
    }
  }
  for (const Config& k : configs) {
    if (k.write) continue;
    const std::string dir = k.lz4 ? "/lz4" : "/plain";
    if (!Ask(reader,
             "read " + std::string(k.capi ? "capi" : "core") + " " + dir + "/src " +
                 std::to_string(k.call) + " " + std::to_string(k.bytes) + " 1",
             &s, &c)) {
      std::fprintf(stderr, "%s: the bytes read differ from the pattern\n", k.name.c_str());
      return 1;
    }
  }

  std::printf("\n%-24s %9s %9s %22s %22s %10s\n", "configuration", "MB/s", "raw MB/s",
              "ratio to raw [range]", "client CPU s/GiB", "raw s/GiB");
  for (const Config& k : configs) {
    const double mib = static_cast<double>(k.bytes) / (1 << 20);
    const double gib = static_cast<double>(k.bytes) / kGiB;
    const double t = Median(k.secs), rt = Median(k.rawSecs);
    char ratio[64], cpu[64];
    std::snprintf(ratio, sizeof(ratio), "%.3f [%.3f-%.3f]", rt / t, Min(k.rawSecs) / Max(k.secs),
                  Max(k.rawSecs) / Min(k.secs));
    std::snprintf(cpu, sizeof(cpu), "%.2f [%.2f-%.2f]", Median(k.cpu) / gib, Min(k.cpu) / gib,
                  Max(k.cpu) / gib);
    std::printf("%-24s %9.0f %9.0f %22s %22s %10.2f\n", k.name.c_str(), mib * 1.048576 / t,
                mib * 1.048576 / rt, ratio, cpu, Median(k.rawCpu) / gib);
  }
  std::printf("\nflushers, time with 1 / time with N [range]:\n");
  for (const char* api : {"capi", "core"})
    for (const char* comp : {"plain", "lz4"})
      for (int f : {2, 4, 8}) {
        const std::string base = std::string(api) + "/write/" + comp + "/1M/f";
        const std::string what =
            std::string(api) + " 1M " + comp + " writes, " + std::to_string(f) + " vs 1";
        Speedup(configs, what.c_str(), base + std::to_string(f), base + "1");
      }
  std::printf("\nC API / core, ratios of medians [range], medians of the paired ratios "
              "[quartiles]:\n");
  for (const Config& k : configs)
    if (k.capi) ApiVsCore(configs, k.name.substr(5));

  for (WorkerProc& w : workers) {
    vorn::bench::EndPiped(&w.pipe);
  }
  close(raw);
  waitpid(peer, nullptr, 0);
  return mc.Stop() == 0 ? 0 : 1;
}

int Usage() {
  std::fprintf(stderr,
               "usage: bench_io [--reps N] [--mib N] [--small-mib N] [--server-threads N] "
               "[--filter S]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  if (argc == 3 && std::strcmp(argv[1], "--worker") == 0) return WorkerMain(std::atoi(argv[2]));
  int reps = 5;
  uint64_t mib = 256;
  uint64_t smallMib = 32;
  int serverThreads = kDefaultServerThreads;
  std::string filter;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--reps") == 0) {
      reps = std::max(1, std::atoi(argv[i + 1]));
    } else if (std::strcmp(argv[i], "--mib") == 0) {
      mib = static_cast<uint64_t>(std::max(1, std::atoi(argv[i + 1])));
    } else if (std::strcmp(argv[i], "--small-mib") == 0) {
      smallMib = static_cast<uint64_t>(std::max(1, std::atoi(argv[i + 1])));
    } else if (std::strcmp(argv[i], "--server-threads") == 0) {
      serverThreads = std::min(64, std::max(0, std::atoi(argv[i + 1])));
    } else if (std::strcmp(argv[i], "--filter") == 0) {
      filter = argv[i + 1];
    } else {
      return Usage();
    }
  }
  if (argc % 2 == 0) {
    return Usage();
  }
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) return 1;
  self[n] = '\0';
  return Driver(self, reps, mib << 20, smallMib << 20, serverThreads, filter);
}
