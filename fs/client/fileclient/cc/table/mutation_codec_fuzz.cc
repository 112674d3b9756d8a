// Decodes fuzz input as a mutation stream, with the visitor and step by step
// with the reader, and checks that both agree and that every pointer the
// reader hands out lies inside the input.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fs/client/fileclient/cc/table/mutation_codec.h"
#include "testing/fuzz/fuzz_seeds.h"

namespace {

using vorn::fs::MutationReader;
using vorn::fs::MutationVisitor;
using vorn::fs::MutationWriter;

void Collect(void* arg, const void* bytes, uint64_t n) {
  static_cast<std::string*>(arg)->append(static_cast<const char*>(bytes), n);
}

struct Counts {
  uint64_t calls = 0;
};

void Count(void* c) { static_cast<Counts*>(c)->calls++; }

const MutationVisitor kCounter = {
    [](void* c, const uint8_t*, uint32_t) { Count(c); },
    [](void* c, int64_t, bool) { Count(c); },
    [](void* c) { Count(c); },
    [](void* c, uint32_t, uint32_t, uint32_t) { Count(c); },
    [](void* c, const uint8_t*, uint64_t) { Count(c); },
    [](void* c, int64_t) { Count(c); },
};

bool Inside(const uint8_t* p, uint64_t n, const uint8_t* base, uint64_t size) {
  return p >= base && n <= size && static_cast<uint64_t>(p - base) <= size - n;
}

}  // namespace

VORN_FUZZ_SEEDS() {
  std::string a, b;
  MutationWriter w;
  w.Init(&Collect, &a);
  w.AddColumn("q", 1);
  w.SetCell(5, false);
  w.AddValue(std::string(300, 'v').data(), 300);
  w.SetCell(6, false);
  w.AddNumbers(1, 2, 3);
  w.SetCell(7, true);
  w.DeleteColumn();
  w.AddColumn("r", 1);
  w.SetCell(8, true);
  w.DeleteCell();
  w.Init(&Collect, &b);
  w.DeleteFamily(9);
  return {a, b};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An allocation of exactly the input, so that reading past it shows.
  std::vector<uint8_t> in(data, data + size);
  const uint8_t* base = in.data();
  Counts counts;
  const int rc = vorn::fs::DecodeMutations(kCounter, base, size, &counts);

  MutationReader r(base, size);
  uint64_t expected = 0;
  int stepped = -1;
  for (uint64_t steps = 0; steps <= size + 1; steps++) {
    if (r.Next() != 0) break;
    if (r.state() == MutationReader::kEnd) {
      stepped = 0;
      break;
    }
    if (r.state() == MutationReader::kAfterColumn) {
      if (!Inside(r.column(), r.columnLength(), base, size)) std::abort();
      expected++;
    } else if (r.type() != vorn::fs::kMutColumnMarker) {
      if (!Inside(r.payload(), r.payloadLength(), base, size)) std::abort();
      expected += 2;
    }
  }
  if (stepped != rc) std::abort();
  if (rc == 0 && (counts.calls != expected || r.Next() != -1)) std::abort();
  return 0;
}
