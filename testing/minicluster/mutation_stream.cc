/*
 * Turns the cell stream of one column family into a MutFamily and back, and computes a checksum
 * that can be put together from pieces. Decoding moves a bounds-checked cursor over the caller's
 * bytes: first the leading elements up to one with the last flag, then by turns a column item and
 * that column's elements until no byte is left. Encoding builds the whole stream in a local string
 * and appends it only once nothing can fail. No state is kept between calls, and decoded
 * qualifiers and values are copies of the input.
 */
#include "testing/minicluster/mutation_stream.h"

#include <cstring>

namespace vorn {
namespace minicluster {

namespace {

// A cursor that refuses to read past the end.
class Cursor {
 public:
  Cursor(const uint8_t* p, size_t n) : p_(p), left_(n) {}
  size_t left() const { return left_; }
  // Compares n with what is left instead of forming p_ + n, so a huge length field cannot carry
  // the pointer past the buffer. A refused read leaves both the position and *out as they were.
  bool Bytes(size_t n, const uint8_t** out) {
    if (n > left_) return false;
    *out = p_;
    p_ += n;
    left_ -= n;
    return true;
  }
  // Little-endian unsigned of k bytes (k <= 8).
  bool Uint(size_t k, uint64_t* v) {
    const uint8_t* b = nullptr;
    if (!Bytes(k, &b)) return false;
    *v = 0;
    // The cast comes before the shift because a byte promotes only to int, too narrow for shifts
    // of 32 and more. Bytes 01 02 give 0x0201.
    for (size_t i = 0; i < k; ++i) *v |= static_cast<uint64_t>(b[i]) << (8 * i);
    return true;
  }

 private:
  const uint8_t* p_;
  size_t left_;
};

bool ReadElement(Cursor* c, MutElement* e) {
  uint64_t tag = 0;
  if (!c->Uint(1, &tag)) return false;
  e->last = (tag & kMutLastFlag) != 0;
  e->type = static_cast<uint8_t>(tag & 0x7f);
  e->ts = 0;
  // The marker's tag is followed directly by the next item, so reading a timestamp here would
  // swallow the column item after it.
  if (e->type != kMutColumnMarker) {
    uint64_t ts = 0;
    if (!c->Uint(8, &ts)) return false;
    e->ts = static_cast<int64_t>(ts);
  }
  uint64_t len = 0;
  switch (e->type) {
    case kMutDeleteCell:
    case kMutColumnMarker:
    case kMutDeleteColumn:
      return true;
    case kMutNumbers:
      for (uint32_t& n : e->numbers) {
        uint64_t v = 0;
        if (!c->Uint(4, &v)) return false;
        n = static_cast<uint32_t>(v);
      }
      return true;
    case kMutValue8:
    case kMutValue16:
    case kMutValue32: {
      size_t k = e->type == kMutValue8 ? 1 : e->type == kMutValue16 ? 2 : 4;
      const uint8_t* b = nullptr;
      // The || order matters: len is set before Bytes uses it, and a length longer than the rest
      // fails before anything is copied.
      if (!c->Uint(k, &len) || !c->Bytes(static_cast<size_t>(len), &b)) return false;
      e->value.assign(reinterpret_cast<const char*>(b), static_cast<size_t>(len));
      return true;
    }
    // The payload length follows from the type, so an unknown type cannot be skipped over.
    default:
      return false;
  }
}

void PutUint(uint64_t v, size_t k, std::string* out) {
  for (size_t i = 0; i < k; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

}  // namespace

bool DecodeFamilyStream(const uint8_t* p, size_t n, MutFamily* out) {
  *out = MutFamily();
  Cursor c(p, n);
  if (c.left() == 0) return false;
  bool last = false;  // the last element read carried the last flag
  MutColumn* col = nullptr;
  // The family's leading elements, up to one with the last flag.
  while (!last) {
    MutElement e;
    if (!ReadElement(&c, &e)) return false;
    if (e.type == kMutDeleteCell) {
      // Several family deletes may come in a row; the timestamp of the last one stays.
      out->delete_family = true;
      out->delete_ts = e.ts;
    } else if (e.type != kMutColumnMarker) {
      return false;
    }
    last = e.last;
  }
  // Running out of bytes here is a proper end, since both element loops stop only after a last
  // flag.
  while (c.left() > 0) {
    // After an element with the last flag: a column item.
    uint64_t len = 0;
    const uint8_t* q = nullptr;
    if (!c.Uint(2, &len) || !c.Bytes(static_cast<size_t>(len), &q)) return false;
    out->columns.emplace_back();
    // Taken anew for each column, because emplace_back may move the earlier ones.
    col = &out->columns.back();
    col->qualifier.assign(reinterpret_cast<const char*>(q), static_cast<size_t>(len));
    // At least one element must follow a column item, so a stream that ends after a qualifier
    // fails in ReadElement.
    do {
      MutElement e;
      if (!ReadElement(&c, &e)) return false;
      // A column marker inside a column means nothing.
      if (e.type == kMutColumnMarker) return false;
      last = e.last;
      col->elements.push_back(std::move(e));
    } while (!last);
  }
  return true;
}

bool EncodeFamilyStream(const std::vector<MutColumn>& columns, std::string* out) {
  std::string s;
  s.push_back(static_cast<char>(kMutColumnMarker | kMutLastFlag));
  bool any = false;
  for (const MutColumn& col : columns) {
    if (col.elements.empty()) continue;
    if (col.qualifier.size() > kMaxQualifierLen) return false;
    any = true;
    PutUint(col.qualifier.size(), 2, &s);
    s += col.qualifier;
    for (size_t i = 0; i < col.elements.size(); ++i) {
      const MutElement& e = col.elements[i];
      uint8_t type = e.type;
      if (type == kMutValue8 || type == kMutValue16 || type == kMutValue32) {
        // 255 bytes still take the one-byte length, 256 the two-byte one and 65536 the four-byte
        // one, whichever value type the element came with.
        type = e.value.size() < 256      ? kMutValue8
               : e.value.size() <= 65535 ? kMutValue16
                                         : kMutValue32;
      }
      bool last = i + 1 == col.elements.size();
      s.push_back(static_cast<char>(type | (last ? kMutLastFlag : 0)));
      PutUint(static_cast<uint64_t>(e.ts), 8, &s);
      switch (type) {
        case kMutNumbers:
          for (uint32_t v : e.numbers) PutUint(v, 4, &s);
          break;
        case kMutValue8:
          PutUint(e.value.size(), 1, &s);
          s += e.value;
          break;
        case kMutValue16:
          PutUint(e.value.size(), 2, &s);
          s += e.value;
          break;
        case kMutValue32:
          PutUint(e.value.size(), 4, &s);
          s += e.value;
          break;
        default:
          break;
      }
    }
  }
  if (!any) return false;
  *out += s;
  return true;
}

void EncodeFamilyDelete(int64_t ts, std::string* out) {
  out->push_back(static_cast<char>(kMutDeleteCell | kMutLastFlag));
  PutUint(static_cast<uint64_t>(ts), 8, out);
}

uint32_t XorChecksum(const uint8_t* p, size_t n, size_t at) {
  uint32_t x = 0;
  // The lane depends on the offset in the whole, not in the piece: with at = 3 the first byte
  // lands in bits 24 to 31 and the next one in bits 0 to 7.
  for (size_t i = 0; i < n; ++i) x ^= static_cast<uint32_t>(p[i]) << (8 * ((at + i) % 4));
  return x;
}

}  // namespace minicluster
}  // namespace vorn
