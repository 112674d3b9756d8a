/*
 * Turns cell operations into stream bytes and walks such bytes back, keeping only small state and
 * never a copy of the data. The writer is a three-state machine that hands each piece to its sink
 * at once. SetCell merely stores a timestamp and last flag, which the next element operation puts
 * in its header, and that flag decides whether a column or another element follows. The reader
 * follows the same flag from its side with a cursor and a count of bytes left. DecodeMutations
 * runs a reader to the end and turns items into handler calls.
 */
#include "fs/client/fileclient/cc/table/mutation_codec.h"

namespace vorn {
namespace fs {

namespace {

// Bits above the low n bytes are dropped, so callers check lengths first. With n = 2, 256 becomes
// 00 01.
void StoreLe(uint8_t* out, uint64_t v, int n) {
  for (int i = 0; i < n; i++) out[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint64_t LoadLe(const uint8_t* in, int n) {
  uint64_t v = 0;
  // Starts at the highest byte: 00 01 gives 1 first, then 1 << 8 | 0 = 256.
  for (int i = n - 1; i >= 0; i--) v = (v << 8) | in[i];
  return v;
}

}  // namespace

void MutationWriter::Init(MutationSink sink, void* sinkArg) {
  sink_ = sink;
  sinkArg_ = sinkArg;
  ResetFamily();
}

// The pending timestamp is kept, so an element written before the family's first SetCell would
// carry the previous one.
void MutationWriter::ResetFamily() {
  state_ = kFamilyStart;
  pendingLast_ = 0;
}

void MutationWriter::WriteElementHeader(uint8_t type) {
  uint8_t tag = static_cast<uint8_t>(type | (pendingLast_ ? kMutLastFlag : 0));
  Put(&tag, 1);
  uint8_t ts[8];
  StoreLe(ts, static_cast<uint64_t>(pendingTs_), 8);
  Put(ts, 8);
}

// Without the last flag the state stays kInColumn and the column takes more elements.
void MutationWriter::EndElement() {
  if (pendingLast_) state_ = kColumnNext;
}

int MutationWriter::DeleteFamily(int64_t ts) {
  if (state_ != kFamilyStart) return -1;
  uint8_t tag = kMutDeleteCell | kMutLastFlag;
  Put(&tag, 1);
  uint8_t b[8];
  StoreLe(b, static_cast<uint64_t>(ts), 8);
  Put(b, 8);
  state_ = kInColumn;
  return 0;
}

int MutationWriter::AddColumn(const void* qualifier, uint64_t length) {
  // Inside an open column the reader expects an element, so a column item here would be misread as
  // one.
  if (state_ >= kInColumn) return -1;
  if (state_ == kFamilyStart) {
    uint8_t marker = kMutColumnMarker | kMutLastFlag;
    Put(&marker, 1);
    // Set before the length check: after a refused qualifier the marker is already out, and a
    // retry must not write a second one.
    state_ = kColumnNext;
  }
  if (length > kMutMaxQualifier) return -1;
  uint8_t n[2];
  StoreLe(n, length, 2);
  Put(n, 2);
  if (length > 0) Put(qualifier, length);
  state_ = kInColumn;
  return 0;
}

int MutationWriter::SetCell(int64_t ts, bool last) {
  if (state_ != kInColumn) return -1;
  pendingTs_ = ts;
  pendingLast_ = last ? 1 : 0;
  return 0;
}

int MutationWriter::DeleteCell() {
  if (state_ != kInColumn) return -1;
  WriteElementHeader(kMutDeleteCell);
  EndElement();
  return 0;
}

int MutationWriter::DeleteColumn() {
  if (state_ != kInColumn) return -1;
  WriteElementHeader(kMutDeleteColumn);
  EndElement();
  return 0;
}

int MutationWriter::AddNumbers(uint32_t a, uint32_t b, uint32_t c) {
  if (state_ != kInColumn) return -1;
  WriteElementHeader(kMutNumbers);
  uint8_t n[12];
  StoreLe(n, a, 4);
  StoreLe(n + 4, b, 4);
  StoreLe(n + 8, c, 4);
  Put(n, 12);
  EndElement();
  return 0;
}

int MutationWriter::AddValue(const void* bytes, uint64_t length) {
  // Checked before the header goes out, so a refused value leaves no half-written element.
  if (state_ != kInColumn || length > kMutMaxValue) return -1;
  uint8_t n[4];
  if (length < 256) {
    WriteElementHeader(kMutValue8);
    StoreLe(n, length, 1);
    Put(n, 1);
  } else if (length <= 65535) {
    WriteElementHeader(kMutValue16);
    StoreLe(n, length, 2);
    Put(n, 2);
  } else {
    WriteElementHeader(kMutValue32);
    StoreLe(n, length, 4);
    Put(n, 4);
  }
  if (length > 0) Put(bytes, length);
  EndElement();
  return 0;
}

MutationReader::MutationReader(const void* bytes, uint64_t length)
    : state_(kStart), cur_(static_cast<const uint8_t*>(bytes)), left_(length) {
  // A null buffer counts as empty, so the first Next returns -1 without touching memory.
  if (cur_ == nullptr) left_ = 0;
}

int MutationReader::Next() {
  switch (state_) {
    case kEnd:
      return -1;
    case kAfterElement:
      if (last_) {
        // The one place where running out of bytes is a clean end.
        if (left_ == 0) {
          state_ = kEnd;
          return 0;
        }
        return ReadColumn();
      }
      return ReadElement();
    default:
      return ReadElement();
  }
}

// Fields change only after all checks pass, so a failed read leaves the accessors and cursor on
// the previous item. For 90, eight timestamp bytes, 01, 76, need grows 1, 9, 10, the payload is 1
// byte and the cursor moves 11.
int MutationReader::ReadElement() {
  if (left_ == 0) return -1;
  const uint8_t tag = cur_[0];
  const uint8_t type = tag & kMutTypeMask;
  uint64_t need = 1;
  int64_t ts = 0;
  if (type != kMutColumnMarker) {
    if (left_ - need < 8) return -1;
    ts = static_cast<int64_t>(LoadLe(cur_ + need, 8));
    need += 8;
  }
  uint64_t payloadLen = 0;
  switch (type) {
    case kMutDeleteCell:
    case kMutColumnMarker:
    case kMutDeleteColumn:
      break;
    case kMutNumbers:
      payloadLen = 12;
      break;
    case kMutValue8:
    case kMutValue16:
    case kMutValue32: {
      const int width = type == kMutValue8 ? 1 : (type == kMutValue16 ? 2 : 4);
      if (left_ - need < static_cast<uint64_t>(width)) return -1;
      payloadLen = LoadLe(cur_ + need, width);
      need += width;
      break;
    }
    default:
      return -1;
  }
  // Comparing with what is left, rather than adding to need, cannot overflow even for a length of
  // 4294967295.
  if (left_ - need < payloadLen) return -1;
  last_ = (tag & kMutLastFlag) ? 1 : 0;
  type_ = type;
  ts_ = ts;
  payload_ = cur_ + need;
  payloadLen_ = payloadLen;
  cur_ += need + payloadLen;
  left_ -= need + payloadLen;
  state_ = kAfterElement;
  return 0;
}

int MutationReader::ReadColumn() {
  if (left_ < 2) return -1;
  const uint32_t n = static_cast<uint32_t>(LoadLe(cur_, 2));
  if (left_ - 2 < n) return -1;
  column_ = cur_ + 2;
  columnLen_ = n;
  cur_ += 2 + n;
  left_ -= 2 + n;
  state_ = kAfterColumn;
  return 0;
}

int DecodeMutations(const MutationVisitor& v, const void* bytes, uint64_t length, void* ctx) {
  MutationReader r(bytes, length);
  for (;;) {
    if (r.Next() != 0) return -1;
    switch (r.state()) {
      case MutationReader::kEnd:
        return 0;
      case MutationReader::kAfterColumn:
        if (v.OnColumn) v.OnColumn(ctx, r.column(), r.columnLength());
        break;
      default: {
        const uint8_t type = r.type();
        // The marker reaches no handler; its last flag has already told the reader to expect a
        // column item.
        if (type == kMutColumnMarker) break;
        if (v.OnCell) v.OnCell(ctx, r.timestamp(), r.last());
        const uint8_t* p = r.payload();
        switch (type) {
          case kMutDeleteCell:
            if (v.OnDeleteCell) v.OnDeleteCell(ctx);
            break;
          case kMutNumbers: {
            uint32_t n[3];
            for (int i = 0; i < 3; i++) {
              // Built byte by byte, so the payload needs no alignment; ReadElement has ensured 12
              // bytes.
              n[i] = static_cast<uint32_t>(p[4 * i]) | static_cast<uint32_t>(p[4 * i + 1]) << 8 |
                     static_cast<uint32_t>(p[4 * i + 2]) << 16 |
                     static_cast<uint32_t>(p[4 * i + 3]) << 24;
            }
            if (v.OnNumbers) v.OnNumbers(ctx, n[0], n[1], n[2]);
            break;
          }
          case kMutDeleteColumn:
            if (v.OnDeleteColumn) v.OnDeleteColumn(ctx, r.timestamp());
            break;
          default:  // the value types
            if (v.OnValue) v.OnValue(ctx, p, r.payloadLength());
            break;
        }
        break;
      }
    }
  }
}

}  // namespace fs
}  // namespace vorn
