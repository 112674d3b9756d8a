// VrnClient: one client of one cluster. It owns the container location
// cache and applies the retry discipline to every file-server request.
//
// Any thread, except the RPC thread. Requests run on the calling thread and
// sleep there between tries; no lock is held across a call or a sleep.
#ifndef VORN_FS_CLIENT_FILECLIENT_CC_VRNCLIENT_H_
#define VORN_FS_CLIENT_FILECLIENT_CC_VRNCLIENT_H_

#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fs/client/fileclient/cc/core/attempt.h"
#include "fs/client/fileclient/cc/core/calldiscipline.h"
#include "fs/client/fileclient/cc/core/cidcache.h"
#include "fs/client/fileclient/cc/core/fidcache.h"
#include "fs/client/fileclient/cc/core/fidmap.h"
#include "fs/client/fileclient/cc/core/fileattr.h"
#include "fs/client/fileclient/cc/core/inode.h"
#include "fs/common/errors.h"
#include "fs/common/port/mutex.h"
#include "fs/proto/common.pb.h"
#include "fs/proto/fileserver.pb.h"
#include "fs/proto/security.pb.h"
#include "fs/rpc/rpccaller.h"

namespace vorn {
namespace fs {

class RpcBinding;
class KvList;
class KvStoreKey;
class KvstoreLookupResponse;
class KvstoreScanResponse;
struct CompressionOverride;

constexpr uint16_t kFileServerProg = FileServer;
// A read or write path tries the newer procedures again after this many
// calls with them switched off.
constexpr int kSuRetryInterval = 8192;

// What a layer above the core keeps per client: the table client's open put
// buffers and its periodic flusher. The client's destructor calls
// BeginClose first, before it writes out its file buffers, and EndClose
// once no background unit of the client is left; then it deletes it.
class ClientTableState {
 public:
  virtual ~ClientTableState() = default;
  // Stops the layer's background work for the client and hands over what
  // it buffered.
  virtual void BeginClose(VrnClient* client) = 0;
  // Lets go of whatever is left; nothing of the client runs any more.
  virtual void EndClose(VrnClient* client) = 0;
};

// The tickets of one operation's cache fills, taken before its first
// request whose answer the fills build on (the look-up of its path
// included): a change since then may be missing from any of its replies.
struct FillTickets {
  ChangeTicket names;  // the path-to-fid cache's
  ChangeTicket attrs;  // the inode table's
};

class VrnClient {
 public:
  // `caller` sends every call (the transport's when null); it must outlive
  // the client.
  VrnClient(const char* clusterName, RpcCaller* caller);
  // Stops the periodic flusher, hands every open put buffer and every open
  // write buffer of the client to the flush, and returns once no flusher
  // thread holds a buffer of the client: a buffer in flight names its
  // client. Nothing else may use the client meanwhile.
  ~VrnClient();
  VrnClient(const VrnClient&) = delete;
  VrnClient& operator=(const VrnClient&) = delete;

  // Connects: to the cluster's CLDBs (cid and ip both 0; cldbs in the form
  // ip << 32 | port), or to the one file server ip:port that serves
  // container cid. 0 or an error code (first the errno of a ticket file
  // that the construction found there but could not read). Called once, by
  // CreateVrnClient.
  int Init(const uint64_t* cldbs, int count, uint32_t cid, uint32_t ip, uint16_t port,
           const char* hostname, void* creatorHandle, bool disableNameCache);

  CidCache* cidCache() { return &cidCache_; }
  itab* inodeTable() { return &itab_; }
  // Forgets the fid's inode unless somebody holds it.
  void InvalidateInode(const FidMsg& fid) { itab_.inval(fid, false); }
  // Forgets the fid's inode even while held; its holders keep an inode
  // that is no longer valid.
  void DropInode(const FidMsg& fid) { itab_.inval(fid, true); }
  FidMap* fidMap() { return &fidMap_; }
  FidCache* fidCache() { return &fidCache_; }
  FillTickets TakeFillTickets() { return FillTickets{fidCache_.Ticket(), itab_.Ticket()}; }
  // Drops the cached paths that begin with one of the n paths (removed or
  // renamed objects, in any spelling) and the inodes of their fids.
  void RemoveFromFidcache(int n, const char* const* paths);
  // Drops the path's cache entry; true and its fid when there was one.
  bool RemoveFidCacheEntry(const std::string& path, FidMsg* fid) {
    return fidCache_.Remove(path, fid);
  }

  // --- Chunk fids (the chunk-fid map's requests; the map calls them).

  // GetFidMap for `count` chunks from firstChunk of the inode's file into
  // slots[0..count): slot i and bit i of *mask for each fid the reply
  // lists; the rest become holes (0.0.0). Returns 0, ErrNoServer without a
  // server, or the call's error or status.
  int FetchFids(Inode* inode, uint64_t firstChunk, uint32_t count, FidMsg* slots, uint32_t* mask);
  // AllocateFid for the chunk at the container's master; the new fid into
  // *slot and its container's location into the cache. Returns 0, ErrNoServer,
  // the call's error or status, or ErrIo for a reply without a usable fid.
  int AllocateFid(Inode* inode, uint64_t chunkIndex, FidMsg* slot);
  // The hosts and ports of the servers holding the chunk at `offset` (none
  // for a hole). 0 or an error.
  int GetFidMap(Inode* inode, uint64_t offset, std::vector<std::string>* hosts,
                std::vector<uint16_t>* ports);
  uint32_t rootCid() const { return rootCid_.load(); }
  void SetRootCid(uint32_t cid);

  // --- Path walk (pathwalk.cc). Every walk runs on the caller's thread.

  // The fid of the path from startFid, or from the cluster root when it is
  // null (only then is the path-to-fid cache read and filled). end, when
  // not null, points at the last byte of start to walk. With followLast
  // false a symbolic link as the last component is the result itself. On
  // success *fidOut holds the fid and *attrOut (when given) its attributes,
  // with a VolLinkInfo when the path ended at a volume link. Returns 0,
  // ErrNoServer without a server, ErrNameTooLong for a path or rewritten path beyond
  // kMaxWalkPathLen, ErrInvalid for a NUL in the path, ErrLinkLoop at the
  // kMaxWalkLinks-th symbolic or volume link, ErrCrossCluster with the trail
  // path in *trailOut for a link into another cluster, ErrIo for a reply
  // that cannot be used, or the server's or transport's error.
  int LookupFid(const char* start, const char* end, std::string* trailOut, FidMsg* fidOut,
                bool followLast, const FidMsg* startFid, FileAttr* attrOut, const char* userName);
  // LookupFid with the caller's messages; *response holds the last reply
  // afterwards (directory creation reads its WalkNotFound).
  // A walk whose answer a removal or rename by this client may have
  // overtaken (the cache refused its fill) is walked again; ErrAgain after
  // kWalkRefusals such walks in a row.
  int PathWalk(const char* start, const char* end, std::string* trailOut, FidMsg* fidOut,
               bool followLast, PathWalkPlusRequest* request, PathWalkPlusResponse* response,
               const FidMsg* startFid, FileAttr* attrOut, const char* userName);
  static constexpr int kWalkRefusals = 4;
  // The cluster root's fid, its container refreshed when it expired.
  void GetRootFid(FidMsg* fid);
  bool RootCidExpired() const;
  // The root directory of a volume into *fidOut (left alone on failure),
  // and its attributes when attrOut is given. 0 or the look-up's error.
  int LookupVolumeRoot(const char* volumeName, int linkType, FidMsg* fidOut, FileAttr* attrOut,
                       const FidMsg* parentFid);
  // Forgets a fid a server no longer answers for: the path's entry while it
  // still maps to that fid, and the fid's inode unless it is held (its
  // holder learns of the failure from its own calls). Whatever the path
  // names now is left alone.
  void ForgetFailedFid(const std::string& path, const FidMsg& fid) {
    fidCache_.RemoveIfFid(path, fid);
    InvalidateInode(fid);
  }
  // Null for a client bound to one file server.
  const char* rootVolumeName() const { return hasRootVolume_ ? rootVolumeName_.c_str() : nullptr; }
  bool IsSecure() const { return secure_; }
  bool NeedsImpersonationCheck() const { return !secure_; }
  // Only a client of a secure cluster may act for other users.
  bool ImpersonationEnabled() const { return secure_; }
  bool NameCacheDisabled() const { return nameCacheDisabled_; }
  const std::string& clusterPrefix() const { return clusterPrefix_; }
  const std::vector<uint64_t>& cldbList() const { return cldbList_; }
  void* creatorHandle() const { return creatorHandle_; }
  RpcCaller* caller() { return caller_; }
  const std::string& clusterName() const { return clusterName_; }

  // Begins the client's close: from now on each of its requests, those in
  // progress too, is tried once more after a failure (a lost reply is not
  // a lost file), after a soft mount's back-off, and then ends with the
  // cause of its last failure instead of retrying (for ever on a hard
  // mount). Any thread.
  void BeginClose() { cidCache_.SetClosing(); }
  bool Closing() const { return cidCache_.Closing(); }

  // The try limit now: 10 on a hard mount, else 3.
  int TryLimit() { return cidCache_.IsHardMount() ? kHardMountTries : kSoftMountTries; }

  // Decides one try of a file-server request from its RPC result and the
  // reply's status (0 when the RPC failed). 0: done; otherwise the result
  // the operation ends with unless *tries is still below TryLimit(). May
  // sleep, remove servers, drop the container's entry or report the server
  // to the CLDB.
  int CheckRpcStatus(int rpcResult, int status, uint16_t prog, uint16_t proc, RpcBinding* binding,
                     int32_t serverIndex, const FidMsg& fid, bool isUpd, int* tries);

  // One request on the container of `fid`, tried as the discipline says.
  // Resp needs a status() accessor. 0, ErrNoServer without a server, or
  // the last result.
  template <typename Req, typename Resp>
  int CallFileServer(uint16_t prog, uint16_t proc, const FidMsg& fid, bool isUpd, const Req& req,
                     Resp* resp);

  // Replaces *fid by the root directory of its container, as the
  // container's first listed server names it. 0 or the call's result.
  int GetRoot(FidMsg* fid);

  // --- Volumes, snapshots and containers (volumeops.cc). Results: 0,
  // ErrNoServer when no server of the container is known, or the failure's code. An
  // operation for a named user whose name does not resolve fails with 22
  // before anything is sent (empty credentials would read as uid 0).

  // Mounts volumeName as entry `name` of directory `parent`; the mount
  // point belongs to userName (null: the calling thread's user) with `mode`.
  int MountVolume(const FidMsg& parent, const char* name, const char* mountPath,
                  const char* volumeName, const char* userName, uint32_t mode);
  // Removes the mount point `name` of `parent`; on success volumeName (may
  // be null) leaves the volume cache.
  int UnmountVolume(const FidMsg& parent, const char* name, const char* volumeName,
                    const char* userName);
  // A link `name` in `parent` to volumeName: writeable, or to its mirrors.
  // Owned by the default uid and gid, sent with the calling thread's
  // credentials; `flag4` travels as field 4 of the link's attributes.
  int createVolLink(const char* volumeName, const FidMsg& parent, const char* name, bool writeable,
                    bool flag4);
  int deleteVolLink(const FidMsg& parent, const char* name);
  // The full path of fid across the volumes' mount points into *path. 0;
  // -2 when a volume on the way is not mounted; 36 when the path would need
  // more than kMaxMountPathLen characters; 5 when the root volume is not
  // reached within kMaxMountLevels volumes (a mount cycle); or the failure.
  static constexpr size_t kMaxMountPathLen = 4095;
  static constexpr int kMaxMountLevels = 64;
  int GetMountPath(const FidMsg& fid, const char* userName, std::string* path);
  // Creates a snapshot of volume volumeId (root container cid) for
  // userName (null: the calling thread); see createSnapshot.
  int CreateSnapshotForUser(const char* volumeName, uint32_t volumeId, uint32_t cid,
                            const char* snapshotName, bool flag, const char* userName);
  // The CLDB's locations of `count` containers into *resp; the status.
  int GetContainerInfo(const uint32_t* cids, uint32_t count, cldb::ContainerLookupResponse* resp);
  // Bytes held by the container of fid (the size the server reports in
  // 8 KiB blocks); *bytes is 0 whenever the result is not.
  int GetNameContainerSize(const FidMsg& fid, uint64_t* bytes);

  // --- Attributes (fileattr_ops.cc) ---
  // Fills *attr: from the inode table while it holds fresh attributes of
  // the fid, else from the first listed server of its container, storing
  // them in the table. userName: act as that user (null: the calling
  // thread's identity). 0, ErrInvalid for a missing record or a user name
  // that does not resolve (nothing sent), ErrNoServer without a server, ErrIo
  // for a reply without attributes, or the failure.
  int Getattr(const FidMsg& fid, FileAttr* attr, const char* userName);
  // Sends the fields attr.set_mask selects to the container's master as the
  // calling thread's user, and refreshes the fid's inode from the reply.
  // 0, ErrInvalid for a selected field without a value (nothing sent),
  // ErrNoServer without a server, ErrIo for a success without attributes, or the
  // failure.
  int Setattr(const FidMsg& fid, const FileAttr& attr);

  // --- Key-value store files (kvstoreops.cc). Requests carry the calling
  // thread's credentials. Results: 0, ErrNoServer when no server of the
  // container is known, or the failure's code.

  // Creates key-value store `name` in directory `parent` with attr.mode and,
  // when not 0, attr.keytype; it belongs to the process's default user and
  // group, whoever asks. The new fid is not returned. ErrInvalid, nothing
  // sent, for a null name or a key type outside 0 to 3.
  int CreateKvstore(const FidMsg& parent, const char* name, const FileAttr& attr);
  // Looks `key` up in the store fid at the first listed server; *resp is
  // the reply (its value when the result is 0).
  int LookupKV(const FidMsg& fid, const KvStoreKey& key, KvstoreLookupResponse* resp);
  // One scan batch from `start` (to `end`, null: the store's end) at the
  // first listed server into *resp. A full reply ends with 28: the caller
  // goes on from resp->next_key() while resp->has_more().
  int ScanKVBatch(const FidMsg& fid, const KvStoreKey& start, const KvStoreKey* end,
                  KvstoreScanResponse* resp);
  // The entries from `start` to `end` (either may be null), batch after
  // batch at the container's master, appended to *out (cleared first) up
  // to maxEntries (0: all). `name` is for the log. One try counter serves
  // the whole scan. 0; ErrNoServerForData when no server is known; 5 when
  // a reply claims more but names no key beyond the one it was asked from;
  // ErrTooBig (no further batch asked for) when the entries would pass the
  // message limit (kMaxMessageBytes), which the list must keep to be handed
  // on; or the failure. *out keeps what was gathered whatever the result.
  int KvstoreScan(const FidMsg& fid, const char* name, const KvStoreKey* start,
                  const KvStoreKey* end, uint32_t maxEntries, KvList* out);
  // Creates a regular file without a name in container cid, which the
  // server removes after a time-out unless it is linked by then; owned by
  // the uid and first gid of `creds`, which the request carries. tableFid
  // (may be null) names the table it is made for. ft must be FTRegular
  // (an assertion). 0 with *fid set; ErrInvalid for credentials without a
  // uid or a group (nothing sent: the server would read the uid as 0) or a
  // reply without a fid; ErrNoServer without a server; or the failure. With
  // wireEncrypt the file is asked to be encrypted on the wire (a spill of a
  // table that is).
  int CreateDanglingWithTimeout(uint32_t cid, const FidMsg* tableFid, FileType ft,
                                FileSubType subtype, const CredentialsMsg& creds, FidMsg* fid,
                                bool wireEncrypt = false);
  // --- Buffered writes (writebuffer.cc). The iovecs break at every 8 KiB
  // boundary of the file offset. Returns the length, unless a failure is
  // known when it returns: then only the bytes before the first byte that
  // failed (a buffer of this write refused or not sent) or could not be
  // buffered, and a negative code when that is the first byte: the inode's
  // sticky write error, the chunk allocation's failure, or -22 for iovecs
  // that break that rule. A failure learnt later is the sticky error of the
  // next write, flush and close. `ov` may be null (the file's own
  // compression).
  int WriteBuffered(Inode* inode, uint64_t offset, int32_t length, int niov,
                    const struct iovec* iov, const CompressionOverride* ov);
  int Write(Inode* inode, uint64_t offset, int32_t length, int niov, const struct iovec* iov) {
    return WriteBuffered(inode, offset, length, niov, iov, nullptr);
  }
  // --- Opening, creating and closing files (openclose.cc). A returned
  // Inode carries one reference for the caller, who passes it to Close
  // exactly once; the same fid opened twice is the same Inode. Failures
  // come as positive codes through *error, which must not be null.

  // Creates `name` (one entry name) in directory parent, owned by the
  // calling thread's user, with fattr.mode and, when fattr.set_mask has
  // kSetChunkSize, fattr.chunksize. fattr.keytype must be 0. fullPath (may
  // be null) is cached with the new fid. An inode is returned exactly when
  // *error is 0 or 17 (the name exists: the existing object, of whatever
  // type, for the caller to check, truncate or close); a retry that finds
  // this call's own file reports 0. *attrOut (may be null): the inode's attributes.
  // *containerSizeOut (null: not asked for): the parent container's bytes when answered. Errors:
  // ErrInvalid (nothing sent), ErrNoServer without a server, ErrIo for a reply without the file's
  // attributes, ErrTooManyOpen, or the failure. callerTicket (null: taken
  // here) is the caller's, taken before it resolved the parent: the key
  // fullPath is refused when a rename or removal since then took it.
  Inode* Create(const FidMsg& parent, const char* name, const FileAttr& fattr, const char* fullPath,
                int* error, FileAttr* attrOut, uint64_t* containerSizeOut,
                const ChangeTicket* callerTicket = nullptr);
  // Opens path from the cluster root, following a symbolic link at its end.
  // accessKind: 0 no check, 4 read, 2 write, anything else execute, checked
  // against the mode bits for the calling thread's user (no exception for
  // uid 0). With mustBeFile only a regular file or a symbolic link will do
  // (else 21 for a directory, 22 for any other kind). Null on failure with the code in *error (13 refused, 22,
  // 136 with the rest of the path in *trailOut, or the walk's or attribute
  // fetch's error); *error is left alone on success. A cached fid that has
  // gone stale is forgotten and the path walked again once.
  Inode* Open(const char* path, int* error, bool mustBeFile, std::string* trailOut, int accessKind);
  // Opens the regular file `name` below parent without following a link
  // and without an access check (the servers check each read and write).
  // ipports (numIps of ip << 32 | port, may be none) serve parent's
  // container. Null on failure with the code in *error (22 for anything
  // but a regular file).
  Inode* OpenFid(const FidMsg& parent, const char* name, const uint64_t* ipports, int numIps,
                 int* error);
  // An open's reference to fid from *attr, the attributes of a reply to a
  // request sent after `ticket` (itab::Ticket()). When a change of this
  // client overtook them they are fetched again into *attr, twice at most;
  // then the reference is taken with them marked to be fetched again (a
  // held inode outlives a close elsewhere, so a last fetch is checked
  // against what comes while it is out). `path` (may be null) names the
  // inode. Null on failure with *error set (ErrTooManyOpen past
  // Inode::kMaxRefs, or a fetch's error); *error is left alone on success.
  Inode* RefForOpen(const FidMsg& fid, FileAttr* attr, const char* path, ChangeTicket ticket,
                    int* error);
  // A referenced inode of a regular file the caller knows, without asking a
  // server; a new inode takes the given sizes, one already in the table
  // keeps its own. Null only past Inode::kMaxRefs references.
  Inode* OpenFidWithParams(const FidMsg& fid, const uint64_t* ipports, int numIps,
                           uint64_t chunkSize, uint64_t fileSize);
  // Writes out the file's buffers and waits for all of them, flushes the
  // table rows of `putOwner` (see kAnyPutOwner), and gives the reference
  // back whatever happened. 0, the code of the file's sticky write error
  // (the first background failure), or the result of those rows' flush.
  // ErrInvalid for null. `writer`: the reference is one the holder marked
  // with itab::HoldForWriting.
  int Close(Inode* inode, uint64_t putOwner = kNoPutOwner, bool writer = false);
  // Hands the file's open buffer to the flusher threads without waiting.
  // Always 0: a failure becomes the sticky error that Close reports.
  int StartFlush(Inode* inode);

  // --- File data (readpath.cc) ---
  // Reads `length` bytes from `start` into iov, one vector per 8 KiB page
  // the range touches (the first may begin inside its page, the last end
  // inside it). With an inode (held by the caller) its chunk fids come from
  // the chunk-fid map, using and updating the hint `sf` when given; without
  // one, `fid` (with `name`: the entry `name` of directory `fid`) is read in
  // pieces of `chunkSize` (0: one piece), and the inode made from the
  // reply's attributes (checked as RefForOpen checks an open's) is stored,
  // referenced, in *inodeOut when given.
  // Returns the bytes read (*eofp set when fewer than asked), or a negated
  // code: the fid look-up's error, ErrNoServerForData without a server for
  // the piece, 5 for data that fail their checks twice, or the last call's
  // result. Bytes placed by earlier pieces stay in iov when a later one
  // fails. *localBytesReadp counts bytes read through same-host pages (none
  // here). intendReadTillOffset is traced only; pageCount is not used (the
  // range gives the pages).
  int ReadRPC(Inode* inode, uint64_t start, int32_t length, uint64_t intendReadTillOffset,
              int pageCount, struct iovec* iov, bool* eofp, sfid* sf, uint64_t* localBytesReadp,
              const FidMsg* fid, const char* name, uint64_t chunkSize, Inode** inodeOut);
  // --- Namespace operations (namespaceops.cc). One request each (plus
  // retries) to the master of the parent's container, as the calling
  // thread's user. A name is one directory entry: empty, ".", ".." or a name
  // holding '/' or NUL is refused with ErrInvalid before anything is sent.
  // Results: 0, ErrNoServer without a server, or the failure (the server's status).
  // A name that Unlink, Rmdir or Rename took away leaves the path-to-fid
  // cache under every spelling it was cached by (FidCache::RemoveNamed);
  // the rest of the cache is the caller's business. `removed` (may be
  // null): the fid the caller found at the name, noted as changed so that
  // no reply from before the removal hands it out again.
  int Unlink(const FidMsg& parent, const std::string& name, const FidMsg* removed = nullptr);
  int Rmdir(const FidMsg& parent, const std::string& name, const FidMsg* removed = nullptr);
  // A directory owned by the calling thread's user; setMask bits kSetCompress
  // and kSetChunkSize send compress and chunkSize. *fidOut: the new
  // directory. An existing name gives 17 with the directory's fid in *fidOut
  // when it is a directory (17 and *fidOut untouched for anything else), or
  // 0 with the fid of the directory a symbolic link (resolved from parent,
  // trail into *trailOut) or a volume link leads to. ErrInvalid for a
  // success without the new fid. containerSizeOut (may be null): the
  // parent's container size in bytes, whenever the reply has one.
  int Mkdir(const FidMsg& parent, const std::string& name, uint32_t setMask, int32_t mode,
            FidMsg* fidOut, bool compress, uint64_t chunkSize, std::string* trailOut,
            uint64_t* containerSizeOut);
  int createSymlink(const FidMsg& parent, const std::string& target, const std::string& name);
  // The link's target into buf, cut to size - 1 bytes and terminated. Asks
  // the first listed server. ErrInvalid for no room at all.
  int Readlink(const FidMsg& fid, char* buf, size_t size);
  // Sent to the destination directory's container; refreshes (or drops)
  // both directories' inodes. `replaced` (may be null): the fid the caller
  // found at the destination, removed by the rename like Unlink's.
  int Rename(const FidMsg& srcDir, const FidMsg& dstDir, const std::string& srcName,
             const std::string& dstName, const FidMsg* replaced = nullptr);

  // Passes advice (AdviseFileType) for a byte range of an open file to the
  // servers of its chunks: one request per piece, first 64 KiB apart, then
  // chunk by chunk, holes skipped; length 0 means up to the file's end.
  // Sent once each, failures only traced: always 0. Caller holds inode
  // (advise.cc).
  int AdviseFile(Inode* inode, int advice, uint64_t offset, uint64_t length);

  // --- Directory listing (listing.cc).
  using AttrList = std::vector<std::unique_ptr<FileAttr>>;
  // Appends a record per entry of dir but "." and ".." to *list, page by
  // page. A volume link is listed as the root directory of its volume
  // (with a VolLinkInfo and filetype 4 when fillVolLinks is set) and left
  // out when that cannot be had. Unless noCacheFill, entries other than
  // volume links go into the path-to-fid cache as dirPath "/" name and into
  // the inode table. 0, ErrNoServer, the failure (earlier pages stay in *list), or
  // ErrIo for a page the listing cannot go on from: an entry without fid or
  // with a name no entry may have, or a page that ends where an earlier one
  // began.
  // `tickets` (null: taken before the first page) are the caller's, taken
  // before it resolved dir: a fill is checked against every change since.
  int Readdirplus(const FidMsg& dir, const char* dirPath, AttrList* list, bool fillVolLinks,
                  bool optionFlag, bool noCacheFill, const FillTickets* tickets = nullptr);
  // The same with each entry's whole name appended to *names, in the order
  // of the records (whose own name is cut to kMaxAttrNameLen characters).
  int Readdirplus(const FidMsg& dir, const char* dirPath, AttrList* list,
                  std::vector<std::string>* names, bool fillVolLinks, bool optionFlag,
                  bool noCacheFill, const FillTickets* tickets = nullptr);

  // --- Directory paths and trees (dirtree.cc).
  // Resolves parentPath (from the cluster root), creating what is missing
  // when createMissing is set (else 2), then creates child in it when child
  // is not null. *fidOut: the child, or the parent without a child. An
  // existing directory counts as created. Mkdir's arguments as for Mkdir.
  // ErrInvalid for a null path, ErrNameTooLong for parent and child beyond
  // kMaxWalkPathLen together; else as the walk and Mkdir.
  int TraverseAndCreateDirs(const char* parentPath, const char* child, std::string* trailOut,
                            uint32_t setMask, int32_t mode, FidMsg* fidOut, bool compress,
                            uint64_t chunkSize, bool createMissing, uint64_t* containerSizeOut);
  // Removes entry name of parent with everything below it, or with a null
  // name empties the directory parent. A symbolic link is unlinked, never
  // followed; a volume link is removed as a link, its volume left alone.
  // Stops at the first failure and returns it; what was removed stays
  // removed. ErrNameTooLong past kMaxTreeDepth levels.
  static constexpr int kMaxTreeDepth = 2048;
  int Rmdirs(const FidMsg& parent, const char* name);

  // --- What the table client keeps of this client (its open put buffers
  // and periodic flusher). The one in place, or null before the table
  // client first needs one.
  ClientTableState* tableState() const { return tableState_.load(std::memory_order_acquire); }
  // Installs s unless the client has one already, in which case s is
  // deleted; returns the one in place. Any thread.
  ClientTableState* InstallTableState(ClientTableState* s);
  // Set first thing in the destructor: work that keeps retrying for this
  // client in the background (a put flush the service keeps sending back)
  // gives up at its next check instead of holding the client's end up.
  void MarkGoingAway() { goingAway_.store(true, std::memory_order_release); }
  bool GoingAway() const { return goingAway_.load(std::memory_order_acquire); }

  // --- Background units (writequeue.cc, putbuffer.cc). A buffer handed to
  // the flusher threads is counted from its queueing until its worker is
  // done with the client; the destructor waits for none to be left.
  void BackgroundUnitQueued();
  // The worker's last touch of the client.
  void BackgroundUnitDone();
  int32_t BackgroundUnits();

  // Called by the read and write paths before each call.
  void RetrySuReadWrite();
  bool SuReadWriteEnabled() const { return suReadWrite_.load(std::memory_order_relaxed); }
  bool SuMkdirSetattrEnabled() const { return suMkdirSetattr_.load(std::memory_order_relaxed); }

 private:
  // ReadRPC's steps (readpath.cc): one piece, its fid looked up again once
  // when the server finds it stale, and its request to the server. Bytes
  // of the piece received (>= 0) or a negative code.
  struct ReadCall;
  int ReadPiece(ReadCall* call);
  int ReadPieceFromServer(ReadCall* call, ReadFileRequest* req, bool mayRelookup, bool* relookup);
  // Path-walk steps (pathwalk.cc).
  int ReadLinkTarget(const FidMsg& fid, std::string* target);
  // One walk of PathWalk; *refused when the cache refused what it found.
  int PathWalkTry(const char* start, const char* end, std::string* trailOut, FidMsg* fidOut,
                  bool followLast, PathWalkPlusRequest* request, PathWalkPlusResponse* response,
                  const FidMsg* startFid, FileAttr* attrOut, const char* userName, bool* refused);
  int ProcessSymLinkInResponse(PathWalkPlusRequest* request, const PathWalkComponentResult& last,
                               std::string* path, std::string* trailOut, int sent, int received);
  int CrossVolume(PathWalkPlusRequest* request, const PathWalkPlusResponse& response,
                  const PathWalkComponentResult& last, const FidMsg& from, bool* onlyFiller);
  // Listing (listing.cc): records with their full names, volume links
  // resolved to their volumes' roots or listed as the links themselves.
  struct ListedEntry {
    std::string name;  // whole, unlike FileAttr::name
    std::unique_ptr<FileAttr> attr;
  };
  int ListDirectory(const FidMsg& dir, const char* dirPath, bool resolveVolLinks, bool fillVolLinks,
                    bool optionFlag, bool noCacheFill, std::vector<ListedEntry>* out,
                    const FillTickets* tickets = nullptr);
  // Tree removal (dirtree.cc).
  int LookupEntry(const FidMsg& parent, const std::string& name, FidMsg* fid, FileAttr* attr);
  int ListForRemoval(const FidMsg& dir, const std::string* name, std::vector<ListedEntry>* entries);
  int RemoveTree(const FidMsg& dir, const FidMsg* parent, const std::string* name);

  std::string clusterName_;
  bool hasClusterName_ = false;
  std::string clusterPrefix_;     // "/vorn/<name>"
  std::string clusterDirPrefix_;  // "/vorn/<name>/"
  bool secure_ = false;
  int ticketLoadErr_ = 0;  // the ticket file could not be read (see Init)
  bool hasRootVolume_ = false;
  std::string rootVolumeName_;
  std::vector<uint64_t> cldbList_;
  void* creatorHandle_ = nullptr;
  // The pair is written together but read apart: a walk that sees a new
  // cid with the old time only refreshes once more.
  std::atomic<uint32_t> rootCid_{0};
  std::atomic<uint32_t> rootCidTime_{0};
  bool nameCacheDisabled_ = false;
  RpcCaller* caller_;
  CidCache cidCache_;
  itab itab_;
  FidMap fidMap_;
  FidCache fidCache_;
  // Read and written without a lock: a lost update only delays the switch.
  std::atomic<bool> suReadWrite_{true};
  std::atomic<bool> suMkdirSetattr_{true};
  std::atomic<int> suRetryCount_{0};
  std::atomic<ClientTableState*> tableState_{nullptr};
  std::atomic<bool> goingAway_{false};
  port::Mutex unitsMu_;
  port::CondVar unitsCv_;
  int32_t units_ = 0;  // guarded by unitsMu_
};

// A connected client, or null with errno the failure's code, positive
// (the failure is traced). `caller` as for the constructor.
VrnClient* CreateVrnClient(const char* clusterName, const uint64_t* cldbs, int count, uint32_t cid,
                           uint32_t ip, uint16_t port, const char* hostname, void* creatorHandle,
                           bool disableNameCache, RpcCaller* caller = nullptr);
// Null does nothing.
void DestroyVrnClient(VrnClient* client);

// Creates snapshot snapshotName of a volume with the given credentials,
// safely under retries: a verifier made from the time of day tells this
// call's own earlier attempt (after a lost reply) from a snapshot somebody
// else made. 0; 17 when the name is taken; 5 when the server keeps
// answering with this call's own incomplete snapshot after it was removed
// SnapshotCreateCheck::kMaxRemoveRounds times; or the failure's code.
int createSnapshot(VrnClient* client, const char* volumeName, uint32_t volumeId, uint32_t cid,
                   const char* snapshotName, bool flag, const CredentialsMsg& creds);

// The process's own path prefixes.
constexpr char kPathPrefix[] = "/vorn/";
constexpr char kUriPrefix[] = "vornfs://";

// The longest path a walk takes, before and after links rewrite it.
constexpr size_t kMaxWalkPathLen = 4095;
// The symbolic links (and, apart, the volume links) one walk may meet: the
// last of them ends it with ErrLinkLoop.
constexpr int kMaxWalkLinks = 32;

// Sets the request's components to those of path ("." when it has none).
void FillWalkComponents(const std::string& path, PathWalkPlusRequest* request);
// Keeps the components the response did not walk; "." when none is left,
// and then returns true.
bool KeepUnwalkedComponents(PathWalkPlusRequest* request, const PathWalkPlusResponse& response);

template <typename Req, typename Resp>
int VrnClient::CallFileServer(uint16_t prog, uint16_t proc, const FidMsg& fid, bool isUpd,
                              const Req& req, Resp* resp) {
  return RunAttempts(this, MakeAttemptPlan(prog, proc, fid, isUpd, req, resp));
}

}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_CLIENT_FILECLIENT_CC_VRNCLIENT_H_
