// Test helpers for spills: a schema source with chosen in-memory and
// compressed families, and a driver that runs a SpillWriter into a byte
// image of the file the way the bulk loader's file writer does.
#ifndef VORN_FS_CLIENT_FILECLIENT_CC_SPILL_TESTUTIL_H_
#define VORN_FS_CLIENT_FILECLIENT_CC_SPILL_TESTUTIL_H_

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "fs/client/fileclient/cc/bulk/spill.h"
#include "fs/client/fileclient/cc/bulk/spill_writer.h"
#include "fs/proto/spill_layout.h"

namespace vorn {
namespace fs {
namespace spilltest {

class TestSchema : public TableSchemaBase {
 public:
  // compression -1 leaves the field unset; 31 sets "none".
  void Add(uint32_t id, bool inMemory, int compression = -1) {
    SchemaFamily f;
    f.set_id(static_cast<int32_t>(id));
    f.set_name("f" + std::to_string(id));
    if (inMemory) f.set_in_memory(true);
    if (compression >= 0) f.set_compression(static_cast<FileCompressionType>(compression));
    families_[id] = f;
    ids_.push_back(id);
  }
  const SchemaFamily* GetSchemaFamily(uint32_t id) override {
    auto it = families_.find(id);
    return it == families_.end() ? nullptr : &it->second;
  }
  const std::vector<uint32_t>& Ids() const { return ids_; }

 private:
  std::map<uint32_t, SchemaFamily> families_;
  std::vector<uint32_t> ids_;
};

struct WrittenRegion {
  uint64_t offset;
  uint32_t length;
  uint32_t pad;
  uint8_t flags;
  uint8_t compressionType;
};

// Runs `w` (after Init and UpdateSpillFid) to its done region, copying
// every region into *file at its offset. Regions that continue each other
// with the same compression count as one write, and the logical blocks of
// the writes before each flush are reported, as the bulk loader's file
// writer does. Returns Next's first error, or 0.
inline int RunWriter(SpillWriter* w, std::string* file, std::vector<WrittenRegion>* regions) {
  uint64_t blocks = 0;
  bool started = false;
  uint64_t mStart = 0, mEnd = 0;
  uint8_t mFlags = 0, mType = 0;
  for (int guard = 0; guard < 100000; guard++) {
    SpillRegion r;
    int rc = w->Next(&r);
    if (rc != 0) return rc;
    if (regions != nullptr) {
      regions->push_back({r.offset, r.length, r.padLength, r.flags, r.compressionType});
    }
    if (r.flags & SpillRegion::kDone) return 0;
    if (r.length > 0) {
      if (file->size() < r.offset + r.length) file->resize(r.offset + r.length, '\0');
      uint64_t at = r.offset;
      uint32_t left = r.length;
      for (uint32_t i = 0; i < r.iovCount && left > 0; i++) {
        size_t n = r.iov[i].iov_len < left ? r.iov[i].iov_len : left;
        std::memcpy(&(*file)[at], r.iov[i].iov_base, n);
        at += n;
        left -= static_cast<uint32_t>(n);
      }
      const uint8_t c = r.flags & SpillRegion::kCompress;
      if (!started || r.offset != mEnd || c != mFlags || r.compressionType != mType) {
        if (started) blocks += LogicalBlocks(mStart, mEnd - mStart);
        started = true;
        mStart = r.offset;
        mFlags = c;
        mType = r.compressionType;
      }
      mEnd = r.offset + r.length;
    }
    if (r.flags & SpillRegion::kFlush) {
      if (started) blocks += LogicalBlocks(mStart, mEnd - mStart);
      started = false;
      w->UpdateSpaceUsage(0, blocks);
      blocks = 0;
    }
  }
  return -1;
}

}  // namespace spilltest
}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_CLIENT_FILECLIENT_CC_SPILL_TESTUTIL_H_
