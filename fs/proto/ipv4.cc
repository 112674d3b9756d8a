/*
 * Converts addresses and ports with shifts and plain arithmetic on host-order numbers, so the
 * machine's byte order plays no part.
 */
#include "fs/proto/ipv4.h"

#include <cstdio>

namespace vorn {
namespace fs {

namespace {

// Writes the dotted text into buf (zero-terminated; at least
// kMaxIpv4TextLen + 1 bytes) and returns its length.
size_t FormatIpv4(uint32_t ip, char* buf) {
  // Each masked octet prints as at most three digits, so the text never exceeds 15 characters,
  // nothing is cut off and n is its true length.
  int n = snprintf(buf, kMaxIpv4TextLen + 1, "%u.%u.%u.%u", (ip >> 24) & 0xFF, (ip >> 16) & 0xFF,
                   (ip >> 8) & 0xFF, ip & 0xFF);
  return static_cast<size_t>(n);
}

}  // namespace

std::string Ipv4ToString(uint32_t ip) {
  char buf[kMaxIpv4TextLen + 1];
  size_t n = FormatIpv4(ip, buf);
  return std::string(buf, n);
}

bool ParseIpv4(const char* text, size_t len, uint32_t* ip) {
  uint32_t v = 0;
  size_t pos = 0;
  for (int k = 0; k < 4; ++k) {
    if (k > 0) {
      if (pos >= len || text[pos] != '.') return false;
      ++pos;
    }
    uint32_t octet = 0;
    size_t digits = 0;
    // Reading up to four digits lets the check below see one too many, and keeps octet at 9999 or
    // less, so it cannot overflow.
    while (pos < len && text[pos] >= '0' && text[pos] <= '9' && digits < 4) {
      octet = octet * 10 + static_cast<uint32_t>(text[pos] - '0');
      ++pos;
      ++digits;
    }
    if (digits == 0 || digits > 3 || octet > 255) return false;
    v = (v << 8) | octet;
  }
  if (pos != len) return false;
  *ip = v;
  return true;
}

bool PortFromWire(int32_t wire, uint16_t* port) {
  if (wire < 1 || wire > 65535) return false;
  *port = static_cast<uint16_t>(wire);
  return true;
}

}  // namespace fs
}  // namespace vorn
