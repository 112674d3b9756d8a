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

// The encoder's output position over one or two pieces. The second piece is
// taken when the first is full and never left again.
class OutCursor {
 public:
  OutCursor(const struct iovec* outv, int nvec)
      : first_(static_cast<uint8_t*>(outv[0].iov_base)),
        firstLen_(outv[0].iov_len),
        second_(nvec == 2 && outv[1].iov_len > 0 ? static_cast<uint8_t*>(outv[1].iov_base) : nullptr),
        secondLen_(second_ != nullptr ? outv[1].iov_len : 0),
        op_(first_),
        end_(first_ + firstLen_) {}

  // Bytes left in the current piece.
  size_t Remaining() const { return static_cast<size_t>(end_ - op_); }
  // Whether a write may still cross into a second piece of at least n bytes.
  bool CanCross(size_t n) const { return !inSecond_ && second_ != nullptr && secondLen_ >= n; }

  bool Put(uint8_t b) {
    if (op_ == end_ && !Switch()) return false;
    *op_++ = b;
    return true;
  }
  // Takes the next byte for a control byte that is filled in later; null
  // when no byte is left (any later write then fails as well).
  uint8_t* Reserve() {
    if (op_ == end_ && !Switch()) return nullptr;
    return op_++;
  }
  // Gives back the byte just reserved.
  void Unreserve(uint8_t* ctrl) {
    if (ctrl != nullptr) op_--;
  }
  // Direct writes, for callers that checked Remaining().
  uint8_t*& op() { return op_; }

  uint32_t Length() const {
    return static_cast<uint32_t>(inSecond_ ? firstLen_ + static_cast<size_t>(op_ - second_)
                                           : static_cast<size_t>(op_ - first_));
  }
  uint32_t Check() const {
    if (!inSecond_) return FoldCheckValue(0, first_, static_cast<size_t>(op_ - first_), 0);
    uint32_t c = FoldCheckValue(0, first_, firstLen_, 0);
    return FoldCheckValue(c, second_, static_cast<size_t>(op_ - second_), firstLen_);
  }

 private:
  bool Switch() {
    if (inSecond_ || second_ == nullptr) return false;
    inSecond_ = true;
    op_ = second_;
    end_ = second_ + secondLen_;
    return true;
  }

  uint8_t* const first_;
  const size_t firstLen_;
  uint8_t* const second_;
  const size_t secondLen_;
  uint8_t* op_;
  uint8_t* end_;
  bool inSecond_ = false;
};

inline uint32_t MatchLength(const uint8_t* a, const uint8_t* b, uint32_t len, uint32_t maxlen) {
  // Eight bytes at a time while they may all still match; the same result
  // as comparing byte by byte.
  while (len + 8 <= maxlen) {
    uint64_t x, y;
    memcpy(&x, a + len, 8);
    memcpy(&y, b + len, 8);
    uint64_t d = x ^ y;
    if (d != 0) return len + (static_cast<uint32_t>(__builtin_ctzll(d)) >> 3);
    len += 8;
  }
  while (len < maxlen && a[len] == b[len]) len++;
  return len;
}

}  // namespace

uint32_t FoldCheckValue(uint32_t acc, const void* data, size_t len, size_t position) {
  const auto* b = static_cast<const uint8_t*>(data);
  uint64_t x = 0;
  size_t i = 0;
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

uint32_t LzfCompress(const void* input, uint32_t inLen, const struct iovec* outv, int nvec,
                     uint32_t* check, uint16_t* table) {
  assert(nvec <= 2);
  if (inLen == 0 || nvec < 1 || outv[0].iov_len == 0) return 0;
  const auto* in = static_cast<const uint8_t*>(input);
  memset(table, 0, kLzfHashEntries * sizeof *table);
  OutCursor out(outv, nvec);
  uint8_t* ctrl = out.Reserve();
  uint32_t run = 0;
  uint32_t p = 0;

  if (inLen >= 3) {
    uint32_t h = (static_cast<uint32_t>(in[0]) << 8) | in[1];
    while (p + 2 < inLen) {
      h = (h << 8) | in[p + 2];
      uint32_t slot = HashSlot(h);
      uint32_t r = table[slot];
      table[slot] = static_cast<uint16_t>(p);
      if (r < p && p - r - 1 < kMaxOffset && p + 4 < inLen && in[r] == in[p] &&
          in[r + 1] == in[p + 1] && in[r + 2] == in[p + 2]) {
        bool direct = out.Remaining() >= 5;
        if (!direct && !out.CanCross(4)) return 0;
        uint32_t maxlen = inLen - p - 2;
        if (maxlen > kMaxRefLength) maxlen = kMaxRefLength;
        uint32_t len = MatchLength(in + r, in + p, 3, maxlen);
        uint32_t off = p - r - 1;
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
        if (run > 0) {
          *ctrl = static_cast<uint8_t>(run - 1);
        } else {
          out.Unreserve(ctrl);
        }
        if (direct) {
          uint8_t*& op = out.op();
          op[0] = b0;
          op[1] = b1;
          op[2] = b2;  // overwritten by the next byte when nb == 2
          op += nb;
          ctrl = op++;
        } else {
          // Across the end of the first piece, one byte at a time.
          out.Put(b0);
          out.Put(b1);
          if (nb == 3) out.Put(b2);
          ctrl = out.Reserve();
        }
        run = 0;
        p += len;
        if (p + 2 >= inLen) break;
        // Only the position of the match's last byte goes into the table.
        h = (static_cast<uint32_t>(in[p - 1]) << 16) | (static_cast<uint32_t>(in[p]) << 8) | in[p + 1];
        table[HashSlot(h)] = static_cast<uint16_t>(p - 1);
        continue;
      }
      if (!out.Put(in[p])) return 0;
      p++;
      if (++run == kMaxLiteral) {
        *ctrl = kMaxLiteral - 1;
        run = 0;
        ctrl = out.Reserve();
      }
    }
  }

  while (p < inLen) {
    if (!out.Put(in[p])) return 0;
    p++;
    if (++run == kMaxLiteral) {
      *ctrl = kMaxLiteral - 1;
      run = 0;
      ctrl = out.Reserve();
    }
  }
  if (run > 0) {
    *ctrl = static_cast<uint8_t>(run - 1);
  } else {
    out.Unreserve(ctrl);
  }
  if (check != nullptr) *check = out.Check();
  return out.Length();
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
