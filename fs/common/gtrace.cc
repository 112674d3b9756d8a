/*
 * Turns binary trace records into text lines and holds the tables that name their modules, levels
 * and source files. A record is reserved by AllocRecord, which takes the buffer's lock, and
 * finished by CommitRecord, which releases it. The continuous modes print it there; buffered mode
 * leaves it in the area until a flush walks the area from offset 0. Full lines share one cached
 * time stamp, refreshed before the output stream is used because a new stamp can rotate the log.
 * GTrace binds one or several such buffers and, for several locked ones, starts a thread that
 * flushes them periodically.
 */
#include "fs/common/gtrace.h"

#include <errno.h>
#include <strings.h>

#include <cassert>
#include <cstdlib>
#include <new>

#include "fs/common/errors.h"
#include "fs/common/gtrace_internal.h"
#include "fs/common/port/errno_string.h"

namespace vorn {
namespace fs {

// ---------------------------------------------------------------------------
// Tables

TraceModuleInfo ModuleInfo[TraceModule::Count] = {
    {"Global", {TraceLevel::Info}, &PrintPeerAddress, &FormatPeerAddress},
    {"RPC", {TraceLevel::Error}, &PrintPeerAddress, &FormatPeerAddress},
    {"MessageQueue", {TraceLevel::Error}, &PrintPeerAddress, &FormatPeerAddress},
    {"CacheMgr", {TraceLevel::Info}, &PrintPeerAddress, &FormatPeerAddress},
    {"IOMgr", {TraceLevel::Info}, &PrintPeerAddress, &FormatPeerAddress},
    {"Transaction", {TraceLevel::Error}, &PrintPeerAddress, &FormatPeerAddress},
    {"Log", {TraceLevel::Error}, &PrintPeerAddress, &FormatPeerAddress},
    {"Cleaner", {TraceLevel::Info}, &PrintPeerAddress, &FormatPeerAddress},
    {"Allocator", {TraceLevel::Error}, &PrintPeerAddress, &FormatPeerAddress},
    {"BTreeMgr", {TraceLevel::Error}, &PrintPeerAddress, &FormatPeerAddress},
    {"BTree", {TraceLevel::Error}, &PrintPeerAddress, &FormatPeerAddress},
    {"BTreeDelete", {TraceLevel::Error}, &PrintPeerAddress, &FormatPeerAddress},
    {"BTreeOwnership", {TraceLevel::Info}, &PrintPeerAddress, &FormatPeerAddress},
    {"VrnServerFile", {TraceLevel::Error}, &PrintPeerAddress, &FormatPeerAddress},
    {"VrnServerDir", {TraceLevel::Info}, &PrintPeerAddress, &FormatPeerAddress},
    {"Container", {TraceLevel::Info}, &PrintPeerAddress, &FormatPeerAddress},
    {"Snapshot", {TraceLevel::Info}, &PrintPeerAddress, &FormatPeerAddress},
    {"Util", {TraceLevel::Error}, &PrintPeerAddress, &FormatPeerAddress},
    {"Replication", {TraceLevel::Info}, &PrintPeerAddress, &FormatPeerAddress},
    {"PunchHole", {TraceLevel::Error}, &PrintPeerAddress, &FormatPeerAddress},
    {"KvStore", {TraceLevel::Info}, &PrintPeerAddress, &FormatPeerAddress},
    {"Truncate", {TraceLevel::Error}, &PrintPeerAddress, &FormatPeerAddress},
    {"Orphanage", {TraceLevel::Info}, &PrintPeerAddress, &FormatPeerAddress},
    {"FileServer", {TraceLevel::Info}, &PrintPeerAddress, &FormatPeerAddress},
    {"Defer", {TraceLevel::Error}, &PrintPeerAddress, &FormatPeerAddress},
    {"ServerCommand", {TraceLevel::Info}, &PrintPeerAddress, &FormatPeerAddress},
    {"Write", {TraceLevel::Error}, &PrintPeerAddress, &FormatPeerAddress},
    {"DB", {TraceLevel::Info}, &PrintPeerAddress, &FormatPeerAddress},
    {"DBRpc", {TraceLevel::Info}, &PrintPeerAddress, &FormatPeerAddress},
    {"HighLatency", {TraceLevel::Info}, &PrintPeerAddress, &FormatPeerAddress},
    {"DBLocks", {TraceLevel::Error}, &PrintPeerAddress, &FormatPeerAddress},
    {"DBMemIndex", {TraceLevel::Error}, &PrintPeerAddress, &FormatPeerAddress},
    {"DBPermission", {TraceLevel::Info}, &PrintPeerAddress, &FormatPeerAddress},
    {"NFSD", {TraceLevel::Info}, &PrintNfsPeer, &FormatNfsPeer},
    {"Cidcache", {TraceLevel::Error}, &PrintThreadId, &FormatThreadId},
    {"Client", {TraceLevel::Error}, &PrintThreadId, &FormatThreadId},
    {"Fidcache", {TraceLevel::Error}, &PrintThreadId, &FormatThreadId},
    {"Fidmap", {TraceLevel::Error}, &PrintThreadId, &FormatThreadId},
    {"Inode", {TraceLevel::Error}, &PrintThreadId, &FormatThreadId},
    {"JniCommon", {TraceLevel::Error}, &PrintThreadId, &FormatThreadId},
    {"Shmem", {TraceLevel::Error}, &PrintThreadId, &FormatThreadId},
    {"Table", {TraceLevel::Error}, &PrintThreadId, &FormatThreadId},
    {"FSCommon", {TraceLevel::Error}, &PrintThreadId, &FormatThreadId},
    {"LibHdfsApi", {TraceLevel::Error}, &PrintThreadId, &FormatThreadId},
    {"LibHdfsApiSupport", {TraceLevel::Error}, &PrintThreadId, &FormatThreadId},
    {"LibHdfsFCClusterConf", {TraceLevel::Error}, &PrintThreadId, &FormatThreadId},
    {"FSCK", {TraceLevel::Info}, &PrintPeerAddress, &FormatPeerAddress},
    {"FsckInf", {TraceLevel::Info}, &PrintPeerAddress, &FormatPeerAddress},
    {"Hoststats", {TraceLevel::Error}, &PrintThreadId, &FormatThreadId},
    {"Tabletcache", {TraceLevel::Error}, &PrintThreadId, &FormatThreadId},
    {"BulkLoadClient", {TraceLevel::Info}, &PrintThreadId, &FormatThreadId},
};

namespace {

// The source-file table is built at compile time: the rows that call sites
// use are named, the others are placeholders that keep the numbering of the
// tree's fixed list.
struct FileIdTable {
  // One slot more than Total, so that Total itself is a valid index and holds the end marker.
  const char* names[FileId::Total + 1];
};

// Every slot gets the placeholder before the named rows are set, because the ids have gaps: 2 and
// 3, between Fidmap (1) and Cidcache (4), read "unlisted" instead of being null pointers handed to
// "%s".
constexpr FileIdTable MakeFileIdTable() {
  FileIdTable t{};
  for (auto& n : t.names) n = "unlisted";
  t.names[FileId::ClientTable] = "fs/client/fileclient/cc/table";
  t.names[FileId::Fidmap] = "fs/client/fileclient/cc/fidmap";
  t.names[FileId::Cidcache] = "fs/client/fileclient/cc/cidcache";
  t.names[FileId::JniCommon] = "fs/client/fileclient/cc/jni_common";
  t.names[FileId::Inode] = "fs/client/fileclient/cc/inode";
  t.names[FileId::BulkLoader] = "fs/client/fileclient/cc/bulkloader";
  t.names[FileId::Fidcache] = "fs/client/fileclient/cc/fidcache";
  t.names[FileId::Client] = "fs/client/fileclient/cc/client";
  t.names[FileId::DbClient] = "fs/client/fileclient/cc/dbclient";
  t.names[FileId::WriteBuf] = "fs/client/fileclient/cc/writebuf";
  t.names[FileId::LibHdfsApi] = "fs/client/fileclient/cc/libhdfs/api";
  t.names[FileId::LibHdfsApiSupport] = "fs/client/fileclient/cc/libhdfs/api_support";
  t.names[FileId::FcClusterConf] = "fs/client/fileclient/cc/fcclusterconf";
  t.names[FileId::Scanner] = "fs/client/fileclient/cc/scanner";
  t.names[FileId::PutBuffer] = "fs/client/fileclient/cc/putbuffer";
  t.names[FileId::TabletCache] = "fs/client/fileclient/cc/tabletcache";
  t.names[FileId::DbSpill] = "db/spill";
  t.names[FileId::DbSpillWriter] = "db/spillwriter";
  t.names[FileId::DbLdbTableWriter] = "db/ldb/tablewriter";
  t.names[FileId::JniVornClient] = "fs/client/fileclient/cc/jni_VornClient";
  t.names[FileId::Total] = "Total";
  return t;
}

// Being a compile-time constant, the table is complete before any static constructor runs.
constexpr FileIdTable kFileIdTable = MakeFileIdTable();

// The order must follow TraceLevel, Fatal = 0 to Debug = 4, since the index is used both ways:
// TraceLevelName goes from number to text and TraceLevelFromName from text to number. Default (5)
// has no row.
const char* const kLevelNames[] = {"FATAL", "ERROR", "WARN", "INFO", "DEBUG"};

}  // namespace

// A reference to the array, not a pointer, so users outside this namespace still see its bound of
// 681 entries.
const char* const (&FileIdInfo)[FileId::Total + 1] = kFileIdTable.names;

// The parameter is unsigned, so the upper bound is the only test needed. A level byte of 5 or
// more, Default included, gives "UNKNOWN".
const char* TraceLevelName(unsigned level) { return level <= 4 ? kLevelNames[level] : "UNKNOWN"; }

const char* TraceModuleName(unsigned module) {
  return module < TraceModule::Count ? ModuleInfo[module].name : "Unknown";
}

// The test is "<=" because the table has Total + 1 rows: 680 gives "Total", 681 gives "unlisted".
const char* TraceFileText(unsigned fileId) {
  return fileId <= FileId::Total ? FileIdInfo[fileId] : "unlisted";
}

// ---------------------------------------------------------------------------
// Context printers

int FormatPeerAddress(char* buf, size_t size, uint64_t ctx) {
  // The two top bits are a tag: only 01 marks a peer address, so a context of 0 prints nothing.
  // With the tag set, 0x1F90 in bits 32-47 prints as port 8080.
  if ((ctx >> 62) != 1) {
    // Leaves a valid empty string even for a caller that ignores the returned length; a buffer of
    // size 0 must not be touched.
    if (size > 0) buf[0] = '\0';
    return 0;
  }
  return snprintf(buf, size, "%u.%u.%u.%u:%u ", static_cast<unsigned>((ctx >> 24) & 0xff),
                  static_cast<unsigned>((ctx >> 16) & 0xff),
                  static_cast<unsigned>((ctx >> 8) & 0xff), static_cast<unsigned>(ctx & 0xff),
                  static_cast<unsigned>((ctx >> 32) & 0xffff));
}

// Unlike the peer address there is no tag to check, so text is produced for every context, 0
// included. The "#" flag adds the prefix only to nonzero values: low bits of 26 print as [0x1a], 0
// prints as [0].
int FormatNfsPeer(char* buf, size_t size, uint64_t ctx) {
  return snprintf(buf, size, "%d.%d.%d.%d[%#lx] ", static_cast<int>((ctx >> 56) & 0xff),
                  static_cast<int>((ctx >> 48) & 0xff), static_cast<int>((ctx >> 40) & 0xff),
                  static_cast<int>((ctx >> 32) & 0xff),
                  static_cast<unsigned long>(ctx & 0xffffffffu));
}

// The context is shown as a signed number, so one with all bits set prints as -1.
int FormatThreadId(char* buf, size_t size, uint64_t ctx) {
  return snprintf(buf, size, "Thread: %lld ", static_cast<long long>(ctx));
}

namespace {
// Gives the stream printers the same text as their buffer twins. The longest text of the three
// formatters, a thread id of 20 characters with its label, takes 29 characters, so 64 bytes never
// cut it. A result of 0 or less prints nothing.
void PrintWith(TraceContextFormatFn fn, FILE* out, uint64_t ctx) {
  char buf[64];
  if (fn(buf, sizeof buf, ctx) > 0) fputs(buf, out);
}
}  // namespace

void PrintPeerAddress(FILE* out, uint64_t ctx) { PrintWith(&FormatPeerAddress, out, ctx); }
void PrintNfsPeer(FILE* out, uint64_t ctx) { PrintWith(&FormatNfsPeer, out, ctx); }
void PrintThreadId(FILE* out, uint64_t ctx) { PrintWith(&FormatThreadId, out, ctx); }

using internal::FormatName;
using internal::ReadRecordHeader;

// ---------------------------------------------------------------------------
// Buffer set-up and output

GTraceBuffer::~GTraceBuffer() {
  // No lock is taken, so no other thread may still be using the buffer. FreeAreas drops held
  // records without printing them; flush first if they matter.
  CloseOwnedLog();
  FreeAreas();
  delete program_;
  mu_.Destroy();
}

// Frees both areas and clears the old area's figures so that they never describe a freed block.
// The current area's size and offsets are left to the caller; Init sets them afterwards.
void GTraceBuffer::FreeAreas() {
  free(area_);
  free(oldArea_);
  area_ = oldArea_ = nullptr;
  oldAreaSize_ = oldWriteOffset_ = oldLastOffset_ = oldEarlierHead_ = 0;
}

// The mutex is initialised and the lock flag changed before the lock is taken, so a buffer may
// only be bound, or bound again, while no other thread uses it.
int GTraceBuffer::Init(uint32_t areaSize, uint8_t mode, bool useLock, const char* logName,
                       int totalLimitMiB) {
  assert(strcmp(FileIdInfo[FileId::Total], "Total") == 0);
  streamBufferSize_ = kTraceStreamBufferSize;
  mu_.Init();
  useLock_ = useLock;
  // The largest record is 40 + 8 * 32 = 296 bytes, so with at least 1024 bytes a record fits
  // whenever the area has just been emptied. AllocRecord relies on this and does not check again
  // after its flush.
  if (areaSize < kTraceMinAreaSize) areaSize = kTraceMinAreaSize;
  Lock();
  // A buffer bound again starts afresh.
  CloseOwnedLog();
  FreeAreas();
  delete program_;
  program_ = nullptr;
  if (logName == nullptr) {
    // The host's stderr keeps its own buffering; records reach it whole
    // because each is written in one piece.
    out_ = stderr;
    hasLogFile_ = false;
  } else {
    // The name is kept in the buffer itself, since the caller's text may be short-lived:
    // InitBuffers passes a local array.
    FormatName(logName_, sizeof logName_, "%s", logName);
    if (!OpenLog("a")) {
      // Saved at once, because the calls before the message may change errno.
      int err = errno;
      out_ = nullptr;
      // A size of 0 marks the buffer as unbound: AllocRecord then returns null and trace calls are
      // dropped.
      areaSize_ = 0;
      Unlock();
      fprintf(stderr, "ERROR(%s) Failed to create log file %s for trace buffer\n",
              port::ErrnoString(err), logName_);
      fflush(stderr);
      return ErrInvalid;
    }
    // The C library accepts setvbuf only before other operations on the stream, so it has to come
    // ahead of the first line written.
    setvbuf(out_, nullptr, _IOFBF, streamBufferSize_);
    sizeCheckCounter_ = 10000;
    // Splits the total limit over the kept files. 1024 MiB gives 5 files of 204 MiB; 20480 MiB
    // gives 20480 / 2048 = 10 files of 2048 MiB. A total below 5 divides to 0 and is raised to 1
    // MiB per file.
    filesKept_ = totalLimitMiB > 10240 ? static_cast<uint32_t>(totalLimitMiB / 2048) : 5;
    perFileLimitMiB_ = totalLimitMiB / static_cast<int>(filesKept_);
    if (perFileLimitMiB_ < 1) perFileLimitMiB_ = 1;
    hasLogFile_ = true;
  }
  areaSize_ = areaSize;
  mode_ = mode;
  writeOffset_ = lastOffset_ = earlierHead_ = 0;
  // Invalidates the cached stamp, so the first record formats its own.
  stampSeconds_ = -1;
  stampFraction_ = 0;
  stamp_[0] = '\0';
  // Records written from here on come from this process, so their format pointers can be followed
  // again.
  foreignFormats_ = false;
  Unlock();
  return 0;
}

void GTraceBuffer::SetOutput(FILE* stream) {
  if (stream == nullptr) return;
  Lock();
  // Passing the current output must change nothing: otherwise an owned log would be closed and
  // then used as the output.
  if (stream != out_) {
    CloseOwnedLog();
    // A stream given to us stays as its owner set it up.
    out_ = stream;
  }
  Unlock();
}

void GTraceBuffer::SetProgramInfo(const char* host, uint32_t ip, uint32_t port, uint32_t pid,
                                  const char* programName, const char* overrideName) {
  // The time of this call is stored and later becomes the header line's stamp.
  struct timeval tv;
  port::GetTimeOfDay(&tv);
  ProgramInfo* p = new ProgramInfo{host,
                                   ip,
                                   port,
                                   pid,
                                   programName,
                                   overrideName,
                                   static_cast<int32_t>(tv.tv_sec),
                                   static_cast<int32_t>(tv.tv_usec)};
  // The new record is built before the lock is taken and the old one deleted after it is released,
  // so the lock covers only the pointer swap and a reader holding it never sees a freed record.
  Lock();
  ProgramInfo* old = program_;
  program_ = p;
  Unlock();
  delete old;
}

void GTraceBuffer::RenderHeader(TextSink* sink, bool refresh) {
  if (program_ == nullptr) return;
  if (refresh) {
    // Tenths of a millisecond: 123456 microseconds become 1234, printed as ",1234".
    uint32_t frac = static_cast<uint32_t>(program_->micros) / 100;
    if (frac != stampFraction_ || program_->seconds != stampSeconds_) {
      // The header's own stamp; rotation is only considered for records.
      struct tm tm;
      port::LocalTime(program_->seconds, &tm);
      char text[64];
      snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u,%04lu",
               static_cast<unsigned>(tm.tm_year + 1900), static_cast<unsigned>(tm.tm_mon + 1),
               static_cast<unsigned>(tm.tm_mday), static_cast<unsigned>(tm.tm_hour),
               static_cast<unsigned>(tm.tm_min), static_cast<unsigned>(tm.tm_sec),
               static_cast<unsigned long>(frac));
      // With a four-digit year the text has exactly 24 characters, which fills stamp_ (25 bytes)
      // together with its terminator.
      memcpy(stamp_, text, sizeof stamp_ - 1);
      stamp_[sizeof stamp_ - 1] = '\0';
      // The cache key changes together with the text, so a record from the same tenth of a
      // millisecond reuses this stamp.
      stampSeconds_ = program_->seconds;
      stampFraction_ = frac;
    }
  }
  uint32_t ip = program_->ip;
  sink->Printf("%s Program: %s on Host: %s IP: %u.%u.%u.%u, Port: %u, PID: %u\n", stamp_,
               program_->programName != nullptr ? program_->programName : "NULL",
               program_->host != nullptr ? program_->host : "NULL", (ip >> 24) & 0xff,
               (ip >> 16) & 0xff, (ip >> 8) & 0xff, ip & 0xff, program_->port, program_->pid);
}

// Takes no lock itself; SetContinuousMode calls it with the lock held.
void GTraceBuffer::WriteHeader(bool refresh) {
  if (out_ == nullptr) return;
  TextSink sink(out_);
  RenderHeader(&sink, refresh);
}

void GTraceBuffer::FlushFile() {
  if (out_ != nullptr) fflush(out_);
}

void GTraceBuffer::SetContinuousMode(uint8_t mode) {
  Lock();
  // Setting the mode already in force prints neither message nor header and leaves held records
  // alone.
  if (mode == mode_) {
    Unlock();
    return;
  }
  if (mode == 1 || mode == 2) {
    FlushFile();
    if (out_ != nullptr) {
      fputs(mode == 1 ? "Setting continuous mode\n" : "Setting continuous short mode\n", out_);
    }
    WriteHeader(true);
    FlushLocked();  // in the old mode: held records print now, in buffered form
    // Set only after the flush, because FlushLocked chooses by mode_ whether to print the held
    // records or merely discard them.
    mode_ = mode;
  } else {
    if (out_ != nullptr) fputs("Unsetting continuous mode\n", out_);
    FlushFile();
    // Coming from a buffered mode, for example from 0 to 3, the held records have not been printed
    // yet and must stay.
    if (mode_ == 1 || mode_ == 2) {
      // Every held record was printed when it was written; keeping them
      // would print them again at the next buffered flush.
      writeOffset_ = lastOffset_ = 0;
      free(oldArea_);
      oldArea_ = nullptr;
      oldAreaSize_ = oldWriteOffset_ = oldLastOffset_ = oldEarlierHead_ = 0;
    }
    mode_ = mode;
  }
  Unlock();
}

int GTraceBuffer::Resize(uint32_t newSize) {
  if (newSize < kTraceMinAreaSize) return ErrInvalid;
  if (newSize == areaSize_) return 0;
  Lock();
  // Allocated before any field changes, so a failure leaves the buffer and its records as they
  // were.
  char* fresh = static_cast<char*>(calloc(1, newSize));
  if (fresh == nullptr) {
    Unlock();
    fprintf(stderr, "ERROR Failed to allocate new buffer of size %u while resizing", newSize);
    return ErrNoMemory;
  }
  // There is room for one old area only, so one still parked from an earlier resize is released
  // here.
  free(oldArea_);
  oldArea_ = area_;
  oldAreaSize_ = areaSize_;
  oldWriteOffset_ = writeOffset_;
  oldLastOffset_ = lastOffset_;
  oldEarlierHead_ = earlierHead_;
  // The area is allocated by the first record, so a buffer resized before that has a size but no
  // block; there is nothing to park and the old figures must be zero.
  if (oldArea_ == nullptr) oldAreaSize_ = oldWriteOffset_ = oldLastOffset_ = oldEarlierHead_ = 0;
  area_ = fresh;
  areaSize_ = newSize;
  writeOffset_ = lastOffset_ = earlierHead_ = 0;
  Unlock();
  if (out_ != nullptr) {
    fprintf(out_, "****** Resizing trace buffer new size is %d bytes.\n",
            static_cast<int>(newSize));
    fflush(out_);
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Records

GTraceRecord* GTraceBuffer::AllocRecord(uint8_t words, char** argArea) {
  // Two strings and one number make 2 * 8 + 1 = 17 words, so 40 + 136 = 176 bytes.
  uint32_t size = kTraceHeaderBytes + 8u * words;
  // On success the lock stays held on return, so no other thread can reserve or flush while the
  // caller fills the record. Each non-null result must therefore be passed to CommitRecord, which
  // unlocks.
  Lock();
  if (areaSize_ == 0) {  // never bound
    Unlock();
    return nullptr;
  }
  if (area_ == nullptr) {
    area_ = static_cast<char*>(calloc(1, areaSize_));
    if (area_ == nullptr) {
      Unlock();
      fprintf(stderr, "ERROR Failed to allocate %u for trace buffer\n", areaSize_);
      fflush(stderr);
      return nullptr;
    }
  }
  // A record that would end exactly at the end of the area also causes a flush: in an area of 1024
  // bytes, offset 728 plus 296 is enough. In every mode FlushLocked rewinds the offsets to 0, so
  // the record then goes to the start.
  if (writeOffset_ + size >= areaSize_) FlushLocked();
  auto* r = reinterpret_cast<GTraceRecord*>(area_ + writeOffset_);
  // Links back to the previous record. After a flush lastOffset_ is 0, so the first record points
  // at offset 0, which is itself.
  r->prevOffset = lastOffset_;
  lastOffset_ = writeOffset_;
  writeOffset_ += size;
  // The end offset is also where the next record starts; PrintArea steps from record to record by
  // it.
  r->endOffset = writeOffset_;
  *argArea = reinterpret_cast<char*>(r) + kTraceHeaderBytes;
  return r;
}

// The record must come from AllocRecord on the same buffer, since its lock is released here on
// every path. In the continuous modes the printed record stays in the area until that fills up or
// is flushed, and is then discarded, not printed again.
void GTraceBuffer::CommitRecord(GTraceRecord* record, char* argArea, bool flush) {
  switch (mode_) {
    case 1: {
      // The stamp first: it may rotate the log and so change the output.
      RefreshStamp(record->seconds, record->micros);
      if (out_ != nullptr) {
        TextSink sink(out_);
        RenderRecord(&sink, *record, argArea, foreignFormats_ ? nullptr : record->format);
      }
      Unlock();
      if (flush) FlushFile();
      return;
    }
    case 2:
      PrintShortRecord(record, argArea);
      Unlock();
      if (flush) FlushFile();
      return;
    default:
      // In buffered mode an urgent record brings out everything held before it as well, in order.
      // This has to happen under the lock because it walks and rewinds the area.
      if (flush) FlushLocked();
      Unlock();
      return;
  }
}

void GTraceBuffer::Flush(bool takeLock) {
  if (takeLock) Lock();
  FlushLocked();
  if (takeLock) Unlock();
}

void GTraceBuffer::FlushLocked() {
  if (mode_ == 1 || mode_ == 2) {
    // Printed already as they were written.
    FlushFile();
    writeOffset_ = lastOffset_ = 0;
    free(oldArea_);
    oldArea_ = nullptr;
    oldAreaSize_ = oldWriteOffset_ = oldLastOffset_ = oldEarlierHead_ = 0;
    return;
  }
  // The parked area holds the records written before the resize, so printing it first keeps the
  // output in time order.
  if (oldArea_ != nullptr) {
    PrintArea(oldArea_, oldAreaSize_, oldWriteOffset_);
    free(oldArea_);
    oldArea_ = nullptr;
    oldAreaSize_ = oldWriteOffset_ = oldLastOffset_ = oldEarlierHead_ = 0;
  }
  // Before the first record area_ is null, but the write offset is 0 then, so the walk ends at
  // once.
  PrintArea(area_, areaSize_, writeOffset_);
  // Only the offsets are rewound; the bytes stay until later records overwrite them.
  writeOffset_ = lastOffset_ = 0;
  FlushFile();
}

// Rewinds the current area only. An area parked by Resize keeps its records, and the next buffered
// flush still prints them.
void GTraceBuffer::Reset(bool takeLock) {
  if (takeLock) Lock();
  writeOffset_ = lastOffset_ = 0;
  if (takeLock) Unlock();
}

void GTraceBuffer::PrintArea(const char* area, uint32_t size, uint32_t writeOffset) {
  uint32_t off = 0;
  while (off < writeOffset) {
    uint32_t next = PrintRecordIn(area, size, writeOffset, off, nullptr);
    // An end offset that does not move forward, as damaged data could hold, would otherwise keep
    // this loop running forever. An unreadable header makes PrintRecordIn return the write offset,
    // which ends the walk too.
    if (next <= off) break;
    off = next;
  }
}

// The area and its bounds are parameters, so one routine serves both the current and the parked
// area. It takes no lock; a caller sharing the buffer with other threads must hold it.
uint32_t GTraceBuffer::PrintRecordIn(const char* area, uint32_t size, uint32_t writeOffset,
                                     uint32_t offset, const char* formatOverride) {
  GTraceRecord hdr;
  if (!ReadRecordHeader(area, size, writeOffset, offset, &hdr)) return writeOffset;
  // The stamp first: it may rotate the log and so change the output.
  RefreshStamp(hdr.seconds, hdr.micros);
  if (out_ != nullptr) {
    // An override wins even for a loaded area. Without one, the record's own pointer is used only
    // if this process wrote it; otherwise the format stays null and RenderRecord prints its
    // address.
    const char* fmt = formatOverride;
    if (fmt == nullptr && !foreignFormats_) fmt = hdr.format;
    TextSink sink(out_);
    RenderRecord(&sink, hdr, area + offset + kTraceHeaderBytes, fmt);
  }
  return hdr.endOffset;
}

uint32_t GTraceBuffer::PrintRecord(uint32_t offset) {
  return PrintRecordIn(area_, areaSize_, writeOffset_, offset, nullptr);
}

uint32_t GTraceBuffer::PrintOldRecord(uint32_t offset) {
  return PrintRecordIn(oldArea_, oldAreaSize_, oldWriteOffset_, offset, nullptr);
}

const char* GTraceBuffer::ModuleText(unsigned module) const {
  // A program's override name replaces the module name on the lines of all modules, so these can
  // no longer be told apart by that column.
  if (program_ != nullptr && program_->overrideName != nullptr) return program_->overrideName;
  return TraceModuleName(module);
}

// Records within the same 100 microseconds share one formatted stamp: 123400 and 123499 both give
// 1234. This saves a local-time conversion for bursts of records.
void GTraceBuffer::RefreshStamp(int32_t seconds, int32_t micros) {
  uint32_t frac = static_cast<uint32_t>(micros) / 100;
  if (frac != stampFraction_ || seconds != stampSeconds_) FormatTimestamp(seconds, frac);
}

bool GTraceBuffer::RenderRecord(TextSink* sink, const GTraceRecord& hdr, const char* argArea,
                                const char* format) {
  sink->Printf("%s %s %s %s:%u ", stamp_, TraceLevelName(hdr.level), ModuleText(hdr.module),
               TraceFileText(hdr.fileId), static_cast<unsigned>(hdr.line));
  // A string sink can fill up between the pieces; stopping here lets the caller learn that the
  // text was cut.
  if (sink->Full()) return false;
  // A module number past the table has no context formatter, so the context is left out of the
  // line.
  if (hdr.module < TraceModule::Count) {
    char ctx[64];
    // The result is the length the full text would have, as with snprintf, so it may exceed the
    // buffer; the append below is limited to the 63 characters really stored.
    int n = ModuleInfo[hdr.module].format(ctx, sizeof ctx, hdr.context);
    if (n > 0)
      sink->Append(ctx,
                   static_cast<size_t>(n) < sizeof ctx ? static_cast<size_t>(n) : sizeof ctx - 1);
  }
  if (sink->Full()) return false;
  // A null format means that the pointer in the header must not be read, so only its value is
  // printed.
  if (format != nullptr) {
    internal::FormatMessage(sink, hdr.signature, hdr.words, format, argArea);
  } else {
    sink->Printf("(format %p)", static_cast<const void*>(hdr.format));
  }
  // Without room for the newline the line counts as cut, although the message itself may be
  // complete.
  if (!sink->HasRoomFor(1)) return false;
  sink->Append("\n", 1);
  return true;
}

void GTraceBuffer::PrintShortRecord(const GTraceRecord* record, const char* argArea) {
  if (out_ == nullptr) return;
  // The time is printed only when the second differs from that of the last stamp, so of several
  // records in one second at most the first carries it. Level, module and context do not appear in
  // this form.
  bool changed = FormatShortTime(record->seconds);
  TextSink sink(out_);
  sink.Printf("%s%s:%u ", changed ? stamp_ : "", TraceFileText(record->fileId),
              static_cast<unsigned>(record->line));
  internal::FormatMessage(&sink, record->signature, record->words,
                          foreignFormats_ ? nullptr : record->format, argArea);
  sink.Append("\n", 1);
}

// Writes the message alone, adding neither stamp nor newline.
void GTraceBuffer::FormatArgs(FILE* out, uint8_t signature, uint8_t words, const char* format,
                              const char* argArea) {
  if (out == nullptr) return;
  TextSink sink(out);
  internal::FormatMessage(&sink, signature, words, format, argArea);
}

// The fraction is in tenths of a millisecond, as RefreshStamp computes it, not in microseconds.
void GTraceBuffer::FormatTimestamp(int32_t seconds, uint32_t fraction) {
  struct tm tm;
  port::LocalTime(seconds, &tm);
  char text[64];
  snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u,%04lu",
           static_cast<unsigned>(tm.tm_year + 1900), static_cast<unsigned>(tm.tm_mon + 1),
           static_cast<unsigned>(tm.tm_mday), static_cast<unsigned>(tm.tm_hour),
           static_cast<unsigned>(tm.tm_min), static_cast<unsigned>(tm.tm_sec),
           static_cast<unsigned long>(fraction));
  memcpy(stamp_, text, sizeof stamp_ - 1);
  stamp_[sizeof stamp_ - 1] = '\0';
  // The size is checked only when a new stamp is made, which happens before a line is started, so
  // a rotation falls between lines and not inside one. The output may be another stream
  // afterwards.
  if (hasLogFile_ && LogFileTooBig()) RotateLogFile();
  stampSeconds_ = seconds;
  stampFraction_ = fraction;
}

bool GTraceBuffer::FormatShortTime(int32_t seconds) {
  if (seconds == stampSeconds_) return false;
  struct tm tm;
  port::LocalTime(seconds, &tm);
  char text[64];
  snprintf(text, sizeof text, "%02u:%02u:%02u ", static_cast<unsigned>(tm.tm_hour),
           static_cast<unsigned>(tm.tm_min), static_cast<unsigned>(tm.tm_sec));
  // The copy has a fixed length of 24 bytes, but the text ends after nine characters, so whatever
  // follows the terminator is never printed.
  memcpy(stamp_, text, sizeof stamp_ - 1);
  stamp_[sizeof stamp_ - 1] = '\0';
  stampSeconds_ = seconds;
  // The cached text is no full stamp now: the next full line formats anew.
  stampFraction_ = UINT32_MAX;
  return true;
}

// ---------------------------------------------------------------------------
// The logger

GTrace g_GTrace;

int GTrace::InitBuffers(uint32_t areaSize, uint8_t mode, bool useLock, const char* logName,
                        int totalLimitMiB, uint8_t count) {
  if (count == 0) return ErrInvalid;
  if (count == 1) {
    count_ = 1;
    int rc = inline_.Init(areaSize, mode, useLock, logName, totalLimitMiB);
    // The release store comes after the count and the binding, so a thread that loads the pointer
    // with acquire sees both. A buffer whose binding failed is published too; its size of 0 makes
    // it drop records.
    buffers_.store(&inline_, std::memory_order_release);
    return rc;
  }
  if (logName == nullptr) return ErrInvalid;
  // Buffers live as long as the process: threads may trace until it ends.
  GTraceBuffer* bufs = new GTraceBuffer[count];
  count_ = count;
  for (unsigned i = 0; i < count; i++) {
    char name[256];
    FormatName(name, sizeof name, "%s-%d", logName, static_cast<int>(i));
    int rc = bufs[i].Init(areaSize, mode, useLock, name, totalLimitMiB);
    if (rc != 0) {
      // The array is published even on failure: buffers bound so far work, the failed one and
      // those after it have size 0 and ignore trace calls. The flush thread is not started.
      buffers_.store(bufs, std::memory_order_release);
      return rc;
    }
  }
  buffers_.store(bufs, std::memory_order_release);
  // The thread flushes while others trace, which needs the lock; without it the caller has to
  // flush. The stop flag is cleared first, or the thread would end before its first round.
  if (useLock) {
    stop_.store(0);
    port::ThreadAttr attr;
    port::ThreadAttrInit(&attr);
    port::ThreadAttrSetDetachState(&attr, port::kThreadDetached);
    port::ThreadCreate(nullptr, &attr, &GTrace::FlushThread, this);
  }
  return 0;
}

void GTrace::SetProgramInfo(const char* host, uint32_t ip, uint32_t port, uint32_t pid,
                            const char* programName, const char* overrideName) {
  // Each buffer gets a record of its own, because each deletes its own. Before the buffers are
  // bound buffer(i) is null and the call has no effect.
  for (unsigned i = 0; i < count_; i++) {
    if (GTraceBuffer* b = buffer(i))
      b->SetProgramInfo(host, ip, port, pid, programName, overrideName);
  }
}

void GTrace::SetContinuousMode(uint8_t mode) {
  for (unsigned i = 0; i < count_; i++) {
    if (GTraceBuffer* b = buffer(i)) b->SetContinuousMode(mode);
  }
}

void GTrace::FlushAll(bool takeLock) {
  for (unsigned i = 0; i < count_; i++) {
    if (GTraceBuffer* b = buffer(i)) b->Flush(takeLock);
  }
}

void* GTrace::FlushThread(void* logger) {
  auto* t = static_cast<GTrace*>(logger);
  // The flag is read once per round, so a stop can take up to 60 seconds to be noticed, and no
  // last flush follows it. While it runs, records of a quiet process still reach their files about
  // once a minute.
  while (!t->stopping()) {
    t->FlushAll(true);
    port::SleepSeconds(60);
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Helpers

char* ToPrintable(const void* bytes, size_t len, char* out, size_t outSize) {
  if (outSize == 0) return out;
  if (bytes == nullptr || len == 0) {
    snprintf(out, outSize, "(nil)");
    return out;
  }
  static const char kHex[] = "0123456789abcdef";
  const auto* b = static_cast<const unsigned char*>(bytes);
  size_t pos = 0;
  for (size_t i = 0; i < len; i++) {
    unsigned char c = b[i];
    // The backslash is escaped as well, so that one in the output always begins an escape. The
    // bytes 'a', 0 and a backslash become a\x00\x5c.
    if (c >= 0x20 && c <= 0x7e && c != '\\') {
      if (pos + 1 >= outSize) break;
      out[pos++] = static_cast<char>(c);
    } else {
      // An escape is written whole or not at all, with one byte kept for the terminator: an output
      // of 5 bytes holds one escape, an output of 4 holds none.
      if (pos + 4 >= outSize) break;
      out[pos++] = '\\';
      out[pos++] = 'x';
      out[pos++] = kHex[c >> 4];
      out[pos++] = kHex[c & 15];
    }
  }
  out[pos] = '\0';
  return out;
}

int TraceLevelFromName(const char* name) {
  if (name == nullptr) return -1;
  // Tested separately because "DEFAULT" has no row in kLevelNames.
  if (strcasecmp(name, "DEFAULT") == 0) return TraceLevel::Default;
  for (int i = 0; i <= 4; i++) {
    if (strcasecmp(name, kLevelNames[i]) == 0) return i;
  }
  return -1;
}

void SetTrace(int module, int level, SetTraceCallback callback, void* arg) {
  fprintf(stderr, "SetTrace(%d, %d)", module, level);
  // Starts as a failure; only an accepted pair of module and level turns it into 0. Level 5, which
  // TraceLevelFromName returns for "DEFAULT", is refused here.
  int status = -22;
  if (level >= 0 && level <= 4 && module >= 0 && module < TraceModule::Count) {
    // Relaxed is enough because the level guards no other data; threads already tracing pick up
    // the new value without further ordering.
    ModuleInfo[module].level.store(static_cast<uint8_t>(level), std::memory_order_relaxed);
    status = 0;
  }
  if (callback != nullptr) callback(arg, status);
}

}  // namespace fs
}  // namespace vorn
