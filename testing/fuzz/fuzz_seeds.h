// Seeds for a fuzz target, made by the project's own encoders.
//
// A target (<name>_fuzz.cc, see cmake/Vorn.cmake) may register one seed
// function:
//
//   VORN_FUZZ_SEEDS() {
//     return {EncodeSomethingValid(), EncodeSomethingElse()};
//   }
//
// Run as `<name>_fuzz --write-seeds=DIR`, the executable writes each seed
// to DIR/seed-NNNN (DIR must exist) and exits 0 without fuzzing;
// scripts/run-fuzz.sh does this into a fresh corpus directory before every
// run. Seeds are built from valid input, so each target starts from the
// paths a real peer or file takes instead of having to find the format
// from nothing.
//
// Targets must not define LLVMFuzzerInitialize themselves: fuzz_seeds.cc
// does. One-time setup goes in a function-local static instead.
#ifndef VORN_TESTING_FUZZ_FUZZ_SEEDS_H_
#define VORN_TESTING_FUZZ_FUZZ_SEEDS_H_

#include <string>
#include <vector>

namespace vorn {
namespace fuzz {

using SeedList = std::vector<std::string>;

// Records the executable's seed function; returns 0. Called once, by the
// macro below, during static initialisation.
int RegisterSeeds(SeedList (*make)());

}  // namespace fuzz
}  // namespace vorn

#define VORN_FUZZ_SEEDS()                                  \
  static ::vorn::fuzz::SeedList VornFuzzSeeds();           \
  [[maybe_unused]] static const int vorn_fuzz_seeds_reg_ = \
      ::vorn::fuzz::RegisterSeeds(&VornFuzzSeeds);         \
  static ::vorn::fuzz::SeedList VornFuzzSeeds()

#endif  // VORN_TESTING_FUZZ_FUZZ_SEEDS_H_
