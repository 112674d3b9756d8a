// The inode table: a client's record of every file it knows by fid. An
// Inode is at once the cached attributes of a file, the handle of an open
// file and the handle of an open table.
//
// The table hands inodes out by fid with a reference count. Unreferenced
// inodes stay cached on an LRU list; attributes count as fresh for
// kAttrFreshMs on the monotonic clock after the request that brought them
// went out. Those of a file this client writes stay fresh, and keep a size
// up to its last written byte, while the written mark stands: while a
// holder holds the file for writing (HoldForWriting) or bytes of it are
// still buffered or on their way to the server, which then knows less than
// the client. After that the inode ages like any other. Once
// kWorkingInodes exist, a new fid takes over the least recently used
// unreferenced inode instead of allocating; when every inode is referenced
// the table grows.
//
// Inode objects are reset in place for another fid, never freed while the
// table lives, so a pointer stays dereferenceable; but only a held
// reference keeps an inode on its fid. Callers that use an inode outside
// the table's lock hold a reference.
//
// Attributes from a reply are refused when this client changed the file
// after the request went out (a write, truncation, close, removal or
// rename it knows of): the reply may be older than that change. Fillers
// take a Ticket() before the request and hand it to the refresh. A write's
// reply passes over this client's other writes only: several buffers of a
// file are in flight at once, and writes change only the size and the
// times, which the merge of a write reply handles (UpdateAttrAfterWrite).
//
// Threads: every itab method may be called from any thread; one mutex
// guards the buckets, the LRU list, every inode's links and state, and the
// attribute copies the table makes. Inode::ClearTableState runs under it,
// so the table client's own locks come after it.
#ifndef VORN_FS_CLIENT_FILECLIENT_CC_INODE_H_
#define VORN_FS_CLIENT_FILECLIENT_CC_INODE_H_

#include <atomic>
#include <cstdint>
#include <vector>

#include "fs/client/fileclient/cc/core/changelog.h"
#include "fs/client/fileclient/cc/core/fileattr.h"
#include "fs/common/port/mutex.h"
#include "fs/proto/common.pb.h"

namespace vorn {
namespace fs {

// Kept by the write path; the inode only holds them.
class VrnClntWriteBuffer;
struct WriteWindow;

class Inode;
class itab;
class VrnClient;

// What a layer above the core keeps of an inode: the table client's put
// buffers, schema and tablets of a table. Made by that layer the first time
// it needs one, and kept with the inode object, which is reset in place and
// never freed while its table lives: a pointer to it stays good as long as
// the inode's own does.
class InodeTableState {
 public:
  virtual ~InodeTableState() = default;
  // The inode is taken for another fid: everything of the earlier table
  // goes (tablets, schema, put bookkeeping), so the next table starts from
  // nothing. Called under the inode table's lock while the inode still
  // has its earlier fid.
  virtual void Reset(Inode* inode) = 0;
  // A close of the table by the opener `putOwner` names: the rows it put go
  // out and are waited for. 0 or the error of those rows' flush.
  virtual int FlushOnClose(Inode* inode, VrnClient* client, uint64_t putOwner) = 0;
};

// Whose table rows a close settles (VrnClient::Close). An open that puts
// rows names itself by a number of its own (a Java table handle); its close
// waits only for its rows and hears only of their failures, so a failure
// never goes to a call that did not cause it.
// Rows put without such a number (the C++ table API): a close naming this
// owner flushes every row of the table and takes the unnamed rows' failure.
constexpr uint64_t kAnyPutOwner = 0;
// An open that puts no rows (a look at the table by path): its close
// flushes nothing and takes no failure.
constexpr uint64_t kNoPutOwner = ~static_cast<uint64_t>(0);

class Inode {
  // The inode begins with its fid.
  FidMsg fid_;

 public:
  // ref_ is 15 bits: the table refuses a reference beyond this.
  static constexpr uint32_t kMaxRefs = 0x7fff;
  // Attributes are trusted this long after their stamp, unless the
  // written mark stands.
  static constexpr int64_t kAttrFreshSecs = 3;
  static constexpr int64_t kAttrFreshMs = kAttrFreshSecs * 1000;

  // An inode of no fid, out of any table. Only itab makes them.
  Inode();
  // REQUIRES: no write buffer and no reference.
  ~Inode();
  Inode(const Inode&) = delete;
  Inode& operator=(const Inode&) = delete;

  const FidMsg& primaryFid() const { return fid_; }
  // Views of the attributes; a caller without a reference reads them under
  // the table's lock (itab::CopyAttr).
  const char* path() const { return attr.name; }
  uint64_t fileSize() const { return attr.filesize; }
  // The read and write paths ask for it on every call without the table's
  // lock, while a write reply or a look-up rewrites the attributes under
  // it: SetAttr keeps this copy, which any thread may read.
  uint64_t chunkSize() const { return chunkSize_.load(std::memory_order_relaxed); }

  // Set while the inode is in its table under its fid. The C and Java
  // entry points refuse an inode without it. Any thread.
  bool IsValid() const { return (state_.load(std::memory_order_acquire) & kInTable) != 0; }
  uint32_t refs() const { return state_.load(std::memory_order_acquire) & kRefMask; }

  // The sticky write error: 0, or the negated code of the first failure.
  int32_t writeError() const { return writeError_.load(std::memory_order_acquire); }
  // Keeps the first failure; later ones are dropped.
  void SetWriteError(int32_t negatedCode);

  // The number of pieces the block-location natives report for
  // [start, start + length) (length 0: the byte at start): one per chunk
  // touched, one in all for an unchunked file, and with usePri the first
  // 64 KiB as a piece of their own. The range is cut at the end of the
  // file; a range that starts at or past the end of a non-empty file has no
  // piece (0).
  int64_t NumChunks(uint64_t start, uint64_t length, bool usePri) const;

  // Raises the cached size to `size`, never lowers it. REQUIRES: the
  // table's lock (itab::ExtendFileSize takes it).
  void ExtendFileSize(uint64_t size) {
    if (attr.filesize < size) attr.filesize = size;
  }
  // Until kAttrFreshMs after the stamp, and while the written mark stands;
  // never while marked to be fetched again. REQUIRES: the table's lock.
  bool AttrsFresh() const;
  // Copies the attributes in (the message through FillFileAttr); with
  // stampTime they count as fresh from when the request of `sent` went
  // out, or from now without one. While the written mark stands the size
  // stays up to the last written byte. REQUIRES: the table's lock.
  void SetAttr(const FileAttr& a, bool stampTime, const ChangeTicket* sent = nullptr);
  void SetAttr(const AttrMsg& a, bool stampTime, const ChangeTicket* sent = nullptr);

  // Drops a table inode's cached tablets and schema; called by the table,
  // under its lock, whenever a table inode leaves it.
  void ClearTableState();
  // What the table client keeps of this inode, or null before it first
  // needs it. Any thread.
  InodeTableState* tableState() const { return tableState_.load(std::memory_order_acquire); }
  // Installs s unless the inode has one already, in which case s is
  // deleted; returns the one in place. Any thread.
  InodeTableState* InstallTableState(InodeTableState* s);

  // The file's attributes; guarded by the table's lock.
  FileAttr attr;

  // --- Write path (guarded by its own locks) ---
  VrnClntWriteBuffer* wbuf_ = nullptr;      // the open write buffer
  VrnClntWriteBuffer* wbufTail_ = nullptr;  // queued buffers: lowest start
  VrnClntWriteBuffer* wbufHead_ = nullptr;  // queued buffers: highest start

  // Sends the open buffer when it starts below `upper` (0: any), and with
  // mode 1 sends it on this thread and waits for every buffer starting
  // below `upper`. Mode 1: the inline send's result (0 without one);
  // mode 0: 0. (writebuffer.cc)
  int Flush(VrnClient* client, uint64_t upper, int mode);
  int FlushAndWait(VrnClient* client, uint64_t upper) { return Flush(client, upper, 1); }
  // REQUIRE the inode's stripe mutex: returns once no buffer in flight
  // overlaps wb; links wb into the list in flight.
  void WaitForOverlaps(VrnClient* client, VrnClntWriteBuffer* wb);
  void AddToFlushList(VrnClntWriteBuffer* wb);
  // Unlinks a written buffer and wakes its waiters (takes the stripe). A
  // failed one (not sent, or refused) marks the write windows it overlaps.
  void WriteDone(VrnClntWriteBuffer* wb, bool failed = false);
  // A write call's window, open while the call runs (each takes the
  // stripe). CloseWriteWindow unlinks it and returns its first failed
  // byte; WriteWindowFailed tells whether a failure reached it yet.
  void OpenWriteWindow(WriteWindow* w);
  bool WriteWindowFailed(const WriteWindow* w);
  uint64_t CloseWriteWindow(WriteWindow* w);

 private:
  friend class itab;
  static constexpr uint32_t kRefMask = 0x7fff;
  static constexpr uint32_t kInTable = 1u << 15;
  static constexpr uint32_t kInLru = 1u << 16;

  // Makes this a fresh inode of fid: attributes, write and table fields
  // empty, no reference, in no list. The table then links it.
  void ResetFor(const FidMsg& fid);
  // After a copy into attr: the written size kept, the chunk size
  // published, the stamp taken.
  void Copied(bool stampTime, const ChangeTicket* sent);
  // Bytes written through this client still count for the file's size: a
  // holder holds it for writing, or some are not yet on the server.
  // REQUIRES: the table's lock.
  bool WrittenMarkHeld() const {
    return written_ && (writers_ > 0 || nwbufs_.load(std::memory_order_acquire) > 0);
  }

  std::atomic<int32_t> writeError_{0};
  std::atomic<uint64_t> chunkSize_{0};  // attr.chunksize; written with it
  Inode* hashNext_ = nullptr;
  Inode* lruPrev_ = nullptr;  // towards the head
  Inode* lruNext_ = nullptr;  // towards the tail
  // Bits 0-14 the references, bit 15 in a bucket, bit 16 on the LRU list.
  // Written under the table's lock; read anywhere.
  std::atomic<uint32_t> state_{0};
  std::atomic<InodeTableState*> tableState_{nullptr};  // owned

 public:
  // --- Write path, continued ---
  // Buffers queued or being written; the table reads it for the written
  // mark without the write path's lock.
  std::atomic<int32_t> nwbufs_{0};
  int32_t nwbufWaiters_ = 0;  // threads waiting for them
  WriteWindow* writeWindows_ = nullptr;  // write calls in progress


 private:
  int64_t attrTime_ = 0;  // monotonic ms at the last stamp
  // Written through this client (itab::ExtendFileSize) since the written
  // mark last ended: while the mark stands, a reply never lowers the size
  // below writtenEnd_, the end of the last byte written (lowered by this
  // client's truncations).
  bool written_ = false;
  uint64_t writtenEnd_ = 0;
  // Holders that hold the file for writing (itab::HoldForWriting).
  int32_t writers_ = 0;
  // Not fresh, whatever the clock, until a stamped copy.
  bool mustFetch_ = false;
};

// Called by Inode::ClearTableState; the table client installs its own.
// Null (the default) drops nothing. Install once, before any table opens.
using ClearTableStateFn = void (*)(Inode* inode);
void SetClearTableStateHook(ClearTableStateFn fn);

class itab {
 public:
  static constexpr uint32_t kBuckets = 4097;
  // Inodes made before unreferenced ones are recycled.
  static constexpr int32_t kWorkingInodes = 0x3000;

  itab();
  // Frees every unreferenced inode. Inodes still referenced stay with their
  // holders (no longer valid).
  ~itab();
  itab(const itab&) = delete;
  itab& operator=(const itab&) = delete;

  // Finds or makes the inode of fid. Unless onlyIfNew is set and the inode
  // existed, copies in the message (preferred) or the record, stamped with
  // stampTime; with neither the attributes stay. A given path is stored.
  // With getRef takes a reference; without, an unreferenced inode goes to
  // the LRU tail. Returns the inode, or null, changing nothing, when getRef
  // would exceed kMaxRefs (the caller fails with ErrTooManyOpen).
  // With a ticket the attributes come from a reply: when the fid changed
  // since the ticket they are not copied, and a fid with no inode gets none
  // unless getRef (null is returned). Whatever the source, while the
  // written mark stands the size stays up to the last byte written.
  Inode* upd(const FidMsg& fid, const FileAttr* fattr, const AttrMsg* msg, bool getRef,
             bool stampTime, bool onlyIfNew, const char* path = nullptr,
             const ChangeTicket* ticket = nullptr);

  // upd with the record and a reference, no stamp.
  Inode* GetInode(const FidMsg& fid, const FileAttr& fattr) {
    return upd(fid, &fattr, nullptr, true, false, false);
  }
  // An open's reference, with attributes from a reply to a request sent
  // after `ticket` (upd with the ticket). When the fid changed since and
  // has no inode, none is made: null, with *changed set, and the caller
  // asks for the attributes again.
  Inode* GetRefFromReply(const FidMsg& fid, const FileAttr& fattr, const char* path,
                         const ChangeTicket& ticket, bool* changed);
  // An open's reference after its replies kept being overtaken: an inode
  // already in the table keeps its attributes, a new one takes fattr marked
  // to be fetched again. Null past kMaxRefs.
  Inode* GetRefToFetch(const FidMsg& fid, const FileAttr& fattr, const char* path);
  // A reference; an inode already in the table keeps its attributes.
  Inode* GetRef(const FidMsg& fid, const FileAttr* fattr) {
    return upd(fid, fattr, nullptr, true, false, true);
  }
  // Fresh attributes from a reply to a request sent after `ticket`, no
  // reference; refused (null when the fid has no inode) when the fid
  // changed since. The result may be recycled at once: only its address is
  // safe to compare.
  Inode* RefreshFromMsg(const FidMsg& fid, const AttrMsg& msg, const ChangeTicket& ticket) {
    return upd(fid, nullptr, &msg, false, true, false, nullptr, &ticket);
  }
  Inode* RefreshFromAttr(const FidMsg& fid, const FileAttr& fattr, const ChangeTicket& ticket) {
    return upd(fid, &fattr, nullptr, false, true, false, nullptr, &ticket);
  }
  // The reply of this client's own change of the file (a set of its
  // attributes, a rename in the directory), sent after `ticket`: taken like
  // RefreshFromMsg, and the change is noted in the same step, so that no
  // older reply lands between the two. When another change came since the
  // ticket (which of the two the server did last is unknown), an unheld
  // inode is dropped, and a held one takes the reply but is marked to be
  // fetched again: its holders read its size, which must follow the change.
  void RefreshAfterChange(const FidMsg& fid, const AttrMsg& msg, const ChangeTicket& ticket);
  // This client is about to cut the file to `size`: bytes it wrote past it
  // no longer count as written (taken before the request, so that a write
  // while it is out counts again). Noted as a change.
  void NoteTruncation(const FidMsg& fid, uint64_t size);
  // Raises attr's size to the last byte this client wrote while the fid's
  // written mark stands: for an answer built from a server's reply.
  void KeepWrittenSize(const FidMsg& fid, FileAttr* attr);

  // Taken before a request whose reply will refresh attributes, with the
  // time it goes out. Takes no lock: the write path takes one per try.
  ChangeTicket Ticket();
  // This client changed the file (or learnt that it did): replies to
  // requests sent before now no longer refresh its attributes.
  void NoteChange(const FidMsg& fid);
  // A write of this client to the file ended, taken or not: a change for
  // every reply but those of its other writes.
  void NoteWrite(const FidMsg& fid);

  // True when the fid's inode has fresh attributes; they are copied into
  // *out when given. A stale entry is dropped from the table unless held
  // (its holders keep it; the next reply refreshes it).
  bool fill(const FidMsg& fid, FileAttr* out);

  // The holder of one reference holds the file for writing until it gives
  // that reference back with Release(inode, true).
  void HoldForWriting(Inode* inode);
  // Gives back one reference (`writer`: the one HoldForWriting marked).
  // The last one drops the inode from the table: a later look-up builds a
  // new one from fresh attributes. Once no writer holds the file and no
  // byte of it is in flight the written mark ends, and the holders left
  // see the file age like any other. The end of the mark, and a last
  // close of a table (its puts go out at the close), are noted as
  // changes; a reader's close changes nothing.
  void Release(Inode* inode, bool writer = false);

  // Drops the fid's inode when force is set or nobody holds it. A held
  // inode dropped with force stays with its holders, no longer valid.
  void inval(const FidMsg& fid, bool force);

  // The attribute copies of the write path and of holders that share an
  // inode with other threads.
  void CopyAttr(const Inode* inode, FileAttr* out);
  void ExtendFileSize(Inode* inode, uint64_t size);
  // The cached size, read under the lock: a write on another thread may
  // extend it, or a reply rewrite it, while a read of the file runs.
  uint64_t FileSize(const Inode* inode);
  // Merges the reply of a write sent after `ticket`: never the type, size
  // or block count, nor a modification time older than the cached one; the
  // attributes count as fresh from now. When another change than a write
  // of this client came since the ticket (a set of attributes, a cut), the
  // reply may predate it: nothing is taken and the inode is fetched again
  // at its next look. Either way the write is noted (NoteWrite).
  // (writecall.cc)
  void UpdateAttrAfterWrite(Inode* inode, const AttrMsg& attr, const ChangeTicket& ticket);

  // Inodes this table has made (never decreases).
  int32_t numInodes();
  // Calls fn, without the table's lock, on every inode the table has made,
  // whatever its fid or state now (inodes are never freed while the table
  // lives). For a client going away: allocates nothing.
  template <typename Fn>
  void ForEachInode(Fn fn);

 private:
  static uint32_t Bucket(const FidMsg& fid);
  // Slots of the change log. Fids of one container and uniquifier whose
  // numbers lie closer than this never share one; a hash of the container
  // and uniquifier spreads the small numbers of containers apart. Fids that
  // do share one are told apart by the whole fid.
  static constexpr size_t kChangeSlots = 4096;
  static size_t ChangeSlot(const FidMsg& fid) {
    const uint64_t spread =
        ((static_cast<uint64_t>(fid.cid()) << 32 | fid.uniq()) * 0x9e3779b97f4a7c15ull) >> 52;
    return (fid.cinum() + spread) % kChangeSlots;
  }
  struct ChangeKey {
    uint32_t cid, cinum, uniq;
    bool operator==(const ChangeKey& o) const {
      return cid == o.cid && cinum == o.cinum && uniq == o.uniq;
    }
  };
  static ChangeKey KeyOf(const FidMsg& fid) { return {fid.cid(), fid.cinum(), fid.uniq()}; }
  static bool Match(const FidMsg& a, const FidMsg& b);

  // All below REQUIRE lock_.
  Inode* UpdLocked(const FidMsg& fid, const FileAttr* fattr, const AttrMsg* msg, bool getRef,
                   bool stampTime, bool onlyIfNew, const char* path, const ChangeTicket* ticket);
  // With passWrites, this client's writes do not count.
  bool ChangedSince(const FidMsg& fid, const ChangeTicket& ticket, bool passWrites = false) const;
  void NoteChangeLocked(const FidMsg& fid, bool write = false);
  Inode* Find(const FidMsg& fid, uint32_t bucket);
  void Unlink(Inode* inode, uint32_t bucket);
  void LruRemove(Inode* inode);
  void LruPushHead(Inode* inode);
  void LruPushTail(Inode* inode);
  // Out of its bucket, table state dropped, no longer valid.
  void Drop(Inode* inode);
  Inode* TakeForNewFid(const FidMsg& fid);

  int32_t numInodes_ = 0;
  std::vector<Inode*> all_;  // every inode made, in order
  Inode* lruHead_ = nullptr;
  Inode* lruTail_ = nullptr;
  Inode* buckets_[kBuckets] = {};
  // The last changes of the fids of each slot.
  ChangeStamps<ChangeKey, kChangeSlots> changes_;
  port::Mutex lock_;
};

template <typename Fn>
void itab::ForEachInode(Fn fn) {
  // By index rather than over a copy, so that a destructor may walk them:
  // inodes are only ever added, and each stays where it was put.
  for (size_t i = 0;; ++i) {
    Inode* inode;
    {
      port::MutexLock l(&lock_);
      if (i >= all_.size()) return;
      inode = all_[i];
    }
    fn(inode);
  }
}

}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_CLIENT_FILECLIENT_CC_INODE_H_
