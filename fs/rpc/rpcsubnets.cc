/*
 * Parses a subnet list into two parallel arrays and tests addresses against them: each network is
 * stored shifted right by its host bits, so matching takes one shift and one compare per entry.
 */
#include "fs/rpc/rpcsubnets.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace vorn {
namespace fs {

int ParseSubnets(const char* text, uint32_t* prefixes, uint8_t* shifts, int capacity) {
  int stored = 0;
  std::string all = text != nullptr ? text : "";
  size_t pos = 0;
  while (stored < capacity && pos <= all.size()) {
    size_t comma = all.find(',', pos);
    std::string entry =
        all.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    size_t slash = entry.find('/');
    if (slash == std::string::npos) break;
    long n = strtol(entry.c_str() + slash + 1, nullptr, 10);
    if (n < 0 || n > 32) break;
    // Accumulate the dotted parts; each missing part counts as 0.
    uint32_t value = 0;
    int parts = 0;
    size_t p = 0;
    std::string addr = entry.substr(0, slash);
    while (parts < 4) {
      size_t dot = addr.find('.', p);
      std::string part = addr.substr(p, dot == std::string::npos ? std::string::npos : dot - p);
      value = value * 256 + static_cast<uint32_t>(strtoul(part.c_str(), nullptr, 10));
      parts++;
      if (dot == std::string::npos) break;
      p = dot + 1;
    }
    for (; parts < 4; parts++) value <<= 8;
    uint32_t shift = static_cast<uint32_t>(32 - n);
    prefixes[stored] = value >> (shift % 32);
    shifts[stored] = static_cast<uint8_t>(shift);
    stored++;
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  // A full array has no end mark, so a reader must stop at its count as well.
  if (stored < capacity) {
    prefixes[stored] = 0;
    shifts[stored] = 0;
  }
  return stored;
}

bool MatchesSubnets(uint32_t ip, const uint32_t* prefixes, const uint8_t* shifts, int count) {
  // Stays true only when no entry is tested; otherwise the first match, or failing that the last
  // comparison, decides.
  bool result = true;
  for (int i = 0; i < count && prefixes[i] != 0; i++) {
    result = (ip >> (shifts[i] % 32)) == prefixes[i];
    if (result) break;
  }
  return result;
}

}  // namespace fs
}  // namespace vorn
