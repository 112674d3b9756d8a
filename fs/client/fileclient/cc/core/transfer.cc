#include "fs/client/fileclient/cc/core/transfer.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <new>
#include <optional>

#include "fs/client/fileclient/cc/core/credentials.h"
#include "fs/client/fileclient/cc/core/inode.h"
#include "fs/client/fileclient/cc/core/pagepool.h"
#include "fs/client/fileclient/cc/core/vrnclient.h"
#include "fs/client/fileclient/cc/core/writebuffer.h"
#include "fs/common/errors.h"
#include "fs/common/gtrace.h"
#include "fs/common/port/mutex.h"
#include "fs/common/port/thread.h"

VORN_TRACE_FILE(vorn::fs::FileId::Client, vorn::fs::TraceModule::Client);

namespace vorn {
namespace fs {

namespace {

using ll = long long;
using ull = unsigned long long;

// Helper threads of the whole process; they are started as reads need them
// and wait for work for the rest of the process's life.
constexpr int kMaxHelpers = 16;

class PieceRun;

// The helpers and their queue of runs to join. One lock guards the queue,
// the counts and every run's count of helpers it waits for; a run's caller
// waits on doneCv_, so that a helper touches nothing of a run once it has
// let go of it.
class HelperPool {
 public:
  // Queues a helper for run: true when a helper is free or could be
  // started for it.
  bool Post(PieceRun* run);
  // Takes back the helpers queued for run that none has started, then
  // waits until the started ones have finished.
  void Finish(PieceRun* run);

 private:
  static void* Main(void* arg);
  void Serve();

  port::Mutex mu_;
  port::CondVar workCv_;
  port::CondVar doneCv_;
  std::deque<PieceRun*> queue_;  // guarded by mu_
  int threads_ = 0;              // guarded by mu_
  int idle_ = 0;                 // guarded by mu_
};

HelperPool& Pool() {
  // Never destroyed: helpers may still wait on it at exit.
  static auto* pool = new HelperPool;
  return *pool;
}

// One read call: its pieces, taken in order by whichever thread is free,
// each result in its own slot.
class PieceRun {
 public:
  PieceRun(VrnClient* client, Inode* inode, sfid* hint, const TransferPiece* pieces, int count,
           uint64_t readTill)
      : client_(client),
        inode_(inode),
        hint_(hint),
        pieces_(pieces),
        count_(count),
        readTill_(readTill),
        results_(static_cast<size_t>(count)),
        stop_(count) {
    // Helpers send as the caller: a thread's own user overrides the
    // defaults in every request the thread builds.
    if (const ThreadLocalUserInfo* rec = GetThreadLocalUserInfo()) {
      asUser_ = true;
      uid_ = rec->uid_;
      gids_.assign(rec->gids_, rec->gids_ + rec->ngroups_);
    }
    if (hint_ != nullptr) startHint_ = *hint_;
  }
  PieceRun(const PieceRun&) = delete;
  PieceRun& operator=(const PieceRun&) = delete;

  // Reads pieces until none is left to start. Any thread.
  void Work() {
    for (;;) {
      const int i = next_.fetch_add(1, std::memory_order_relaxed);
      if (i >= count_ || i >= stop_.load(std::memory_order_acquire)) return;
      const TransferPiece& p = pieces_[i];
      Result& r = results_[static_cast<size_t>(i)];
      r.hint = startHint_;
      // A piece that throws fails as a piece: on a helper nothing could
      // catch it, and on the caller's thread the others still read into
      // its buffers.
      try {
        r.rc = client_->ReadRPC(inode_, p.offset, static_cast<int32_t>(p.length), readTill_,
                                p.niov, p.iov, &r.eof, hint_ != nullptr ? &r.hint : nullptr,
                                &r.local, nullptr, nullptr, 0, nullptr);
      } catch (const std::bad_alloc&) {
        r.rc = -ErrNoMemory;
      } catch (...) {
        r.rc = -ErrIo;
      }
      // Later pieces would not count: they need not start.
      if (r.rc < 0 || r.eof || static_cast<uint32_t>(r.rc) < p.length) LowerStop(i + 1);
    }
  }

  // Work() on a helper thread, as the caller's user. A helper that cannot
  // act as that user reads nothing: as the process's user a piece could
  // read what the caller may not. Its pieces are left to the others, the
  // caller among them.
  void HelpWork() {
    std::optional<ScopedThreadUser> as;
    if (asUser_) {
      as.emplace(uid_, gids_.data(), static_cast<uint32_t>(gids_.size()));
      if (as->status() != 0) {
        VORN_TRACE(TraceLevel::Error, "read helper cannot act as its caller: %s(%lld), uid %lld",
                   ErrorString(as->status()), static_cast<ll>(as->status()),
                   static_cast<ll>(uid_));
        return;
      }
    }
    Work();
  }

  // The pieces' results in order, up to the first that ends the read.
  ReadOutcome Collect() {
    ReadOutcome out;
    for (int i = 0; i < count_; ++i) {
      const Result& r = results_[static_cast<size_t>(i)];
      if (r.rc < 0) {
        out.error = r.rc;
        break;
      }
      out.bytes += r.rc;
      out.localBytes += r.local;
      // The hint ends as a read of the pieces one after another leaves it:
      // a piece that read past the first 64 KiB names the last chunk it
      // read; one that read none leaves the hint as it was.
      const uint64_t end = pieces_[i].offset + static_cast<uint64_t>(r.rc);
      const bool readChunks = r.rc > 0 && end > kPrimaryRegionBytes;
      if (hint_ != nullptr && (readChunks || !SameHint(r.hint, startHint_))) *hint_ = r.hint;
      if (r.eof || static_cast<uint32_t>(r.rc) < pieces_[i].length) {
        out.eof = true;
        break;
      }
    }
    return out;
  }

 private:
  friend class HelperPool;
  struct Result {
    int rc = 0;
    bool eof = false;
    uint64_t local = 0;
    sfid hint;
  };

  static bool SameHint(const sfid& a, const sfid& b) {
    return a.chunkIndex == b.chunkIndex && a.cid == b.cid && a.cinum == b.cinum && a.uniq == b.uniq;
  }

  void LowerStop(int to) {
    int cur = stop_.load(std::memory_order_relaxed);
    while (to < cur && !stop_.compare_exchange_weak(cur, to, std::memory_order_release)) {
    }
  }

  VrnClient* const client_;
  Inode* const inode_;
  sfid* const hint_;
  sfid startHint_;
  const TransferPiece* const pieces_;
  const int count_;
  const uint64_t readTill_;
  std::vector<Result> results_;  // slot i written only by the thread that took piece i
  std::atomic<int> next_{0};     // the next piece to start
  std::atomic<int> stop_;        // pieces from here on are not started
  bool asUser_ = false;
  uint32_t uid_ = 0;
  std::vector<uint32_t> gids_;
  int helpers_ = 0;  // queued or running for this run; guarded by the pool's lock
};

bool HelperPool::Post(PieceRun* run) {
  port::MutexLock l(&mu_);
  if (idle_ <= static_cast<int>(queue_.size())) {
    if (threads_ >= kMaxHelpers) return false;
    port::ThreadAttr attr;
    port::ThreadAttrInit(&attr);
    port::ThreadAttrSetDetachState(&attr, port::kThreadDetached);
    if (port::ThreadCreate(nullptr, &attr, &HelperPool::Main, this) != 0) return false;
    ++threads_;
  }
  queue_.push_back(run);
  ++run->helpers_;
  workCv_.Signal();
  return true;
}

void HelperPool::Finish(PieceRun* run) {
  port::MutexLock l(&mu_);
  for (auto it = queue_.begin(); it != queue_.end();) {
    if (*it == run) {
      it = queue_.erase(it);
      --run->helpers_;
    } else {
      ++it;
    }
  }
  while (run->helpers_ > 0) doneCv_.Wait(&mu_);
}

void* HelperPool::Main(void* arg) {
  static_cast<HelperPool*>(arg)->Serve();
  return nullptr;
}

void HelperPool::Serve() {
  port::MutexLock l(&mu_);
  for (;;) {
    ++idle_;
    while (queue_.empty()) workCv_.Wait(&mu_);
    --idle_;
    PieceRun* run = queue_.front();
    queue_.pop_front();
    mu_.Unlock();
    try {
      run->HelpWork();
    } catch (...) {
      // Acting as the caller could not be set up: the pieces are left to
      // the others, as when the caller's user is refused.
    }
    mu_.Lock();
    // The run's caller may go as soon as this count reaches 0.
    --run->helpers_;
    doneCv_.Broadcast();
  }
}

// Reads the pieces through an inode, several at once.
ReadOutcome ReadTogether(VrnClient* client, Inode* inode, sfid* hint, const TransferPiece* pieces,
                         int count, uint64_t readTill) {
  if (count == 1) {
    // Small reads, the most frequent, need no helper.
    ReadOutcome out;
    bool eof = false;
    const int rc = client->ReadRPC(inode, pieces[0].offset, static_cast<int32_t>(pieces[0].length),
                                   readTill, pieces[0].niov, pieces[0].iov, &eof, hint,
                                   &out.localBytes, nullptr, nullptr, 0, nullptr);
    if (rc < 0) {
      out.localBytes = 0;
      out.error = rc;
    } else {
      out.bytes = rc;
      out.eof = eof || static_cast<uint32_t>(rc) < pieces[0].length;
    }
    return out;
  }
  PieceRun run(client, inode, hint, pieces, count, readTill);
  // The run and the caller's buffers die with this frame: however it is
  // left, no helper may still hold the run.
  struct Withdraw {
    PieceRun* run;
    int posted = 0;
    void Now() {
      if (posted > 0) Pool().Finish(run);
      posted = 0;
    }
    ~Withdraw() { Now(); }
  } withdraw{&run};
  const int helpers = std::min(count, kMaxPiecesInFlight) - 1;
  while (withdraw.posted < helpers && Pool().Post(&run)) ++withdraw.posted;
  run.Work();
  // The helpers write their results until they are done.
  withdraw.Now();
  return run.Collect();
}

}  // namespace

int FillIov(struct iovec* iov, int niov, void* buf, uint64_t offset, uint64_t length) {
  VORN_TRACE(TraceLevel::Debug, "libhdfs fillIov: numIov: %lld, startOff: %llu, length: %lld",
             static_cast<ll>(niov), static_cast<ull>(offset), static_cast<ll>(length));
  char* p = static_cast<char*>(buf);
  int filled = 0;
  while (length > 0 && filled < niov) {
    const uint64_t room = kPageSize - (offset & kPageMask);
    const uint64_t n = std::min(room, length);
    iov[filled].iov_base = p;
    iov[filled].iov_len = static_cast<size_t>(n);
    filled++;
    p += n;
    offset += n;
    length -= n;
  }
  return filled;
}

std::vector<TransferPiece> CutFlatRange(void* buf, uint64_t offset, uint64_t length,
                                        std::vector<struct iovec>* vectors) {
  std::vector<TransferPiece> pieces;
  // Count first: the pieces point into the one vector array.
  size_t total = 0;
  for (uint64_t off = offset, left = length; left > 0;) {
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(left, kMaxTransferPiece));
    total += static_cast<size_t>(NumPagesSpanned(off, n));
    off += n;
    left -= n;
  }
  vectors->resize(total);
  char* p = static_cast<char*>(buf);
  size_t used = 0;
  for (uint64_t off = offset, left = length; left > 0;) {
    TransferPiece piece;
    piece.offset = off;
    piece.length = static_cast<uint32_t>(std::min<uint64_t>(left, kMaxTransferPiece));
    piece.iov = vectors->data() + used;
    piece.niov = FillIov(piece.iov, static_cast<int>(NumPagesSpanned(off, piece.length)), p, off,
                         piece.length);
    used += static_cast<size_t>(piece.niov);
    pieces.push_back(piece);
    p += piece.length;
    off += piece.length;
    left -= piece.length;
  }
  return pieces;
}

ReadOutcome ReadPieces(VrnClient* client, const ReadTarget& target, const TransferPiece* pieces,
                       int count, uint64_t readTill) {
  if (count <= 0) return ReadOutcome();
  if (target.inode != nullptr) {
    // Bytes this file still holds in its write buffers must reach the
    // servers before they can be read back.
    const TransferPiece& last = pieces[count - 1];
    target.inode->FlushAndWait(client, last.offset + last.length);
    return ReadTogether(client, target.inode, target.hint, pieces, count, readTill);
  }
  // By fid: the pieces after the one that opens the file go through its
  // inode; until then there is none to read through.
  ReadOutcome out;
  int i = 0;
  for (; i < count && *target.opened == nullptr; ++i) {
    const TransferPiece& p = pieces[i];
    bool eof = false;
    uint64_t local = 0;
    const int rc =
        client->ReadRPC(nullptr, p.offset, static_cast<int32_t>(p.length), readTill, p.niov, p.iov,
                        &eof, nullptr, &local, target.fid, target.name, 0, target.opened);
    if (rc < 0) {
      out.error = rc;
      return out;
    }
    out.bytes += rc;
    out.localBytes += local;
    if (eof || static_cast<uint32_t>(rc) < p.length) {
      out.eof = true;
      return out;
    }
  }
  if (i == count) return out;
  const ReadOutcome rest =
      ReadTogether(client, *target.opened, target.hint, pieces + i, count - i, readTill);
  out.bytes += rest.bytes;
  out.localBytes += rest.localBytes;
  out.eof = rest.eof;
  out.error = rest.error;
  return out;
}

WriteOutcome WritePieces(VrnClient* client, Inode* inode, const TransferPiece* pieces, int count,
                         bool stopAtShort) {
  WriteOutcome out;
  for (int i = 0; i < count; ++i) {
    const TransferPiece& p = pieces[i];
    int stoppedBy = 0;
    const int r = BufferWrite(client, inode, p.offset, static_cast<int32_t>(p.length), p.niov,
                              p.iov, nullptr, &stoppedBy);
    if (r < 0) {
      VORN_TRACE(TraceLevel::Error, "write failed, file %s, error: %s(%lld)", inode->path(),
                 ErrorString(r), static_cast<ll>(r));
      out.error = r;
      break;
    }
    out.bytes += r;
    if (static_cast<uint32_t>(r) != p.length && stopAtShort) {
      VORN_TRACE(TraceLevel::Error, "write failed, file %s, toWrite = %lld, wrote = %lld bytes",
                 inode->path(), static_cast<ll>(p.length), static_cast<ll>(r));
      // A short write shows as the file's write error, or EIO when none is
      // known; no memory stays no memory, so that a caller can tell a full
      // heap from a failing server.
      const int32_t sticky = inode->writeError();
      out.error = stoppedBy == -ErrNoMemory ? -ErrNoMemory
                  : sticky != 0            ? (sticky < 0 ? sticky : -sticky)
                                           : -ErrIo;
      break;
    }
  }
  return out;
}

int WalkBlockPieces(uint64_t start, uint64_t length, uint64_t chunkSize, uint64_t fileSize,
                    bool usePri, int64_t maxPieces,
                    const std::function<int(int64_t index, const BlockPiece& piece)>& fn) {
  const bool chunked = chunkSize != 0 && fileSize > kPrimaryRegionBytes;
  uint64_t offset = start;
  uint64_t remaining = length;
  for (int64_t i = 0; maxPieces < 0 ? remaining > 0 : i < maxPieces; ++i) {
    BlockPiece piece;
    piece.offset = offset;
    piece.lookAt = offset;
    uint64_t room = remaining;
    if (chunked) {
      if (offset >= kPrimaryRegionBytes) {
        room = chunkSize - offset % chunkSize;
      } else if (usePri) {
        room = kPrimaryRegionBytes - offset;
      } else {
        // The first 64 KiB go with the first chunk, whose data lie past them.
        room = chunkSize - offset % chunkSize;
        piece.lookAt = kPrimaryRegionBytes;
      }
    }
    piece.length = std::min(room, remaining);
    if (int rc = fn(i, piece)) return rc;
    remaining -= piece.length;
    offset += piece.length;
  }
  return 0;
}

int LocateBlock(VrnClient* client, Inode* inode, uint64_t offset, BlockLocation* loc) {
  loc->hosts.clear();
  loc->ports.clear();
  loc->master.clear();
  loc->masterPort = 0;
  int rc = GetFidForOffset(client->fidMap(), client, inode, offset, false, &loc->fid, nullptr);
  if (rc != 0 || loc->fid.cid() == 0) return rc;  // a hole has no servers
  return client->cidCache()->GetServerNames(loc->fid.cid(), &loc->hosts, &loc->ports, &loc->master,
                                            &loc->masterPort);
}

}  // namespace fs
}  // namespace vorn
