// What the file I/O benchmarks that drive client processes share: the call
// sizes, the bytes they move (the mini cluster's read-back pattern), the
// clocks of a pass, a worker's one-line answers, and the statistics of the
// repetitions.
#ifndef VORN_BENCH_BENCH_PASSES_H_
#define VORN_BENCH_BENCH_PASSES_H_

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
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

// Sends one command line to a worker and reads its answer, "ok SECONDS CPU".
inline bool AskWorker(FILE* in, FILE* out, const std::string& command, double* secs,
                      double* cpu) {
  std::fprintf(in, "%s\n", command.c_str());
  std::fflush(in);
  char line[128];
  if (std::fgets(line, sizeof(line), out) == nullptr) return false;
  return std::sscanf(line, "ok %lf %lf", secs, cpu) == 2;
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
