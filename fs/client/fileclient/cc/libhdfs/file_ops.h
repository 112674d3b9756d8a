// The internal operations behind the C API's open files: creating and
// opening a file by path, moving bytes between the caller's buffer and the
// client core in I/O vectors cut at the file's 8 KiB pages, and the
// registry of open-file records that lets the entry points tell a live
// record from a closed or foreign one.
//
// The calls of the C API that use one open file take its call lock for
// their whole length, so threads sharing a handle take turns and no
// position, chunk hint or counter is lost; different files, of one path
// too, are used in parallel. The registry is guarded by its own lock.
#ifndef VORN_FS_CLIENT_FILECLIENT_CC_LIBHDFS_FILE_OPS_H_
#define VORN_FS_CLIENT_FILECLIENT_CC_LIBHDFS_FILE_OPS_H_

#include <sys/uio.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fs/client/fileclient/cc/core/fidmap.h"
#include "fs/client/fileclient/cc/libhdfs/hdfs.h"
#include "fs/common/port/mutex.h"

namespace vorn {
namespace fs {

class Inode;
class VrnClient;

// hdfsFile types.
constexpr int32_t kInputStream = 1;
constexpr int32_t kOutputStream = 2;

struct HdfsFileState {
  HdfsFileState() = default;
  ~HdfsFileState() { callMutex.Destroy(); }
  HdfsFileState(const HdfsFileState&) = delete;
  HdfsFileState& operator=(const HdfsFileState&) = delete;

  // Held by a call of the C API through this file for its whole length;
  // guards the fields below inode and client. Prepared when the state is
  // made, so taking it cannot fail.
  port::Mutex callMutex;
  // Held until the file is closed.
  Inode* inode = nullptr;
  // The client that holds the inode: the cluster the path led to, which a
  // link may have made another than the caller's.
  VrnClient* client = nullptr;
  // The reference holds the file for writing (itab::HoldForWriting).
  bool forWriting = false;
  // The exit flushed the handle (exit_flush.h). Guarded by callMutex.
  bool flushedAtExit = false;
  uint64_t position = 0;
  // The last chunk a read looked up (ReadRPC skips the look-up while reads
  // stay in it).
  sfid chunkHint;
  uint64_t bytesRead = 0;
  uint64_t localBytesRead = 0;
};

// Creates the file at path (with its missing parents) for writing, or
// opens it when it exists: overwritten (truncated to 0) unless append, and
// then positioned at its end. A directory, or anything else that is not a
// regular file, is refused by the open that follows. setMask kSetChunkSize
// sends chunkSize. containerSize (may be null): the container size the
// create reported, 0 when none. A new state, or null with *err set.
HdfsFileState* ApiCreate(VrnClient* client, const std::string& path, uint32_t setMask, int32_t mode,
                         bool append, int16_t replication, uint64_t chunkSize,
                         uint64_t* containerSize, int* err);

// Opens an existing regular file for reading or writing (access checked).
// A new state, or null with *err set.
HdfsFileState* ApiOpen(VrnClient* client, bool forReading, const std::string& path, int* err);

// Closes the state's inode and frees the state: 0, or the first error of
// the file's writes (positive).
int ApiClose(HdfsFileState* state);

// What a read or write moved, and the code (positive) that ended it
// before all of its length moved; 0 when nothing did (a read that met the
// end of the file included).
struct Transfer {
  int64_t bytes = 0;
  int stopped = 0;
};

// Reads up to length bytes at offset into buf, the position following
// them (bytes 0 at the end of the file). A failure after some bytes
// returns those bytes, with what stopped the read.
Transfer ApiRead(HdfsFileState* state, void* buf, uint64_t offset, int32_t length);

// Writes length bytes of buf at offset into the file's write buffers, the
// position following them. A failure or a short piece after some bytes
// returns the bytes taken, with what stopped the write (5 when the client
// core took fewer bytes without saying why).
Transfer ApiWrite(HdfsFileState* state, const void* buf, uint64_t offset, int32_t length);

// --- The handles the C API hands out.
//
// A handle names one open only: it is a number drawn from a counter that
// never repeats while the process lives, not the record's address, so a
// closed handle stays refused after later opens reuse the memory. A close
// while calls of the same handle are in progress marks the handle closed
// at once (new calls are refused) and waits for those calls to leave
// before the state is handed back.

// Registers a new record of state and type; null when memory runs out
// (the caller still owns state).
hdfsFile NewFileRecord(hdfsFS openedOn, HdfsFileState* state, int32_t type);

// The record of a live handle opened through fs (fs null: any), held for
// the length of one call. Empty for a handle that is closed, closing,
// made up or another fs's.
class FileRef {
 public:
  FileRef(hdfsFS fs, hdfsFile file);
  ~FileRef();
  FileRef(const FileRef&) = delete;
  FileRef& operator=(const FileRef&) = delete;

  explicit operator bool() const { return record_ != nullptr; }
  HdfsFileState* state() const;
  int32_t type() const;

  struct Record;

 private:
  Record* record_ = nullptr;
};

// The handles open for writing now, in no order.
std::vector<hdfsFile> OpenOutputFiles();
// The live handle open for writing that comes next after `after` (null:
// the first), in the order handles were made; null when none does.
// Allocates nothing, for a walk when memory has run out.
hdfsFile NextOpenOutputFile(hdfsFile after);

// Ends a live handle opened through fs (fs null: any): refuses it from now
// on, waits until no call holds it, frees its record and hands its state
// back for closing. Null for a handle that is not live.
HdfsFileState* TakeFileRecord(hdfsFS fs, hdfsFile file);

}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_CLIENT_FILECLIENT_CC_LIBHDFS_FILE_OPS_H_
