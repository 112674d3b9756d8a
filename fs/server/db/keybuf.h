// KeyBuf: a byte string {data, size} used as the key of the ordered map, the
// range map and the table client's row keys and tablet bounds.
//
// A KeyBuf is a plain value: copying it copies the view, not the bytes. It
// owns its bytes only when the code that made it says so (Copy/CopyFrom);
// such an owner calls Free. The empty key is {null, 0}; wherever a key bounds
// a range, the empty key means "unbounded".
//
// Order (cmp): the first min(a.size, b.size) bytes compared as unsigned bytes;
// if they are equal, the shorter key is smaller. So '' < 'ab' < 'abc' < 'b',
// and zero bytes are ordinary bytes.
#ifndef VORN_FS_SERVER_DB_KEYBUF_H_
#define VORN_FS_SERVER_DB_KEYBUF_H_

#include <cstdint>
#include <cstring>

namespace vorn {
namespace fs {

class Arena;

class KeyBuf {
 public:
  // The empty key.
  KeyBuf() : data_(nullptr), size_(0) {}
  // A view of `size` bytes at `data` (no copy).
  KeyBuf(const void* data, uint64_t size) : data_(static_cast<const char*>(data)), size_(size) {}

  // A view of a NUL-terminated string, without its terminator (no copy).
  // A null string gives the empty key.
  static KeyBuf FromString(const char* s) {
    return s == nullptr ? KeyBuf() : KeyBuf(s, std::strlen(s));
  }

  const char* data() const { return data_; }
  uint64_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // Three-way comparison: negative, zero or positive as *this is below,
  // equal to or above `o` in key order.
  int cmp(const KeyBuf& o) const {
    uint64_t n = size_ < o.size_ ? size_ : o.size_;
    uint64_t done = 0;
    if (n >= 8) {
      // Tree searches compare many keys that differ early: the first eight
      // bytes as one big-endian number settle most of them without a call.
      uint64_t a, b;
      std::memcpy(&a, data_, 8);
      std::memcpy(&b, o.data_, 8);
      if (a != b) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        a = __builtin_bswap64(a);
        b = __builtin_bswap64(b);
#endif
        return a < b ? -1 : 1;
      }
      done = 8;
    }
    if (n > done) {
      int r = std::memcmp(data_ + done, o.data_ + done, n - done);
      if (r != 0) return r;
    }
    return size_ < o.size_ ? -1 : (size_ > o.size_ ? 1 : 0);
  }

  // Equal sizes and equal bytes.
  bool equals(const KeyBuf& o) const {
    return size_ == o.size_ && (size_ == 0 || std::memcmp(data_, o.data_, size_) == 0);
  }

  // Makes *this a deep copy of `src`: its bytes come from `arena` (unaligned)
  // when one is given, else from the heap (malloc; release with Free). An
  // empty source gives the empty key. Whatever *this held before is not
  // freed. `src` may be *this.
  void Copy(const KeyBuf& src, Arena* arena);
  // Copy(src, nullptr): a deep heap copy.
  void CopyFrom(const KeyBuf& src) { Copy(src, nullptr); }

  // Frees heap bytes made by Copy/CopyFrom without an arena and empties the
  // key. Never call it on a view or on arena bytes.
  void Free();

 private:
  const char* data_;
  uint64_t size_;
};

}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_SERVER_DB_KEYBUF_H_
