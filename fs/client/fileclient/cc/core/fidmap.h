// FidMap: a client's cache of the fids of file chunks.
//
// A file's first 64 KiB belong to its primary fid; beyond them data lie in
// chunks of the file's chunk size, each its own object with its own fid,
// possibly in another container. GetFidForOffset says which fid holds an
// offset: the primary fid, the caller's hint, a cached chunk fid, or one
// fetched from the file server (GetFidMap, four chunks at a time, for
// reads; AllocateFid, for writes that reach a chunk without a fid yet).
//
// Chunks are cached four to a node (a "group"). While a node is being
// fetched it is marked so and off the LRU list; other threads that need it
// wait on a condition variable of their own linked into the node, and look
// again when the fetch ends, so one group has at most one request in
// flight. A failed fetch drops the node with everything it held.
//
// Threads: every function may be called from any thread. One mutex guards
// the buckets, the LRU list and every node; it is never held across an RPC.
// The map's mutex is taken alone (no other lock is taken under it).
#ifndef VORN_FS_CLIENT_FILECLIENT_CC_FIDMAP_H_
#define VORN_FS_CLIENT_FILECLIENT_CC_FIDMAP_H_

#include <cstdint>

#include "fs/common/port/mutex.h"
#include "fs/proto/common.pb.h"
#include "fs/proto/file_pieces.h"

namespace vorn {
namespace fs {

class Inode;
class VrnClient;

constexpr uint32_t kChunksPerGroup = 4;

// The chunk fid last returned for one open-file handle, so that repeated
// offsets in one chunk need neither the map nor its lock. Its owner
// serialises access. A new record names no chunk.
struct sfid {
  static constexpr uint64_t kNoChunk = ~static_cast<uint64_t>(0);
  uint64_t chunkIndex = kNoChunk;
  uint32_t cid = 0;
  uint32_t cinum = 0;
  uint32_t uniq = 0;
};

class FidMap {
 public:
  static constexpr uint32_t kBuckets = 4097;
  // Nodes made before the least recently used ones are recycled.
  static constexpr int32_t kMaxNodes = 4096;

  FidMap();
  // Deletes every node. REQUIRES: no call in progress.
  ~FidMap();
  FidMap(const FidMap&) = delete;
  FidMap& operator=(const FidMap&) = delete;

  // Clears the valid bit of every cached chunk of the file (after a
  // truncation); a fetch of the file's chunks in flight keeps nothing of
  // its reply. Walks all buckets.
  void InvalidateFile(const FidMsg& primary);

  // --- For tests and diagnostics.
  int32_t numNodes();
  // Threads waiting now for a fetch of the group holding `chunkIndex`.
  int NumWaiters(const FidMsg& primary, uint64_t chunkIndex);
  // Whether that group's fetch is in flight.
  bool IsFetching(const FidMsg& primary, uint64_t chunkIndex);

  struct Waiter;
  struct Node;

 private:
  friend int GetFidForOffset(FidMap* map, VrnClient* client, Inode* inode, uint64_t offset,
                             bool forWrite, FidMsg* out, sfid* hint);
  friend void ClearEntryForOffset(FidMap* map, Inode* inode, uint64_t offset);

  static uint32_t Bucket(const FidMsg& primary, uint64_t group);
  // All REQUIRE lock_.
  Node* Find(const FidMsg& primary, uint64_t group, uint32_t bucket);
  // A free or the least recently used node; null when memory runs out.
  Node* TakeNode();
  void BucketUnlink(Node* n);
  void LruRemove(Node* n);
  void LruPushHead(Node* n);
  void LruPushTail(Node* n);

  int32_t numNodes_ = 0;
  Node* lruHead_ = nullptr;  // recycled first; failed nodes go here
  Node* lruTail_ = nullptr;  // most recently used
  Node* buckets_[kBuckets] = {};
  port::Mutex lock_;
};

// The fid that holds `offset` of the file into *out: the primary fid for
// an unchunked file and the first 64 KiB, else the chunk's fid. A read
// fetches a missing group with one GetFidMap; a write allocates a chunk
// whose fid is missing or has cid 0. A chunk the server has no fid for
// comes back as 0.0.0 (a hole). The hint, when given, answers for its own
// chunk (for a write only when it names a fid) and is updated with every
// chunk fid returned. `inode` is held by
// the caller. Returns 0 or the fetch's (or the allocation's) error, a
// positive code: ErrNoServer when no server of the file's container is
// known.
int GetFidForOffset(FidMap* map, VrnClient* client, Inode* inode, uint64_t offset, bool forWrite,
                    FidMsg* out, sfid* hint);

// Forgets the cached fid of the chunk holding `offset` (after a server
// said it is stale); the other chunks of its group stay.
void ClearEntryForOffset(FidMap* map, Inode* inode, uint64_t offset);

}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_CLIENT_FILECLIENT_CC_FIDMAP_H_
