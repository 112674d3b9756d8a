// What the file I/O benchmarks that drive client processes share: the call
// sizes, the bytes they move (the mini cluster's read-back pattern), the
// clocks of a pass, the worker processes and their one-line answers, and
// the statistics of the repetitions.
#ifndef VORN_BENCH_BENCH_PASSES_H_
#define VORN_BENCH_BENCH_PASSES_H_

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "testing/minicluster/data_pattern.h"

namespace vorn {
namespace bench {

constexpr size_t kBigCall = 1u << 20;
constexpr size_t kSmallCall = 8u << 10;
constexpr double kGiB = 1024.0 * 1024 * 1024;

// The pattern from offset 0, one largest call longer than its period: the
// bytes for file offset o start at Pattern() + o % kPatternPoolSize.
inline const char* Pattern() {
  static const std::vector<char> p = [] {
    std::vector<char> v(minicluster::kPatternPoolSize + kBigCall);
    minicluster::FillPattern(0, v.size(), v.data());
    return v;
  }();
  return p.data();
}

inline double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Processor seconds of RUSAGE_SELF (every thread) or RUSAGE_THREAD.
inline double CpuSeconds(int who) {
  struct rusage u;
  getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A child process with pipes on its standard input and output.
struct Piped {
  pid_t pid = -1;
  FILE* in = nullptr;   // its standard input
  FILE* out = nullptr;  // its standard output
};

// Runs argv (argv[0] a path) as a Piped child. Close-on-exec: no child
// holds another one's pipes open, so each sees the end of its input.
inline bool SpawnPiped(const std::vector<std::string>& argv, Piped* p) {
  int to[2], from[2];
  if (pipe2(to, O_CLOEXEC) != 0 || pipe2(from, O_CLOEXEC) != 0) return false;
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    dup2(to[0], 0);
    dup2(from[1], 1);
    execv(args[0], args.data());
    _exit(127);
  }
  close(to[0]);
  close(from[1]);
  p->pid = pid;
  p->in = fdopen(to[1], "w");
  p->out = fdopen(from[0], "r");
  return p->in != nullptr && p->out != nullptr;
}

// Closes the child's pipes (its input ends) and waits for it.
inline void EndPiped(Piped* p) {
  if (p->in != nullptr) std::fclose(p->in);
  if (p->out != nullptr) std::fclose(p->out);
  if (p->pid > 0) waitpid(p->pid, nullptr, 0);
  *p = Piped();
}

// A worker says "ready" once it can take commands.
inline bool WorkerReady(Piped* w) {
  char line[128];
  return std::fgets(line, sizeof(line), w->out) != nullptr && std::strncmp(line, "ready", 5) == 0;
}

// Sends one command line to a worker and reads its answer, "ok SECONDS CPU".
inline bool AskWorker(Piped* w, const std::string& command, double* secs, double* cpu) {
  std::fprintf(w->in, "%s\n", command.c_str());
  std::fflush(w->in);
  char line[128];
  if (std::fgets(line, sizeof(line), w->out) == nullptr) return false;
  return std::sscanf(line, "ok %lf %lf", secs, cpu) == 2;
}

// The worker's side: a pass that began at t0 with c0 processor seconds
// used answers "ok SECONDS CPU", or "fail".
inline void AnswerPass(bool ok, double t0, double c0) {
  const double secs = Now() - t0;
  const double cpu = CpuSeconds(RUSAGE_SELF) - c0;
  if (ok) {
    std::printf("ok %.6f %.6f\n", secs, cpu);
  } else {
    std::printf("fail\n");
  }
  std::fflush(stdout);
}

// The absolute path of p, empty when it does not resolve: a worker is given
// the library by path so that each process opens exactly that build.
inline std::string RealPath(const char* p) {
  char buf[PATH_MAX];
  return realpath(p, buf) != nullptr ? std::string(buf) : std::string();
}

// Looks `name` up in a library a worker opened; says on stderr what is missing.
template <typename F>
bool Resolve(void* lib, const char* name, F* fn) {
  *fn = reinterpret_cast<F>(dlsym(lib, name));
  if (*fn == nullptr) std::fprintf(stderr, "worker: %s: %s\n", name, dlerror());
  return *fn != nullptr;
}

inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}
inline double Min(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
inline double Max(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

}  // namespace bench
}  // namespace vorn

#endif  // VORN_BENCH_BENCH_PASSES_H_
