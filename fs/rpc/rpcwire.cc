/*
 * Converts a message preamble between struct and wire bytes, judges its lengths, and computes the
 * XOR check byte of a byte range. Decoded lengths go through CheckPreamble first: only after
 * kPreambleOk is the unsigned subtraction in BulkLength sure not to wrap. Nothing here keeps
 * state, and both ends must agree on the secure flag, since it moves every field after totalLen.
 */
#include "fs/rpc/rpcwire.h"

#include <climits>
#include <cstring>

namespace vorn {
namespace fs {

uint8_t XorBytes(const void* p, size_t n) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  // Eight bytes at a time: the check covers whole raw bodies.
  uint64_t w = 0;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t v;
    memcpy(&v, b + i, 8);
    w ^= v;
  }
  // Folds the eight bytes of w into the lowest one. XOR ignores order, so the host's byte order
  // does not change the result.
  w ^= w >> 32;
  w ^= w >> 16;
  w ^= w >> 8;
  uint8_t x = static_cast<uint8_t>(w);
  for (; i < n; i++) x ^= b[i];
  return x;
}

void EncodePreamble(const Preamble& p, bool secure, uint8_t* out) {
  PutBE32(out, p.totalLen);
  if (secure) {
    out[4] = p.encrypted ? 1 : 0;
    PutLE24(out + 5, p.ticketLen);
    PutBE16(out + 8, p.hdrLen);
    PutLE24(out + 10, p.reqLen);
    out[13] = p.hdrXor;
    out[14] = p.bodyXor;
  } else {
    PutBE16(out + 4, p.hdrLen);
    PutLE24(out + 6, p.reqLen);
    out[9] = p.hdrXor;
    out[10] = p.bodyXor;
  }
}

void DecodePreamble(const uint8_t* in, bool secure, Preamble* p) {
  p->totalLen = GetBE32(in);
  if (secure) {
    p->encrypted = (in[4] & 1) != 0;
    p->ticketLen = GetLE24(in + 5);
    p->hdrLen = GetBE16(in + 8);
    p->reqLen = GetLE24(in + 10);
    p->hdrXor = in[13];
    p->bodyXor = in[14];
  } else {
    p->encrypted = false;
    p->ticketLen = 0;
    p->hdrLen = GetBE16(in + 4);
    p->reqLen = GetLE24(in + 6);
    p->hdrXor = in[9];
    p->bodyXor = in[10];
  }
}

PreambleCheck CheckPreamble(const Preamble& p, bool secure) {
  if (p.totalLen == 0) return kPreambleWakeUp;
  if (p.totalLen < kMinTotalLen || p.totalLen > kMaxTotalLen) return kPreambleBadTotal;
  if (p.hdrLen < kMinHdrLen || p.hdrLen > kMaxHdrLen) return kPreambleBadHdrLen;
  uint64_t sum = uint64_t{p.ticketLen} + p.hdrLen + p.reqLen;
  // An ordinary message with totalLen 17 leaves 17 - 7 = 10 bytes, just enough for the smallest
  // header. The lower bound checked above, 12, exceeds both preamble rests, so this subtraction
  // cannot wrap.
  if (sum > p.totalLen - PreambleRest(secure)) return kPreambleBadSum;
  // Bulk lengths are counted in signed 32-bit fields downstream; a longer
  // one would overflow them, and no sender produces it.
  if (p.totalLen - PreambleRest(secure) - sum > static_cast<uint64_t>(INT32_MAX)) {
    return kPreambleBadBulk;
  }
  return kPreambleOk;
}

}  // namespace fs
}  // namespace vorn
