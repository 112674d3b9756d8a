// The Java objects of the table natives (com/vorn/fs/jni/VornPut,
// VornKeyValue, VornRowConstraint, VornResult and the get, scan and
// increment objects) and the conversions several natives share: table
// handles, row constraints, decoded rows into results, and encoding a Java
// row into a mutation stream.
//
// Field ids are cached per role from the class of the first object seen
// (see jni_members.h); a Java object lacking a field fails the call instead
// of crashing. Java offsets and counts are checked against the arrays they
// index before any byte is read.
#ifndef VORN_FS_CLIENT_FILECLIENT_CC_JNI_TABLEOBJECTS_H_
#define VORN_FS_CLIENT_FILECLIENT_CC_JNI_TABLEOBJECTS_H_

#include <jni.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fs/client/fileclient/cc/jni/jni_binding.h"
#include "fs/proto/dbserver.pb.h"

namespace vorn {
namespace fs {

class Inode;
class MutationWriter;
class VrnClient;
struct BulkRowFamily;
struct BulkRow;

namespace jni {

// Put types (VornPut.type). Types with kPutTypeSentEmpty are put even
// without cells.
constexpr int32_t kPutTypePut = 0;
constexpr int32_t kPutTypePutAsync = 1;
constexpr int32_t kPutTypeTimestampOnly = 17;
constexpr int32_t kPutTypeTimestampOnly2 = 18;
constexpr int32_t kPutTypeDelete = 20;
constexpr int32_t kPutTypeDeleteQualifier = 24;
constexpr int32_t kPutTypeSentEmpty = 0x10;

inline bool IsTimestampOnly(int32_t type) {
  return type == kPutTypeTimestampOnly || type == kPutTypeTimestampOnly2;
}

// ---------------------------------------------------------------------------
// Field ids. Each Cache* call returns false (traced) when the object is
// null or lacks a field; the ids are then unusable.

struct PutFieldIds {
  jfieldID key = nullptr;             // [B
  jfieldID families = nullptr;        // [I
  jfieldID cellsPerFamily = nullptr;  // [I
  jfieldID rowTotalBytes = nullptr;   // J
  jfieldID numFamilies = nullptr;     // I
  jfieldID numCells = nullptr;        // I
  jfieldID status = nullptr;          // I
  jfieldID type = nullptr;            // B
  jfieldID rowTimeStamp = nullptr;    // J
  jfieldID next = nullptr;            // Lcom/vorn/fs/jni/VornPut;
  jfieldID keyvals = nullptr;         // [Lcom/vorn/fs/jni/VornKeyValue;
};
bool CachePutFieldIds(JNIEnv* env, jobject put, PutFieldIds* ids);
// The put's void done() method; null (traced) when it has none.
jmethodID DoneMethodId(JNIEnv* env, jobject put);

struct KeyValueFieldIds {
  jfieldID serializedKeyValue = nullptr;  // [B
  jfieldID columnOff = nullptr;           // I
  jfieldID valueOff = nullptr;            // I
  jfieldID columnLen = nullptr;           // I
  jfieldID valueLen = nullptr;            // I
  jfieldID value = nullptr;               // [B
  jfieldID qualifier = nullptr;           // [B
  jfieldID firstCell = nullptr;           // Z
  jfieldID lastCell = nullptr;            // Z
  jfieldID deleteColumn = nullptr;        // Z
  jfieldID timestamp = nullptr;           // J
};
bool CacheKeyValueFieldIds(JNIEnv* env, jobject kv, KeyValueFieldIds* ids);

struct RowConstraintFieldIds {
  jfieldID families = nullptr;          // [I
  jfieldID columnsPerFamily = nullptr;  // [I
  jfieldID columns = nullptr;           // [[B
  jfieldID numFamilies = nullptr;       // I
  jfieldID numColumns = nullptr;        // I
  jfieldID minStamp = nullptr;          // J
  jfieldID maxStamp = nullptr;          // J
  jfieldID maxVersions = nullptr;       // I
};
bool CacheRowConstraintFieldIds(JNIEnv* env, jobject rc, RowConstraintFieldIds* ids);

struct ResultFieldIds {
  jfieldID bufSize = nullptr;         // I
  jfieldID keyLength = nullptr;       // I
  jfieldID columnOffsets = nullptr;   // [I
  jfieldID columnLengths = nullptr;   // [I
  jfieldID timestamps = nullptr;      // [J
  jfieldID valueOffsets = nullptr;    // [I
  jfieldID valueLengths = nullptr;    // [I
  jfieldID cfIds = nullptr;           // [I
  jfieldID cellsPerFamily = nullptr;  // [I
  jfieldID versions = nullptr;        // [I
  jfieldID bbuf = nullptr;            // Ljava/nio/ByteBuffer;
};
bool CacheResultFieldIds(JNIEnv* env, jobject result, ResultFieldIds* ids);

// An element of the get array (VornGet).
struct GetObjectFieldIds {
  jfieldID rowConstraint = nullptr;  // Lcom/vorn/fs/jni/VornRowConstraint;
  jfieldID result = nullptr;         // Lcom/vorn/fs/jni/VornResult;
  jfieldID arenaAddr = nullptr;      // J
  jfieldID filter = nullptr;         // [B
  jfieldID key = nullptr;            // [B
};
bool CacheGetObjectFieldIds(JNIEnv* env, jobject get, GetObjectFieldIds* ids);

// The scan object (VornScan).
struct ScanObjectFieldIds {
  jfieldID rowConstraint = nullptr;  // Lcom/vorn/fs/jni/VornRowConstraint;
  jfieldID batch = nullptr;          // I
  jfieldID caching = nullptr;        // I
  jfieldID stopRow = nullptr;        // [B
  jfieldID filter = nullptr;         // [B
  jfieldID shouldFlush = nullptr;    // Z
  jfieldID startRow = nullptr;       // [B
};
bool CacheScanObjectFieldIds(JNIEnv* env, jobject scan, ScanObjectFieldIds* ids);

// The increment object (VornIncrement).
struct IncrementObjectFieldIds {
  jfieldID rowConstraint = nullptr;  // Lcom/vorn/fs/jni/VornRowConstraint;
  jfieldID deltas = nullptr;         // [J
  jfieldID newValues = nullptr;      // [J
  jfieldID timestamp = nullptr;      // J
  jfieldID key = nullptr;            // [B
};
bool CacheIncrementObjectFieldIds(JNIEnv* env, jobject incr, IncrementObjectFieldIds* ids);

// ---------------------------------------------------------------------------
// Table handles.

// One native call on a table: the client and the open table its handles
// name, both kept (jni_binding.h) until the holder goes. table() is a
// table the client opened (opentable) and has not closed, whose inode is
// valid and is a table; null for anything else, including a handle of
// another client or a closed one. client() is set only with table().
class TableCall {
 public:
  TableCall(jlong clientHandle, jlong tableHandle);
  TableCall(const TableCall&) = delete;
  TableCall& operator=(const TableCall&) = delete;

  Inode* table() const { return table_; }
  VrnClient* client() const { return table_ != nullptr ? client_.get() : nullptr; }
  // The owner of the rows put through this open (its handle), so that
  // their failures reach this handle and no other; set only with table().
  uint64_t owner() const { return table_ != nullptr ? static_cast<uint64_t>(tableHandle_) : 0; }
  // The open file the handle names, a usable table or not (for traces).
  Inode* file() const { return file_.get(); }
  // Whether the client handle is live (with or without a table).
  bool clientLive() const { return client_.get() != nullptr; }
  // The refusal of a call without table() (TraceRefusal): its client's
  // handle when that is not live, else its table's.
  void TraceRefused(const char* native) const;
  // Whether no close of the table handle or of its client has begun: what
  // the table's scanners hold goes with such a close once this call leaves.
  bool stillOpen() const { return table_ != nullptr && OpenStillLive(client_, file_.handle()); }

 private:
  jlong clientHandle_;
  jlong tableHandle_;
  ClientCall client_;
  FileCall file_;
  Inode* table_ = nullptr;
};

// ---------------------------------------------------------------------------
// Shared conversions.

// A Java byte array's bytes appended to *out (null: nothing). False, with
// no exception pending, when they cannot be read.
bool AppendBytes(JNIEnv* env, jbyteArray a, std::string* out);

// Fills msg from a VornRowConstraint: max_versions with withVersions,
// min_timestamp unless 0, max_timestamp unless the largest int64, and one
// Qualifier per selected family with its columns. 0, or -22 (traced) for
// a null or malformed constraint: counts beyond their arrays, columns
// without families, a columns array of another length than numColumns,
// or per-family counts that do not add up to it.
int FillRowConstraint(JNIEnv* env, jobject constraint, RowConstraint* msg, bool withVersions);

// The decoded cells of one row, offsets relative to base. After a clean
// decode clen and versions have one entry per coff (column), vallen and
// ts one per voff (cell).
struct DecodedRow {
  const uint8_t* base = nullptr;
  std::vector<int32_t> coff;
  std::vector<int32_t> clen;
  std::vector<int32_t> voff;
  std::vector<int32_t> vallen;
  std::vector<int64_t> ts;
  std::vector<int32_t> versions;
  int32_t count = 0;  // cells of the current column so far

  void Reset(const uint8_t* newBase);
  // Decodes one family's stream at bytes (which lies at or after base).
  // 0 with *columns = the columns it added; -1 for a stream that does not
  // decode, holds elements a read result cannot carry (deletes, numbers),
  // lies more than 2 GiB past base, or leaves a column without its last
  // version (the arrays would no longer line up).
  int DecodeFamily(const uint8_t* bytes, uint64_t length, int32_t* columns);
};

// A read-only direct buffer over the length bytes at bytes, for a result's
// bbuf: Java reads a row where it lies and cannot write into memory that
// the scanner or the get's arena owns. Null, with no exception pending,
// when Java memory runs out.
jobject NewRowBuffer(JNIEnv* env, const void* bytes, jlong length);

// Stores the six per-column and per-cell arrays of row in result
// (columnOffsets, columnLengths, versions, valueOffsets, valueLengths,
// timestamps). 0, or 12 (traced, no exception pending) when an array
// cannot be made.
int SetResult(JNIEnv* env, jobject result, const DecodedRow& row);

// ---------------------------------------------------------------------------
// Row encoding (jni_rowencode.cc).

// Encodes the cells of a VornPut of the given put type with writer, family
// after family, reading the sink's byte count through *offset after each
// family. Exactly one of crow (a put request row: a FamilyValueIndex per
// family with cells, or timestamp_only and row_timestamp for types 17 and
// 18) and brow (a bulk row: at most 64 families, each with its length and
// time range) is given. 0, or 22 (traced) for a row the arrays do not
// carry (counts or offsets beyond their arrays, a missing cell) or one the
// writer refuses.
int EncodeRow(JNIEnv* env, jobject put, int32_t putType, CompressedRow* crow, BulkRow* brow,
              MutationWriter* writer, uint64_t start, const uint64_t* offset);

// Encodes element index of keyvals; range, when given, is widened by the
// cell's timestamp unless that is the largest int64. 0, or 22 (traced)
// for a missing element, offsets beyond its arrays, or a writer refusal.
int EncodeKeyValue(JNIEnv* env, jobjectArray keyvals, jsize index, MutationWriter* writer,
                   int32_t putType, BulkRowFamily* range);

// Completes an asynchronous put: status into its status field, then its
// done() (an exception it throws is cleared). A null put does nothing.
void JniCallBack(JNIEnv* env, jobject put, int status);
// put.next = next.
void SetNextPut(JNIEnv* env, jobject put, jobject next);

}  // namespace jni
}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_CLIENT_FILECLIENT_CC_JNI_TABLEOBJECTS_H_
