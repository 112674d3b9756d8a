// The in-house containers against the standard library on the same keys in
// the same run: RBTree (heap and arena) against std::map, HashTable against
// std::unordered_map. Each benchmark reports its time per pass over all keys;
// the ratio lines at the end divide ours by the standard container's, so
// below 1 means ours is faster.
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

void StdHashInsert(benchmark::State& st) {
  const KeySet& ks = PathKeys();
  for (auto _ : st) {
    StdHash m;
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

void StdHashLookup(benchmark::State& st, bool hit) {
  const KeySet& ks = PathKeys();
  StdHash m;
  FillStdHash(&m, ks);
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

// Records each benchmark's real time per iteration besides printing it.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "mean") continue;
      times_[r.run_name.function_name] = r.GetAdjustedRealTime();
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

void Register() {
  using benchmark::RegisterBenchmark;
  RegisterBenchmark("insert/RBTree", TreeInsert, false);
  RegisterBenchmark("insert/RBTreeArena", TreeInsert, true);
  RegisterBenchmark("insert/StdMap", MapInsert);
  RegisterBenchmark("hit/RBTree", TreeLookup, false, true);
  RegisterBenchmark("hit/RBTreeArena", TreeLookup, true, true);
  RegisterBenchmark("hit/StdMap", MapLookup, true);
  RegisterBenchmark("miss/RBTree", TreeLookup, false, false);
  RegisterBenchmark("miss/RBTreeArena", TreeLookup, true, false);
  RegisterBenchmark("miss/StdMap", MapLookup, false);
  RegisterBenchmark("walk/RBTree", TreeWalk, false);
  RegisterBenchmark("walk/RBTreeArena", TreeWalk, true);
  RegisterBenchmark("walk/StdMap", MapWalk);

  RegisterBenchmark("insert/HashTable", TableInsert, kSizedBuckets);
  RegisterBenchmark("insert/HashTable513", TableInsert, kCacheBuckets);
  RegisterBenchmark("insert/StdUnorderedMap", StdHashInsert);
  RegisterBenchmark("hit/HashTable", TableLookup, kSizedBuckets, true);
  RegisterBenchmark("hit/HashTable513", TableLookup, kCacheBuckets, true);
  RegisterBenchmark("hit/StdUnorderedMap", StdHashLookup, true);
  RegisterBenchmark("miss/HashTable", TableLookup, kSizedBuckets, false);
  RegisterBenchmark("miss/HashTable513", TableLookup, kCacheBuckets, false);
  RegisterBenchmark("miss/StdUnorderedMap", StdHashLookup, false);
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
  }
  benchmark::Shutdown();
  return 0;
}
