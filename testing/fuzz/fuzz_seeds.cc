/*
 * Lets a fuzz executable write out its seeds instead of fuzzing. RegisterSeeds stores the target's
 * function during static initialisation; libFuzzer later calls LLVMFuzzerInitialize, which exits
 * through WriteSeeds if it finds the option and otherwise lets fuzzing start.
 */
#include "testing/fuzz/fuzz_seeds.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace vorn {
namespace fuzz {
namespace {

SeedList (*g_make_seeds)() = nullptr;

constexpr char kWriteSeeds[] = "--write-seeds=";

// Writes every seed into dir; returns the process's exit status.
int WriteSeeds(const std::string& dir) {
  SeedList seeds = g_make_seeds != nullptr ? g_make_seeds() : SeedList{};
  for (size_t i = 0; i < seeds.size(); ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/seed-%04zu", i);
    std::string path = dir + name;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
      std::fprintf(stderr, "write-seeds: cannot create %s\n", path.c_str());
      return 1;
    }
    size_t n = std::fwrite(seeds[i].data(), 1, seeds[i].size(), f);
    // Closing comes first so that the file is closed even after a short write; it also flushes
    // buffered bytes, so a write error may show only here.
    if (std::fclose(f) != 0 || n != seeds[i].size()) {
      std::fprintf(stderr, "write-seeds: cannot write %s\n", path.c_str());
      return 1;
    }
  }
  std::printf("write-seeds: %zu seeds in %s\n", seeds.size(), dir.c_str());
  return 0;
}

}  // namespace

int RegisterSeeds(SeedList (*make)()) {
  if (g_make_seeds != nullptr) {
    std::fprintf(stderr, "fuzz: more than one VORN_FUZZ_SEEDS in one target\n");
    std::abort();
  }
  g_make_seeds = make;
  return 0;
}

}  // namespace fuzz
}  // namespace vorn

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  for (int i = 1; i < *argc; ++i) {
    const char* a = (*argv)[i];
    // sizeof counts the terminating null, hence the - 1: 14 characters are compared, and the
    // directory starts at a + 14.
    if (std::strncmp(a, vorn::fuzz::kWriteSeeds, sizeof vorn::fuzz::kWriteSeeds - 1) == 0) {
      std::exit(vorn::fuzz::WriteSeeds(a + sizeof vorn::fuzz::kWriteSeeds - 1));
    }
  }
  return 0;
}
