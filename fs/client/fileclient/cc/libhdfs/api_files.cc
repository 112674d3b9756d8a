// The exported functions of the C API for open files: opening and
// creating, reading and writing at the position or at offsets, flushing,
// seeking, the read statistics and closing.
#include <fcntl.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include "fs/client/fileclient/cc/core/fileattr.h"
#include "fs/client/fileclient/cc/core/inode.h"
#include "fs/client/fileclient/cc/libhdfs/api_checks.h"
#include "fs/client/fileclient/cc/libhdfs/api_guard.h"
#include "fs/client/fileclient/cc/libhdfs/config.h"
#include "fs/client/fileclient/cc/libhdfs/exit_flush.h"
#include "fs/client/fileclient/cc/libhdfs/file_ops.h"
#include "fs/client/fileclient/cc/libhdfs/hdfs.h"
#include "fs/client/fileclient/cc/core/vrnclient.h"
#include "fs/common/errors.h"
#include "fs/common/gtrace.h"
#include "fs/common/port/mutex.h"

// Turns paths into file handles and moves bytes through them. An open checks its arguments, gets a
// HdfsFileState from ApiCreate or ApiOpen and wraps it in a record; later calls reach that state
// through a FileRef, and hdfsCloseFile takes it back out and closes it. The state holds the
// position and read counters that calls on one handle share, so they are used under its callMutex.
// Transfers pass TransferChecks first and report through Transferred, which allows a short count
// together with errno.
VORN_TRACE_FILE(vorn::fs::FileId::LibHdfsApi, vorn::fs::TraceModule::LibHdfsApi);

using namespace vorn::fs;

namespace {

// The live record of fs held for the call, or empty after "Invalid file
// object" (errno 22).
bool Live(const FileRef& ref) {
  if (!ref) RefuseArgument("Invalid file object");
  return static_cast<bool>(ref);
}

// The checks of a transfer, in their order; true when it may go on.
bool TransferChecks(hdfsFS fs, const FileRef& ref, int32_t type, const char* wrongType,
                    const void* buffer, tSize length) {
  // The callers build ref before this runs, but fs is tested first, so a null fs is reported as
  // that and not as an invalid file object.
  if (!CheckFs(fs) || !Live(ref)) return false;
  if (ref.type() != type) {
    RefuseArgument(wrongType);
    return false;
  }
  // Tested before the length, so a null buffer is refused even for a transfer of 0 bytes. With a
  // real buffer, length 0 passes and goes on to the transfer.
  if (buffer == nullptr) {
    RefuseArgument("NULL buffer");
    return false;
  }
  if (length < 0) {
    RefuseArgument("length cannot be negative");
    return false;
  }
  return true;
}

constexpr char kNotInput[] = "For a read operation, file->type should be INPUT_STREAM";
constexpr char kNotOutput[] = "For a write operation, file->type should be OUTPUT_STREAM";

// A transfer's result as the interface gives it: the bytes, or -1 with
// errno. A transfer that a failure cut short returns its bytes with errno
// set to what stopped it.
tSize Transferred(const Transfer& t) {
  // Zero bytes with no failure is a plain result of 0; only zero bytes with a failure becomes -1.
  if (t.bytes == 0 && t.stopped != 0) return FailWith(t.stopped);
  // If 1000 of 4096 bytes went through before ErrNoSpace, the caller gets 1000 with errno ENOSPC.
  // SetErrno stores its argument as given, so the code is mapped here, whereas FailWith above maps
  // it itself.
  if (t.stopped != 0) SetErrno(ErrnoOf(t.stopped));
  return static_cast<tSize>(t.bytes);
}

}  // namespace

extern "C" {

hdfsFile hdfsOpenFile2(hdfsFS fs, const char* path, int flags, int bufferSize, short replication,
                       tSize blocksize, int* containerSize) {
  return Guarded(nullptr, [&]() -> hdfsFile {
    if (!CheckFs(fs) || !CheckPath(path)) return nullptr;
    if (blocksize < 0) {
      RefuseArgument("blocksize cannot be negative");
      return nullptr;
    }
    // 0 passes and means that the caller names no size; 131072 passes as two units, while 100000
    // is refused.
    if (blocksize % kBlockSizeUnit != 0) {
      RefuseArgument("blocksize should be either 0 or a multiple of 65536");
      return nullptr;
    }
    // Creating only a file that does not exist yet cannot be promised: the
    // create that finds one would cut it or open it. Refused before anything
    // is touched.
    if ((flags & O_CREAT) != 0 && (flags & O_EXCL) != 0) {
      VORN_TRACE(TraceLevel::Error, "O_CREAT with O_EXCL is not supported");
      SetErrno(ErrUnsupported);
      return nullptr;
    }
    // A file is open for reading or for writing, never both.
    const int access = flags & O_ACCMODE;
    // O_RDONLY is 0 on the usual platforms and cannot be tested as a bit, so the masked access
    // mode is compared as a whole. O_RDWR fails both comparisons.
    if (access != O_RDONLY && access != O_WRONLY) {
      RefuseArgument("flags should open for reading (O_RDONLY) or for writing (O_WRONLY)");
      return nullptr;
    }
    std::string full;
    if (!AbsoluteApiPath(path, &full)) return nullptr;
    int err = 0;
    HdfsFileState* state = nullptr;
    int32_t type = kInputStream;
    // Opening for writing always goes through ApiCreate, whether or not O_CREAT was given; of the
    // other flags only O_APPEND is handed on.
    if (access == O_WRONLY) {
      type = kOutputStream;
      const LibHdfsConfig& cfg = g_LibHdfsConfig;
      uint32_t setMask = 0;
      uint64_t chunkSize = 0;
      // The caller's size wins over the configured one. With neither, the mask stays 0 and no
      // chunk size is requested, so the 0 in chunkSize is not taken for a size.
      if (blocksize != 0 || cfg.blockSizeConfigured) {
        setMask = kSetChunkSize;
        chunkSize = blocksize != 0 ? static_cast<uint64_t>(blocksize)
                                   : static_cast<uint64_t>(cfg.blockSize);
      }
      uint64_t size = 0;
      state = ApiCreate(ClientOf(fs), full, setMask, ApplyUmask(0777), (flags & O_APPEND) != 0,
                        replication, chunkSize, containerSize ? &size : nullptr, &err);
      // Stored before the failure test, so a failed create writes it too, and capped: 3221225472
      // reads as 2147483647. An open for reading does not write it.
      if (containerSize != nullptr) {
        *containerSize = size > INT_MAX ? INT_MAX : static_cast<int>(size);
      }
    } else {
      state = ApiOpen(ClientOf(fs), true, full, &err);
    }
    if (state == nullptr) {
      FailWith(err);
      return nullptr;
    }
    // Until a record exists the state belongs to this function, so without one it must be closed
    // here or it would leak.
    hdfsFile file = NewFileRecord(fs, state, type);
    if (file == nullptr) {
      ApiClose(state);
      // Set after ApiClose, so that nothing the close does to errno can hide the reason for the
      // failure.
      SetErrno(ErrNoMemory);
    }
    return file;
  });
}

hdfsFile hdfsOpenFile(hdfsFS fs, const char* path, int flags, int bufferSize, short replication,
                      tSize blocksize) {
  // hdfsOpenFile2 runs the guard.
  return hdfsOpenFile2(fs, path, flags, bufferSize, replication, blocksize, nullptr);
}

int hdfsCloseFile(hdfsFS fs, hdfsFile file) {
  return Guarded(-1, [&]() -> int {
    if (!CheckFs(fs)) return -1;
    // Close takes the record instead of holding it through a FileRef. Nothing here puts it back
    // when ApiClose fails, so a -1 from the close itself is not an invitation to call again with
    // the same handle.
    HdfsFileState* state = TakeFileRecord(fs, file);
    if (state == nullptr) return RefuseArgument("Invalid file object");
    int rc = ApiClose(state);
    return rc == 0 ? 0 : FailWith(rc);
  });
}

tSize hdfsRead(hdfsFS fs, hdfsFile file, void* buffer, tSize length) {
  return Guarded(-1, [&]() -> tSize {
    FileRef ref(fs, file);
    if (!TransferChecks(fs, ref, kInputStream, kNotInput, buffer, length)) return -1;
    HdfsFileState* state = ref.state();
    // Declared after ref and so destroyed before it: the mutex lives in the state and must be
    // unlocked while ref still holds the record. The position is read under the lock, so two
    // threads reading one handle take turns. Nothing here advances it; that is left to ApiRead.
    vorn::port::MutexLock turn(&state->callMutex);
    return Transferred(ApiRead(state, buffer, state->position, length));
  });
}

tSize hdfsPread(hdfsFS fs, hdfsFile file, tOffset position, void* buffer, tSize length) {
  return Guarded(-1, [&]() -> tSize {
    FileRef ref(fs, file);
    if (!TransferChecks(fs, ref, kInputStream, kNotInput, buffer, length)) return -1;
    // Checked before the unsigned cast, which would turn -1 into 18446744073709551615.
    if (position < 0) return RefuseArgument("position cannot be negative");
    HdfsFileState* state = ref.state();
    vorn::port::MutexLock turn(&state->callMutex);
    // A handle at position 100 that reads at 5000 is back at 100 afterwards, also when the
    // transfer reports a failure. Saving, reading and restoring share one hold of callMutex, so
    // hdfsRead, hdfsSeek and hdfsTell cannot see the position in between.
    const uint64_t saved = state->position;
    const Transfer t = ApiRead(state, buffer, static_cast<uint64_t>(position), length);
    state->position = saved;
    return Transferred(t);
  });
}

tSize hdfsWrite(hdfsFS fs, hdfsFile file, const void* buffer, tSize length) {
  return Guarded(-1, [&]() -> tSize {
    FileRef ref(fs, file);
    if (!TransferChecks(fs, ref, kOutputStream, kNotOutput, buffer, length)) return -1;
    HdfsFileState* state = ref.state();
    vorn::port::MutexLock turn(&state->callMutex);
    // Asked only once the mutex is held, after calls ahead of this one have finished and before
    // any byte reaches ApiWrite.
    if (RefusedAfterExitFlush(state)) return FailWith(ErrIo);
    return Transferred(ApiWrite(state, buffer, state->position, length));
  });
}

tSize hdfsPwrite(hdfsFS fs, hdfsFile file, tOffset position, const void* buffer, tSize length) {
  return Guarded(-1, [&]() -> tSize {
    FileRef ref(fs, file);
    if (!TransferChecks(fs, ref, kOutputStream, kNotOutput, buffer, length)) return -1;
    if (position < 0) return RefuseArgument("position cannot be negative");
    HdfsFileState* state = ref.state();
    vorn::port::MutexLock turn(&state->callMutex);
    if (RefusedAfterExitFlush(state)) return FailWith(ErrIo);
    // As in hdfsPread, a write at an explicit offset leaves the handle's own position where it
    // was.
    const uint64_t saved = state->position;
    const Transfer t = ApiWrite(state, buffer, static_cast<uint64_t>(position), length);
    state->position = saved;
    return Transferred(t);
  });
}

int hdfsFlush(hdfsFS fs, hdfsFile file) {
  return Guarded(-1, [&]() -> int {
    if (!CheckFs(fs)) return -1;
    FileRef ref(fs, file);
    if (!Live(ref)) return -1;
    if (ref.type() != kOutputStream) {
      return RefuseArgument("For a flush operation, file->type should be OUTPUT_STREAM");
    }
    HdfsFileState* state = ref.state();
    vorn::port::MutexLock turn(&state->callMutex);
    if (RefusedAfterExitFlush(state)) return FailWith(ErrIo);
    state->inode->FlushAndWait(state->client, 0);
    // FlushAndWait's outcome is read from the inode, which keeps its error as a negative code;
    // FailWith expects a positive one, so -28 becomes 28 (ENOSPC on Linux).
    const int32_t err = -state->inode->writeError();
    return err == 0 ? 0 : FailWith(err);
  });
}

int hdfsSeek(hdfsFS fs, hdfsFile file, tOffset desiredPos) {
  return Guarded(-1, [&]() -> int {
    if (!CheckFs(fs)) return -1;
    FileRef ref(fs, file);
    if (!Live(ref)) return -1;
    if (desiredPos < 0) return RefuseArgument("desiredPos cannot be negative");
    HdfsFileState* state = ref.state();
    vorn::port::MutexLock turn(&state->callMutex);
    // Only the number changes: the file is not contacted and its size is not checked, so a
    // position past the end is accepted here. Both stream types may seek.
    state->position = static_cast<uint64_t>(desiredPos);
    return 0;
  });
}

tOffset hdfsTell(hdfsFS fs, hdfsFile file) {
  return Guarded(-1, [&]() -> tOffset {
    if (!CheckFs(fs)) return -1;
    FileRef ref(fs, file);
    if (!Live(ref)) return -1;
    HdfsFileState* state = ref.state();
    // Waits for a transfer in progress, so the answer is never the temporary position of an
    // hdfsPread or hdfsPwrite.
    vorn::port::MutexLock turn(&state->callMutex);
    return static_cast<tOffset>(state->position);
  });
}

int hdfsAvailable(hdfsFS fs, hdfsFile file) {
  return Guarded(-1, [&]() -> int {
    if (!CheckFs(fs)) return -1;
    FileRef ref(fs, file);
    if (!Live(ref)) return -1;
    HdfsFileState* state = ref.state();
    vorn::port::MutexLock turn(&state->callMutex);
    FileAttr attr;
    // Another process may have grown or cut the file: attributes past
    // their life are fetched again. A failed fetch leaves the cached ones.
    state->client->Getattr(state->inode->primaryFid(), &attr, nullptr);
    state->client->inodeTable()->CopyAttr(state->inode, &attr);
    // A size past 32 bits reads as the largest, never as a wrapped number.
    return attr.filesize > INT_MAX ? INT_MAX : static_cast<int>(attr.filesize);
  });
}

int hdfsFileGetReadStatistics(hdfsFile file, struct hdfsReadStatistics** stats) {
  return Guarded(-1, [&]() -> int {
    // This function receives no file system, so CheckFs is not run and the reference is built with
    // a null one.
    FileRef ref(nullptr, file);
    if (!Live(ref)) return -1;
    if (stats == nullptr) return RefuseArgument("NULL stats");
    // The caller owns the block and frees it with hdfsFileFreeReadStatistics, which uses free, so
    // it must come from the C allocator. calloc leaves at zero whatever is not filled in below.
    auto* s = static_cast<hdfsReadStatistics*>(std::calloc(1, sizeof(hdfsReadStatistics)));
    if (s == nullptr) return FailWith(ErrNoMemory);
    HdfsFileState* state = ref.state();
    vorn::port::MutexLock turn(&state->callMutex);
    // Both counters are copied under one lock, so they describe the same moment; with 1000 bytes
    // in total and 300 local, hdfsReadStatisticsGetRemoteBytesRead later gives 700.
    s->totalBytesRead = state->bytesRead;
    s->totalLocalBytesRead = state->localBytesRead;
    *stats = s;
    return 0;
  });
}

int64_t hdfsReadStatisticsGetRemoteBytesRead(const struct hdfsReadStatistics* stats) {
  return Guarded(-1, [&]() -> int64_t {
    if (stats == nullptr) return RefuseArgument("NULL stats");
    return static_cast<int64_t>(stats->totalBytesRead - stats->totalLocalBytesRead);
  });
}

void hdfsFileFreeReadStatistics(struct hdfsReadStatistics* stats) {
  // A null pointer is accepted silently, since free ignores it. In a forked child the guard
  // returns before the body, so nothing is freed there.
  Guarded([&] { std::free(stats); });
}

}  // extern "C"
