// The natives of com.vorn.fs.jni.VornTableTools that change one row
// straight on the table service: IncrementRPC, CheckAndPutOrDeleteRPC and
// AppendRPC. Thin translations of the Java objects into the calls of
// table_rowops.h (which find the tablet, follow moved tablets and flush
// first when asked) and of their results back into the objects.
//
// Codes: -22 for a bad handle, a Java object the request cannot be built
// from, or a reply that does not answer the request; -5 when the table's
// put flush failed; otherwise the call's (the tablet look-up's or the
// service's, an increment's per-column status included). An append's
// cell that cannot be read is 22, as the cell helper reports it.
#include <jni.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fs/client/fileclient/cc/core/inode.h"
#include "fs/client/fileclient/cc/jni/jni_binding.h"
#include "fs/client/fileclient/cc/jni/jni_common.h"
#include "fs/client/fileclient/cc/jni/jni_status.h"
#include "fs/client/fileclient/cc/jni/jni_tableobjects.h"
#include "fs/client/fileclient/cc/table/mutation_codec.h"
#include "fs/client/fileclient/cc/table/table_rowops.h"
#include "fs/common/errors.h"
#include "fs/common/gtrace.h"
#include "fs/server/db/keybuf.h"

VORN_TRACE_FILE(vorn::fs::FileId::JniCommon, vorn::fs::TraceModule::JniCommon);

namespace vorn {
namespace fs {
namespace jni {
namespace {

using ull = unsigned long long;
using ll = long long;

// The table both handles name, or null after tracing the refusal of
// `native`.
Inode* UsableTable(const TableCall& call, const char* native) {
  if (call.table() == nullptr) call.TraceRefused(native);
  return call.table();
}

// The client's own refusals (a reply that does not answer the request, a
// failed flush of the table's puts) reach Java negative; the service's and
// the transport's codes as they are.
jint ToJava(int rc, bool own) { return own ? NegatedCode(rc) : CoreCode(rc); }

// A byte array field of obj, appended to *out. False when it is null or
// cannot be read.
bool BytesField(JNIEnv* env, jobject obj, jfieldID id, std::string* out) {
  auto a = static_cast<jbyteArray>(env->GetObjectField(obj, id));
  if (a == nullptr) return false;
  const bool ok = AppendBytes(env, a, out);
  env->DeleteLocalRef(a);
  return ok;
}

// Whether [off, off + len) lies inside an array of n elements.
bool InArray(jint off, jint len, jsize n) {
  return off >= 0 && len >= 0 && static_cast<int64_t>(off) + len <= n;
}

// `len` bytes at `off` of a, appended to *out; false (no exception
// pending) when they lie outside it.
bool AppendRange(JNIEnv* env, jbyteArray a, jint off, jint len, std::string* out) {
  if (a == nullptr || !InArray(off, len, env->GetArrayLength(a))) return false;
  if (len == 0) return true;
  const size_t at = out->size();
  out->resize(at + static_cast<size_t>(len));
  env->GetByteArrayRegion(a, off, len, reinterpret_cast<jbyte*>(&(*out)[at]));
  if (ExceptionPending(env)) {
    env->ExceptionClear();
    out->resize(at);
    return false;
  }
  return true;
}

// The families of a VornPut that carry cells: for each, its id and how
// many cells of keyvals it has, in order. False for counts outside the
// arrays; cells missing from keyvals are found when each is read.
struct PutLayout {
  std::vector<std::pair<int32_t, int32_t>> families;  // id, cells
  jobjectArray keyvals = nullptr;                     // a local reference
};
bool ReadLayout(JNIEnv* env, jobject put, const PutFieldIds& ids, PutLayout* out) {
  const jint numFamilies = env->GetIntField(put, ids.numFamilies);
  auto fams = static_cast<jintArray>(env->GetObjectField(put, ids.families));
  auto cells = static_cast<jintArray>(env->GetObjectField(put, ids.cellsPerFamily));
  out->keyvals = static_cast<jobjectArray>(env->GetObjectField(put, ids.keyvals));
  bool ok = numFamilies >= 0;
  if (ok && numFamilies > 0) {
    ok = fams != nullptr && cells != nullptr && env->GetArrayLength(fams) >= numFamilies &&
         env->GetArrayLength(cells) >= numFamilies;
  }
  std::vector<jint> ids32(static_cast<size_t>(ok ? numFamilies : 0));
  std::vector<jint> counts(ids32.size());
  if (ok && numFamilies > 0) {
    env->GetIntArrayRegion(fams, 0, numFamilies, ids32.data());
    env->GetIntArrayRegion(cells, 0, numFamilies, counts.data());
    if (ExceptionPending(env)) {
      env->ExceptionClear();
      ok = false;
    }
  }
  for (size_t j = 0; ok && j < counts.size(); j++) {
    if (counts[j] < 0) ok = false;
    if (counts[j] > 0) out->families.emplace_back(ids32[j], counts[j]);
  }
  if (fams != nullptr) env->DeleteLocalRef(fams);
  if (cells != nullptr) env->DeleteLocalRef(cells);
  return ok;
}

bool EncodesCells(int32_t type) {
  return type == kPutTypePut || type == kPutTypePutAsync || type == kPutTypeDelete ||
         type == kPutTypeDeleteQualifier;
}

void AppendToString(void* arg, const void* bytes, uint64_t n) {
  static_cast<std::string*>(arg)->append(static_cast<const char*>(bytes), n);
}

// The cells of each family with cells as one mutation stream (the cell
// index runs across families). The streams grow with what is written, so
// no cell is cut off whatever the row's own count of its bytes says. 0, or
// 22 (traced) for a cell that cannot be read or written.
int EncodeFamilies(JNIEnv* env, const PutLayout& layout, int32_t putType,
                   std::vector<FamilyCells>* out) {
  jsize index = 0;
  for (const auto& f : layout.families) {
    FamilyCells fc;
    fc.family = f.first;
    MutationWriter w;
    w.Init(&AppendToString, &fc.stream);
    for (int32_t i = 0; i < f.second; i++) {
      const int rc = EncodeKeyValue(env, layout.keyvals, index++, &w, putType, nullptr);
      if (rc != 0) return rc;
    }
    out->push_back(std::move(fc));
  }
  return 0;
}

// One cell of an append: the qualifier and value bytes element index of
// keyvals holds. 0, or 22 (traced) for a missing element or ranges outside
// its bytes.
int ReadAppendCell(JNIEnv* env, jobjectArray keyvals, jsize index, int32_t family,
                   std::vector<AppendCell>* out) {
  jobject kv =
      index < env->GetArrayLength(keyvals) ? env->GetObjectArrayElement(keyvals, index) : nullptr;
  KeyValueFieldIds ids;
  if (kv == nullptr || !CacheKeyValueFieldIds(env, kv, &ids)) {
    VORN_TRACE(TraceLevel::Error, "Mismatch in number of key values received index = %lld",
               static_cast<ll>(index));
    if (kv != nullptr) env->DeleteLocalRef(kv);
    return ErrInvalid;
  }
  auto bytes = static_cast<jbyteArray>(env->GetObjectField(kv, ids.serializedKeyValue));
  AppendCell cell;
  cell.family = family;
  const bool ok = AppendRange(env, bytes, env->GetIntField(kv, ids.columnOff),
                              env->GetIntField(kv, ids.columnLen), &cell.qualifier) &&
                  AppendRange(env, bytes, env->GetIntField(kv, ids.valueOff),
                              env->GetIntField(kv, ids.valueLen), &cell.value);
  if (bytes != nullptr) env->DeleteLocalRef(bytes);
  env->DeleteLocalRef(kv);
  if (!ok) {
    VORN_TRACE(TraceLevel::Error, "Invalid key value received index = %lld",
               static_cast<ll>(index));
    return ErrInvalid;
  }
  out->push_back(std::move(cell));
  return 0;
}

// Stores the appended values in the value fields of the first elements of
// keyvals. 0, or -12 when an array cannot be made.
jint StoreAppendedValues(JNIEnv* env, jobjectArray keyvals, const std::vector<std::string>& v) {
  for (size_t i = 0; i < v.size(); i++) {
    jobject kv = env->GetObjectArrayElement(keyvals, static_cast<jsize>(i));
    KeyValueFieldIds ids;
    // The request was built from these elements, so each is there.
    if (kv == nullptr || !CacheKeyValueFieldIds(env, kv, &ids)) {
      if (kv != nullptr) env->DeleteLocalRef(kv);
      return -ErrInvalid;
    }
    jbyteArray a = NewByteArray(env, v[i].data(), v[i].size());
    if (a == nullptr) {
      env->ExceptionClear();
      env->DeleteLocalRef(kv);
      VORN_TRACE(TraceLevel::Error, "AppendRPC: no memory for a value of %llu bytes",
                 static_cast<ull>(v[i].size()));
      return -ErrNoMemory;
    }
    env->SetObjectField(kv, ids.value, a);
    env->DeleteLocalRef(a);
    env->DeleteLocalRef(kv);
  }
  return 0;
}

}  // namespace
}  // namespace jni
}  // namespace fs
}  // namespace vorn

namespace vf = vorn::fs;
namespace vj = vorn::fs::jni;
using vorn::fs::ErrInvalid;
using vorn::fs::TraceLevel;

extern "C" {

JNIEXPORT jint JNICALL Java_com_vorn_fs_jni_VornTableTools_IncrementRPC(JNIEnv* env, jclass,
                                                                        jlong client, jlong table,
                                                                        jobject incr,
                                                                        jboolean shouldFlush) {
  VORN_JNI_TRY
  vj::TableCall tcall(client, table);
  vf::VrnClient* c = tcall.client();
  vf::Inode* t = vj::UsableTable(tcall, "IncrementRPC");
  if (t == nullptr) return -ErrInvalid;
  vj::IncrementObjectFieldIds ids;
  std::string key;
  if (incr == nullptr || !vj::CacheIncrementObjectFieldIds(env, incr, &ids) ||
      !vj::BytesField(env, incr, ids.key, &key)) {
    VORN_TRACE(TraceLevel::Error, "Empty increment object received for table %s", t->path());
    return -ErrInvalid;
  }
  vf::RowConstraint columns;
  jobject rc = env->GetObjectField(incr, ids.rowConstraint);
  const int err = vj::FillRowConstraint(env, rc, &columns, false);
  if (rc != nullptr) env->DeleteLocalRef(rc);
  if (err != 0) return err;
  auto d = static_cast<jlongArray>(env->GetObjectField(incr, ids.deltas));
  std::vector<int64_t> deltas(d == nullptr ? 0 : static_cast<size_t>(env->GetArrayLength(d)));
  if (!deltas.empty()) {
    static_assert(sizeof(jlong) == sizeof(int64_t), "64-bit longs");
    env->GetLongArrayRegion(d, 0, static_cast<jsize>(deltas.size()),
                            reinterpret_cast<jlong*>(deltas.data()));
  }
  if (d != nullptr) env->DeleteLocalRef(d);
  size_t ncolumns = 0;
  for (const vf::Qualifier& q : columns.qualifiers()) ncolumns += q.columns_size();
  if (deltas.empty() || deltas.size() != ncolumns) {
    VORN_TRACE(TraceLevel::Error, "Empty increment object received for table %s", t->path());
    return -ErrInvalid;
  }
  std::vector<int64_t> values;
  int64_t timestamp = 0;
  bool own = true;
  const int result = vf::IncrementRow(c, t, vf::KeyBuf(key.data(), key.size()), columns, deltas,
                                      &values, &timestamp, shouldFlush == JNI_TRUE, &own,
                                      tcall.owner());
  // Filled whenever the reply answered every column; the result is then
  // the service's own, a column's refusal included.
  if (values.size() != deltas.size()) return vj::ToJava(result, own);
  jlongArray out = env->NewLongArray(static_cast<jsize>(values.size()));
  if (out == nullptr) {
    env->ExceptionClear();
    VORN_TRACE(TraceLevel::Error, "IncrementRPC: no memory for %lld new values",
               static_cast<long long>(values.size()));
    return -vf::ErrNoMemory;
  }
  env->SetLongArrayRegion(out, 0, static_cast<jsize>(values.size()),
                          reinterpret_cast<const jlong*>(values.data()));
  env->SetObjectField(incr, ids.newValues, out);
  env->DeleteLocalRef(out);
  env->SetLongField(incr, ids.timestamp, timestamp);
  return result;
  VORN_JNI_CATCH(env, -vornJniCode)
}

JNIEXPORT jint JNICALL Java_com_vorn_fs_jni_VornTableTools_CheckAndPutOrDeleteRPC(
    JNIEnv* env, jclass, jlong client, jlong table, jbyteArray key, jboolean hasFamily,
    jint familyId, jbyteArray qualifier, jbyteArray value, jobject put, jboolean shouldFlush) {
  VORN_JNI_TRY
  vj::TableCall tcall(client, table);
  vf::VrnClient* c = tcall.client();
  vf::Inode* t = vj::UsableTable(tcall, "CheckAndPutOrDeleteRPC");
  if (t == nullptr) return -ErrInvalid;
  vj::PutFieldIds ids;
  std::string k, q, v;
  bool ok = key != nullptr && put != nullptr && vj::CachePutFieldIds(env, put, &ids) &&
            vj::AppendBytes(env, key, &k) && !k.empty() && vj::AppendBytes(env, qualifier, &q) &&
            vj::AppendBytes(env, value, &v);
  const int32_t type = ok ? env->GetByteField(put, ids.type) : 0;
  const bool timestampOnly = vj::IsTimestampOnly(type);
  vj::PutLayout layout;
  std::vector<vf::FamilyCells> families;
  // A type the encoder writes nothing for would put nothing.
  if (ok && !timestampOnly) {
    ok = vj::EncodesCells(type) && vj::ReadLayout(env, put, ids, &layout) &&
         vj::EncodeFamilies(env, layout, type, &families) == 0;
  }
  if (layout.keyvals != nullptr) env->DeleteLocalRef(layout.keyvals);
  if (!ok) {
    VORN_TRACE(TraceLevel::Error, "Invalid CheckAndPutOrDelete request for table %s", t->path());
    return -ErrInvalid;
  }
  vf::CheckCell cell;
  cell.hasFamily = hasFamily == JNI_TRUE;
  cell.family = familyId;
  cell.qualifier = qualifier != nullptr ? &q : nullptr;
  cell.value = value != nullptr ? &v : nullptr;
  bool executed = false;
  bool own = false;
  const int result = vf::CheckAndPutRow(c, t, vf::KeyBuf(k.data(), k.size()), cell, timestampOnly,
                                        families, &executed, shouldFlush == JNI_TRUE, &own,
                                        tcall.owner());
  if (executed) env->SetIntField(put, ids.status, 1);
  // The request was checked here, so only the service says 22; a failed
  // flush of the row's puts is this client's own refusal.
  return vj::ToJava(result, own);
  VORN_JNI_CATCH(env, -vornJniCode)
}

JNIEXPORT jint JNICALL Java_com_vorn_fs_jni_VornTableTools_AppendRPC(JNIEnv* env, jclass,
                                                                     jlong client, jlong table,
                                                                     jobject put,
                                                                     jboolean returnResults,
                                                                     jboolean shouldFlush) {
  VORN_JNI_TRY
  vj::TableCall tcall(client, table);
  vf::VrnClient* c = tcall.client();
  vf::Inode* t = vj::UsableTable(tcall, "AppendRPC");
  if (t == nullptr) return -ErrInvalid;
  vj::PutFieldIds ids;
  std::string key;
  vj::PutLayout layout;
  const bool ok = put != nullptr && vj::CachePutFieldIds(env, put, &ids) &&
                  vj::BytesField(env, put, ids.key, &key) && !key.empty() &&
                  env->GetByteField(put, ids.type) == vj::kPutTypePut &&
                  vj::ReadLayout(env, put, ids, &layout);
  if (!ok) {
    if (layout.keyvals != nullptr) env->DeleteLocalRef(layout.keyvals);
    VORN_TRACE(TraceLevel::Error, "Invalid Append request for table %s", t->path());
    return -ErrInvalid;
  }
  std::vector<vf::AppendCell> cells;
  jsize index = 0;
  for (const auto& f : layout.families) {
    for (int32_t i = 0; i < f.second; i++, index++) {
      const int rc = vj::ReadAppendCell(env, layout.keyvals, index, f.first, &cells);
      if (rc != 0) {
        if (layout.keyvals != nullptr) env->DeleteLocalRef(layout.keyvals);
        return rc;
      }
    }
  }
  if (cells.empty()) {
    if (layout.keyvals != nullptr) env->DeleteLocalRef(layout.keyvals);
    VORN_TRACE(TraceLevel::Error, "Invalid Append request for table %s", t->path());
    return -ErrInvalid;
  }
  std::vector<std::string> values;
  int64_t timestamp = 0;
  const bool results = returnResults == JNI_TRUE;
  bool own = true;
  int result = vf::AppendRow(c, t, vf::KeyBuf(key.data(), key.size()), vj::kPutTypePut, cells,
                             results, &values, &timestamp, shouldFlush == JNI_TRUE, &own,
                             tcall.owner());
  jint out = vj::ToJava(result, own);
  if (result == 0 && results) {
    env->SetLongField(put, ids.rowTimeStamp, timestamp);
    out = vj::StoreAppendedValues(env, layout.keyvals, values);
  }
  if (layout.keyvals != nullptr) env->DeleteLocalRef(layout.keyvals);
  return out;
  VORN_JNI_CATCH(env, -vornJniCode)
}

}  // extern "C"
