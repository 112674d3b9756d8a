// Pieces shared by the trace facility's sources: the text sink that lets one
// renderer write either to a stream or into a caller's string, the message
// formatter and the record-header check.
#ifndef VORN_FS_COMMON_GTRACE_INTERNAL_H_
#define VORN_FS_COMMON_GTRACE_INTERNAL_H_

#include <stdarg.h>
#include <stdio.h>

#include <cstddef>
#include <cstdint>

#include "fs/common/gtrace.h"

namespace vorn {
namespace fs {
namespace internal {

// Where rendered text goes. A stream sink never fills; it gathers its text
// and hands it to the stream in one write when it goes (or when its line
// buffer is full), so a record reaches even an unbuffered stream such as the
// host's stderr as a whole line, without the trace changing the stream's
// buffering. A string sink keeps the output terminated and counts the
// characters the whole text has, as snprintf does, so a cut text is detected
// by Full().
class TraceTextSink {
 public:
  explicit TraceTextSink(FILE* out) : file_(out) {}
  ~TraceTextSink() { FlushLine(); }
  TraceTextSink(char* buf, size_t size) : buf_(buf), size_(size), isString_(true) {
    if (size_ > 0) buf_[0] = '\0';
  }
  TraceTextSink(const TraceTextSink&) = delete;
  TraceTextSink& operator=(const TraceTextSink&) = delete;

  void Append(const char* s, size_t n);
  void Append(const char* s);
  void Printf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  void VPrintf(const char* fmt, va_list ap);

  // Characters the text has so far (also those cut off a string).
  size_t length() const { return len_; }
  // Whether the text no longer fits the string (never for a stream).
  bool Full() const { return isString_ && len_ >= size_; }
  // Whether one more character (and the terminator) still fits.
  bool HasRoomFor(size_t n) const { return !isString_ || len_ + n < size_; }

 private:
  // Longer than any record line the trace writes; a longer text goes out in
  // more than one write.
  static constexpr size_t kLineBytes = 1024;

  // Writes what a stream sink has gathered.
  void FlushLine();

  FILE* file_ = nullptr;
  char line_[kLineBytes];
  size_t lineLen_ = 0;
  char* buf_ = nullptr;
  size_t size_ = 0;
  size_t len_ = 0;
  bool isString_ = false;
};

// Writes a record's message: the format with its arguments in the order the
// signature code gives (code 0: the format as plain text). A code or word
// count outside the table writes nothing. Conversions are matched to the
// argument kinds, so a format text that does not fit its arguments (or one
// read from a file) can print oddly but never reads or writes out of bounds.
void FormatMessage(TraceTextSink* sink, uint8_t signature, uint8_t words, const char* format,
                   const char* argArea);

// Copies the header of the record at `offset` when a whole record lies
// there, ending at or before `limit` (and within `areaSize`). Saved areas are
// outside input, so every walk checks each record this way.
bool ReadRecordHeader(const char* area, uint32_t areaSize, uint32_t limit, uint32_t offset,
                      GTraceRecord* header);

// vsnprintf into a fixed name buffer (the result may be cut).
void FormatName(char* out, size_t size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

}  // namespace internal
}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_COMMON_GTRACE_INTERNAL_H_
