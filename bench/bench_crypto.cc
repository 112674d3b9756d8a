// Blob encryption and decryption (AES-256-GCM with the IV in front and the
// tag behind) against a plain memcpy of the same size in the same run, for
// an 8 KiB page and a 1 MiB bulk buffer. Each benchmark reports bytes per
// second; the ratio lines at the end divide the blob operation's time by
// memcpy's, so they read "times slower than copying".
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "baseutils/src/cc/security.h"

namespace {

using vorn::fs::Security;

// Byte i is (seed + 31 * i) mod 256, so every run works on the same data. With seed 7 the bytes
// start 7, 38, 69, and byte 9 is 286 mod 256 = 30.
std::vector<uint8_t> Filled(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>(seed + i * 31);
  return v;
}

// Built once on first use, so the loops pay only for fetching the reference. The 32 bytes match
// the key length passed to each call.
const std::vector<uint8_t>& Key() {
  static const std::vector<uint8_t> k = Filled(32, 7);
  return k;
}

void Memcpy(benchmark::State& st, size_t n) {
  std::vector<uint8_t> in = Filled(n, 1), out(n);
  for (auto _ : st) {
    std::memcpy(out.data(), in.data(), n);
    benchmark::DoNotOptimize(out.data());
    // Makes the compiler treat the copied bytes as read, so it cannot drop the memcpy whose result
    // nothing uses.
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * n));
}

void Encrypt(benchmark::State& st, size_t n) {
  // The blob is longer than its input: the spare 32 bytes leave room for the IV and the tag.
  std::vector<uint8_t> in = Filled(n, 1), out(n + 32);
  int len = 0;
  for (auto _ : st) {
    int rc = Security::EncryptWithKeyBytes(Key().data(), 32, in.data(), static_cast<int>(n),
                                           out.data(), static_cast<int>(out.size()), &len);
    if (rc != 0) st.SkipWithError("encryption failed");
    benchmark::DoNotOptimize(out.data());
  }
  // Counts the n plaintext bytes, not the blob's length, so the rate is comparable with memcpy's.
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * n));
}

void Decrypt(benchmark::State& st, size_t n) {
  std::vector<uint8_t> in = Filled(n, 1), blob(n + 32), out(n);
  int len = 0;
  // One blob is made before the timed loop, so only decryption is measured. Its real length comes
  // back in len, which is what the loop passes on, not the larger buffer size.
  if (Security::EncryptWithKeyBytes(Key().data(), 32, in.data(), static_cast<int>(n), blob.data(),
                                    static_cast<int>(blob.size()), &len) != 0) {
    st.SkipWithError("encryption failed");
    return;
  }
  int plainLen = 0;
  for (auto _ : st) {
    int rc = Security::DecryptWithKeyBytes(Key().data(), 32, blob.data(), len, out.data(),
                                           static_cast<int>(out.size()), &plainLen);
    if (rc != 0) st.SkipWithError("decryption failed");
    benchmark::DoNotOptimize(out.data());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * n));
}

// Records each benchmark's real time per iteration besides printing it.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      // With repetitions, the single runs are reported before their aggregates and share one key,
      // so the mean overwrites them. Without repetitions the only run stands.
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "mean") continue;
      times_[r.run_name.function_name] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatio(const std::string& what, const std::string& ours, const std::string& base) const {
    auto a = times_.find(ours), b = times_.find(base);
    // A benchmark that was filtered out or failed has no entry, and its ratio line is left out.
    // Times of 300 and 100 print 3.00.
    if (a == times_.end() || b == times_.end() || b->second <= 0) return;
    std::printf("%s ratio: %.2f\n", what.c_str(), a->second / b->second);
  }

 private:
  std::map<std::string, double> times_;
};

// The labels form the benchmark names at registration and again as the keys looked up for the
// ratios, so both loops in main must build them alike.
const struct {
  const char* label;
  size_t bytes;
} kSizes[] = {{"8KiB", 8 * 1024}, {"1MiB", 1024 * 1024}};

}  // namespace

int main(int argc, char** argv) {
  for (const auto& s : kSizes) {
    std::string l = s.label;
    benchmark::RegisterBenchmark(("memcpy/" + l).c_str(), Memcpy, s.bytes);
    benchmark::RegisterBenchmark(("encrypt/" + l).c_str(), Encrypt, s.bytes);
    benchmark::RegisterBenchmark(("decrypt/" + l).c_str(), Decrypt, s.bytes);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nratio = blob operation's time / memcpy's time for the same size\n");
  for (const auto& s : kSizes) {
    std::string l = s.label;
    reporter.PrintRatio("encrypt/memcpy " + l, "encrypt/" + l, "memcpy/" + l);
    reporter.PrintRatio("decrypt/memcpy " + l, "decrypt/" + l, "memcpy/" + l);
  }
  benchmark::Shutdown();
  return 0;
}
