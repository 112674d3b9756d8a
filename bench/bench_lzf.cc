// LZF speed against the public liblzf, on the same 8 KiB chunks in the same
// run. Compression goes through the LZF compressor as the write path uses
// it (size limit of 7168 bytes, check value included) against lzf_compress
// with the same output limit; decompression decodes the same streams with
// both decoders. Prints the speed ratios at the end (above 1: ours faster).
#include <benchmark/benchmark.h>
#include <lzf.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "fs/common/compressor.h"
#include "fs/common/lzf.h"

namespace {

using vorn::fs::CompressChunkSize;
using vorn::fs::CompressionLimit;
using Bytes = std::vector<uint8_t>;

// A mix of what file chunks hold: text, log lines, structured binary
// records, sparse data, and chunks that do not compress.
std::vector<Bytes> MakeCorpus() {
  // The fixed seed gives one build the same corpus on every run. All chunks draw from this one
  // generator in turn, so adding or removing a draw changes every chunk made after it.
  std::mt19937 rng(42);
  std::vector<Bytes> corpus;
  // The literal 14 in the loop below is the length of this list; change both together.
  static const char* const kWords[] = {"the ", "cluster ",  "file ", "server ", "writes ",
                                       "a ",   "chunk ",    "of ",   "data ",   "to ",
                                       "its ", "replicas ", "and ",  "reads\n"};
  for (int c = 0; c < 4; c++) {
    std::string s;
    while (s.size() < CompressChunkSize) s += kWords[rng() % 14];
    // The last word may run past the end: 8190 bytes plus "cluster " make 8198, cut here to 8192.
    corpus.emplace_back(s.begin(), s.begin() + CompressChunkSize);
  }
  for (int c = 0; c < 4; c++) {
    std::string s;
    // The longest line is 100 characters, so snprintf does not cut it and its newline is kept.
    char line[160];
    while (s.size() < CompressChunkSize) {
      snprintf(
          line, sizeof line,
          "2024-03-05 06:07:%02u,%04u INFO Client client:%u Thread: %u read fid %u.%u.%u off %u\n",
          static_cast<unsigned>(rng() % 60), static_cast<unsigned>(rng() % 10000),
          static_cast<unsigned>(rng() % 3000), static_cast<unsigned>(1000 + rng() % 8),
          static_cast<unsigned>(2049 + rng() % 4), static_cast<unsigned>(rng() % 100000),
          static_cast<unsigned>(rng() % 1000), static_cast<unsigned>(rng() % 65536) * 8192);
      s += line;
    }
    corpus.emplace_back(s.begin(), s.begin() + CompressChunkSize);
  }
  for (int c = 0; c < 4; c++) {
    Bytes b(CompressChunkSize);
    // Records of 16 bytes: an 8-byte key, a 4-byte length (100 to 149) and 4 bytes of flags (0 to
    // 3). A chunk holds 512, so keys run on across chunks: chunk 0 ends at 1000511 and chunk 1
    // starts at 1000512.
    for (size_t i = 0; i + 16 <= b.size(); i += 16) {
      uint64_t key = 1000000 + i / 16 + static_cast<uint64_t>(c) * 512;
      uint32_t len = 100 + rng() % 50;
      uint32_t flags = rng() % 4;
      memcpy(&b[i], &key, 8);
      memcpy(&b[i + 8], &len, 4);
      memcpy(&b[i + 12], &flags, 4);
    }
    corpus.push_back(b);
  }
  for (int c = 0; c < 2; c++) {
    Bytes b(CompressChunkSize, 0);
    // At most 200 bytes end up nonzero, since a position can repeat and a drawn value can be 0.
    for (int k = 0; k < 200; k++) b[rng() % b.size()] = static_cast<uint8_t>(rng());
    corpus.push_back(b);
  }
  for (int c = 0; c < 2; c++) {
    Bytes b(CompressChunkSize);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    corpus.push_back(b);
  }
  return corpus;
}

const std::vector<Bytes>& Corpus() {
  // Built on the first call and kept until exit, so the references handed out stay valid.
  static const std::vector<Bytes> corpus = MakeCorpus();
  return corpus;
}

// Our compressed streams of the chunks that compress within the limit.
const std::vector<Bytes>& Streams() {
  static const std::vector<Bytes> streams = [] {
    std::vector<Bytes> out;
    for (const Bytes& in : Corpus()) {
      Bytes page(CompressChunkSize);
      struct iovec v = {page.data(), page.size()};
      uint16_t len = 0;
      // A nonzero result leaves the chunk out, so there can be fewer streams than chunks; both
      // decoders then work on the same smaller set.
      if (vorn::fs::Compress(1, in.data(), CompressChunkSize, &v, 1, &len, nullptr) == 0) {
        // Both decoders take the vector's size as the input length, so the unused tail of the page
        // must go.
        page.resize(len);
        out.push_back(page);
      }
    }
    return out;
  }();
  return streams;
}

// One iteration is a pass over the whole corpus. The page and the scratch are obtained before the
// loop, outside the timing.
void BM_Compress_Ours(benchmark::State& state) {
  const auto& corpus = Corpus();
  Bytes page(CompressChunkSize);
  vorn::fs::CompressionScratch* scratch = vorn::fs::GetCompressionScratch();
  for (auto _ : state) {
    for (const Bytes& in : corpus) {
      struct iovec v = {page.data(), page.size()};
      uint16_t len = 0;
      uint32_t check = 0;
      int rc = vorn::fs::g_LzfCompressor.Compress(in.data(), CompressChunkSize, &v, 1, &len, &check,
                                                  scratch);
      // A chunk that does not fit is no error here: the time spent trying it counts, as it does
      // for liblzf.
      benchmark::DoNotOptimize(rc);
      benchmark::DoNotOptimize(check);
    }
    benchmark::ClobberMemory();
  }
  // Counts uncompressed bytes: 16 chunks of 8192 make 131072 per iteration.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(corpus.size()) * CompressChunkSize);
}

void BM_Compress_Liblzf(benchmark::State& state) {
  const auto& corpus = Corpus();
  Bytes page(CompressChunkSize);
  for (auto _ : state) {
    for (const Bytes& in : corpus) {
      // lzf_compress returns 0 when the output would exceed the limit; the page itself is larger
      // than that limit.
      unsigned n = lzf_compress(in.data(), CompressChunkSize, page.data(),
                                CompressionLimit(CompressChunkSize));
      benchmark::DoNotOptimize(n);
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(corpus.size()) * CompressChunkSize);
}

void BM_Decompress_Ours(benchmark::State& state) {
  const auto& streams = Streams();
  Bytes out(CompressChunkSize);
  for (auto _ : state) {
    for (const Bytes& s : streams) {
      // An iovec has no const form, hence the cast; the streams are shared with the other
      // decoder's benchmark and must stay unchanged.
      struct iovec v = {const_cast<uint8_t*>(s.data()), s.size()};
      uint32_t n = vorn::fs::LzfDecompress(&v, 1, out.data(), CompressChunkSize);
      benchmark::DoNotOptimize(n);
    }
    benchmark::ClobberMemory();
  }
  // Counts the bytes produced, not the compressed bytes read, so the rate is on the same scale as
  // for compression.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(streams.size()) * CompressChunkSize);
}

// Decodes what our compressor wrote, so this side depends on those streams being in the format
// liblzf reads.
void BM_Decompress_Liblzf(benchmark::State& state) {
  const auto& streams = Streams();
  Bytes out(CompressChunkSize);
  for (auto _ : state) {
    for (const Bytes& s : streams) {
      unsigned n =
          lzf_decompress(s.data(), static_cast<unsigned>(s.size()), out.data(), CompressChunkSize);
      benchmark::DoNotOptimize(n);
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(streams.size()) * CompressChunkSize);
}

// Repetitions in random order, so that both sides see the same load of a
// shared machine; the medians are compared.
BENCHMARK(BM_Compress_Ours)->MinTime(0.3)->Repetitions(9);
// The reporter finds results by function name, "BM_", the operation, then "_Ours" or "_Liblzf"; a
// renamed function drops out of the ratios.
BENCHMARK(BM_Compress_Liblzf)->MinTime(0.3)->Repetitions(9);
BENCHMARK(BM_Decompress_Ours)->MinTime(0.3)->Repetitions(9);
BENCHMARK(BM_Decompress_Liblzf)->MinTime(0.3)->Repetitions(9);

// Prints the usual table, then liblzf's time over ours for each direction.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Single repetitions and the library's own medians are kept apart, because a run told to report
  // aggregates only delivers no repetitions.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Iteration) {
        // Time per iteration in the benchmark's unit, nanoseconds here since none is set;
        // PrintRatios divides by 1000 for microseconds.
        times_[r.run_name.function_name].push_back(r.GetAdjustedRealTime());
      } else if (r.aggregate_name == "median") {
        medians_[r.run_name.function_name] = r.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatios() const {
    for (const char* op : {"Compress", "Decompress"}) {
      double ours = Median(std::string("BM_") + op + "_Ours");
      double theirs = Median(std::string("BM_") + op + "_Liblzf");
      // A side left out by a command-line filter has median 0, which would make the ratio
      // meaningless or divide by zero.
      if (ours <= 0 || theirs <= 0) continue;
      // With ours at 200000 ns and liblzf at 250000 ns this prints 200.0 us, 250.0 us and 1.25.
      printf(
          "%-10s median per corpus pass: ours %.1f us, liblzf %.1f us: liblzf/ours = %.2f (goal >= "
          "1.00)\n",
          op, ours / 1000.0, theirs / 1000.0, theirs / ours);
    }
  }

 private:
  // Sorts a copy and takes the element at half the size: index 4 of 9 repetitions, or the upper of
  // the middle two for an even count. Without repetitions it falls back to the library's median,
  // then to 0.
  double Median(const std::string& name) const {
    auto it = times_.find(name);
    if (it == times_.end() || it->second.empty()) {
      auto m = medians_.find(name);
      return m != medians_.end() ? m->second : 0;
    }
    std::vector<double> v = it->second;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  }

  std::map<std::string, std::vector<double>> times_;
  std::map<std::string, double> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  // Interleaved repetitions unless the command line says otherwise.
  std::vector<char*> args(argv, argv + argc);
  // A writable array, because argv holds char pointers; it must live as long as argv is used.
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  // Placed right after the program name, ahead of the caller's flags, because the last setting of
  // a flag wins.
  args.insert(args.begin() + 1, interleave);
  argc = static_cast<int>(args.size());
  // From here argv points into the vector, which must neither grow nor go away while argv is in
  // use.
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  // Initialize has removed the flags it knows, so whatever remains is unknown and ends the
  // program.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // These calls also build the corpus and the streams before any benchmark starts.
  printf("corpus: %zu chunks of 8 KiB, %zu of them compress within the limit\n", Corpus().size(),
         Streams().size());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Must follow the run, which fills the reporter's times.
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
