// The functions of the C API for open files, which the client core cannot
// serve yet. Each is defined so that programs written for the interface
// link; each fails cleanly with ENOTSUP (NULL or -1; the free functions do
// nothing) and an ERROR line.
// Every function lives here until it is built; this file then goes.
#include <cerrno>

#include "fs/client/fileclient/cc/libhdfs/hdfs.h"
#include "fs/common/errors.h"
#include "fs/common/gtrace.h"

VORN_TRACE_FILE(vorn::fs::FileId::LibHdfsApi, vorn::fs::TraceModule::LibHdfsApi);

namespace {

void NotYet(const char* function) {
  VORN_TRACE(vorn::fs::TraceLevel::Error, "%s is not supported by this library yet", function);
  errno = vorn::fs::ErrUnsupported;
}

}  // namespace

extern "C" {

hdfsFile hdfsOpenFile(hdfsFS fs, const char* path, int flags, int bufferSize, short replication,
                      tSize blocksize) {
  NotYet("hdfsOpenFile");
  return nullptr;
}

hdfsFile hdfsOpenFile2(hdfsFS fs, const char* path, int flags, int bufferSize, short replication,
                       tSize blocksize, int* containerSize) {
  NotYet("hdfsOpenFile2");
  return nullptr;
}

int hdfsCloseFile(hdfsFS fs, hdfsFile file) {
  NotYet("hdfsCloseFile");
  return -1;
}

int hdfsSeek(hdfsFS fs, hdfsFile file, tOffset desiredPos) {
  NotYet("hdfsSeek");
  return -1;
}

tOffset hdfsTell(hdfsFS fs, hdfsFile file) {
  NotYet("hdfsTell");
  return -1;
}

tSize hdfsRead(hdfsFS fs, hdfsFile file, void* buffer, tSize length) {
  NotYet("hdfsRead");
  return -1;
}

tSize hdfsPread(hdfsFS fs, hdfsFile file, tOffset position, void* buffer, tSize length) {
  NotYet("hdfsPread");
  return -1;
}

tSize hdfsWrite(hdfsFS fs, hdfsFile file, const void* buffer, tSize length) {
  NotYet("hdfsWrite");
  return -1;
}

tSize hdfsPwrite(hdfsFS fs, hdfsFile file, tOffset position, const void* buffer, tSize length) {
  NotYet("hdfsPwrite");
  return -1;
}

int hdfsFlush(hdfsFS fs, hdfsFile file) {
  NotYet("hdfsFlush");
  return -1;
}

int hdfsAvailable(hdfsFS fs, hdfsFile file) {
  NotYet("hdfsAvailable");
  return -1;
}

int hdfsFileGetReadStatistics(hdfsFile file, struct hdfsReadStatistics** stats) {
  NotYet("hdfsFileGetReadStatistics");
  return -1;
}

int64_t hdfsReadStatisticsGetRemoteBytesRead(const struct hdfsReadStatistics* stats) {
  NotYet("hdfsReadStatisticsGetRemoteBytesRead");
  return -1;
}

void hdfsFileFreeReadStatistics(struct hdfsReadStatistics* stats) {
  NotYet("hdfsFileFreeReadStatistics");
}

}  // extern "C"
