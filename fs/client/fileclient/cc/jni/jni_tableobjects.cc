/*
 * Moves data between the Java table objects and the native table code: it looks up field ids,
 * reads row constraints and byte arrays out of Java, and writes decoded rows back. Each Java class
 * has a member table and a shared id cache, and Resolve turns the two into a typed struct of ids.
 * For a read, the caller resets a DecodedRow to the row's first byte, decodes its families one
 * after another, then hands it to SetResult, which stores offsets into the reply bytes and not
 * copies. NewRowBuffer makes the ByteBuffer those offsets index.
 */
#include "fs/client/fileclient/cc/jni/jni_tableobjects.h"

#include <atomic>
#include <climits>
#include <cstring>

#include "fs/client/fileclient/cc/core/inode.h"
#include "fs/client/fileclient/cc/jni/jni_binding.h"
#include "fs/client/fileclient/cc/jni/jni_common.h"
#include "fs/client/fileclient/cc/jni/jni_members.h"
#include "fs/client/fileclient/cc/table/mutation_codec.h"
#include "fs/common/errors.h"
#include "fs/common/gtrace.h"

VORN_TRACE_FILE(vorn::fs::FileId::JniCommon, vorn::fs::TraceModule::JniCommon);

namespace vorn {
namespace fs {
namespace jni {
namespace {

using ll = long long;

// Order matters in this and the following field tables: Resolve copies ids by position, so entry i
// must describe the i-th jfieldID of the matching struct. Two swapped entries still compile and
// would send reads and writes to the wrong Java field.
const Member kPutMembers[] = {
    {"key", "[B", false},
    {"families", "[I", false},
    {"cellsPerFamily", "[I", false},
    {"rowTotalBytes", "J", false},
    {"numFamilies", "I", false},
    {"numCells", "I", false},
    {"status", "I", false},
    {"type", "B", false},
    {"rowTimeStamp", "J", false},
    {"next", "Lcom/vorn/fs/jni/VornPut;", false},
    {"keyvals", "[Lcom/vorn/fs/jni/VornKeyValue;", false},
};
// The flag is true because this entry is a method: DoneMethodId casts its id to a jmethodID, while
// the field tables all pass false.
const Member kDoneMembers[] = {{"done", "()V", true}};
const Member kKeyValueMembers[] = {
    {"serializedKeyValue", "[B", false}, {"columnOff", "I", false}, {"valueOff", "I", false},
    {"columnLen", "I", false},           {"valueLen", "I", false},  {"value", "[B", false},
    {"qualifier", "[B", false},          {"firstCell", "Z", false}, {"lastCell", "Z", false},
    {"deleteColumn", "Z", false},        {"timestamp", "J", false},
};
const Member kRowConstraintMembers[] = {
    {"families", "[I", false},   {"columnsPerFamily", "[I", false}, {"columns", "[[B", false},
    {"numFamilies", "I", false}, {"numColumns", "I", false},        {"minStamp", "J", false},
    {"maxStamp", "J", false},    {"maxVersions", "I", false},
};
// Filled in two steps: SetResult stores the column, version, value and timestamp arrays, and
// FillResult in jni_tableget.cc then adds bbuf, bufSize, cfIds and cellsPerFamily.
const Member kResultMembers[] = {
    {"bufSize", "I", false},
    {"keyLength", "I", false},
    {"columnOffsets", "[I", false},
    {"columnLengths", "[I", false},
    {"timestamps", "[J", false},
    {"valueOffsets", "[I", false},
    {"valueLengths", "[I", false},
    {"cfIds", "[I", false},
    {"cellsPerFamily", "[I", false},
    {"versions", "[I", false},
    {"bbuf", "Ljava/nio/ByteBuffer;", false},
};
const Member kGetObjectMembers[] = {
    {"rowConstraint", "Lcom/vorn/fs/jni/VornRowConstraint;", false},
    {"result", "Lcom/vorn/fs/jni/VornResult;", false},
    {"arenaAddr", "J", false},
    {"filter", "[B", false},
    {"key", "[B", false},
};
const Member kScanObjectMembers[] = {
    {"rowConstraint", "Lcom/vorn/fs/jni/VornRowConstraint;", false},
    {"batch", "I", false},
    {"caching", "I", false},
    {"stopRow", "[B", false},
    {"filter", "[B", false},
    {"shouldFlush", "Z", false},
    {"startRow", "[B", false},
};
const Member kIncrementObjectMembers[] = {
    {"rowConstraint", "Lcom/vorn/fs/jni/VornRowConstraint;", false},
    {"deltas", "[J", false},
    {"newValues", "[J", false},
    {"timestamp", "J", false},
    {"key", "[B", false},
};

// Expands to two arguments, the table and its length. The division needs a real array; a pointer
// would give a wrong count.
#define VORN_MEMBERS(table) table, sizeof(table) / sizeof(table[0])
MemberIds g_PutIds(VORN_MEMBERS(kPutMembers));
MemberIds g_DoneIds(VORN_MEMBERS(kDoneMembers));
MemberIds g_KeyValueIds(VORN_MEMBERS(kKeyValueMembers));
MemberIds g_RowConstraintIds(VORN_MEMBERS(kRowConstraintMembers));
MemberIds g_ResultIds(VORN_MEMBERS(kResultMembers));
MemberIds g_GetObjectIds(VORN_MEMBERS(kGetObjectMembers));
MemberIds g_ScanObjectIds(VORN_MEMBERS(kScanObjectMembers));
MemberIds g_IncrementObjectIds(VORN_MEMBERS(kIncrementObjectMembers));
#undef VORN_MEMBERS

// Copies the resolved ids into a struct made only of jfieldIDs, in order.
template <typename Ids, size_t N>
bool Resolve(JNIEnv* env, jobject obj, MemberIds* cache, const char* role, Ids* ids) {
  // Ties the struct to N, which the caller writes by hand. Adding a member means changing the
  // table, the struct and the N in its Cache function together.
  static_assert(sizeof(Ids) == N * sizeof(jfieldID), "one id per member");
  jfieldID f[N];
  if (!ResolveFields(env, obj, cache, f, role)) return false;
  std::memcpy(static_cast<void*>(ids), f, sizeof(f));
  return true;
}

// A jint array's elements, or false (no exception pending).
bool ReadInts(JNIEnv* env, jintArray a, jsize n, std::vector<jint>* out) {
  // The array must hold at least n elements, which FillRowConstraint checks first; it may be
  // longer, and the rest is ignored. With n == 0 the array is not touched, so it may be null.
  out->resize(static_cast<size_t>(n));
  if (n == 0) return true;
  env->GetIntArrayRegion(a, 0, n, out->data());
  if (ExceptionPending(env)) {
    env->ExceptionClear();
    return false;
  }
  return true;
}

// Null counts as length 0, so a missing array fails the same length check as one that is too
// short.
jsize LengthOf(JNIEnv* env, jarray a) { return a == nullptr ? 0 : env->GetArrayLength(a); }

// Decoder handlers of a read result: only columns, cells and values.
void OnColumn(void* ctx, const uint8_t* qualifier, uint32_t length) {
  auto* r = static_cast<DecodedRow*>(ctx);
  // The offset counts from the start of the row, not of the family: with a first family of 100
  // bytes, a qualifier 8 bytes into the second is stored as 108. The narrowing fits because
  // DecodeFamily keeps the family's end within INT32_MAX.
  r->coff.push_back(static_cast<int32_t>(qualifier - r->base));
  r->clen.push_back(static_cast<int32_t>(length));
  // Cells are counted per column, so the count starts again here; OnCell adds to it.
  r->count = 0;
}
void OnCell(void* ctx, int64_t ts, bool last) {
  auto* r = static_cast<DecodedRow*>(ctx);
  r->ts.push_back(ts);
  r->count++;
  // One entry per column, written at its last cell: three cells take count through 1, 2 and 3, and
  // 3 is pushed. A column whose last cell never comes leaves versions shorter than coff, which
  // DecodeFamily detects.
  if (last) r->versions.push_back(r->count);
}
void OnValue(void* ctx, const uint8_t* value, uint64_t length) {
  auto* r = static_cast<DecodedRow*>(ctx);
  // Pushed in step with ts, so index i of voff, vallen and ts describes the same cell.
  r->voff.push_back(static_cast<int32_t>(value - r->base));
  r->vallen.push_back(static_cast<int32_t>(length));
}

// Counts the elements a read result cannot carry.
struct UnreadableCounter {
  // The context DecodeFamily gives the decoder: the Count handlers below pass columns, cells and
  // values on to this row and count the rest.
  DecodedRow* row;
  int32_t unreadable;
};
void CountColumn(void* ctx, const uint8_t* q, uint32_t n) {
  OnColumn(static_cast<UnreadableCounter*>(ctx)->row, q, n);
}
void CountCell(void* ctx, int64_t ts, bool last) {
  OnCell(static_cast<UnreadableCounter*>(ctx)->row, ts, last);
}
void CountValue(void* ctx, const uint8_t* v, uint64_t n) {
  OnValue(static_cast<UnreadableCounter*>(ctx)->row, v, n);
}
// The handler returns nothing and so cannot stop the decoding; it only counts, and DecodeFamily
// refuses the family afterwards if the count is not 0.
void CountDelete(void* ctx) { static_cast<UnreadableCounter*>(ctx)->unreadable++; }
void CountNumbers(void* ctx, uint32_t, uint32_t, uint32_t) {
  static_cast<UnreadableCounter*>(ctx)->unreadable++;
}
void CountDeleteColumn(void* ctx, int64_t) { static_cast<UnreadableCounter*>(ctx)->unreadable++; }

// The handlers are matched by position, so their order must follow the members of MutationVisitor.
const MutationVisitor kResultVisitor = {CountColumn,  CountCell,  CountDelete,
                                        CountNumbers, CountValue, CountDeleteColumn};

// Declared without a body, so only the two specializations below can be used. An empty vector
// gives an array of length 0, not null; null means the allocation failed, and the caller has to
// clear the exception.
template <typename A, typename E>
A NewFilled(JNIEnv* env, const std::vector<E>& v);
template <>
jintArray NewFilled(JNIEnv* env, const std::vector<int32_t>& v) {
  jintArray a = env->NewIntArray(static_cast<jsize>(v.size()));
  if (a != nullptr && !v.empty()) {
    env->SetIntArrayRegion(a, 0, static_cast<jsize>(v.size()), v.data());
  }
  return a;
}
template <>
jlongArray NewFilled(JNIEnv* env, const std::vector<int64_t>& v) {
  jlongArray a = env->NewLongArray(static_cast<jsize>(v.size()));
  if (a != nullptr && !v.empty()) {
    static_assert(sizeof(jlong) == sizeof(int64_t), "64-bit longs");
    // jlong and int64_t may be distinct types of the same width, hence the cast and the size check
    // above it.
    env->SetLongArrayRegion(a, 0, static_cast<jsize>(v.size()),
                            reinterpret_cast<const jlong*>(v.data()));
  }
  return a;
}

}  // namespace

bool CachePutFieldIds(JNIEnv* env, jobject put, PutFieldIds* ids) {
  return Resolve<PutFieldIds, 11>(env, put, &g_PutIds, "VornPut", ids);
}

// Null if the method cannot be resolved, which is traced; callers must test for it before calling
// through the id.
jmethodID DoneMethodId(JNIEnv* env, jobject put) {
  void* id = nullptr;
  const char* missing = nullptr;
  if (!g_DoneIds.Resolve(env, put, 1, &id, &missing)) {
    TraceMissingMember(missing, "VornPut");
    return nullptr;
  }
  return static_cast<jmethodID>(id);
}

bool CacheKeyValueFieldIds(JNIEnv* env, jobject kv, KeyValueFieldIds* ids) {
  return Resolve<KeyValueFieldIds, 11>(env, kv, &g_KeyValueIds, "VornKeyValue", ids);
}

bool CacheRowConstraintFieldIds(JNIEnv* env, jobject rc, RowConstraintFieldIds* ids) {
  return Resolve<RowConstraintFieldIds, 8>(env, rc, &g_RowConstraintIds, "VornRowConstraint", ids);
}

bool CacheResultFieldIds(JNIEnv* env, jobject result, ResultFieldIds* ids) {
  return Resolve<ResultFieldIds, 11>(env, result, &g_ResultIds, "VornResult", ids);
}

bool CacheGetObjectFieldIds(JNIEnv* env, jobject get, GetObjectFieldIds* ids) {
  return Resolve<GetObjectFieldIds, 5>(env, get, &g_GetObjectIds, "get", ids);
}

bool CacheScanObjectFieldIds(JNIEnv* env, jobject scan, ScanObjectFieldIds* ids) {
  return Resolve<ScanObjectFieldIds, 7>(env, scan, &g_ScanObjectIds, "scan", ids);
}

bool CacheIncrementObjectFieldIds(JNIEnv* env, jobject incr, IncrementObjectFieldIds* ids) {
  return Resolve<IncrementObjectFieldIds, 5>(env, incr, &g_IncrementObjectIds, "increment", ids);
}

TableCall::TableCall(jlong clientHandle, jlong tableHandle)
    : clientHandle_(clientHandle),
      tableHandle_(tableHandle),
      client_(clientHandle),
      file_(client_, tableHandle) {
  // table_ is set only for a valid inode that is a table. Otherwise file() can still return the
  // inode while table() gives none, which lets GetRpc and TraceRefused name what was refused.
  Inode* inode = file_.get();
  if (inode != nullptr && inode->IsValid() && inode->attr.IsTable()) table_ = inode;
}

void TableCall::TraceRefused(const char* native) const {
  // Goes from the widest cause to the narrowest: a client that is not live, then an open file that
  // is not a usable table, then a table handle that gave no file.
  if (!clientLive()) {
    TraceRefusal(native, "client", clientHandle_);
  } else if (file() != nullptr) {
    TraceRefusal(native, "table", tableHandle_, file()->path(), "not a usable table");
  } else {
    TraceRefusal(native, "table", tableHandle_);
  }
}

// Appends and does not replace. Null and empty arrays both succeed and add nothing, so a caller
// that requires the array tests for null itself, as FillRowConstraint does for columns.
bool AppendBytes(JNIEnv* env, jbyteArray a, std::string* out) {
  if (a == nullptr) return true;
  const jsize n = env->GetArrayLength(a);
  if (n == 0) return true;
  const size_t at = out->size();
  out->resize(at + static_cast<size_t>(n));
  env->GetByteArrayRegion(a, 0, n, reinterpret_cast<jbyte*>(&(*out)[at]));
  if (ExceptionPending(env)) {
    env->ExceptionClear();
    // Drops the zero bytes added by the resize, so a failed call leaves the string as it was.
    out->resize(at);
    return false;
  }
  return true;
}

// Returns 0 or -ErrInvalid. Counts and array lengths are checked before a qualifier is added, but
// a bad column found later leaves msg partly filled, so the caller must discard it on error.
int FillRowConstraint(JNIEnv* env, jobject constraint, RowConstraint* msg, bool withVersions) {
  RowConstraintFieldIds ids;
  if (constraint == nullptr || !CacheRowConstraintFieldIds(env, constraint, &ids)) {
    VORN_TRACE(TraceLevel::Error, "Invalid row constraint: %s",
               constraint == nullptr ? "null object" : "missing field");
    return -ErrInvalid;
  }
  if (withVersions) msg->set_max_versions(env->GetIntField(constraint, ids.maxVersions));
  const jlong minStamp = env->GetLongField(constraint, ids.minStamp);
  const jlong maxStamp = env->GetLongField(constraint, ids.maxStamp);
  // A minimum of 0 and a maximum of INT64_MAX leave their message fields unset.
  if (minStamp != 0) msg->set_min_timestamp(minStamp);
  if (maxStamp != INT64_MAX) msg->set_max_timestamp(maxStamp);

  const jint numFamilies = env->GetIntField(constraint, ids.numFamilies);
  const jint numColumns = env->GetIntField(constraint, ids.numColumns);
  auto families = static_cast<jintArray>(env->GetObjectField(constraint, ids.families));
  auto perFamily = static_cast<jintArray>(env->GetObjectField(constraint, ids.columnsPerFamily));
  auto columns = static_cast<jobjectArray>(env->GetObjectField(constraint, ids.columns));
  int err = 0;
  std::vector<jint> fam, per;
  // Columns without a family are refused, as there is no qualifier to put them in. The family
  // arrays may be longer than numFamilies, but columns must have exactly numColumns elements; with
  // no columns it may be null.
  if (numFamilies < 0 || numColumns < 0 || (numFamilies == 0 && numColumns != 0)) {
    err = -ErrInvalid;
  } else if (numFamilies > 0 &&
             (LengthOf(env, families) < numFamilies || LengthOf(env, perFamily) < numFamilies ||
              (numColumns > 0 && LengthOf(env, columns) != numColumns))) {
    err = -ErrInvalid;
  } else if (numFamilies > 0 && (!ReadInts(env, families, numFamilies, &fam) ||
                                 !ReadInts(env, perFamily, numFamilies, &per))) {
    err = -ErrInvalid;
  }
  // Summed in 64 bits so that large counts cannot wrap round to a matching total. The trace below
  // prints 0 here if an earlier check already failed.
  int64_t total = 0;
  for (jint j = 0; err == 0 && j < numFamilies; j++) {
    if (per[j] < 0) err = -ErrInvalid;
    total += per[j];
  }
  if (err == 0 && total != numColumns) err = -ErrInvalid;

  // Runs on across families, since columns is one flat array: with per = {2, 1}, the first family
  // takes elements 0 and 1 and the second takes 2. The total check above keeps it inside the
  // array.
  jsize next = 0;
  for (jint j = 0; err == 0 && j < numFamilies; j++) {
    Qualifier* q = msg->add_qualifiers();
    q->set_family_id(fam[j]);
    for (jint c = 0; err == 0 && c < per[j]; c++) {
      auto col = static_cast<jbyteArray>(env->GetObjectArrayElement(columns, next++));
      std::string* out = q->add_columns();
      if (col == nullptr || !AppendBytes(env, col, out)) err = -ErrInvalid;
      // Released in each round, so a constraint with many columns does not pile up local
      // references.
      if (col != nullptr) env->DeleteLocalRef(col);
    }
  }
  if (families != nullptr) env->DeleteLocalRef(families);
  if (perFamily != nullptr) env->DeleteLocalRef(perFamily);
  if (columns != nullptr) env->DeleteLocalRef(columns);
  if (err != 0) {
    VORN_TRACE(TraceLevel::Error,
               "Invalid row constraint: numFamilies = %lld, numColumns = %lld, columns = %lld",
               static_cast<ll>(numFamilies), static_cast<ll>(numColumns), static_cast<ll>(total));
  }
  return err;
}

// Must run before the first family of each row, as offsets are measured from this base. Clearing
// the vectors lets one DecodedRow serve all rows of a call.
void DecodedRow::Reset(const uint8_t* newBase) {
  base = newBase;
  coff.clear();
  clen.clear();
  voff.clear();
  vallen.clear();
  ts.clear();
  versions.clear();
  count = 0;
}

// Appends one family to the row and sets *columns to the number it added: 2 columns before and 5
// after give 3. On -1 part of the family may already be in the vectors, so the caller has to give
// up the row.
int DecodedRow::DecodeFamily(const uint8_t* bytes, uint64_t length, int32_t* columns) {
  // Offsets go to Java as ints.
  if (bytes < base || static_cast<uint64_t>(bytes - base) + length > INT32_MAX) return -1;
  const size_t before = coff.size();
  UnreadableCounter counter{this, 0};
  if (DecodeMutations(kResultVisitor, bytes, length, &counter) != 0) return -1;
  if (counter.unreadable != 0) return -1;
  // Each column needs its version count and each cell its value. The totals cover the whole row so
  // far, which works because earlier families passed the same test.
  if (versions.size() != coff.size() || vallen.size() != ts.size()) return -1;
  *columns = static_cast<int32_t>(coff.size() - before);
  return 0;
}

// Wraps the bytes without copying them, so they must outlive the Java buffer; GetRPC keeps them in
// its arena until FreeArena. Returns a local reference the caller releases, or null with no
// exception pending.
jobject NewRowBuffer(JNIEnv* env, const void* bytes, jlong length) {
  // ByteBuffer is a class of the boot loader: its method id never goes.
  static std::atomic<jmethodID> readOnly{nullptr};
  // Two threads may both find null and look the method up; they store the same id, so no lock is
  // needed.
  jmethodID asReadOnly = readOnly.load(std::memory_order_acquire);
  if (asReadOnly == nullptr) {
    jclass cls = env->FindClass("java/nio/ByteBuffer");
    if (cls != nullptr) {
      asReadOnly = env->GetMethodID(cls, "asReadOnlyBuffer", "()Ljava/nio/ByteBuffer;");
      env->DeleteLocalRef(cls);
    }
    if (asReadOnly == nullptr) {
      env->ExceptionClear();
      return nullptr;
    }
    readOnly.store(asReadOnly, std::memory_order_release);
  }
  jobject raw = env->NewDirectByteBuffer(const_cast<void*>(bytes), length);
  if (raw == nullptr) {
    env->ExceptionClear();
    return nullptr;
  }
  jobject view = env->CallObjectMethod(raw, asReadOnly);
  env->DeleteLocalRef(raw);
  if (ExceptionPending(env)) {
    env->ExceptionClear();
    if (view != nullptr) env->DeleteLocalRef(view);
    return nullptr;
  }
  return view;
}

// Returns positive error codes, unlike FillRowConstraint; FillResult passes them through
// NegatedCode.
int SetResult(JNIEnv* env, jobject result, const DecodedRow& row) {
  VORN_TRACE(TraceLevel::Debug, "SetResult: Got row with #cells %lld, #columns %lld",
             static_cast<ll>(row.voff.size()), static_cast<ll>(row.coff.size()));
  ResultFieldIds ids;
  if (!CacheResultFieldIds(env, result, &ids)) return ErrInvalid;
  // One array at a time: nothing more may be asked of the runtime once an
  // allocation failed.
  jarray arrays[6] = {};
  // fields and ints run in parallel: entry i of one belongs to entry i of the other. The sixth
  // field, timestamps, has no entry in ints because it takes longs from row.ts.
  const jfieldID fields[6] = {ids.columnOffsets, ids.columnLengths, ids.versions,
                              ids.valueOffsets,  ids.valueLengths,  ids.timestamps};
  const std::vector<int32_t>* ints[5] = {&row.coff, &row.clen, &row.versions, &row.voff,
                                         &row.vallen};
  bool ok = true;
  for (int i = 0; i < 6 && ok; i++) {
    arrays[i] = i < 5 ? static_cast<jarray>(NewFilled<jintArray>(env, *ints[i]))
                      : static_cast<jarray>(NewFilled<jlongArray>(env, row.ts));
    ok = arrays[i] != nullptr;
  }
  // Cleared before the loop below makes further JNI calls.
  if (!ok) env->ExceptionClear();
  for (int i = 0; i < 6; i++) {
    if (arrays[i] == nullptr) continue;
    // Stored only when all six arrays exist, so a failed allocation leaves the result's old arrays
    // in place and not a mix of two rows.
    if (ok) env->SetObjectField(result, fields[i], arrays[i]);
    env->DeleteLocalRef(arrays[i]);
  }
  if (!ok) {
    VORN_TRACE(TraceLevel::Error, "SetResult: could not allocate arrays for %lld cells",
               static_cast<ll>(row.voff.size()));
    return ErrNoMemory;
  }
  return 0;
}

}  // namespace jni
}  // namespace fs
}  // namespace vorn
