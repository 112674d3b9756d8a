// Encoding a Java row (VornPut and its VornKeyValue cells) into mutation
// streams, and the completion of asynchronous puts.
//
// Everything Java hands in is checked before a byte is read: counts against
// the arrays they count, offsets and lengths against serializedKeyValue. A
// writer that refuses a piece fails the row: the stream would otherwise
// carry cells under the wrong column or lose a delete.
//
// The encoders run on flush workers attached to the virtual machine, whose
// local references are never freed by a returning native: every local
// reference made here is deleted before returning.
#include <jni.h>

#include <cassert>
#include <climits>
#include <cstring>
#include <vector>

#include "fs/client/fileclient/cc/bulk/bulkloader.h"
#include "fs/client/fileclient/cc/jni/jni_common.h"
#include "fs/client/fileclient/cc/jni/jni_tableobjects.h"
#include "fs/client/fileclient/cc/core/libstart.h"
#include "fs/client/fileclient/cc/table/mutation_codec.h"
#include "fs/client/fileclient/cc/core/slowop.h"
#include "fs/common/errors.h"
#include "fs/common/gtrace.h"

VORN_TRACE_FILE(vorn::fs::FileId::JniCommon, vorn::fs::TraceModule::JniCommon);

namespace vorn {
namespace fs {
namespace jni {
namespace {

using ll = long long;

// Bytes copied out of a Java array: small pieces stay on the stack.
class Scratch {
 public:
  Scratch() = default;
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  // Room for n bytes.
  jbyte* Reserve(size_t n) {
    if (n <= sizeof(inline_)) return inline_;
    heap_.resize(n);
    return heap_.data();
  }

 private:
  jbyte inline_[256];
  std::vector<jbyte> heap_;
};

// Copies `len` bytes at `off` of a (possibly null) array. False when the
// range does not lie inside the array or the copy failed; no exception
// stays pending.
bool CopyRange(JNIEnv* env, jbyteArray a, jint off, jint len, Scratch* s, const jbyte** out) {
  const jsize n = a == nullptr ? 0 : env->GetArrayLength(a);
  if (off < 0 || len < 0 || static_cast<int64_t>(off) + len > n) return false;
  jbyte* p = s->Reserve(static_cast<size_t>(len));
  if (len > 0) {
    env->GetByteArrayRegion(a, off, len, p);
    if (ExceptionPending(env)) {
      env->ExceptionClear();
      return false;
    }
  }
  *out = p;
  return true;
}

// A whole array (null: empty).
bool CopyAll(JNIEnv* env, jbyteArray a, Scratch* s, const jbyte** out, jint* len) {
  *len = a == nullptr ? 0 : env->GetArrayLength(a);
  return CopyRange(env, a, 0, *len, s, out);
}

// The cell's writer calls for a delete: a column (all versions), a cell,
// or the whole family when there is no qualifier.
int WriteDelete(MutationWriter* w, const jbyte* q, jint qlen, bool wholeColumn, int64_t ts) {
  if (wholeColumn) {
    if (w->AddColumn(q, static_cast<uint64_t>(qlen)) != 0 || w->SetCell(ts, true) != 0) return -1;
    return w->DeleteColumn();
  }
  if (qlen > 0) {
    if (w->AddColumn(q, static_cast<uint64_t>(qlen)) != 0 || w->SetCell(ts, true) != 0) return -1;
    return w->DeleteCell();
  }
  return w->DeleteFamily(ts);
}

int WriteValue(MutationWriter* w, const jbyte* q, jint qlen, bool firstCell, bool lastCell,
               int64_t ts, const jbyte* v, jint vlen) {
  if (firstCell && w->AddColumn(q, static_cast<uint64_t>(qlen)) != 0) return -1;
  if (w->SetCell(ts, lastCell) != 0) return -1;
  return w->AddValue(v, static_cast<uint64_t>(vlen));
}

// The cell of `kv` through the writer. 0, or ErrInvalid for offsets
// outside the arrays or a piece the writer refuses.
int EncodeCell(JNIEnv* env, jobject kv, const KeyValueFieldIds& ids, int32_t putType,
               MutationWriter* writer, int64_t ts, bool firstCell, bool lastCell) {
  const bool fromArrays = putType == kPutTypePutAsync || putType == kPutTypeDeleteQualifier;
  if (!fromArrays && putType != kPutTypePut && putType != kPutTypeDelete) return 0;

  Scratch qs, vs;
  const jbyte* q = nullptr;
  const jbyte* v = nullptr;
  jint qlen = 0, vlen = 0;
  bool ok = true;
  int rc = 0;
  if (fromArrays) {
    auto qa = static_cast<jbyteArray>(env->GetObjectField(kv, ids.qualifier));
    ok = CopyAll(env, qa, &qs, &q, &qlen);
    if (qa != nullptr) env->DeleteLocalRef(qa);
    if (ok && putType == kPutTypePutAsync) {
      auto va = static_cast<jbyteArray>(env->GetObjectField(kv, ids.value));
      ok = CopyAll(env, va, &vs, &v, &vlen);
      if (va != nullptr) env->DeleteLocalRef(va);
    }
    if (ok) {
      rc = putType == kPutTypeDeleteQualifier
               ? WriteDelete(writer, q, qlen, false, ts)
               : WriteValue(writer, q, qlen, firstCell, lastCell, ts, v, vlen);
    }
  } else {
    auto skv = static_cast<jbyteArray>(env->GetObjectField(kv, ids.serializedKeyValue));
    qlen = env->GetIntField(kv, ids.columnLen);
    ok = CopyRange(env, skv, env->GetIntField(kv, ids.columnOff), qlen, &qs, &q);
    if (ok && putType == kPutTypePut) {
      vlen = env->GetIntField(kv, ids.valueLen);
      ok = CopyRange(env, skv, env->GetIntField(kv, ids.valueOff), vlen, &vs, &v);
    }
    if (skv != nullptr) env->DeleteLocalRef(skv);
    if (ok) {
      rc = putType == kPutTypeDelete
               ? WriteDelete(writer, q, qlen, env->GetBooleanField(kv, ids.deleteColumn) != 0, ts)
               : WriteValue(writer, q, qlen, firstCell, lastCell, ts, v, vlen);
    }
  }
  if (!ok) {
    VORN_TRACE(TraceLevel::Error, "Invalid cell: offsets or lengths outside its arrays, type=%lld",
               static_cast<ll>(putType));
    return ErrInvalid;
  }
  if (rc != 0) {
    VORN_TRACE(TraceLevel::Error,
               "Invalid cell: the mutation stream refuses it, qualifier length = %lld, "
               "firstCell = %lld, lastCell = %lld, type=%lld",
               static_cast<ll>(qlen), static_cast<ll>(firstCell), static_cast<ll>(lastCell),
               static_cast<ll>(putType));
    return ErrInvalid;
  }
  return 0;
}

// The first n ints of a (possibly null) array, which must hold them.
bool ReadCounts(JNIEnv* env, jintArray a, jint n, std::vector<jint>* out) {
  const jsize len = a == nullptr ? 0 : env->GetArrayLength(a);
  if (n < 0 || n > len) return false;
  out->resize(static_cast<size_t>(n));
  if (n == 0) return true;
  env->GetIntArrayRegion(a, 0, n, out->data());
  if (ExceptionPending(env)) {
    env->ExceptionClear();
    return false;
  }
  return true;
}

bool EncodesCells(int32_t putType) {
  return putType == kPutTypePut || putType == kPutTypePutAsync || putType == kPutTypeDelete ||
         putType == kPutTypeDeleteQualifier;
}

}  // namespace

int EncodeKeyValue(JNIEnv* env, jobjectArray keyvals, jsize index, MutationWriter* writer,
                   int32_t putType, BulkRowFamily* range) {
  jobject kv = nullptr;
  if (keyvals != nullptr && index >= 0 && index < env->GetArrayLength(keyvals)) {
    kv = env->GetObjectArrayElement(keyvals, index);
    if (ExceptionPending(env)) {
      env->ExceptionClear();
      kv = nullptr;
    }
  }
  if (kv == nullptr) {
    VORN_TRACE(TraceLevel::Error, "Mismatch in number of key values received index = %lld",
               static_cast<ll>(index));
    return ErrInvalid;
  }
  KeyValueFieldIds ids;
  if (!CacheKeyValueFieldIds(env, kv, &ids)) {
    env->DeleteLocalRef(kv);
    return ErrInvalid;
  }
  const SlowOpTimer slow;

  const int64_t ts = env->GetLongField(kv, ids.timestamp);
  const bool firstCell = env->GetBooleanField(kv, ids.firstCell) != 0;
  const bool lastCell = env->GetBooleanField(kv, ids.lastCell) != 0;
  VORN_TRACE(TraceLevel::Debug,
             "index = %lld, firstCell = %lld, lastCell = %lld, timestamp = %lldtype=%lld",
             static_cast<ll>(index), static_cast<ll>(firstCell), static_cast<ll>(lastCell),
             static_cast<ll>(ts), static_cast<ll>(putType));
  if (range != nullptr && ts != INT64_MAX) range->Widen(ts);

  const int rc = EncodeCell(env, kv, ids, putType, writer, ts, firstCell, lastCell);
  env->DeleteLocalRef(kv);
  const int64_t ms = slow.Reached();
  if (ms >= 0) VORN_TRACE(TraceLevel::Error, "Encoding took %lld ms", static_cast<ll>(ms));
  return rc;
}

int EncodeRow(JNIEnv* env, jobject put, int32_t putType, CompressedRow* crow, BulkRow* brow,
              MutationWriter* writer, uint64_t start, const uint64_t* offset) {
  assert((crow && !brow) || (!crow && brow));
  PutFieldIds ids;
  if (put == nullptr || !CachePutFieldIds(env, put, &ids)) {
    VORN_TRACE(TraceLevel::Error, "EncodeRow: %s", put == nullptr ? "null row" : "missing field");
    return ErrInvalid;
  }
  if (IsTimestampOnly(putType)) {
    // A bulk spill has no place for a row timestamp.
    if (brow != nullptr) {
      VORN_TRACE(TraceLevel::Error, "EncodeRow: a timestamp-only row cannot be bulk loaded");
      return ErrInvalid;
    }
    crow->set_timestamp_only(true);
    crow->set_row_timestamp(env->GetLongField(put, ids.rowTimeStamp));
    return 0;
  }
  if (crow != nullptr) crow->set_timestamp_only(false);
  // A type without cells sends only its key: an empty family would be a
  // stream the service cannot read.
  if (!EncodesCells(putType)) return 0;

  const jint numFamilies = env->GetIntField(put, ids.numFamilies);
  auto families = static_cast<jintArray>(env->GetObjectField(put, ids.families));
  auto perFamily = static_cast<jintArray>(env->GetObjectField(put, ids.cellsPerFamily));
  auto keyvals = static_cast<jobjectArray>(env->GetObjectField(put, ids.keyvals));
  std::vector<jint> fam, per;
  int rc = 0;
  if (!ReadCounts(env, families, numFamilies, &fam) ||
      !ReadCounts(env, perFamily, numFamilies, &per)) {
    VORN_TRACE(TraceLevel::Error,
               "EncodeRow: numFamilies = %lld beyond the row's families or cellsPerFamily",
               static_cast<ll>(numFamilies));
    rc = ErrInvalid;
  }
  if (rc == 0 && brow != nullptr) {
    // The bulk row has a fixed number of entries, one per family id.
    std::vector<jint> seen;
    for (jint j = 0; j < numFamilies && rc == 0; j++) {
      if (per[static_cast<size_t>(j)] <= 0) continue;
      const jint id = fam[static_cast<size_t>(j)];
      for (jint other : seen) {
        if (other == id) rc = ErrInvalid;
      }
      if (brow->nFam + seen.size() >= static_cast<size_t>(kMaxColumnFamilies)) rc = ErrInvalid;
      seen.push_back(id);
    }
    if (rc != 0) {
      VORN_TRACE(TraceLevel::Error,
                 "EncodeRow: a bulk row takes at most %lld distinct families with cells",
                 static_cast<ll>(kMaxColumnFamilies));
    }
  }

  jsize cell = 0;
  uint64_t familyStart = start;
  for (jint j = 0; j < numFamilies && rc == 0; j++) {
    const jint cells = per[static_cast<size_t>(j)];
    if (cells <= 0) continue;
    BulkRowFamily* range = nullptr;
    if (brow != nullptr) {
      range = &brow->fam[brow->nFam++];
      *range = BulkRowFamily();
      range->familyId = fam[static_cast<size_t>(j)];
    }
    writer->ResetFamily();
    for (jint c = 0; c < cells && rc == 0; c++) {
      // Past INT32_MAX cells the index cannot name an element.
      if (cell == INT32_MAX) {
        rc = ErrInvalid;
        break;
      }
      rc = EncodeKeyValue(env, keyvals, cell++, writer, putType, range);
    }
    if (rc != 0) break;
    const uint64_t length = *offset - familyStart;
    familyStart = *offset;
    if (length > UINT32_MAX) {
      VORN_TRACE(TraceLevel::Error, "EncodeRow: family %lld holds %llu bytes",
                 static_cast<ll>(fam[static_cast<size_t>(j)]),
                 static_cast<unsigned long long>(length));
      rc = ErrInvalid;
      break;
    }
    if (crow != nullptr) {
      FamilyValueIndex* fi = crow->add_families();
      fi->set_family_id(fam[static_cast<size_t>(j)]);
      fi->set_length(static_cast<uint32_t>(length));
    } else {
      // The caller owns the sink's bytes and points the entry at them.
      range->cells = KeyBuf(nullptr, length);
    }
  }
  if (families != nullptr) env->DeleteLocalRef(families);
  if (perFamily != nullptr) env->DeleteLocalRef(perFamily);
  if (keyvals != nullptr) env->DeleteLocalRef(keyvals);
  return rc;
}

void JniCallBack(JNIEnv* env, jobject put, int status) {
  if (put == nullptr) return;
  PutFieldIds ids;
  if (!CachePutFieldIds(env, put, &ids)) return;
  env->SetIntField(put, ids.status, status);
  VORN_TRACE(TraceLevel::Debug, "JniCallBack start %lld", static_cast<ll>(status));
  jmethodID done = DoneMethodId(env, put);
  if (done == nullptr) return;
  env->CallVoidMethod(put, done);
  // The flush goes on whatever the callback did.
  if (ExceptionPending(env)) {
    VORN_TRACE(TraceLevel::Error, "JniCallBack: done() threw an exception");
    env->ExceptionClear();
  }
  VORN_TRACE(TraceLevel::Debug, "JniCallBack end %lld done", static_cast<ll>(status));
}

void SetNextPut(JNIEnv* env, jobject put, jobject next) {
  if (put == nullptr) return;
  PutFieldIds ids;
  if (!CachePutFieldIds(env, put, &ids)) return;
  env->SetObjectField(put, ids.next, next);
}

}  // namespace jni
}  // namespace fs
}  // namespace vorn
