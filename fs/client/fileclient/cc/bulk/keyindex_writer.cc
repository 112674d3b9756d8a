/*
 * Builds the sorted key index of a spill in memory and hands it out as file regions. Keys enter
 * TableBuilder in ascending order and go to a data block; when that block closes, its handle waits
 * until the next key, or Finish, supplies a separator for the index block. Both block builders
 * append to their own VecWriter, so handles hold offsets within the data buffer. After Finish,
 * TableWriter points regions at the two buffers, index first, without copying them, so the builder
 * must stay alive and unchanged until they are written.
 */
#include "fs/client/fileclient/cc/bulk/keyindex_writer.h"

#include <cassert>
#include <cstring>

#include "fs/common/gtrace.h"

VORN_TRACE_FILE(vorn::fs::FileId::DbLdbTableWriter, vorn::fs::TraceModule::Global);

namespace vorn {
namespace fs {

namespace {

// Writes seven bits at a time, low group first, with the top bit set while more follow: 300
// becomes 0xAC 0x02. buf needs room for kMaxVarint32Bytes.
int EncodeVarint32(char* buf, uint32_t v) {
  int n = 0;
  while (v >= 0x80) {
    buf[n++] = static_cast<char>(v | 0x80);
    v >>= 7;
  }
  buf[n++] = static_cast<char>(v);
  return n;
}

// Shifting gives little-endian bytes whatever the host's byte order.
void EncodeFixed32(char* buf, uint32_t v) {
  for (int i = 0; i < 4; i++) buf[i] = static_cast<char>(v >> (8 * i));
}

// Bytewise, then the shorter first.
int Compare(const std::string& a, const std::string& b) {
  size_t n = a.size() < b.size() ? a.size() : b.size();
  // memcmp compares bytes as unsigned, the same order FindShortestSeparator relies on.
  int r = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
  if (r != 0) return r;
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

}  // namespace

void PutVarint32(VecWriter* w, uint32_t v) {
  char buf[kMaxVarint32Bytes];
  w->Append(buf, EncodeVarint32(buf, v));
}

void PutVarint32(std::string* s, uint32_t v) {
  char buf[kMaxVarint32Bytes];
  s->append(buf, EncodeVarint32(buf, v));
}

void PutFixed32(VecWriter* w, uint32_t v) {
  char buf[4];
  EncodeFixed32(buf, v);
  w->Append(buf, 4);
}

void PutFixed32(std::string* s, uint32_t v) {
  char buf[4];
  EncodeFixed32(buf, v);
  s->append(buf, 4);
}

void PutFixed16(VecWriter* w, uint16_t v) {
  char buf[2] = {static_cast<char>(v), static_cast<char>(v >> 8)};
  w->Append(buf, 2);
}

uint32_t DecodeFixed32(const void* bytes) {
  // Unsigned bytes avoid sign extension, and reading them singly lets the input have any
  // alignment.
  const unsigned char* p = static_cast<const unsigned char*>(bytes);
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

const char* GetVarint32(const char* p, const char* limit, uint32_t* out) {
  uint32_t v = 0;
  // Shifts 0 to 28 allow five bytes. *out is written only when a final byte is found.
  for (int shift = 0; shift <= 28 && p < limit; shift += 7) {
    const uint32_t byte = static_cast<unsigned char>(*p++);
    v |= (byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) {
      *out = v;
      return p;
    }
  }
  return nullptr;
}

// For "abcd" and "abzz" the first difference is 'c' against 'z', so the result is "abd". For "ab"
// and "ac" the increment would reach the limit, so "ab" stays.
void FindShortestSeparator(std::string* start, const std::string& limit) {
  const size_t n = start->size() < limit.size() ? start->size() : limit.size();
  size_t d = 0;
  while (d < n && (*start)[d] == limit[d]) d++;
  if (d >= n) return;  // one is a prefix of the other
  const uint8_t s = static_cast<uint8_t>((*start)[d]);
  if (s < 0xff && s + 1 < static_cast<uint8_t>(limit[d])) {
    (*start)[d] = static_cast<char>(s + 1);
    start->resize(d + 1);
  }
}

// "abc" becomes "b"; a leading 0xFF is kept and the byte after it is tried.
void FindShortSuccessor(std::string* key) {
  for (size_t i = 0; i < key->size(); i++) {
    const uint8_t b = static_cast<uint8_t>((*key)[i]);
    if (b != 0xff) {
      (*key)[i] = static_cast<char>(b + 1);
      key->resize(i + 1);
      return;
    }
  }
}

void BlockHandle::EncodeTo(std::string* dst) const {
  assert(size > 0);
  PutFixed32(dst, offset);
  PutFixed32(dst, size);
}

bool BlockHandle::DecodeFrom(const char* bytes, uint64_t length) {
  if (length < kEncodedLength) return false;
  offset = DecodeFixed32(bytes);
  size = DecodeFixed32(bytes + 4);
  return true;
}

BlockBuilder::BlockBuilder() = default;

BlockBuilder::~BlockBuilder() { delete[] sbrkRestarts_; }

// Begins at the writer's current end, so blocks follow each other in one buffer. A block whose
// restart array has grown must be finished before the next Reset, because Finish frees that array.
void BlockBuilder::Reset(VecWriter* w) {
  fiov_ = w;
  finished_ = false;
  lastKey_.clear();
  curStartOff_ = static_cast<uint32_t>(w->CurrentOffset());
  assert(!sbrkRestarts_);
  nRestarts_ = 0;
  units_ = 1;
  // The first entry's restart point is recorded here; Add records the later ones.
  AddRestart(0);
  counter_ = 0;
  entries_ = 0;
}

void BlockBuilder::AddRestart(uint32_t offset) {
  // The first 16 offsets fit in the object and cover entries 0 to 79. Entry 80 needs a
  // seventeenth, so the array moves to the heap with room for 32.
  if (nRestarts_ == units_ * kRestartUnit) {
    units_++;
    uint32_t* grown = new uint32_t[units_ * kRestartUnit];
    std::memcpy(grown, Restarts(), sizeof(uint32_t) * nRestarts_);
    delete[] sbrkRestarts_;
    sbrkRestarts_ = grown;
  }
  (sbrkRestarts_ ? sbrkRestarts_ : restarts_)[nRestarts_++] = offset;
}

void BlockBuilder::Add(const std::string& key, const void* value, uint32_t valueLength) {
  assert(!finished_);
  assert(counter_ <= kBlockRestartInterval);
  assert(entries_ == 0 || Compare(key, lastKey_) > 0);
  size_t shared = 0;
  if (counter_ < kBlockRestartInterval) {
    const size_t n = lastKey_.size() < key.size() ? lastKey_.size() : key.size();
    while (shared < n && lastKey_[shared] == key[shared]) shared++;
  } else {
    // A restart entry leaves shared at 0 and so stores its whole key, letting a reader start
    // decoding there. The offset is taken before any of the entry's bytes are appended.
    AddRestart(static_cast<uint32_t>(fiov_->CurrentOffset() - curStartOff_));
    counter_ = 0;
  }
  const size_t nonShared = key.size() - shared;
  PutVarint32(fiov_, static_cast<uint32_t>(shared));
  PutVarint32(fiov_, static_cast<uint32_t>(nonShared));
  PutVarint32(fiov_, valueLength);
  fiov_->Append(key.data() + shared, nonShared);
  fiov_->Append(value, valueLength);
  lastKey_ = key;
  counter_++;
  entries_++;
}

uint64_t BlockBuilder::CurrentSizeEstimate() const {
  // Entries, plus 4 bytes per restart and 4 for the count; an empty block is already 8 bytes.
  return fiov_->CurrentOffset() - curStartOff_ + 4 * static_cast<uint64_t>(nRestarts_) + 4;
}

void BlockBuilder::Finish(BlockHandle* handle) {
  finished_ = true;
  assert(nRestarts_ > 0);
  const uint32_t* r = Restarts();
  for (uint32_t i = 0; i < nRestarts_; i++) PutFixed32(fiov_, r[i]);
  PutFixed32(fiov_, nRestarts_);
  if (handle != nullptr) {
    handle->offset = curStartOff_;
    handle->size = static_cast<uint32_t>(fiov_->CurrentOffset() - curStartOff_);
  }
  delete[] sbrkRestarts_;
  sbrkRestarts_ = nullptr;
}

bool BlockBuilder::Empty() const {
  assert(fiov_->CurrentOffset() >= curStartOff_);
  return fiov_->CurrentOffset() == curStartOff_;
}

TableBuilder::TableBuilder(uint32_t blockSize)
    : blockSize_(blockSize),
      indexBuf_(VecWriter::kDefaultChunk),
      dataBuf_(VecWriter::kDefaultChunk) {
  // Attached in the body because the block builders are declared, and so constructed, before the
  // buffers they write to.
  indexBlock_.Reset(&indexBuf_);
  dataBlock_.Reset(&dataBuf_);
}

void TableBuilder::Add(const std::string& key, const void* value, uint32_t valueLength) {
  assert(!finished_);
  // The previous block's index entry waited for this key, which allows a short separator between
  // the two blocks. It must be added before lastKey_ is replaced.
  if (pendingIndexEntry_) {
    FindShortestSeparator(&lastKey_, key);
    std::string handle;
    pendingHandle_.EncodeTo(&handle);
    indexBlock_.Add(lastKey_, handle.data(), static_cast<uint32_t>(handle.size()));
    pendingIndexEntry_ = false;
  }
  lastKey_ = key;
  count_++;
  dataBlock_.Add(key, value, valueLength);
  // Both conditions must hold: at the default 8192, nine entries of 2000 bytes leave the block
  // open and the tenth closes it.
  if (dataBlock_.CurrentSizeEstimate() >= blockSize_ &&
      dataBlock_.Entries() >= kMinEntriesPerDataBlock) {
    Flush();
  }
}

void TableBuilder::Flush() {
  if (dataBlock_.Empty()) return;
  assert(!pendingIndexEntry_);
  // The handle is kept for the later index entry, and the builder then starts a new block right
  // behind this one.
  dataBlock_.Finish(&pendingHandle_);
  dataBlock_.Reset(&dataBuf_);
  pendingIndexEntry_ = true;
}

uint64_t TableBuilder::Finish() {
  assert(!finished_);
  Flush();
  finished_ = true;
  if (pendingIndexEntry_) {
    // No key follows the last block, so any short key at or above its last one will do as
    // separator.
    FindShortSuccessor(&lastKey_);
    std::string handle;
    pendingHandle_.EncodeTo(&handle);
    indexBlock_.Add(lastKey_, handle.data(), static_cast<uint32_t>(handle.size()));
    pendingIndexEntry_ = false;
  }
  // The data builder was reset after the last block: finishing it writes
  // the empty block that ends the key index.
  dataBlock_.Finish(nullptr);
  indexBlock_.Finish(nullptr);
  return indexBuf_.CurrentOffset() + dataBuf_.CurrentOffset();
}

TableWriter::TableWriter(const TableBuilder* builder, const FidMsg& fid, uint64_t fileOffset,
                         BlockHandle* indexHandle)
    : builder_(builder), writeOffset_(fileOffset), indexHandle_(indexHandle) {
  fid_.CopyFrom(fid);
}

// The first call returns the index block, later ones the data blocks. The regions borrow the
// builder's iovecs.
void TableWriter::Next(SpillRegion* region) {
  state_ = nextState_;
  const uint32_t indexSize = static_cast<uint32_t>(builder_->IndexSize());
  *region = SpillRegion();
  region->offset = writeOffset_;
  region->flags = SpillRegion::kPlain;
  if (state_ == StateGetIndexBlock) {
    // The index handle is filled only by this first call, so it is not valid before it.
    indexHandle_->offset = static_cast<uint32_t>(writeOffset_);
    indexHandle_->size = indexSize;
    VORN_TRACE(TraceLevel::Debug, "Write Idx Block handle on %u.%u.%u as %u-%u", fid_.cid(),
               fid_.cinum(), fid_.uniq(), 0u, indexSize);
    const VecWriter& b = builder_->IndexBuffer();
    region->length = indexSize;
    region->iov = b.Iovecs();
    region->iovCount = static_cast<uint32_t>(b.Count());
    // The data blocks start directly behind the index. The offset does not move again, so repeated
    // calls return the same data region.
    writeOffset_ += indexSize;
    nextState_ = StateGetDataBlock;
  } else {
    const VecWriter& b = builder_->DataBuffer();
    const uint32_t dataSize = static_cast<uint32_t>(b.CurrentOffset());
    VORN_TRACE(TraceLevel::Debug, "Write Data Block handle on %u.%u.%u as %u-%u", fid_.cid(),
               fid_.cinum(), fid_.uniq(), indexSize, indexSize + dataSize);
    region->length = dataSize;
    region->iov = b.Iovecs();
    region->iovCount = static_cast<uint32_t>(b.Count());
    region->flags |= SpillRegion::kDone;
  }
}

const char* TableWriter::StateName(uint32_t state) {
  switch (state) {
    case StateGetIndexBlock:
      return "StateGetIndexBlock";
    case StateGetDataBlock:
      return "StateGetDataBlock";
    default:
      return "Invalid";
  }
}

}  // namespace fs
}  // namespace vorn
