// Parses fuzz input as a spill key entry of every format version and checks
// that a successful parse stays within the caller's record array and inline
// buffer and, for the binary form, accounts for every byte of the entry.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fs/client/fileclient/cc/bulk/spill.h"
#include "fs/client/fileclient/cc/bulk/spill_testutil.h"
#include "testing/fuzz/fuzz_seeds.h"

VORN_FUZZ_SEEDS() {
  using namespace vorn::fs;
  spilltest::TestSchema schema;
  schema.Add(1, true);
  schema.Add(2, false);
  std::vector<std::string> seeds;
  for (bool binary : {true, false}) {
    Spill sp(schema.Ids().data(), 2, &schema, binary);
    sp.BeginRow(vorn::fs::KeyBuf("k", 1));
    sp.AddFamilyValue(1, vorn::fs::KeyBuf("hello", 5));
    sp.AddFamilyValue(2, vorn::fs::KeyBuf(std::string(40, 'x').data(), 40));
    sp.EndRow(0);
    // One byte of version in front of the entry.
    seeds.push_back(std::string(1, binary ? '\x02' : '\x00') +
                    std::string(sp.FirstRow()->keyEntry.data(), sp.FirstRow()->keyEntry.size()));
  }
  return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vorn::fs;
  if (size < 1) return 0;
  const uint32_t version = data[0] % 4;
  std::vector<char> entry(data + 1, data + size);
  KeyEntryDesc desc;
  char inl[kSpillInlineBytes];
  if (!ParseKeyEntry(version, KeyBuf(entry.data(), entry.size()), &desc, inl)) return 0;
  if (desc.nFam > kMaxColumnFamilies || desc.inlineLength > kSpillInlineBytes) abort();
  if (version != 0 && KeyEntrySize(desc.nFam) + desc.inlineLength != entry.size()) abort();
  for (uint32_t i = 0; i < desc.nFam; i++) {
    if (desc.rec[i].familyId > kFamilyIdMask) abort();
  }
  return 0;
}
