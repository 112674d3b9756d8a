#include "fs/common/lzf.h"

#include <cassert>
#include <cstring>

namespace vorn {
namespace fs {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "check values fold little-endian words");

namespace {

constexpr uint32_t kMaxLiteral = 32;
constexpr uint32_t kMaxOffset = 8192;
constexpr uint32_t kMaxRefLength = 264;

inline uint32_t HashSlot(uint32_t h) { return ((h >> 11) - h) & (kLzfHashEntries - 1); }

inline uint32_t Load24(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v & 0xffffff;
}

// Extends a match of `len` known bytes up to `maxlen`; the same result as
// comparing byte by byte. Most matches are short: the first sixteen bytes
// are compared one at a time, so that a predicted exit lets the processor
// run ahead instead of waiting for a computed length. Longer matches go on
// eight bytes at a time.
inline uint32_t MatchLength(const uint8_t* a, const uint8_t* b, uint32_t len, uint32_t maxlen) {
  if (maxlen - len > 16) {
#pragma GCC unroll 16
    for (int i = 0; i < 16; i++) {
      if (a[len] != b[len]) return len;
      len++;
    }
    while (len + 8 <= maxlen) {
      uint64_t x, y;
      memcpy(&x, a + len, 8);
      memcpy(&y, b + len, 8);
      uint64_t d = x ^ y;
      if (d != 0) return len + (static_cast<uint32_t>(__builtin_ctzll(d)) >> 3);
      len += 8;
    }
  }
  while (len < maxlen && a[len] == b[len]) len++;
  return len;
}

// The encoder's output over one or two pieces. The hot loop keeps the
// position in registers and works only while the current piece has room
// for a whole step; near the end of a piece these careful steps take over,
// moving on to the second piece when the first is full (it is never left
// again).
struct Output {
  uint8_t* op;
  uint8_t* end;
  uint8_t* first;
  size_t firstLen;
  uint8_t* second;  // null when absent or empty
  size_t secondLen;
  bool inSecond;

  // The careful steps, out of line: their state then stays in memory and
  // leaves the registers to the hot loop.
  __attribute__((noinline)) bool PutCareful(uint8_t b) { return Put(b); }
  __attribute__((noinline)) uint8_t* ReserveCareful() { return Reserve(); }
  // Writes a reference's bytes across into the second piece and reserves
  // the next control byte. False when the reference may not be written.
  __attribute__((noinline)) bool CrossReference(uint8_t** ctrl, uint32_t run, const uint8_t* bytes,
                                                int nb) {
    if (!CanCross(4)) return false;
    if (run > 0) {
      **ctrl = static_cast<uint8_t>(run - 1);
    } else if (*ctrl != nullptr) {
      op--;
    }
    for (int i = 0; i < nb; i++) Put(bytes[i]);
    *ctrl = Reserve();
    return true;
  }

  bool Switch() {
    if (inSecond || second == nullptr) return false;
    inSecond = true;
    op = second;
    end = second + secondLen;
    return true;
  }
  bool Put(uint8_t b) {
    if (op == end && !Switch()) return false;
    *op++ = b;
    return true;
  }
  // A byte for a control byte filled in later; null when none is left (any
  // later write then fails as well).
  uint8_t* Reserve() {
    if (op == end && !Switch()) return nullptr;
    return op++;
  }
  bool CanCross(size_t n) const { return !inSecond && second != nullptr && secondLen >= n; }
  uint32_t Length() const {
    return static_cast<uint32_t>(inSecond ? firstLen + static_cast<size_t>(op - second)
                                          : static_cast<size_t>(op - first));
  }
  uint32_t Check() const {
    if (!inSecond) return FoldCheckValue(0, first, static_cast<size_t>(op - first), 0);
    uint32_t c = FoldCheckValue(0, first, firstLen, 0);
    return FoldCheckValue(c, second, static_cast<size_t>(op - second), firstLen);
  }
};

}  // namespace

// Eight bytes are folded at a time as one native word, which places each
// byte in its lane only on a little-endian host.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "FoldCheckValue reads little-endian words");

namespace {
// Two words folded at once (a vector type of GCC and Clang on every target).
typedef uint64_t WordPair __attribute__((vector_size(16)));
}  // namespace

uint32_t FoldCheckValue(uint32_t acc, const void* data, size_t len, size_t position) {
  const auto* b = static_cast<const uint8_t*>(data);
  size_t i = 0;
  // Every word starts at a multiple of 8, so all words share one lane
  // layout and fold in any order. Every block written or read passes here:
  // four independent pairs per step let the loads, not one chain of XORs,
  // set the pace.
  WordPair p0 = {0, 0}, p1 = p0, p2 = p0, p3 = p0;
  for (; i + 64 <= len; i += 64) {
    WordPair w0, w1, w2, w3;
    memcpy(&w0, b + i, 16);
    memcpy(&w1, b + i + 16, 16);
    memcpy(&w2, b + i + 32, 16);
    memcpy(&w3, b + i + 48, 16);
    p0 ^= w0;
    p1 ^= w1;
    p2 ^= w2;
    p3 ^= w3;
  }
  p0 ^= p1 ^ p2 ^ p3;
  uint64_t x = p0[0] ^ p0[1];
  for (; i + 8 <= len; i += 8) {
    uint64_t w;
    memcpy(&w, b + i, 8);
    x ^= w;
  }
  uint32_t v = static_cast<uint32_t>(x) ^ static_cast<uint32_t>(x >> 32);
  for (; i < len; i++) v ^= static_cast<uint32_t>(b[i]) << (8 * (i & 3));
  // v holds the bytes at their positions within the stretch; turn them to
  // their positions in the whole run.
  unsigned s = 8 * static_cast<unsigned>(position & 3);
  if (s != 0) v = (v << s) | (v >> (32 - s));
  return acc ^ v;
}

namespace {

// The encoder. kInWindow: the input is at most one window long, so every
// table entry is an earlier position within reach and only the bytes need
// comparing (position 0, whose entry is itself, is taken care of first).
template <bool kInWindow>
uint32_t Encode(const void* input, uint32_t inLen, const struct iovec* outv, int nvec,
                uint32_t* check, uint16_t* table) {
  const auto* in = static_cast<const uint8_t*>(input);
  memset(table, 0, kLzfHashEntries * sizeof *table);
  Output o;
  o.first = static_cast<uint8_t*>(outv[0].iov_base);
  o.firstLen = outv[0].iov_len;
  o.second = nvec == 2 && outv[1].iov_len > 0 ? static_cast<uint8_t*>(outv[1].iov_base) : nullptr;
  o.secondLen = o.second != nullptr ? outv[1].iov_len : 0;
  o.inSecond = false;
  o.end = o.first + o.firstLen;
  // Hot copies of the position; o.op is brought up to date around every
  // careful step.
  uint8_t* op = o.first;
  uint8_t* end = o.end;
  uint8_t* ctrl = op++;  // the first piece has at least this byte
  uint32_t run = 0;
  uint32_t p = 0;

  // A match needs p + 4 < inLen, so the positions after matchEnd only
  // produce literals (their table entries could serve no later match).
  if (inLen > 4) {
    const uint32_t loopEnd = inLen - 2;
    const uint32_t matchEnd = inLen - 4;
    uint32_t h = (static_cast<uint32_t>(in[0]) << 8) | in[1];
    if (kInWindow) {
      // Position 0 finds only itself in the cleared table: a literal.
      h = (h << 8) | in[2];
      o.op = op;
      o.end = end;
      if (!o.PutCareful(in[0])) return 0;
      op = o.op;
      end = o.end;
      p = 1;
      run = 1;
    }
    while (p < matchEnd) {
      h = (h << 8) | in[p + 2];
      uint16_t* slot = table + HashSlot(h);
      uint32_t r = *slot;  // an earlier position (or 0), so r + 3 <= p + 3 < inLen
      *slot = static_cast<uint16_t>(p);
      // Also false for r >= p, where the subtraction wraps. One branch for
      // the whole test: near misses are frequent and unpredictable.
      uint32_t off = p - r - 1;
      bool match = kInWindow ? Load24(in + r) == Load24(in + p)
                             : (off < kMaxOffset) & (Load24(in + r) == Load24(in + p));
      if (match) {
        uint32_t maxlen = inLen - p - 2;
        if (maxlen > kMaxRefLength) maxlen = kMaxRefLength;
        uint32_t len = MatchLength(in + r, in + p, 3, maxlen);
        uint32_t l = len - 2;
        uint8_t b0, b1, b2 = 0;
        int nb;
        if (l < 7) {
          b0 = static_cast<uint8_t>((l << 5) | (off >> 8));
          b1 = static_cast<uint8_t>(off);
          nb = 2;
        } else {
          b0 = static_cast<uint8_t>((7u << 5) | (off >> 8));
          b1 = static_cast<uint8_t>(l - 7);
          b2 = static_cast<uint8_t>(off);
          nb = 3;
        }
        if (__builtin_expect(end - op >= 5, 1)) {
          if (run > 0) {
            *ctrl = static_cast<uint8_t>(run - 1);
          } else {
            op--;  // give the unused control byte back
          }
          op[0] = b0;
          op[1] = b1;
          op[2] = b2;  // overwritten by the next control byte when nb == 2
          op += nb;
          ctrl = op++;
        } else {
          // Near the end of a piece: the reference may only be written
          // across into the second piece, one byte at a time.
          o.op = op;
          o.end = end;
          const uint8_t bytes[3] = {b0, b1, b2};
          if (!o.CrossReference(&ctrl, run, bytes, nb)) return 0;
          op = o.op;
          end = o.end;
        }
        run = 0;
        p += len;
        if (p >= loopEnd) break;
        // Only the position of the match's last byte goes into the table;
        // h = in[p - 1] << 16 | in[p] << 8 | in[p + 1], from one word load
        // (in[p + 2] exists as p < loopEnd).
        uint32_t w;
        memcpy(&w, in + p - 1, 4);
        h = __builtin_bswap32(w) >> 8;
        table[HashSlot(h)] = static_cast<uint16_t>(p - 1);
        continue;
      }
      if (__builtin_expect(end - op >= 2, 1)) {
        *op++ = in[p++];
        if (__builtin_expect(++run == kMaxLiteral, 0)) {
          *ctrl = kMaxLiteral - 1;
          run = 0;
          ctrl = op++;
        }
        continue;
      }
      o.op = op;
      o.end = end;
      if (!o.PutCareful(in[p])) return 0;
      p++;
      if (++run == kMaxLiteral) {
        *ctrl = kMaxLiteral - 1;
        run = 0;
        ctrl = o.ReserveCareful();
      }
      op = o.op;
      end = o.end;
    }
  }

  // The last (at most four) bytes as literals.
  o.op = op;
  o.end = end;
  while (p < inLen) {
    if (!o.Put(in[p])) return 0;
    p++;
    if (++run == kMaxLiteral) {
      *ctrl = kMaxLiteral - 1;
      run = 0;
      ctrl = o.Reserve();
    }
  }
  if (run > 0) {
    *ctrl = static_cast<uint8_t>(run - 1);
  } else if (ctrl != nullptr) {
    o.op--;
  }
  if (check != nullptr) *check = o.Check();
  return o.Length();
}

}  // namespace

uint32_t LzfCompress(const void* input, uint32_t inLen, const struct iovec* outv, int nvec,
                     uint32_t* check, uint16_t* table) {
  assert(nvec <= 2);
  if (inLen == 0 || nvec < 1 || outv[0].iov_len == 0) return 0;
  return inLen <= kMaxOffset ? Encode<true>(input, inLen, outv, nvec, check, table)
                             : Encode<false>(input, inLen, outv, nvec, check, table);
}

uint32_t LzfDecompress(const struct iovec* inv, int nvec, void* output, uint32_t capacity) {
  assert(nvec && nvec <= 2);
  const auto* ip = static_cast<const uint8_t*>(inv[0].iov_base);
  const uint8_t* iend = ip + inv[0].iov_len;
  const uint8_t* nextIp = nvec == 2 ? static_cast<const uint8_t*>(inv[1].iov_base) : nullptr;
  size_t nextLen = nvec == 2 ? inv[1].iov_len : 0;
  auto* const out = static_cast<uint8_t*>(output);
  uint8_t* op = out;
  uint8_t* const oend = out + capacity;
  auto refill = [&]() {
    if (nextIp == nullptr || nextLen == 0) return false;
    ip = nextIp;
    iend = nextIp + nextLen;
    nextIp = nullptr;
    return true;
  };

  for (;;) {
    if (ip == iend && !refill()) break;  // the input ended after an item
    uint32_t c = *ip++;
    if (c < 32) {
      size_t n = c + 1;
      if (static_cast<size_t>(oend - op) < n) break;
      size_t avail = static_cast<size_t>(iend - ip);
      if (avail >= n) {
        memcpy(op, ip, n);
        op += n;
        ip += n;
        continue;
      }
      memcpy(op, ip, avail);
      op += avail;
      n -= avail;
      ip = iend;
      if (!refill() || static_cast<size_t>(iend - ip) < n) return 0;
      memcpy(op, ip, n);
      op += n;
      ip += n;
      continue;
    }
    size_t len = c >> 5;
    if (ip == iend && !refill()) return 0;
    if (len == 7) {
      len += *ip++;
      if (ip == iend && !refill()) return 0;
    }
    size_t off = (static_cast<size_t>(c & 31) << 8) | *ip++;
    len += 2;
    if (static_cast<size_t>(oend - op) < len) break;
    if (static_cast<size_t>(op - out) < off + 1) return 0;
    const uint8_t* ref = op - off - 1;
    if (off + 1 >= len) {
      memcpy(op, ref, len);
      op += len;
    } else if (off == 0) {
      memset(op, *ref, len);
      op += len;
    } else if (off >= 7 && static_cast<size_t>(oend - op) >= len + 8) {
      // Whole words, each read from bytes already written; at most seven
      // bytes past the reference, still inside the output.
      uint8_t* stop = op + len;
      while (op < stop) {
        uint64_t w;
        memcpy(&w, ref, 8);
        memcpy(op, &w, 8);
        op += 8;
        ref += 8;
      }
      op = stop;
    } else {
      for (size_t i = 0; i < len; i++) *op++ = *ref++;
    }
  }
  return static_cast<uint32_t>(op - out);
}

}  // namespace fs
}  // namespace vorn
