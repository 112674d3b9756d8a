// Dump tools of the trace facility: a buffer's records as a string (newest
// first), loading a saved record area, and printing one with a file that
// maps format-text addresses to format texts.
#include "fs/common/gtrace_dump.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fs/common/errors.h"
#include "fs/common/gtrace_internal.h"

namespace vorn {
namespace fs {

namespace {
// Where the previous look-up succeeded; records that share a format find it
// at once.
std::atomic<uint32_t> g_LastFormatHit{0};
}  // namespace

// With four entries and a last hit at index 3, the probes go 3, 0, 1, 2, so a full round is made
// before null is returned. Relaxed ordering is enough because the stored index is only a hint: the
// entry found is compared again on each call.
const char* FindFormatString(const GTraceFormatString* table, uint32_t count, const void* address) {
  uint32_t start = g_LastFormatHit.load(std::memory_order_relaxed);
  // The hint may come from a longer table: a hit at 3 is out of range for a table of two, so the
  // search begins at 0.
  if (start >= count) start = 0;
  for (uint32_t n = 0; n < count; n++) {
    uint32_t i = start + n;
    if (i >= count) i -= count;
    // The valid flag is tested as well because an unreadable line leaves a null address, which a
    // look-up of null would otherwise match.
    if (table[i].valid && table[i].address == address) {
      g_LastFormatHit.store(i, std::memory_order_relaxed);
      return table[i].text;
    }
  }
  return nullptr;
}

void DumpFormatStrings(const GTraceFormatString* table, uint32_t count) {
  fputs("-------- Format String Dump --------\n", stdout);
  for (uint32_t i = 0; i < count; i++) printf("%p %s\n", table[i].address, table[i].text);
}

// Follows prevOffset from start towards lower offsets, so the newest record comes first. False
// means that rendering failed and the dump must stop; an unreadable header or a bad link just ends
// this chain with true, and the caller goes on to the next one. A start at or past limit prints
// nothing, which covers an area with a write offset of 0.
bool GTraceBuffer::DumpChain(TextSink* sink, const char* area, uint32_t size, uint32_t limit,
                             uint32_t start) {
  uint32_t off = start;
  while (off < limit) {
    GTraceRecord hdr;
    if (!internal::ReadRecordHeader(area, size, limit, off, &hdr)) break;
    // In a loaded area the format is an address from the process that saved it and must not be
    // read as text here.
    const char* fmt = foreignFormats_ ? nullptr : hdr.format;
    RefreshStamp(hdr.seconds, hdr.micros);
    if (!RenderRecord(sink, hdr, area + off + kTraceHeaderBytes, fmt)) return false;
    if (off == 0) break;
    // A chain only runs backwards; anything else is a damaged area.
    if (hdr.prevOffset >= off) break;
    off = hdr.prevOffset;
  }
  return true;
}

// Holds the lock over all chains so that they belong to one state of the buffer. A result equal to
// size means the text was cut; otherwise it is the length of the text.
size_t GTraceBuffer::DumpToString(char* out, size_t size) {
  Lock();
  TextSink sink(out, size);
  bool ok = true;
  RenderHeader(&sink, true);
  ok = !sink.Full();
  ok = ok && DumpChain(&sink, area_, areaSize_, writeOffset_, lastOffset_);
  // The earlier chain holds records past the write offset, from an earlier
  // fill of the area.
  if (ok && earlierHead_ != 0) ok = DumpChain(&sink, area_, areaSize_, areaSize_, earlierHead_);
  // After a resize the old area holds older records, so it comes last and is walked with its own
  // size and offsets.
  if (ok && oldArea_ != nullptr) {
    ok = DumpChain(&sink, oldArea_, oldAreaSize_, oldWriteOffset_, oldLastOffset_);
    if (ok && oldEarlierHead_ != 0) {
      ok = DumpChain(&sink, oldArea_, oldAreaSize_, oldAreaSize_, oldEarlierHead_);
    }
  }
  Unlock();
  if (!ok || sink.Full()) return size;
  return sink.length();
}

int GTraceBuffer::HeaderToString(char* out, size_t size) {
  TextSink sink(out, size);
  RenderHeader(&sink, true);
  return static_cast<int>(sink.length());
}

int GTraceBuffer::RecordToString(char* out, size_t size, const GTraceRecord* record,
                                 const char* argArea) {
  TextSink sink(out, size);
  GTraceRecord hdr;
  memcpy(&hdr, record, sizeof hdr);
  RefreshStamp(hdr.seconds, hdr.micros);
  RenderRecord(&sink, hdr, argArea, foreignFormats_ ? nullptr : hdr.format);
  return static_cast<int>(sink.length());
}

int GTraceBuffer::FormatArgsToString(char* out, size_t size, uint8_t signature, uint8_t words,
                                     const char* format, const char* argArea) {
  TextSink sink(out, size);
  internal::FormatMessage(&sink, signature, words, format, argArea);
  return static_cast<int>(sink.length());
}

// The file holds raw area bytes only, so the caller must supply the offsets that belonged to the
// area when it was saved.
int GTraceBuffer::LoadTraceFile(const char* path, uint32_t size, uint32_t writeOffset,
                                uint32_t lastOffset, uint32_t earlierHead) {
  if (path == nullptr || size == 0) return fs::ErrInvalid;
  FILE* f = fopen(path, "r");
  if (f == nullptr) {
    printf("ERROR in reading trace data. Invalid file : %s\n", path);
    return fs::ErrInvalid;
  }
  useLock_ = false;
  FreeAreas();
  char* area = static_cast<char*>(malloc(size));
  if (area == nullptr) {
    fclose(f);
    printf("ERROR in reading trace data. Failed to allocate %u for trace buffer\n", size);
    return fs::ErrNoMemory;
  }
  size_t got = fread(area, 1, size, f);
  fclose(f);
  // A file shorter than size is refused, while bytes beyond size are ignored. Asking for 8192
  // bytes of a 4096-byte file fails.
  if (got < size) {
    free(area);
    printf("ERROR in reading trace data. Failed to read %u bytes. instead read %ld bytes\n", size,
           static_cast<long>(got));
    return fs::ErrInvalid;
  }
  delete program_;
  program_ = nullptr;
  area_ = area;
  areaSize_ = size;
  writeOffset_ = writeOffset;
  lastOffset_ = lastOffset;
  earlierHead_ = earlierHead;
  mode_ = 0;
  streamBufferSize_ = kTraceStreamBufferSize;
  stampSeconds_ = -1;
  stampFraction_ = 0;
  stamp_[0] = '\0';
  // From here on DumpChain and RecordToString pass no format text for the records of this buffer.
  foreignFormats_ = true;
  return 0;
}

// Prints oldest first, walking forward from offset 0, unlike DumpChain. The file must yield at
// least numLines lines; further ones are not read.
int GTraceBuffer::DumpWithFormatFile(const char* path, int numLines) {
  FILE* f = path != nullptr ? fopen(path, "r") : nullptr;
  Lock();
  CloseOwnedLog();
  out_ = stdout;
  Unlock();
  if (f == nullptr) {
    printf("ERROR in dumping trace data. Invalid format string file : %s\n",
           path != nullptr ? path : "(null)");
    return fs::ErrInvalid;
  }
  // The table grows with the lines actually read, whatever count was
  // announced.
  std::vector<GTraceFormatString> table;
  char line[512];
  int read = 0;
  while (read < numLines && fgets(line, sizeof line, f) != nullptr) {
    read++;
    // Zeroed first, so a blank line still gives a terminated empty text and an entry that is not
    // valid.
    GTraceFormatString e{};
    size_t n = strlen(line);
    if (n > 0 && line[n - 1] == '\n') line[--n] = '\0';
    if (n > 0) {
      void* addr = nullptr;
      if (sscanf(line, "%p", &addr) == 1) {
        e.address = addr;
        e.valid = true;
      }
      // Only the first space separates the address from the text, so spaces inside the format
      // survive. Text beyond 255 characters is dropped.
      const char* sp = strchr(line, ' ');
      if (sp != nullptr) {
        size_t k = strnlen(sp + 1, sizeof e.text - 1);
        memcpy(e.text, sp + 1, k);
        e.text[k] = '\0';
      }
    }
    table.push_back(e);
  }
  fclose(f);
  if (read < numLines) {
    printf("ERROR in dumping trace data. Failed to read %d lines instead read %d lines : %s\n",
           numLines, read, path);
    return fs::ErrInvalid;
  }
  // The lock is taken again only now, so it is not held while the format file is read.
  Lock();
  uint32_t off = 0;
  while (off < writeOffset_) {
    GTraceRecord hdr;
    if (!internal::ReadRecordHeader(area_, areaSize_, writeOffset_, off, &hdr)) break;
    const char* fmt =
        FindFormatString(table.data(), static_cast<uint32_t>(table.size()), hdr.format);
    if (fmt == nullptr) {
      printf("No fmt string found for %p\n", static_cast<const void*>(hdr.format));
      DumpFormatStrings(table.data(), static_cast<uint32_t>(table.size()));
      break;
    }
    // The returned offset is that of the following record, which drives the loop.
    off = PrintRecordIn(area_, areaSize_, writeOffset_, off, fmt);
  }
  Unlock();
  fflush(stdout);
  return 0;
}

}  // namespace fs
}  // namespace vorn
