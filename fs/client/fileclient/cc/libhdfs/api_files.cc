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
#include "fs/client/fileclient/cc/libhdfs/config.h"
#include "fs/client/fileclient/cc/libhdfs/file_ops.h"
#include "fs/client/fileclient/cc/libhdfs/hdfs.h"
#include "fs/client/fileclient/cc/core/vrnclient.h"
#include "fs/common/errors.h"

using namespace vorn::fs;

namespace {

constexpr tSize kBlockSizeUnit = 65536;

// The live record of fs, or null after "Invalid file object" (errno 22).
HdfsFileState* LiveState(hdfsFS fs, hdfsFile file) {
  if (!IsLiveFile(fs, file)) {
    RefuseArgument("Invalid file object");
    return nullptr;
  }
  return StateOf(file);
}

// The checks of a transfer, in their order; the file's state or null.
HdfsFileState* TransferState(hdfsFS fs, hdfsFile file, int32_t type, const char* wrongType,
                             const void* buffer, tSize length) {
  if (!CheckFs(fs)) return nullptr;
  HdfsFileState* state = LiveState(fs, file);
  if (state == nullptr) return nullptr;
  if (TypeOf(file) != type) {
    RefuseArgument(wrongType);
    return nullptr;
  }
  if (buffer == nullptr) {
    RefuseArgument("NULL buffer");
    return nullptr;
  }
  if (length < 0) {
    RefuseArgument("length cannot be negative");
    return nullptr;
  }
  return state;
}

constexpr char kNotInput[] = "For a read operation, file->type should be INPUT_STREAM";
constexpr char kNotOutput[] = "For a write operation, file->type should be OUTPUT_STREAM";

// A transfer's result as the interface gives it: the bytes, or -1 with
// errno.
tSize Transferred(int64_t r) {
  return r >= 0 ? static_cast<tSize>(r) : FailWith(static_cast<int>(r));
}

}  // namespace

extern "C" {

hdfsFile hdfsOpenFile2(hdfsFS fs, const char* path, int flags, int bufferSize, short replication,
                       tSize blocksize, int* containerSize) {
  if (!CheckFs(fs) || !CheckPath(path)) return nullptr;
  if (blocksize < 0) {
    RefuseArgument("blocksize cannot be negative");
    return nullptr;
  }
  if (blocksize % kBlockSizeUnit != 0) {
    RefuseArgument("blocksize should be either 0 or a multiple of 65536");
    return nullptr;
  }
  // A file is open for reading or for writing, never both.
  const int access = flags & O_ACCMODE;
  if (access != O_RDONLY && access != O_WRONLY) {
    RefuseArgument("flags should open for reading (O_RDONLY) or for writing (O_WRONLY)");
    return nullptr;
  }
  std::string full;
  if (!AbsoluteApiPath(path, &full)) return nullptr;
  int err = 0;
  HdfsFileState* state = nullptr;
  int32_t type = kInputStream;
  if (access == O_WRONLY) {
    type = kOutputStream;
    const LibHdfsConfig& cfg = g_LibHdfsConfig;
    uint32_t setMask = 0;
    uint64_t chunkSize = 0;
    if (blocksize != 0 || cfg.blockSizeConfigured) {
      setMask = kSetChunkSize;
      chunkSize =
          blocksize != 0 ? static_cast<uint64_t>(blocksize) : static_cast<uint64_t>(cfg.blockSize);
    }
    uint64_t size = 0;
    state = ApiCreate(ClientOf(fs), full, setMask, ApplyUmask(0777), (flags & O_APPEND) != 0,
                      replication, chunkSize, containerSize ? &size : nullptr, &err);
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
  hdfsFile file = NewFileRecord(fs, state, type);
  if (file == nullptr) {
    ApiClose(state);
    errno = ErrNoMemory;
  }
  return file;
}

hdfsFile hdfsOpenFile(hdfsFS fs, const char* path, int flags, int bufferSize, short replication,
                      tSize blocksize) {
  return hdfsOpenFile2(fs, path, flags, bufferSize, replication, blocksize, nullptr);
}

int hdfsCloseFile(hdfsFS fs, hdfsFile file) {
  if (!CheckFs(fs)) return -1;
  HdfsFileState* state = TakeFileRecord(fs, file);
  if (state == nullptr) return RefuseArgument("Invalid file object");
  int rc = ApiClose(state);
  return rc == 0 ? 0 : FailWith(rc);
}

tSize hdfsRead(hdfsFS fs, hdfsFile file, void* buffer, tSize length) {
  HdfsFileState* state = TransferState(fs, file, kInputStream, kNotInput, buffer, length);
  if (state == nullptr) return -1;
  return Transferred(ApiRead(state, buffer, state->position, length));
}

tSize hdfsPread(hdfsFS fs, hdfsFile file, tOffset position, void* buffer, tSize length) {
  HdfsFileState* state = TransferState(fs, file, kInputStream, kNotInput, buffer, length);
  if (state == nullptr) return -1;
  if (position < 0) return RefuseArgument("position cannot be negative");
  const uint64_t saved = state->position;
  int64_t r = ApiRead(state, buffer, static_cast<uint64_t>(position), length);
  state->position = saved;
  return Transferred(r);
}

tSize hdfsWrite(hdfsFS fs, hdfsFile file, const void* buffer, tSize length) {
  HdfsFileState* state = TransferState(fs, file, kOutputStream, kNotOutput, buffer, length);
  if (state == nullptr) return -1;
  return Transferred(ApiWrite(state, buffer, state->position, length));
}

tSize hdfsPwrite(hdfsFS fs, hdfsFile file, tOffset position, const void* buffer, tSize length) {
  HdfsFileState* state = TransferState(fs, file, kOutputStream, kNotOutput, buffer, length);
  if (state == nullptr) return -1;
  if (position < 0) return RefuseArgument("position cannot be negative");
  const uint64_t saved = state->position;
  int64_t r = ApiWrite(state, buffer, static_cast<uint64_t>(position), length);
  state->position = saved;
  return Transferred(r);
}

int hdfsFlush(hdfsFS fs, hdfsFile file) {
  if (!CheckFs(fs)) return -1;
  HdfsFileState* state = LiveState(fs, file);
  if (state == nullptr) return -1;
  if (TypeOf(file) != kOutputStream) {
    return RefuseArgument("For a flush operation, file->type should be OUTPUT_STREAM");
  }
  state->inode->FlushAndWait(state->client, 0);
  const int32_t err = state->inode->writeError();
  return err == 0 ? 0 : FailWith(err);
}

int hdfsSeek(hdfsFS fs, hdfsFile file, tOffset desiredPos) {
  if (!CheckFs(fs)) return -1;
  HdfsFileState* state = LiveState(fs, file);
  if (state == nullptr) return -1;
  if (desiredPos < 0) return RefuseArgument("desiredPos cannot be negative");
  state->position = static_cast<uint64_t>(desiredPos);
  return 0;
}

tOffset hdfsTell(hdfsFS fs, hdfsFile file) {
  if (!CheckFs(fs)) return -1;
  HdfsFileState* state = LiveState(fs, file);
  if (state == nullptr) return -1;
  return static_cast<tOffset>(state->position);
}

int hdfsAvailable(hdfsFS fs, hdfsFile file) {
  if (!CheckFs(fs)) return -1;
  HdfsFileState* state = LiveState(fs, file);
  if (state == nullptr) return -1;
  FileAttr attr;
  state->client->inodeTable()->CopyAttr(state->inode, &attr);
  // A size past 32 bits reads as the largest, never as a wrapped number.
  return attr.filesize > INT_MAX ? INT_MAX : static_cast<int>(attr.filesize);
}

int hdfsFileGetReadStatistics(hdfsFile file, struct hdfsReadStatistics** stats) {
  HdfsFileState* state = LiveState(nullptr, file);
  if (state == nullptr) return -1;
  if (stats == nullptr) return RefuseArgument("NULL stats");
  auto* s = static_cast<hdfsReadStatistics*>(std::calloc(1, sizeof(hdfsReadStatistics)));
  if (s == nullptr) return FailWith(ErrNoMemory);
  s->totalBytesRead = state->bytesRead;
  s->totalLocalBytesRead = state->localBytesRead;
  *stats = s;
  return 0;
}

int64_t hdfsReadStatisticsGetRemoteBytesRead(const struct hdfsReadStatistics* stats) {
  if (stats == nullptr) return RefuseArgument("NULL stats");
  return static_cast<int64_t>(stats->totalBytesRead - stats->totalLocalBytesRead);
}

void hdfsFileFreeReadStatistics(struct hdfsReadStatistics* stats) { std::free(stats); }

}  // extern "C"
