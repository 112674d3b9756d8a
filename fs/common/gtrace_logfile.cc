// The trace buffers' log files: opening and closing them, the size check
// and the rotation that keeps a bounded number of files.
#include <errno.h>
#include <stdio.h>
#include <sys/stat.h>

#include "fs/common/gtrace.h"
#include "fs/common/gtrace_internal.h"
#include "fs/common/port/errno_string.h"

namespace vorn {
namespace fs {

using internal::FormatName;

void GTraceBuffer::CloseOwnedLog() {
  if (hasLogFile_ && out_ != nullptr && out_ != stderr && out_ != stdout) fclose(out_);
  if (hasLogFile_) out_ = nullptr;
  hasLogFile_ = false;
}

bool GTraceBuffer::OpenLog(const char* mode) {
  out_ = fopen(logName_, mode);
  return out_ != nullptr;
}

bool GTraceBuffer::LogFileTooBig() {
  if (sizeCheckCounter_ < 10000) {
    sizeCheckCounter_++;
    return false;
  }
  if (out_ == nullptr) return false;
  sizeCheckCounter_ = 0;
  int fd = fileno(out_);
  if (fd <= 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  return st.st_size / 1048576 >= perFileLimitMiB_;
}

void GTraceBuffer::ShiftLogFiles() {
  char from[1024], to[1024];
  for (int n = static_cast<int>(filesKept_) - 2; n >= 1; n--) {
    FormatName(from, sizeof from, "%s.%d", logName_, n);
    FormatName(to, sizeof to, "%s.%d", logName_, n + 1);
    rename(from, to);
  }
}

void GTraceBuffer::RotateLogFile() {
  if (out_ != nullptr) {
    fflush(out_);
    fclose(out_);
    out_ = nullptr;
  }
  ShiftLogFiles();
  char first[1024];
  FormatName(first, sizeof first, "%s.1", logName_);
  bool fresh = false;
  if (rename(logName_, first) != 0) {
    int err = errno;
    fprintf(stderr, "ERROR (%s) Failed to rotate logfile %s to new logfile %s\n",
            port::ErrnoString(err), logName_, first);
    fflush(stdout);
    fflush(stderr);
    OpenLog("a");
  } else {
    fresh = OpenLog("w");
  }
  if (out_ == nullptr) {
    int err = errno;
    fprintf(stderr, "ERROR(%s) Failed to create log file %s for trace buffer\n",
            port::ErrnoString(err), logName_);
    fflush(stdout);
    fflush(stderr);
    out_ = stderr;
    hasLogFile_ = false;
    fresh = false;
  }
  // Only a log file of our own gets our buffering; the stderr fallback is the host's.
  if (hasLogFile_) setvbuf(out_, nullptr, _IOFBF, streamBufferSize_);
  if (fresh) WriteHeader(false);
}

}  // namespace fs
}  // namespace vorn
