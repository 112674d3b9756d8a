// The trace facility: the library's log.
//
// A call site emits one binary record per event (source-file id, line,
// module, level, a 64-bit context, the address of a format text and its
// arguments) into a trace buffer. The module's current level decides whether
// the record is written. A buffer turns records into text lines either at
// once (the continuous modes) or when it is flushed (buffered mode), so a
// buffered trace call costs one lock, one clock read and a copy of at most
// 296 bytes; the format text itself is never copied or parsed on the
// caller's path.
//
// Call sites use the macros at the end of this file: each source file names
// its file id and module once with VORN_TRACE_FILE, and VORN_TRACE tests the
// module's level before any argument is evaluated. Arguments are integers,
// pointers (each widened to 64 bits, so "%lld"/"%llu" take any integer and
// "%d"/"%u" print the low 32 bits) and C strings (cut to 63 characters).
// The argument kinds must fit a signature (checked at compile time); the
// formatter matches each conversion to the kind it finds, so a format that
// does not fit its arguments prints oddly but never misbehaves.
//
// Threads: any thread may trace. A buffer whose use-lock flag is set is
// locked from the reservation of a record to its commit (and, in the
// continuous modes, until its text line is written); flushes asked to take
// the lock take the same recursive lock. While it is held the formatter only
// takes the local-time mutex and the output stream's own lock.
#ifndef VORN_FS_COMMON_GTRACE_H_
#define VORN_FS_COMMON_GTRACE_H_

#include <stdio.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "fs/common/port/mutex.h"
#include "fs/common/port/thread.h"
#include "fs/common/port/time.h"
#include "fs/common/qid.h"

namespace vorn {
namespace fs {

// Record levels. A record passes when its level is at most its module's
// current level; a current level of Default lets every record pass.
struct TraceLevel {
  enum : uint8_t { Fatal = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Default = 5 };
};

// Module numbers, the index into ModuleInfo.
struct TraceModule {
  enum : uint8_t {
    Global = 0,
    RPC = 1,
    MessageQueue = 2,
    CacheMgr = 3,
    IOMgr = 4,
    Transaction = 5,
    Log = 6,
    Cleaner = 7,
    Allocator = 8,
    BTreeMgr = 9,
    BTree = 10,
    BTreeDelete = 11,
    BTreeOwnership = 12,
    VrnServerFile = 13,
    VrnServerDir = 14,
    Container = 15,
    Snapshot = 16,
    Util = 17,
    Replication = 18,
    PunchHole = 19,
    KvStore = 20,
    Truncate = 21,
    Orphanage = 22,
    FileServer = 23,
    Defer = 24,
    ServerCommand = 25,
    Write = 26,
    DB = 27,
    DBRpc = 28,
    HighLatency = 29,
    DBLocks = 30,
    DBMemIndex = 31,
    DBPermission = 32,
    NFSD = 33,
    Cidcache = 34,
    Client = 35,
    Fidcache = 36,
    Fidmap = 37,
    Inode = 38,
    JniCommon = 39,
    Shmem = 40,
    Table = 41,
    FSCommon = 42,
    LibHdfsApi = 43,
    LibHdfsApiSupport = 44,
    LibHdfsFCClusterConf = 45,
    FSCK = 46,
    FsckInf = 47,
    Hoststats = 48,
    Tabletcache = 49,
    BulkLoadClient = 50,
    Count = 51,
  };
};

// Source-file ids of the files that trace; FileIdInfo holds their texts.
struct FileId {
  enum : uint16_t {
    ClientTable = 0,
    Fidmap = 1,
    Cidcache = 4,
    JniCommon = 5,
    Inode = 6,
    BulkLoader = 8,
    Fidcache = 11,
    Client = 12,
    DbClient = 13,
    WriteBuf = 14,
    LibHdfsApi = 15,
    LibHdfsApiSupport = 16,
    FcClusterConf = 17,
    Scanner = 18,
    PutBuffer = 19,
    TabletCache = 20,
    DbSpill = 620,
    DbSpillWriter = 624,
    DbLdbTableWriter = 670,
    JniVornClient = 679,
    Total = 680,  // end marker, text "Total"
  };
};

// Context printers: one prints a record's context value to a stream, its
// twin formats it into a buffer and returns the length the text has (as
// snprintf does).
using TraceContextPrintFn = void (*)(FILE* out, uint64_t ctx);
using TraceContextFormatFn = int (*)(char* buf, size_t size, uint64_t ctx);

// "%u.%u.%u.%u:%u " when bits 62-63 are 01 (address in bits 0-31, port in
// bits 32-47); nothing otherwise.
void PrintPeerAddress(FILE* out, uint64_t ctx);
int FormatPeerAddress(char* buf, size_t size, uint64_t ctx);
// "%d.%d.%d.%d[%#lx] ": address bytes in bits 56-63 .. 32-39, then the low
// 32 bits.
void PrintNfsPeer(FILE* out, uint64_t ctx);
int FormatNfsPeer(char* buf, size_t size, uint64_t ctx);
// "Thread: %lld ".
void PrintThreadId(FILE* out, uint64_t ctx);
int FormatThreadId(char* buf, size_t size, uint64_t ctx);

// One module: its name, its current level (changed at run time; plain
// relaxed reads and writes) and its context printer.
struct TraceModuleInfo {
  const char* name;
  std::atomic<uint8_t> level;
  TraceContextPrintFn print;
  TraceContextFormatFn format;
};

extern TraceModuleInfo ModuleInfo[TraceModule::Count];
extern const char* const (&FileIdInfo)[FileId::Total + 1];

// The level names, "UNKNOWN" past DEBUG.
const char* TraceLevelName(unsigned level);
// The module's name, "Unknown" for a number past the table.
const char* TraceModuleName(unsigned module);
// The file's text, "unlisted" for an id past the table.
const char* TraceFileText(unsigned fileId);

// The current level of a module (Fatal for a number past the table, so
// only FATAL records of such a module would pass).
inline uint8_t TraceModuleLevel(unsigned module) {
  return module < TraceModule::Count ? ModuleInfo[module].level.load(std::memory_order_relaxed)
                                     : static_cast<uint8_t>(TraceLevel::Fatal);
}

// A record as it lies in a record area, in native byte order. The header is
// followed by `words` 8-byte argument words: the string slots (64 bytes
// each) first, then the numbers in call order.
struct GTraceRecord {
  uint8_t level;
  uint8_t module;
  uint8_t words;
  uint8_t signature;
  uint16_t fileId;
  uint16_t line;
  uint32_t endOffset;   // just past this record
  uint32_t prevOffset;  // the previous record (0 for the first)
  int32_t seconds;
  int32_t micros;
  uint64_t context;
  const char* format;
};
static_assert(sizeof(GTraceRecord) == 40, "the record header is 40 bytes");

constexpr uint32_t kTraceHeaderBytes = 40;
constexpr uint32_t kTraceStringSlot = 64;
constexpr uint32_t kTraceMaxWords = 32;
constexpr uint32_t kTraceMinAreaSize = 1024;
constexpr uint32_t kTraceDefaultAreaSize = 2 * 1024 * 1024;
constexpr uint32_t kTraceStreamBufferSize = 4096;
constexpr int kTraceDefaultTotalLimitMiB = 1024;

namespace internal {

class TraceTextSink;

template <typename T>
struct TraceArgKind {
  using D = std::decay_t<T>;
  static constexpr bool kString =
      std::is_same<D, char*>::value || std::is_same<D, const char*>::value;
  static constexpr bool kNumber =
      !kString && (std::is_integral<D>::value || std::is_enum<D>::value ||
                   std::is_pointer<D>::value || std::is_null_pointer<D>::value);
  static_assert(kString || kNumber, "trace arguments are integers, pointers or C strings");
};

// The signature code of an argument list (how the formatter takes the
// arguments), or -1 when the list has no code.
template <typename... A>
constexpr int TraceSignature() {
  constexpr int n = sizeof...(A);
  if (n == 0) return 0;
  constexpr bool isStr[n + 1] = {TraceArgKind<A>::kString..., false};
  int ns = 0;
  for (int i = 0; i < n; i++) ns += isStr[i] ? 1 : 0;
  int nn = n - ns;
  if (ns == 0) return nn <= 16 ? nn : -1;
  bool first = true, last = true;
  for (int i = 0; i < ns; i++) first = first && isStr[i];
  for (int i = n - ns; i < n; i++) last = last && isStr[i];
  if (first) {
    if (ns == 1 && nn <= 16) return 17;
    if (ns == 2 && nn <= 16) return 18;
    if (ns == 4 && nn == 0) return 19;
    if (ns == 3 && nn == 0) return 20;
  }
  if (last && nn >= 1 && nn <= 16) {
    if (ns == 1) return 21;
    if (ns == 2) return 22;
  }
  return -1;
}

template <typename... A>
constexpr int TraceStringCount() {
  return (0 + ... + (TraceArgKind<A>::kString ? 1 : 0));
}

inline void StoreTraceString(char* slot, const char* s) {
  if (s == nullptr) s = "(nil)";
  size_t n = strnlen(s, kTraceStringSlot - 1);
  memcpy(slot, s, n);
  slot[n] = '\0';
}

template <typename T>
inline uint64_t TraceWord(const T& v) {
  using D = std::decay_t<T>;
  if constexpr (std::is_null_pointer<D>::value) {
    return 0;
  } else if constexpr (std::is_pointer<D>::value) {
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(v));
  } else if constexpr (std::is_enum<D>::value) {
    return static_cast<uint64_t>(static_cast<std::underlying_type_t<D>>(v));
  } else if constexpr (std::is_signed<D>::value) {
    return static_cast<uint64_t>(static_cast<int64_t>(v));
  } else {
    return static_cast<uint64_t>(v);
  }
}

template <typename T>
inline void StoreTraceArg(char* area, int* si, int* ni, int ns, const T& v) {
  if constexpr (TraceArgKind<T>::kString) {
    StoreTraceString(area + kTraceStringSlot * (*si)++, v);
  } else {
    uint64_t w = TraceWord(v);
    memcpy(area + kTraceStringSlot * ns + 8 * (*ni)++, &w, 8);
  }
}

}  // namespace internal

// One trace buffer: a record area, where its text goes, and its log file.
// Owned by the logger (or by whoever constructs one, e.g. a dump tool).
// Records lie back to back from offset 0 up to the write offset.
class GTraceBuffer {
 public:
  constexpr GTraceBuffer() noexcept {}
  GTraceBuffer(const GTraceBuffer&) = delete;
  GTraceBuffer& operator=(const GTraceBuffer&) = delete;
  // Frees the areas and the program record and closes an owned log file.
  ~GTraceBuffer();

  // Binds the buffer: standard error, or the log file `logName` opened for
  // appending, with size-based rotation under `totalLimitMiB`. An area size
  // below 1024 becomes 1024; the area itself is allocated by the first
  // record. Returns 0, or 22 when the log file cannot be opened (after a
  // message on standard error).
  int Init(uint32_t areaSize, uint8_t mode, bool useLock, const char* logName, int totalLimitMiB);
  // Shorter forms; the missing values are 2 MiB, mode 0, no lock, standard
  // error and 1024 MiB.
  int Init() { return Init(kTraceDefaultAreaSize, 0, false, nullptr, kTraceDefaultTotalLimitMiB); }
  int Init(const char* logName, int totalLimitMiB) {
    return Init(kTraceDefaultAreaSize, 0, false, logName, totalLimitMiB);
  }
  template <typename B, std::enable_if_t<std::is_same<B, bool>::value, int> = 0>
  int Init(B useLock) {
    return Init(kTraceDefaultAreaSize, 0, useLock, nullptr, kTraceDefaultTotalLimitMiB);
  }
  template <typename B, std::enable_if_t<std::is_same<B, bool>::value, int> = 0>
  int Init(B useLock, const char* logName) {
    return Init(kTraceDefaultAreaSize, 0, useLock, logName, kTraceDefaultTotalLimitMiB);
  }
  int Init(uint32_t areaSize) {
    return Init(areaSize, 0, false, nullptr, kTraceDefaultTotalLimitMiB);
  }
  int Init(uint32_t areaSize, uint8_t mode) {
    return Init(areaSize, mode, false, nullptr, kTraceDefaultTotalLimitMiB);
  }
  int Init(uint32_t areaSize, uint8_t mode, const char* logName) {
    return Init(areaSize, mode, false, logName, kTraceDefaultTotalLimitMiB);
  }

  // Makes `stream` the output, fully buffered with 4096 bytes; an owned log
  // file is closed and rotation stops. Null changes nothing.
  void SetOutput(FILE* stream);
  // A new program record for the header line; the texts are referenced, so
  // the caller keeps them alive.
  void SetProgramInfo(const char* host, uint32_t ip, uint32_t port, uint32_t pid,
                      const char* programName, const char* overrideName);
  // Prints the header line (nothing without a program record). With
  // `refresh` the time stamp is that of the program record, otherwise the
  // cached one.
  void WriteHeader(bool refresh);
  // 0 buffered, 1 continuous, 2 continuous short; other values behave as 0.
  // Entering a continuous mode prints the header and the held records;
  // leaving one empties the area, whose records were printed already.
  void SetContinuousMode(uint8_t mode);
  void FlushFile();

  // Rotation steps, run while a record's time stamp is formatted.
  bool LogFileTooBig();
  void RotateLogFile();
  void ShiftLogFiles();

  // Replaces the record area by one of `newSize` bytes; the old area is
  // printed and freed by the next buffered flush. Returns 0, 22 for a size
  // below 1024, 12 when the area cannot be allocated.
  int Resize(uint32_t newSize);

  // The trace call (see GTrace::Trace): writes one record unless the level
  // is above the module's current level.
  template <typename... Args>
  void Trace(uint16_t fileId, uint16_t line, uint8_t module, uint8_t level, uint64_t context,
             const char* format, const Args&... args);

  // Reserves a record of `words` argument words and leaves the buffer
  // locked. Returns null (unlocked) when the area cannot be allocated.
  GTraceRecord* AllocRecord(uint8_t words, char** argArea);
  // Finishes the record and releases the lock; `flush` after FATAL and
  // ERROR records.
  void CommitRecord(GTraceRecord* record, char* argArea, bool flush);

  // Prints every held record (buffered mode) and empties the area. Without
  // `takeLock` the caller holds the lock already.
  void Flush(bool takeLock);
  // Empties the area without printing.
  void Reset(bool takeLock);

  // Prints the record at `offset` as one text line; returns its end offset
  // (the write offset when no whole record lies there).
  uint32_t PrintRecord(uint32_t offset);
  uint32_t PrintOldRecord(uint32_t offset);
  // Prints the message part of a record.
  void FormatArgs(FILE* out, uint8_t signature, uint8_t words, const char* format,
                  const char* argArea);
  void FormatTimestamp(int32_t seconds, uint32_t fraction);
  // Returns whether the short text changed.
  bool FormatShortTime(int32_t seconds);

  // Dump tools. DumpToString returns the characters written, or `size`
  // when the output filled (the text is then cut). The others return the
  // length their text has.
  size_t DumpToString(char* out, size_t size);
  int HeaderToString(char* out, size_t size);
  int RecordToString(char* out, size_t size, const GTraceRecord* record, const char* argArea);
  int FormatArgsToString(char* out, size_t size, uint8_t signature, uint8_t words,
                         const char* format, const char* argArea);
  // Loads a saved record area of `size` bytes; the offsets are the saving
  // buffer's. Returns 0, 12 when memory is short, 22 for a bad path, a size
  // of 0 or a short file.
  int LoadTraceFile(const char* path, uint32_t size, uint32_t writeOffset, uint32_t lastOffset,
                    uint32_t earlierHead);
  // Prints the held records to standard output, taking the format texts
  // from a file of "%p text" lines. Returns 0, or 22 when the file cannot
  // be read or holds fewer lines than announced.
  int DumpWithFormatFile(const char* path, int numLines);

  // Read-only views, for tools that save an area and for tests.
  const char* area() const { return area_; }
  uint32_t areaSize() const { return areaSize_; }
  uint32_t writeOffset() const { return writeOffset_; }
  uint32_t lastOffset() const { return lastOffset_; }
  uint32_t earlierHead() const { return earlierHead_; }
  uint8_t mode() const { return mode_; }
  FILE* output() const { return out_; }
  bool hasLogFile() const { return hasLogFile_; }
  int perFileLimitMiB() const { return perFileLimitMiB_; }
  uint32_t filesKept() const { return filesKept_; }

  struct ProgramInfo {
    const char* host;
    uint32_t ip;
    uint32_t port;
    uint32_t pid;
    const char* programName;
    const char* overrideName;
    int32_t seconds;
    int32_t micros;
  };

  // Whether writers take the buffer's mutex (bound with the lock flag).
  bool locked() const { return useLock_; }

 private:
  using TextSink = internal::TraceTextSink;

  void Lock() {
    if (useLock_) mu_.Lock();
  }
  void Unlock() {
    if (useLock_) mu_.Unlock();
  }
  void FlushLocked();
  void PrintArea(const char* area, uint32_t size, uint32_t writeOffset);
  uint32_t PrintRecordIn(const char* area, uint32_t size, uint32_t writeOffset, uint32_t offset,
                         const char* formatOverride);
  // Writes one record's text with the cached stamp (RefreshStamp first);
  // false when the output filled (string sinks).
  bool RenderRecord(TextSink* sink, const GTraceRecord& hdr, const char* argArea,
                    const char* format);
  void RenderHeader(TextSink* sink, bool refresh);
  void PrintShortRecord(const GTraceRecord* record, const char* argArea);
  const char* ModuleText(unsigned module) const;
  void RefreshStamp(int32_t seconds, int32_t micros);
  bool DumpChain(TextSink* sink, const char* area, uint32_t size, uint32_t writeOffset,
                 uint32_t start);
  bool OpenLog(const char* mode);
  void CloseOwnedLog();
  void FreeAreas();

  char* area_ = nullptr;
  char* oldArea_ = nullptr;
  uint32_t areaSize_ = 0;
  uint32_t oldAreaSize_ = 0;
  uint32_t writeOffset_ = 0;
  uint32_t lastOffset_ = 0;
  uint32_t earlierHead_ = 0;
  uint32_t oldWriteOffset_ = 0;
  uint32_t oldLastOffset_ = 0;
  uint32_t oldEarlierHead_ = 0;
  ProgramInfo* program_ = nullptr;
  uint8_t mode_ = 0;
  FILE* out_ = nullptr;
  port::Mutex mu_;
  bool useLock_ = false;
  uint32_t streamBufferSize_ = kTraceStreamBufferSize;
  int32_t stampSeconds_ = -1;  // -1: nothing formatted yet
  uint32_t stampFraction_ = 0;
  char stamp_[25] = {};
  char logName_[1024] = {};
  bool hasLogFile_ = false;
  int32_t sizeCheckCounter_ = 0;
  int32_t perFileLimitMiB_ = 0;
  uint32_t filesKept_ = 0;
  bool foreignFormats_ = false;  // a loaded area: its format addresses are another process's
};

// The logger: one buffer shared by every thread, or one per dispatch queue.
// Constructed at load (constant-initialised); bound by Init or InitBuffers.
class GTrace {
 public:
  constexpr GTrace() noexcept : inline_() {}
  GTrace(const GTrace&) = delete;
  GTrace& operator=(const GTrace&) = delete;
  // Runs at process exit: only sets the stop flag; held records are not
  // printed and the buffers stay usable for threads still running.
  ~GTrace() { Stop(); }
  // Sets the stop flag: the flush thread ends at its next wake-up.
  void Stop() { stop_.store(1); }

  // One buffer of 2 MiB, buffered, writing to standard error.
  int Init(bool useLock) {
    return InitBuffers(kTraceDefaultAreaSize, 0, useLock, nullptr, kTraceDefaultTotalLimitMiB, 1);
  }
  // `count` buffers; several need a log name (buffer i writes "<name>-<i>")
  // and, with `useLock`, get a detached thread that flushes them every 60
  // seconds. Returns 0, the first failing buffer's status, or 22 for a
  // count of 0 or several buffers without a log name.
  int InitBuffers(uint32_t areaSize, uint8_t mode, bool useLock, const char* logName,
                  int totalLimitMiB, uint8_t count);
  void SetProgramInfo(const char* host, uint32_t ip, uint32_t port, uint32_t pid,
                      const char* programName, const char* overrideName);
  void SetContinuousMode(uint8_t mode);
  // Flushes every buffer in order (each under its lock unless `takeLock`
  // is false, for callers that hold it).
  void FlushAll(bool takeLock = true);

  // Writes one record into the calling thread's buffer (the only one, or
  // that of its dispatch queue; threads without a queue and queues without
  // a buffer use buffer 0). Nothing happens before the buffers are bound.
  template <typename... Args>
  void Trace(uint16_t fileId, uint16_t line, uint8_t module, uint8_t level, uint64_t context,
             const char* format, const Args&... args) {
    GTraceBuffer* b = buffers_.load(std::memory_order_acquire);
    if (b == nullptr) return;
    if (count_ > 1) {
      unsigned q = static_cast<unsigned>(CurrentQid());
      if (q < count_) b += q;
    }
    b->Trace(fileId, line, module, level, context, format, args...);
  }

  GTraceBuffer* buffer(unsigned i) {
    GTraceBuffer* b = buffers_.load(std::memory_order_acquire);
    return b != nullptr && i < count_ ? b + i : nullptr;
  }
  uint8_t count() const { return count_; }
  bool stopping() const { return stop_.load() != 0; }

  // The flush thread's body (argument: the logger).
  static void* FlushThread(void* logger);

 private:
  std::atomic<GTraceBuffer*> buffers_{nullptr};
  union {
    GTraceBuffer inline_;  // never destroyed: threads may trace during exit
  };
  uint8_t count_ = 1;
  std::atomic<uint8_t> stop_{0};
};

extern GTrace g_GTrace;

// Printable text of a byte string for use as a trace argument: printable
// bytes other than the backslash as they are, every other byte as "\xhh";
// stops at the first byte that does not fit. "(nil)" for a null or empty
// input. Returns `out`.
char* ToPrintable(const void* bytes, size_t len, char* out, size_t outSize);
// 0..4 for "FATAL".."DEBUG", 5 for "DEFAULT" (any case), -1 otherwise.
int TraceLevelFromName(const char* name);
// Sets one module's level (0..4, module 0..50) and reports 0 to the
// callback, or changes nothing and reports -22.
using SetTraceCallback = void (*)(void* arg, int status);
void SetTrace(int module, int level, SetTraceCallback callback, void* arg);

template <typename... Args>
void GTraceBuffer::Trace(uint16_t fileId, uint16_t line, uint8_t module, uint8_t level,
                         uint64_t context, const char* format, const Args&... args) {
  constexpr int sig = internal::TraceSignature<Args...>();
  static_assert(sig >= 0,
                "trace arguments: up to 16 numbers, with one or two strings before or after them, "
                "or three or four strings");
  if (level > TraceModuleLevel(module)) return;
  constexpr int ns = internal::TraceStringCount<Args...>();
  constexpr int words = ns * 8 + static_cast<int>(sizeof...(Args)) - ns;
  char* argArea;
  GTraceRecord* r = AllocRecord(static_cast<uint8_t>(words), &argArea);
  if (r == nullptr) return;
  r->fileId = fileId;
  r->line = line;
  r->level = level;
  r->module = module;
  r->format = format;
  r->words = static_cast<uint8_t>(words);
  struct timeval tv;
  port::GetTimeOfDay(&tv);
  r->seconds = static_cast<int32_t>(tv.tv_sec);
  r->micros = static_cast<int32_t>(tv.tv_usec);
  r->context = context;
  int si = 0, ni = 0;
  (internal::StoreTraceArg(argArea, &si, &ni, ns, args), ...);
  (void)si;
  (void)ni;
  r->signature = static_cast<uint8_t>(sig);
  CommitRecord(r, argArea, level <= TraceLevel::Error);
}

}  // namespace fs
}  // namespace vorn

// Names the file id and module under which a source file traces. Use once,
// at namespace scope, before the first VORN_TRACE of the file.
#define VORN_TRACE_FILE(fileId, module)                                \
  namespace {                                                          \
  constexpr uint16_t kVornTraceFileId = static_cast<uint16_t>(fileId); \
  constexpr uint8_t kVornTraceModule = static_cast<uint8_t>(module);   \
  }                                                                    \
  static_assert(true, "")

// Whether records of `level` of this file's module pass.
#define VORN_TRACE_ON(level) (::vorn::fs::TraceModuleLevel(kVornTraceModule) >= (level))

// Traces with an explicit context value (0 in sources without a peer or
// thread to name). The arguments are evaluated only when the level passes.
#define VORN_TRACE_CTX(level, ctx, ...)                                                \
  do {                                                                                 \
    if (VORN_TRACE_ON(level)) {                                                        \
      ::vorn::fs::g_GTrace.Trace(kVornTraceFileId, static_cast<uint16_t>(__LINE__),    \
                                 kVornTraceModule, static_cast<uint8_t>(level), (ctx), \
                                 __VA_ARGS__);                                         \
    }                                                                                  \
  } while (0)

// Traces with the calling thread's operating-system id as the context (the
// client's files).
#define VORN_TRACE(level, ...) \
  VORN_TRACE_CTX(level, static_cast<uint64_t>(::vorn::port::ThreadSelfId()), __VA_ARGS__)

#endif  // VORN_FS_COMMON_GTRACE_H_
