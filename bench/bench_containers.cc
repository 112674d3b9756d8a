// The in-house containers against the standard library on the same keys in
// the same run: RBTree (heap and arena) against std::map, HashTable against
// std::unordered_map. Each benchmark reports its time per pass over all keys;
// the ratio lines at the end divide ours by the standard container's, so
// below 1 means ours is faster (CPU time, see RatioReporter). Run it with
// --benchmark_repetitions=10 --benchmark_enable_random_interleaving=true on
// a shared machine: the ratios then use each benchmark's fastest repetition,
// and the repetitions of ours and the standard container's alternate.
//
// HashTable never grows, so besides the growing std::unordered_map it is
// compared with one held at a fixed bucket count (a huge max load factor):
// the standard library rounds a requested 513 buckets up to a prime of its
// own (541), and HashTable is measured at that count too, so that pair walks
// chains of the same length.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "fs/common/hashtable.h"
#include "fs/server/db/keybuf.h"
#include "fs/server/db/ldb/arena.h"
#include "fs/server/db/rbtree.h"

namespace {

using vorn::fs::Arena;
using vorn::fs::HashTable;
using vorn::fs::KeyBuf;
using vorn::fs::RBTree;

constexpr int kKeys = 10000;

// Row-key-like binary keys (8 to 24 bytes, zero bytes included) for the
// trees, path-like C strings for the hash tables. Each set comes in insertion
// order, a shuffled look-up order, and keys that are absent.
struct KeySet {
  std::vector<std::string> insert, lookup, miss;
};

std::string RandomBytes(std::mt19937_64& rng) {
  std::string k(8 + rng() % 17, '\0');
  for (char& c : k) c = static_cast<char>(rng() % 64 == 0 ? 0 : rng());
  return k;
}

const KeySet& TreeKeys() {
  static const KeySet keys = [] {
    KeySet s;
    std::mt19937_64 rng(1);
    std::map<std::string, int> seen;
    while (static_cast<int>(s.insert.size()) < kKeys) {
      std::string k = RandomBytes(rng);
      if (seen.emplace(k, 0).second) s.insert.push_back(k);
    }
    while (static_cast<int>(s.miss.size()) < kKeys) {
      std::string k = RandomBytes(rng);
      if (seen.emplace(k, 0).second) s.miss.push_back(k);
    }
    s.lookup = s.insert;
    std::shuffle(s.lookup.begin(), s.lookup.end(), rng);
    return s;
  }();
  return keys;
}

const KeySet& PathKeys() {
  static const KeySet keys = [] {
    KeySet s;
    std::mt19937_64 rng(2);
    char buf[96];
    for (int i = 0; i < kKeys; i++) {
      std::snprintf(buf, sizeof(buf), "/vol%d/dir%04d/file-%08x.dat", i % 7, i % 997,
                    static_cast<unsigned>(i * 2654435761u));
      s.insert.push_back(buf);
      std::snprintf(buf, sizeof(buf), "/vol%d/dir%04d/missing-%08x.dat", i % 7, i % 997,
                    static_cast<unsigned>(i * 40503u));
      s.miss.push_back(buf);
    }
    s.lookup = s.insert;
    std::shuffle(s.lookup.begin(), s.lookup.end(), rng);
    return s;
  }();
  return keys;
}

KeyBuf K(const std::string& s) { return KeyBuf(s.data(), s.size()); }
void* const kValue = reinterpret_cast<void*>(1);

// ---- ordered maps ----

typedef std::map<std::string, void*, std::less<>> StdMap;

void FillTree(RBTree* t, const KeySet& ks) {
  for (const std::string& k : ks.insert) t->Insert(K(k), kValue);
}

void FillMap(StdMap* m, const KeySet& ks) {
  for (const std::string& k : ks.insert) m->emplace(k, kValue);
}

void TreeInsert(benchmark::State& st, bool arena) {
  const KeySet& ks = TreeKeys();
  for (auto _ : st) {
    // Build and tear down: the heap tree frees its nodes on destruction, the
    // arena tree lets the arena go.
    Arena a;
    RBTree t(arena ? &a : nullptr);
    FillTree(&t, ks);
    benchmark::DoNotOptimize(t.Root());
  }
  st.SetItemsProcessed(st.iterations() * kKeys);
}

void MapInsert(benchmark::State& st) {
  const KeySet& ks = TreeKeys();
  for (auto _ : st) {
    StdMap m;
    FillMap(&m, ks);
    benchmark::DoNotOptimize(m.size());
  }
  st.SetItemsProcessed(st.iterations() * kKeys);
}

void TreeLookup(benchmark::State& st, bool arena, bool hit) {
  const KeySet& ks = TreeKeys();
  Arena a;
  RBTree t(arena ? &a : nullptr);
  FillTree(&t, ks);
  const std::vector<std::string>& probes = hit ? ks.lookup : ks.miss;
  for (auto _ : st) {
    for (const std::string& k : probes) benchmark::DoNotOptimize(t.Find(K(k)));
  }
  st.SetItemsProcessed(st.iterations() * kKeys);
}

void MapLookup(benchmark::State& st, bool hit) {
  const KeySet& ks = TreeKeys();
  StdMap m;
  FillMap(&m, ks);
  const std::vector<std::string>& probes = hit ? ks.lookup : ks.miss;
  for (auto _ : st) {
    for (const std::string& k : probes) {
      benchmark::DoNotOptimize(m.find(std::string_view(k)));
    }
  }
  st.SetItemsProcessed(st.iterations() * kKeys);
}

void TreeWalk(benchmark::State& st, bool arena) {
  const KeySet& ks = TreeKeys();
  Arena a;
  RBTree t(arena ? &a : nullptr);
  FillTree(&t, ks);
  RBTree::RBTreeIterator it(&t);
  for (auto _ : st) {
    uint64_t bytes = 0;
    for (it.SeekToFirst(); it.Valid(); it.Next()) bytes += it.Key().size();
    benchmark::DoNotOptimize(bytes);
  }
  st.SetItemsProcessed(st.iterations() * kKeys);
}

void MapWalk(benchmark::State& st) {
  const KeySet& ks = TreeKeys();
  StdMap m;
  FillMap(&m, ks);
  for (auto _ : st) {
    uint64_t bytes = 0;
    for (const auto& e : m) bytes += e.first.size();
    benchmark::DoNotOptimize(bytes);
  }
  st.SetItemsProcessed(st.iterations() * kKeys);
}

// ---- hash tables: the same hash function on both sides ----

uint64_t Fnv(const char* p, size_t n) {
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < n; i++) {
    h = (h ^ static_cast<unsigned char>(p[i])) * 1099511628211ull;
  }
  return h;
}
uint64_t PathHash(const char* s) { return Fnv(s, std::strlen(s)); }
bool PathEq(const char* a, const char* b) { return std::strcmp(a, b) == 0; }
struct ViewHash {
  size_t operator()(std::string_view v) const { return Fnv(v.data(), v.size()); }
};
// Both sides keep the caller's key bytes, not a copy.
typedef std::unordered_map<std::string_view, void*, ViewHash> StdHash;
typedef HashTable<const char*> PathTable;

void FillTable(PathTable* t, const KeySet& ks) {
  for (const std::string& k : ks.insert) t->Insert(k.c_str(), kValue);
}

void FillStdHash(StdHash* m, const KeySet& ks) {
  for (const std::string& k : ks.insert) m->emplace(k.c_str(), kValue);
}

void TableInsert(benchmark::State& st, uint32_t buckets) {
  const KeySet& ks = PathKeys();
  for (auto _ : st) {
    PathTable t(buckets, PathHash, PathEq);
    FillTable(&t, ks);
    benchmark::DoNotOptimize(t.Lookup(ks.insert[0].c_str()));
  }
  st.SetItemsProcessed(st.iterations() * kKeys);
}

// A std::unordered_map that keeps `buckets` (as rounded by the library)
// whatever it holds; 0 lets it grow as usual.
void FixBuckets(StdHash* m, uint32_t buckets) {
  if (buckets == 0) return;
  m->max_load_factor(1e9f);
  m->rehash(buckets);
}

uint32_t StdFixedBuckets(uint32_t asked) {
  StdHash m;
  FixBuckets(&m, asked);
  return static_cast<uint32_t>(m.bucket_count());
}

void StdHashInsert(benchmark::State& st, uint32_t buckets) {
  const KeySet& ks = PathKeys();
  for (auto _ : st) {
    StdHash m;
    FixBuckets(&m, buckets);
    FillStdHash(&m, ks);
    benchmark::DoNotOptimize(m.size());
  }
  st.SetItemsProcessed(st.iterations() * kKeys);
}

void TableLookup(benchmark::State& st, uint32_t buckets, bool hit) {
  const KeySet& ks = PathKeys();
  PathTable t(buckets, PathHash, PathEq);
  FillTable(&t, ks);
  const std::vector<std::string>& probes = hit ? ks.lookup : ks.miss;
  for (auto _ : st) {
    for (const std::string& k : probes) {
      benchmark::DoNotOptimize(t.Lookup(k.c_str()));
    }
  }
  st.SetItemsProcessed(st.iterations() * kKeys);
}

void StdHashLookup(benchmark::State& st, uint32_t buckets, bool hit) {
  const KeySet& ks = PathKeys();
  StdHash m;
  FixBuckets(&m, buckets);
  FillStdHash(&m, ks);
  if (buckets != 0 && m.bucket_count() != StdFixedBuckets(buckets)) {
    st.SkipWithError("the standard map grew");
    return;
  }
  const std::vector<std::string>& probes = hit ? ks.lookup : ks.miss;
  for (auto _ : st) {
    // The caller holds a C string, as the path cache's callers do.
    for (const std::string& k : probes) {
      benchmark::DoNotOptimize(m.find(std::string_view(k.c_str())));
    }
  }
  st.SetItemsProcessed(st.iterations() * kKeys);
}

// ---- registration and ratios ----

// Records each benchmark's CPU time per iteration besides printing it: the
// benchmarks are single-threaded and do no I/O, and on a shared machine the
// CPU time is not inflated by the time the thread waited for a core.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      // With --benchmark_repetitions the fastest repetition stands for the
      // benchmark: on a busy machine the slower ones measure the neighbours.
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "min") continue;
      times_[r.run_name.function_name] = r.GetAdjustedCPUTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatio(const char* what, const std::string& ours, const std::string& theirs) const {
    auto a = times_.find(ours), b = times_.find(theirs);
    if (a == times_.end() || b == times_.end() || b->second <= 0) return;
    std::printf("%s ratio: %.2f\n", what, a->second / b->second);
  }

 private:
  std::map<std::string, double> times_;
};

const uint32_t kSizedBuckets = 16411;  // a prime above 1.5 x kKeys
const uint32_t kCacheBuckets = 513;    // what the long-lived caches use
// The standard map's count for a request of kCacheBuckets.
const uint32_t kStdCacheBuckets = StdFixedBuckets(kCacheBuckets);

double Fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

// Registers a benchmark with a "min" statistic for the reporter.
template <typename... Args>
void Add(const char* name, Args&&... args) {
  benchmark::RegisterBenchmark(name, std::forward<Args>(args)...)
      ->ComputeStatistics("min", Fastest);
}

void Register() {
  Add("insert/RBTree", TreeInsert, false);
  Add("insert/RBTreeArena", TreeInsert, true);
  Add("insert/StdMap", MapInsert);
  Add("hit/RBTree", TreeLookup, false, true);
  Add("hit/RBTreeArena", TreeLookup, true, true);
  Add("hit/StdMap", MapLookup, true);
  Add("miss/RBTree", TreeLookup, false, false);
  Add("miss/RBTreeArena", TreeLookup, true, false);
  Add("miss/StdMap", MapLookup, false);
  Add("walk/RBTree", TreeWalk, false);
  Add("walk/RBTreeArena", TreeWalk, true);
  Add("walk/StdMap", MapWalk);

  Add("insert/HashTable", TableInsert, kSizedBuckets);
  Add("insert/HashTable513", TableInsert, kCacheBuckets);
  Add("insert/HashTableFixed", TableInsert, kStdCacheBuckets);
  Add("insert/StdUnorderedMap", StdHashInsert, 0);
  Add("insert/StdUnorderedMapFixed", StdHashInsert, kCacheBuckets);
  Add("hit/HashTable", TableLookup, kSizedBuckets, true);
  Add("hit/HashTable513", TableLookup, kCacheBuckets, true);
  Add("hit/HashTableFixed", TableLookup, kStdCacheBuckets, true);
  Add("hit/StdUnorderedMap", StdHashLookup, 0, true);
  Add("hit/StdUnorderedMapFixed", StdHashLookup, kCacheBuckets, true);
  Add("miss/HashTable", TableLookup, kSizedBuckets, false);
  Add("miss/HashTable513", TableLookup, kCacheBuckets, false);
  Add("miss/HashTableFixed", TableLookup, kStdCacheBuckets, false);
  Add("miss/StdUnorderedMap", StdHashLookup, 0, false);
  Add("miss/StdUnorderedMapFixed", StdHashLookup, kCacheBuckets, false);
}

}  // namespace

int main(int argc, char** argv) {
  Register();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n%d keys per pass; ratio = our time / standard container's time\n", kKeys);
  for (const char* op : {"insert", "hit", "miss", "walk"}) {
    std::string o(op);
    std::string label = o == "hit" ? "lookup hit" : o == "miss" ? "lookup miss" : o;
    reporter.PrintRatio(("RBTree/std::map " + label).c_str(), o + "/RBTree", o + "/StdMap");
    reporter.PrintRatio(("RBTree+Arena/std::map " + label).c_str(), o + "/RBTreeArena",
                        o + "/StdMap");
  }
  for (const char* op : {"insert", "hit", "miss"}) {
    std::string o(op);
    std::string label = o == "hit" ? "lookup hit" : o == "miss" ? "lookup miss" : o;
    reporter.PrintRatio(("HashTable(16411 buckets)/std::unordered_map " + label).c_str(),
                        o + "/HashTable", o + "/StdUnorderedMap");
    reporter.PrintRatio(("HashTable(513 buckets)/std::unordered_map " + label).c_str(),
                        o + "/HashTable513", o + "/StdUnorderedMap");
    std::string fixed = std::to_string(kStdCacheBuckets);
    reporter.PrintRatio(
        ("HashTable(513 buckets)/std::unordered_map(" + fixed + " buckets, fixed) " + label)
            .c_str(),
        o + "/HashTable513", o + "/StdUnorderedMapFixed");
    reporter.PrintRatio(("HashTable(" + fixed + " buckets)/std::unordered_map(" + fixed +
                         " buckets, fixed) " + label)
                            .c_str(),
                        o + "/HashTableFixed", o + "/StdUnorderedMapFixed");
  }
  benchmark::Shutdown();
  return 0;
}
