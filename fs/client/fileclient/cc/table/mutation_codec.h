// The mutation stream: the byte form of the cells of one column family of
// one row, as puts, check-and-puts and bulk loads send it and gets and scans
// return it.
//
// Byte layout (every integer little-endian). A stream is a sequence of
//   column item: u16 n, then n bytes of qualifier
//   element:     u8 tag (bit 7 = last flag, bits 0..6 = type),
//                i64 timestamp (absent for type 4), then the type's payload:
//                  1  delete cell (delete family at a family's start)  -
//                  4  column marker (no timestamp either)              -
//                  8  three numbers                                    3 x u32
//                  16 value                                  u8 n, n bytes
//                  17 value                                  u16 n, n bytes
//                  18 value                                  u32 n, n bytes
//                  20 delete column                                    -
// A stream starts with an element; after an element with the last flag
// comes a column item or the end; after one without it, another element;
// after a column item, an element. So a stream ends exactly after an
// element with the last flag set, and an empty stream is malformed.
//
// The writer emits, per family, either one delete-family element (0x81 and
// a timestamp) or a column marker (0x84) and then columns, each followed by
// its elements, the last of which carries the last flag.
//
// Neither side allocates, copies or locks: the writer hands each piece to
// its sink, the reader hands out pointers into the caller's bytes. Objects
// belong to one thread at a time.
#ifndef VORN_FS_CLIENT_FILECLIENT_CC_MUTATION_CODEC_H_
#define VORN_FS_CLIENT_FILECLIENT_CC_MUTATION_CODEC_H_

#include <cstdint>

namespace vorn {
namespace fs {

// Element types.
constexpr uint8_t kMutDeleteCell = 1;
constexpr uint8_t kMutColumnMarker = 4;
constexpr uint8_t kMutNumbers = 8;
constexpr uint8_t kMutValue8 = 16;
constexpr uint8_t kMutValue16 = 17;
constexpr uint8_t kMutValue32 = 18;
constexpr uint8_t kMutDeleteColumn = 20;
constexpr uint8_t kMutLastFlag = 0x80;
constexpr uint8_t kMutTypeMask = 0x7f;

constexpr uint64_t kMutMaxQualifier = 65535;
constexpr uint64_t kMutMaxValue = 4294967295ull;

// Receives the writer's bytes, piece by piece, in stream order.
typedef void (*MutationSink)(void* arg, const void* bytes, uint64_t length);

// Every operation returns 0, or -1 when it is not allowed in the current
// state or its argument is too long; a failed operation writes nothing
// further, but what earlier operations passed to the sink stays there.
class MutationWriter {
 public:
  enum State : int32_t {
    kFamilyStart = 0,  // nothing of this family written yet
    kColumnNext = 1,   // a column item must come next
    kInColumn = 2,     // elements of a column (or after a family delete)
  };

  // State kFamilyStart, no pending last flag.
  void Init(MutationSink sink, void* sinkArg);
  // Starts the next family on the same sink.
  void ResetFamily();

  // kFamilyStart only: the delete-family element at `ts`.
  int DeleteFamily(int64_t ts);
  // kFamilyStart (the column marker goes first) or kColumnNext. A qualifier
  // above kMutMaxQualifier fails after the marker has been written.
  int AddColumn(const void* qualifier, uint64_t length);
  // kInColumn only: the timestamp and last flag of the elements that follow,
  // kept until the next SetCell. Writes nothing.
  int SetCell(int64_t ts, bool last);
  // kInColumn only; each writes one element with the pending timestamp and
  // last flag and moves to kColumnNext when that flag is set.
  int DeleteCell();
  int DeleteColumn();
  int AddNumbers(uint32_t a, uint32_t b, uint32_t c);
  // Type 16, 17 or 18 by length; above kMutMaxValue fails, nothing written.
  int AddValue(const void* bytes, uint64_t length);

  int32_t state() const { return state_; }

 private:
  void Put(const void* bytes, uint64_t length) { sink_(sinkArg_, bytes, length); }
  void WriteElementHeader(uint8_t type);
  void EndElement();

  MutationSink sink_ = nullptr;
  void* sinkArg_ = nullptr;
  int32_t state_ = kFamilyStart;
  int64_t pendingTs_ = 0;
  uint8_t pendingLast_ = 0;
};

// Steps through a stream item by item; the accessors describe the item the
// last successful Next read.
class MutationReader {
 public:
  enum State : int32_t {
    kStart = 0,
    kAfterColumn = 1,   // Next read a column item
    kAfterElement = 2,  // Next read an element
    kEnd = 3,           // the stream ended cleanly
  };

  // The caller's bytes must outlive the reader.
  MutationReader(const void* bytes, uint64_t length);

  // 0 after reading an item or reaching the clean end (state kEnd); -1 for a
  // truncated item, an unknown type, a stream that ends where it may not,
  // and any call after the end.
  int Next();

  int32_t state() const { return state_; }
  // The last element.
  bool last() const { return last_ != 0; }
  uint8_t type() const { return type_; }
  int64_t timestamp() const { return ts_; }
  // Value types: the value without its length prefix. Numbers: 12 bytes.
  const uint8_t* payload() const { return payload_; }
  uint64_t payloadLength() const { return payloadLen_; }
  // The last column item.
  const uint8_t* column() const { return column_; }
  uint32_t columnLength() const { return columnLen_; }

 private:
  int ReadElement();
  int ReadColumn();

  int32_t state_;
  const uint8_t* cur_;
  uint64_t left_;
  uint8_t last_ = 0;
  uint8_t type_ = 0;
  int64_t ts_ = 0;
  const uint8_t* payload_ = nullptr;
  uint64_t payloadLen_ = 0;
  const uint8_t* column_ = nullptr;
  uint32_t columnLen_ = 0;
};

// Handlers called in stream order, each with the caller's context first.
// A null handler is skipped.
struct MutationVisitor {
  void (*OnColumn)(void* ctx, const uint8_t* qualifier, uint32_t length);
  // Every element except the column marker, before its type's handler.
  void (*OnCell)(void* ctx, int64_t ts, bool last);
  void (*OnDeleteCell)(void* ctx);
  void (*OnNumbers)(void* ctx, uint32_t a, uint32_t b, uint32_t c);
  void (*OnValue)(void* ctx, const uint8_t* value, uint64_t length);
  void (*OnDeleteColumn)(void* ctx, int64_t ts);
};

// Decodes a whole stream: 0 at its clean end, -1 at the first fault, after
// the handlers of the items before it have run.
int DecodeMutations(const MutationVisitor& visitor, const void* bytes, uint64_t length, void* ctx);

}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_CLIENT_FILECLIENT_CC_MUTATION_CODEC_H_
