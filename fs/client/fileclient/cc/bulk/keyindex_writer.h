// The key index of a spill file: every row key of the spill with its key
// entry, as a small sorted table that the table service searches without
// reading the family data.
//
// Layout (integers little-endian; varint32 = base-128, low group first, at
// most 5 bytes). An entry is
//   varint32 shared | varint32 non_shared | varint32 value_length |
//   key bytes after the shared prefix | value
// A block is its entries, one fixed32 per restart point (the entry's offset
// from the block's first byte), then the restart count (fixed32). Every
// fifth entry (0, 5, 10, ...) is a restart point and stores its whole key.
// A BlockHandle is fixed32 offset, fixed32 size (size > 0, restarts
// included).
//
// The key index as stored, K bytes:
//   [0, I)        the index block: separator -> BlockHandle of a data block,
//                 the offset counted from the first data block's byte
//   [I, K - 8)    the data blocks back to back: row key -> key entry
//   [K - 8, K)    an empty block: fixed32 0, fixed32 1
// No compression byte, no checksum, no footer. Keys of data block j are at
// most separator j and above separator j - 1.
//
// Builders and writer belong to the thread writing the spill. Keys out of
// order and calls out of turn are programming errors (assertions): rows
// come here sorted and unique from the spill's own tree.
#ifndef VORN_FS_CLIENT_FILECLIENT_CC_KEYINDEX_WRITER_H_
#define VORN_FS_CLIENT_FILECLIENT_CC_KEYINDEX_WRITER_H_

#include <sys/uio.h>

#include <cstdint>
#include <string>

#include "fs/client/fileclient/cc/bulk/vec_writer.h"
#include "fs/proto/common.pb.h"

namespace vorn {
namespace fs {

constexpr int kBlockRestartInterval = 5;
constexpr uint32_t kKeyIndexBlockSize = 8192;
// A data block closes at the block size only once it holds this many.
constexpr int kMinEntriesPerDataBlock = 10;
constexpr uint32_t kEmptyBlockTrailerBytes = 8;
constexpr int kMaxVarint32Bytes = 5;

// --- Coding helpers.
void PutVarint32(VecWriter* w, uint32_t v);
void PutVarint32(std::string* s, uint32_t v);
void PutFixed32(VecWriter* w, uint32_t v);
void PutFixed32(std::string* s, uint32_t v);
void PutFixed16(VecWriter* w, uint16_t v);
uint32_t DecodeFixed32(const void* bytes);
// Reads a varint32 from [p, limit): the position after it, or null when it
// runs past `limit` or is longer than 5 bytes.
const char* GetVarint32(const char* p, const char* limit, uint32_t* out);

// --- Key shortening for the index block, bytewise.
// Makes *start a short key in [start, limit) when one is cheap to find:
// increments the first differing byte when that keeps it below limit's and
// cuts after it; else leaves *start unchanged.
void FindShortestSeparator(std::string* start, const std::string& limit);
// Increments the first byte that is not 0xFF and cuts after it; a key of
// only 0xFF bytes (or empty) stays as it is.
void FindShortSuccessor(std::string* key);

struct BlockHandle {
  uint32_t offset = 0;
  uint32_t size = 0;
  static constexpr uint32_t kEncodedLength = 8;
  // REQUIRES: size > 0.
  void EncodeTo(std::string* dst) const;
  // False when fewer than 8 bytes are given.
  bool DecodeFrom(const char* bytes, uint64_t length);
};

// Builds one block in place at the end of a VecWriter.
class BlockBuilder {
 public:
  BlockBuilder();
  ~BlockBuilder();
  BlockBuilder(const BlockBuilder&) = delete;
  BlockBuilder& operator=(const BlockBuilder&) = delete;

  // Starts a block at the writer's current end.
  void Reset(VecWriter* w);
  // REQUIRES: not finished; key above the block's previous key.
  void Add(const std::string& key, const void* value, uint32_t valueLength);
  // Appends the restart array and count; fills *handle (may be null) with
  // the block's offset in the writer and its size.
  void Finish(BlockHandle* handle);
  bool Empty() const;
  // Bytes the block would have if finished now.
  uint64_t CurrentSizeEstimate() const;
  int32_t Entries() const { return entries_; }
  uint32_t RestartCount() const { return nRestarts_; }
  // Room for restart offsets: 16 inside the object, then grown by 16.
  uint32_t RestartCapacity() const { return units_ * kRestartUnit; }
  bool RestartsOnHeap() const { return sbrkRestarts_ != nullptr; }

 private:
  static constexpr uint32_t kRestartUnit = 16;
  void AddRestart(uint32_t offset);
  const uint32_t* Restarts() const { return sbrkRestarts_ ? sbrkRestarts_ : restarts_; }

  int32_t counter_ = 0;
  int32_t entries_ = 0;
  bool finished_ = false;
  std::string lastKey_;
  uint32_t restarts_[kRestartUnit];
  uint32_t* sbrkRestarts_ = nullptr;
  uint32_t nRestarts_ = 0;
  uint32_t units_ = 1;
  VecWriter* fiov_ = nullptr;
  uint32_t curStartOff_ = 0;
};

class TableBuilder {
 public:
  explicit TableBuilder(uint32_t blockSize = kKeyIndexBlockSize);
  TableBuilder(const TableBuilder&) = delete;
  TableBuilder& operator=(const TableBuilder&) = delete;

  // REQUIRES: not finished; key above the previous one.
  void Add(const std::string& key, const void* value, uint32_t valueLength);
  // Closes the current data block, if it holds anything.
  void Flush();
  // Closes everything; returns K, the key index's whole size.
  uint64_t Finish();
  // I, the index block's size (after Finish).
  uint64_t IndexSize() const { return indexBuf_.CurrentOffset(); }
  uint64_t DataSize() const { return dataBuf_.CurrentOffset(); }
  int32_t NumEntries() const { return count_; }
  const VecWriter& IndexBuffer() const { return indexBuf_; }
  const VecWriter& DataBuffer() const { return dataBuf_; }

 private:
  int32_t count_ = 0;
  const uint32_t blockSize_;
  std::string lastKey_;
  BlockHandle pendingHandle_;
  BlockBuilder dataBlock_;
  BlockBuilder indexBlock_;
  VecWriter indexBuf_;
  VecWriter dataBuf_;
  bool pendingIndexEntry_ = false;
  bool finished_ = false;
};

// One write of a spill file: `length` bytes at `offset`, held by `iov`.
struct SpillRegion {
  static constexpr uint8_t kCompress = 1;  // compress on write (family data)
  static constexpr uint8_t kPlain = 2;     // every region but compressed data
  static constexpr uint8_t kFlush = 4;     // write all gathered so far
  static constexpr uint8_t kDone = 8;      // the last region of its writer

  uint64_t offset = 0;
  uint32_t length = 0;
  uint32_t padLength = 0;  // informational, never written
  const struct iovec* iov = nullptr;
  uint32_t iovCount = 0;
  uint8_t flags = 0;
  uint8_t compressionType = 0;
};

// Hands a finished TableBuilder out as two regions: the index block, then
// the data blocks (marked done). Further calls repeat the data region.
class TableWriter {
 public:
  enum State : uint32_t { StateGetIndexBlock = 0, StateGetDataBlock = 1 };

  // `builder` is finished and outlives the writer; the first region goes to
  // `fileOffset`; *indexHandle receives the index block's file offset and
  // size.
  TableWriter(const TableBuilder* builder, const FidMsg& fid, uint64_t fileOffset,
              BlockHandle* indexHandle);
  void Next(SpillRegion* region);
  static const char* StateName(uint32_t state);

 private:
  const TableBuilder* builder_;
  uint32_t state_ = StateGetIndexBlock;
  uint32_t nextState_ = StateGetIndexBlock;
  uint64_t writeOffset_;
  FidMsg fid_;
  BlockHandle* indexHandle_;
};

}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_CLIENT_FILECLIENT_CC_KEYINDEX_WRITER_H_
