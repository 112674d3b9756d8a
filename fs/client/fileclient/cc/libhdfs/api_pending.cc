// The functions of the C API for files, the namespace, file information
// and block hosts, which the client core cannot serve yet. Each is defined
// so that programs written for the interface link; each fails cleanly with
// ENOTSUP (NULL or -1; the free functions do nothing) and an ERROR line.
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

int hdfsExists(hdfsFS fs, const char* path) {
  NotYet("hdfsExists");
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

int hdfsCopy(hdfsFS srcFS, const char* src, hdfsFS dstFS, const char* dst) {
  NotYet("hdfsCopy");
  return -1;
}

int hdfsMove(hdfsFS srcFS, const char* src, hdfsFS dstFS, const char* dst) {
  NotYet("hdfsMove");
  return -1;
}

int hdfsDelete(hdfsFS fs, const char* path, int recursive) {
  NotYet("hdfsDelete");
  return -1;
}

int hdfsRename(hdfsFS fs, const char* oldPath, const char* newPath) {
  NotYet("hdfsRename");
  return -1;
}

int hdfsCreateDirectory(hdfsFS fs, const char* path) {
  NotYet("hdfsCreateDirectory");
  return -1;
}

int hdfsCreateDirectory2(hdfsFS fs, const char* path, int* containerSize) {
  NotYet("hdfsCreateDirectory2");
  return -1;
}

int hdfsSetReplication(hdfsFS fs, const char* path, int16_t replication) {
  NotYet("hdfsSetReplication");
  return -1;
}

hdfsFileInfo* hdfsListDirectory(hdfsFS fs, const char* path, int* numEntries) {
  NotYet("hdfsListDirectory");
  return nullptr;
}

hdfsFileInfo* hdfsGetPathInfo(hdfsFS fs, const char* path) {
  NotYet("hdfsGetPathInfo");
  return nullptr;
}

void hdfsFreeFileInfo(hdfsFileInfo* hdfsFileInfo, int numEntries) { NotYet("hdfsFreeFileInfo"); }

int hdfsChown(hdfsFS fs, const char* path, const char* owner, const char* group) {
  NotYet("hdfsChown");
  return -1;
}

int hdfsChmod(hdfsFS fs, const char* path, short mode) {
  NotYet("hdfsChmod");
  return -1;
}

int hdfsUtime(hdfsFS fs, const char* path, tTime mtime, tTime atime) {
  NotYet("hdfsUtime");
  return -1;
}

char*** hdfsGetHosts(hdfsFS fs, const char* path, tOffset start, tOffset length) {
  NotYet("hdfsGetHosts");
  return nullptr;
}

void hdfsFreeHosts(char*** blockHosts) { NotYet("hdfsFreeHosts"); }

tOffset hdfsGetDefaultBlockSize(hdfsFS fs) {
  NotYet("hdfsGetDefaultBlockSize");
  return -1;
}

tOffset hdfsGetCapacity(hdfsFS fs) {
  NotYet("hdfsGetCapacity");
  return -1;
}

tOffset hdfsGetUsed(hdfsFS fs) {
  NotYet("hdfsGetUsed");
  return -1;
}

int hdfsGetNameContainerSizeBytes(hdfsFS fs, const char* path) {
  NotYet("hdfsGetNameContainerSizeBytes");
  return -1;
}

}  // extern "C"
