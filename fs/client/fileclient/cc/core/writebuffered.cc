// VrnClient::WriteBuffered (BufferWrite): a write cut into pieces and
// clusters for the write buffers (writebuffer.cc).
#include <cstring>
#include <vector>

#include "fs/client/fileclient/cc/core/fidmap.h"
#include "fs/client/fileclient/cc/core/vrnclient.h"
#include "fs/client/fileclient/cc/core/writebuffer.h"
#include "fs/common/errors.h"
#include "fs/proto/file_pieces.h"

namespace vorn {
namespace fs {

int VrnClient::WriteBuffered(Inode* inode, uint64_t offset, int32_t length, int niov,
                             const struct iovec* iov, const CompressionOverride* ovIn) {
  return BufferWrite(this, inode, offset, length, niov, iov, ovIn, nullptr);
}

int BufferWrite(VrnClient* client, Inode* inode, uint64_t offset, int32_t length, int niov,
                const struct iovec* iov, const CompressionOverride* ovIn, int* stoppedBy) {
  int ignored = 0;
  if (!stoppedBy) stoppedBy = &ignored;
  *stoppedBy = 0;
  if (!inode || length < 0 || niov < 0 || (length > 0 && !iov)) return -ErrInvalid;
  if (length == 0) return 0;
  if (offset + static_cast<uint64_t>(length) < offset) return -ErrInvalid;
  if (int e = inode->writeError()) return e;
  const CompressionOverride ov = ovIn ? *ovIn : CompressionOverride();
  FileAttr fa;
  client->inodeTable()->CopyAttr(inode, &fa);
  WriteAttrs attrs;
  attrs.compress = fa.compress != 0;
  attrs.compressionType =
      fa.compression_type >= 1 && fa.compression_type <= 3 ? fa.compression_type : 1;
  attrs.encrypted = fa.wire_encrypt != 0;
  attrs.chunkSize = fa.chunksize;
  attrs.mode = fa.mode;

  if (fa.IsSetuid() || fa.IsSetgid()) {
    // Writing drops the set-id bits, as a local file system does.
    FileAttr change;
    change.set_mask = kSetMode | kSetServerMtime | kSetServerCtime;
    change.mode = fa.mode & ~0xC00;
    client->Setattr(inode->primaryFid(), change);
  }

  const std::vector<FilePiece> pieces =
      CutRange(offset, static_cast<uint64_t>(length), attrs.chunkSize);
  // The call counts only bytes before the first one known to have failed
  // when it returns: a buffer of this very write may already have been
  // refused while later clusters were still being added. A failure learnt
  // later is the sticky error at the next write, flush or close.
  WriteWindow window;
  window.start = offset;
  window.end = offset + static_cast<uint64_t>(length);
  inode->OpenWriteWindow(&window);
  // An allocation that fails below leaves this frame by an exception: the
  // window must not stay linked to the inode once it is gone. (The bytes
  // already handed to buffers are written all the same.)
  struct WindowCloser {
    Inode* inode;
    WriteWindow* window;
    // Closes it now: the first byte known to have failed.
    uint64_t Close() {
      WriteWindow* w = window;
      window = nullptr;
      return inode->CloseWriteWindow(w);
    }
    ~WindowCloser() {
      if (window != nullptr) inode->CloseWriteWindow(window);
    }
  } closer{inode, &window};
  // stop: the first byte not handed to a buffer; rc: why, or 0.
  auto finish = [&](uint64_t stop, int rc) -> int {
    // With a failure known, every buffer of the write is waited for, so
    // that the bytes reported are exactly those before the first failed
    // one.
    if (rc != 0 || inode->WriteWindowFailed(&window)) inode->FlushAndWait(client, 0);
    const uint64_t failed = closer.Close();
    const uint64_t good = stop < failed ? stop : failed;
    if (good > offset) {
      client->inodeTable()->ExtendFileSize(inode, good);
      // A short count keeps its reason: a failed buffer's is the sticky
      // error, anything else's (no memory, no chunk) its own code.
      if (good < window.end) {
        *stoppedBy = failed < stop ? inode->writeError() : rc;
        if (*stoppedBy == 0) *stoppedBy = -ErrIo;
      }
      return static_cast<int>(good - offset);
    }
    // Nothing counts: the failure at the first byte is the answer.
    if (rc != 0 && stop <= failed) return rc;
    if (int e = inode->writeError()) return e;
    return rc != 0 ? rc : -ErrIo;
  };
  int iovIdx = 0;
  size_t iovSkip = 0;  // bytes of iov[iovIdx] already used
  std::vector<struct iovec> part;
  std::vector<char> staging;
  for (const FilePiece& p : pieces) {
    FidMsg fid;
    int rc = GetFidForOffset(client->fidMap(), client, inode, p.fileOffset, true, &fid, nullptr);
    if (rc != 0) return finish(p.fileOffset, -rc);
    uint64_t objOff = p.objectOffset;
    uint64_t fileOff = p.fileOffset;
    uint64_t left = p.length;
    while (left > 0) {
      const uint64_t clen = ClusterLength(objOff, left);
      // One vector per 8 KiB block of the cluster: a block that the
      // caller's elements split is gathered into the staging area.
      part.clear();
      int i = iovIdx;
      size_t skip = iovSkip;
      bool shortList = false;
      for (uint64_t pos = 0; pos < clen && !shortList;) {
        uint64_t want = kBlockSize - ((objOff + pos) & (kBlockSize - 1));
        if (want > clen - pos) want = clen - pos;
        while (i < niov && iov[i].iov_len == skip) {
          ++i;
          skip = 0;
        }
        if (i >= niov) {
          shortList = true;
          break;
        }
        if (iov[i].iov_len - skip >= want) {
          part.push_back({static_cast<char*>(iov[i].iov_base) + skip, static_cast<size_t>(want)});
          skip += want;
        } else {
          if (staging.empty()) staging.resize(kClusterBytes);
          char* dst = &staging[pos];
          uint64_t got = 0;
          while (got < want) {
            while (i < niov && iov[i].iov_len == skip) {
              ++i;
              skip = 0;
            }
            if (i >= niov) {
              shortList = true;
              break;
            }
            size_t take = iov[i].iov_len - skip;
            if (take > want - got) take = static_cast<size_t>(want - got);
            memcpy(dst + got, static_cast<char*>(iov[i].iov_base) + skip, take);
            got += take;
            skip += take;
          }
          part.push_back({dst, static_cast<size_t>(want)});
        }
        pos += want;
      }
      if (shortList) {
        inode->FlushAndWait(client, 0);
        closer.Close();
        return -ErrInvalid;
      }
      iovIdx = i;
      iovSkip = skip;
      left -= clen;
      bool taken = false;
      rc = AddClusterToBuffer(inode, client, fileOff, fid, part.data(),
                              static_cast<int>(part.size()), objOff, static_cast<uint32_t>(clen),
                              left, attrs, ov, &taken);
      if (rc != 0) return finish(taken ? fileOff + clen : fileOff, rc);
      objOff += clen;
      fileOff += clen;
    }
    client->inodeTable()->ExtendFileSize(inode, p.fileOffset + p.length);
  }
  return finish(window.end, 0);
}

}  // namespace fs
}  // namespace vorn
