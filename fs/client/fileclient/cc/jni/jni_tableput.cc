// The put and delete natives of com.vorn.fs.jni.VornTableTools: Java rows
// become JavaRows in the table's put buffers; their cells are encoded only
// when a buffer is flushed. Errors reach Java as positive codes.
#include <jni.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fs/client/fileclient/cc/core/calldiscipline.h"
#include "fs/client/fileclient/cc/core/inode.h"
#include "fs/client/fileclient/cc/core/libstart.h"
#include "fs/client/fileclient/cc/core/slowop.h"
#include "fs/client/fileclient/cc/jni/jni_binding.h"
#include "fs/client/fileclient/cc/jni/jni_common.h"
#include "fs/client/fileclient/cc/jni/jni_javarow.h"
#include "fs/client/fileclient/cc/jni/jni_status.h"
#include "fs/client/fileclient/cc/jni/jni_tableobjects.h"
#include "fs/client/fileclient/cc/table/putbuffer.h"
#include "fs/client/fileclient/cc/table/table_state.h"
#include "fs/client/fileclient/cc/table/tablet_cache.h"
#include "fs/common/errors.h"
#include "fs/common/gtrace.h"

VORN_TRACE_FILE(vorn::fs::FileId::JniCommon, vorn::fs::TraceModule::JniCommon);

namespace vorn {
namespace fs {
namespace {

using ll = long long;
using ull = unsigned long long;

// The estimates of one row mutation together stay below one row's limit.
constexpr int64_t kRowSizeLimit = static_cast<int64_t>(kMaxPutRowBytes);

#define VORN_FID_ARGS(t)                                                                  \
  static_cast<ull>((t)->primaryFid().cid()), static_cast<ull>((t)->primaryFid().cinum()), \
      static_cast<ull>((t)->primaryFid().uniq())

// What the natives read of one VornPut before buffering it.
struct PutHeader {
  jint numCells = 0;
  int32_t type = 0;
  jint numFamilies = 0;
  jlong rowTotalBytes = 0;

  // Rows without cells are put only when their type says so.
  bool Skipped() const { return numCells <= 0 && (type & jni::kPutTypeSentEmpty) == 0; }
  // Key and encoded cells as the caller counts them, in 64 bits so that no
  // Java count wraps it; negative for a row the counts cannot describe.
  int64_t Estimate() const {
    if (rowTotalBytes < 0 || numFamilies < 0) return -1;
    return rowTotalBytes + 7 * static_cast<int64_t>(numCells < 0 ? 0 : numCells) + numFamilies;
  }
};

bool ReadHeader(JNIEnv* env, jobject put, jni::PutFieldIds* ids, PutHeader* h) {
  if (!jni::CachePutFieldIds(env, put, ids)) return false;
  h->numCells = env->GetIntField(put, ids->numCells);
  h->type = env->GetByteField(put, ids->type);
  h->numFamilies = env->GetIntField(put, ids->numFamilies);
  h->rowTotalBytes = env->GetLongField(put, ids->rowTotalBytes);
  return true;
}

// The row's key; false when it cannot be read.
bool ReadKey(JNIEnv* env, jobject put, const jni::PutFieldIds& ids, std::string* key) {
  auto a = static_cast<jbyteArray>(env->GetObjectField(put, ids.key));
  const bool ok = jni::AppendBytes(env, a, key);
  if (a != nullptr) env->DeleteLocalRef(a);
  return ok;
}

// Element i of the array; null for a null element (no exception pending).
jobject Element(JNIEnv* env, jobjectArray puts, jsize i) {
  jobject o = env->GetObjectArrayElement(puts, i);
  if (jni::ExceptionPending(env)) {
    env->ExceptionClear();
    return nullptr;
  }
  return o;
}

// A JavaRow for `put`, or null (ErrNoMemory) when no reference can be had.
jni::JavaRow* NewRow(JNIEnv* env, jobject put, const std::string& key, int32_t type,
                     const Inode* t) {
  auto* row = new jni::JavaRow(env, put, key.data(), key.size(), type, t);
  if (!row->ok()) {
    env->ExceptionClear();
    delete row;
    return nullptr;
  }
  return row;
}

// One by one; stops at the first refusal, the rows before it stay
// buffered.
int PutRows(JNIEnv* env, Inode* t, VrnClient* c, jobjectArray puts, jsize n, PutWaiter* waiter,
            PutFlushList* list, uint64_t owner) {
  for (jsize i = 0; i < n; i++) {
    jobject put = Element(env, puts, i);
    if (put == nullptr) {
      VORN_TRACE(TraceLevel::Error,
                 "PutOrDelete failed for table %s, error: Mismatch in number of rows in a put "
                 "request received",
                 t->path());
      return ErrInvalid;
    }
    jni::PutFieldIds ids;
    PutHeader h;
    std::string key;
    int err = 0;
    if (!ReadHeader(env, put, &ids, &h)) {
      err = ErrInvalid;
    } else {
      VORN_TRACE(TraceLevel::Debug, " PutOrDeleteRPC numCells = %lld, iter=%lld, typ=%lld",
                 static_cast<ll>(h.numCells), static_cast<ll>(i), static_cast<ll>(h.type));
      if (h.Skipped()) {
        VORN_TRACE(TraceLevel::Debug,
                   "PutOrDeleteRPC: Ignoring put request with no data for table %s, row# %lld",
                   t->path(), static_cast<ll>(i));
        env->DeleteLocalRef(put);
        continue;
      }
      if (h.Estimate() < 0 || !ReadKey(env, put, ids, &key)) err = ErrInvalid;
    }
    jni::JavaRow* row = err == 0 ? NewRow(env, put, key, h.type, t) : nullptr;
    if (err == 0 && row == nullptr) err = ErrNoMemory;
    env->DeleteLocalRef(put);
    // PutRow owns the row from here, refused or not; a refused one is
    // deleted on this thread, which drops its reference.
    if (err == 0)
      err = PutRow(t, c, row, static_cast<uint64_t>(h.Estimate()), waiter, list, owner);
    if (err != 0) {
      VORN_TRACE(TraceLevel::Error,
                 "PutRow failed for table %s, error: %s (%lld), row# %lld fid %llu.%llu.%llu",
                 t->path(), ErrorString(err), static_cast<ll>(err), static_cast<ll>(i),
                 VORN_FID_ARGS(t));
      return err;
    }
  }
  return 0;
}

// All rows under the key of the first, into one buffer, or none of them.
int PutRowMutation(JNIEnv* env, Inode* t, VrnClient* c, jobjectArray puts, jsize n,
                   PutWaiter* waiter, PutFlushList* list, uint64_t owner) {
  std::string rmKey;
  int err = 0;
  {
    jobject first = Element(env, puts, 0);
    jni::PutFieldIds ids;
    if (first == nullptr || !jni::CachePutFieldIds(env, first, &ids) ||
        !ReadKey(env, first, ids, &rmKey))
      err = ErrInvalid;
    if (first != nullptr) env->DeleteLocalRef(first);
  }
  std::vector<BufferedRow*> rows;
  std::vector<uint64_t> sizes;
  int64_t total = 0;
  jsize i = 0;
  for (; err == 0 && i < n; i++) {
    jobject put = Element(env, puts, i);
    jni::PutFieldIds ids;
    PutHeader h;
    if (put == nullptr || !ReadHeader(env, put, &ids, &h)) {
      VORN_TRACE(TraceLevel::Error,
                 "PutRowMut failed for table %s, error: Mismatch in number of rows in a put "
                 "request received fid %llu.%llu.%llu",
                 t->path(), VORN_FID_ARGS(t));
      if (put != nullptr) env->DeleteLocalRef(put);
      err = ErrInvalid;
      break;
    }
    VORN_TRACE(TraceLevel::Debug, " RowMut numCells = %lld, iter=%lld, typ=%lld, nf=%lld, rs=%lld",
               static_cast<ll>(h.numCells), static_cast<ll>(i), static_cast<ll>(h.type),
               static_cast<ll>(h.numFamilies), static_cast<ll>(h.rowTotalBytes));
    if (h.Skipped()) {
      VORN_TRACE(TraceLevel::Debug,
                 "PutRowMut: Ignoring put request with no data for table %s, row# %lld", t->path(),
                 static_cast<ll>(i));
      env->DeleteLocalRef(put);
      continue;
    }
    const int64_t size = h.Estimate();
    if (size < 0) {
      env->DeleteLocalRef(put);
      err = ErrInvalid;
      break;
    }
    // Both below 2^31 before the addition: no overflow.
    total += size < kRowSizeLimit ? size : kRowSizeLimit;
    if (total >= kRowSizeLimit) {
      char printable[65];
      VORN_TRACE(TraceLevel::Error,
                 "Skipping a large row for table %s, key = %s, size = %lu, limit = %lld, "
                 "iter=%lld",
                 t->path(), ToPrintable(rmKey.data(), rmKey.size(), printable, sizeof(printable)),
                 static_cast<unsigned long>(total), static_cast<ll>(kRowSizeLimit),
                 static_cast<ll>(i));
      env->DeleteLocalRef(put);
      err = ErrTooBig;
      break;
    }
    jni::JavaRow* row = NewRow(env, put, rmKey, h.type, t);
    env->DeleteLocalRef(put);
    if (row == nullptr) {
      err = ErrNoMemory;
      break;
    }
    rows.push_back(row);
    sizes.push_back(static_cast<uint64_t>(size));
  }
  if (err != 0) {
    VORN_TRACE(TraceLevel::Error,
               "PutRowMut loop failed for table %s, error: %s (%lld), row# %lldfor fid "
               "%llu.%llu.%llu",
               t->path(), ErrorString(err), static_cast<ll>(err), static_cast<ll>(i),
               VORN_FID_ARGS(t));
    for (BufferedRow* r : rows) delete r;  // drops each row's reference
    return err;
  }
  if (rows.empty()) return 0;
  // PutRowMut takes both lists whatever it answers.
  err = PutRowMut(t, c, KeyBuf(rmKey.data(), rmKey.size()), &rows, &sizes, waiter, list,
                  static_cast<uint64_t>(total), owner);
  if (err != 0) {
    VORN_TRACE(TraceLevel::Error,
               "PutRowMut failed for table %s, error: %s (%lld), row# %lld fid %llu.%llu.%llu",
               t->path(), ErrorString(err), static_cast<ll>(err), static_cast<ll>(n),
               VORN_FID_ARGS(t));
  }
  return err;
}

int PutOrDelete(JNIEnv* env, jlong client, jlong table, jobjectArray puts, bool block, bool flush,
                bool rowMut) {
  jni::TableCall tcall(client, table);
  VrnClient* c = tcall.client();
  Inode* t = tcall.table();
  if (t == nullptr) {
    // Only a handle of this client names an inode whose fid can be shown.
    Inode* i = tcall.file();
    const FidMsg none;
    const FidMsg& fid = i != nullptr ? i->primaryFid() : none;
    VORN_TRACE(TraceLevel::Debug, "JNI PutOrDeleteRPC, Invalid inode%llu.%llu.%llu",
               static_cast<ull>(fid.cid()), static_cast<ull>(fid.cinum()),
               static_cast<ull>(fid.uniq()));
    return ErrInvalid;
  }
  if (TakeFlushError(t, tcall.owner()) != 0) return ErrIo;
  const SlowOpTimer slow;
  const jsize n = puts == nullptr ? 0 : env->GetArrayLength(puts);
  VORN_TRACE(TraceLevel::Debug,
             " -- Enter JNI PutOrDeleteRPC -- table %s, numRows = %lld, block=%lld, flush=%lld, "
             "rowMut=%lld",
             t->path(), static_cast<ll>(n), static_cast<ll>(block), static_cast<ll>(flush),
             static_cast<ll>(rowMut));
  if (n == 0) {
    VORN_TRACE(TraceLevel::Debug, " -- Exit JNI PutOrDeleteRPC -- table %s, error = %lld",
               t->path(), 0ll);
    return 0;
  }
  // Blocking without flushing waits for nothing: the waiter goes with the
  // flush list only.
  PutWaiter waiter;
  PutFlushList list;
  PutWaiter* w = block && flush ? &waiter : nullptr;
  PutFlushList* l = flush ? &list : nullptr;
  int err = rowMut ? PutRowMutation(env, t, c, puts, n, w, l, tcall.owner())
                    : PutRows(env, t, c, puts, n, w, l, tcall.owner());
  VORN_TRACE(TraceLevel::Debug, " -- Done PutOrDeleteRPC -- table %s, error=%lld, suc=%lld",
             t->path(), static_cast<ll>(err), static_cast<ll>(err == 0));
  if (flush && !list.empty()) {
    VORN_TRACE(TraceLevel::Debug, "PutOrDeleteRPC: Flushing %lld", static_cast<ll>(list.size()));
    const int ferr = FlushSpecificPutBuffers(t, c, &list, w, block);
    if (err == 0) err = jni::HolderCode(ferr);
  }
  const int64_t ms = slow.Reached();
  if (ms >= 0)
    VORN_TRACE(TraceLevel::Error, "PutOrDelete() operation for table %s took %lld ms", t->path(),
               static_cast<ll>(ms));
  if (TakeFlushError(t, tcall.owner()) != 0 && err == 0) err = ErrIo;
  VORN_TRACE(TraceLevel::Debug, " -- Exit JNI PutOrDeleteRPC -- table %s, error = %lld", t->path(),
             static_cast<ll>(err));
  return jni::CoreCode(err);
}

int FlushPuts(jlong client, jlong table) {
  jni::TableCall tcall(client, table);
  VrnClient* c = tcall.client();
  Inode* t = tcall.table();
  // A handle Java made up is refused like in every other table native.
  if (t == nullptr) return ErrInvalid;
  // This handle's rows and failures only: another open's wait for their
  // own flush or close.
  const int32_t pending = TakeFlushError(t, tcall.owner());
  if (pending != 0) return jni::HolderCode(pending);
  VORN_TRACE(TraceLevel::Debug, " -- Enter JNI FlushPuts -- table %s", t->path());
  const int err = FlushPutBuffers(t, c, tcall.owner());
  VORN_TRACE(TraceLevel::Debug, " -- Exit JNI FlushPuts -- table %s", t->path());
  return jni::HolderCode(err);
}

}  // namespace
}  // namespace fs
}  // namespace vorn

extern "C" {

JNIEXPORT jint JNICALL Java_com_vorn_fs_jni_VornTableTools_PutOrDeleteRPC(
    JNIEnv* env, jclass, jlong client, jlong table, jobjectArray puts, jboolean block,
    jboolean flush, jboolean rowMut) {
  VORN_JNI_TRY
  return vorn::fs::PutOrDelete(env, client, table, puts, block != 0, flush != 0, rowMut != 0);
  VORN_JNI_CATCH(env, vornJniCode)
}

JNIEXPORT jint JNICALL Java_com_vorn_fs_jni_VornTableTools_FlushPuts(JNIEnv* env, jclass, jlong client,
                                                                     jlong table) {
  VORN_JNI_TRY
  return vorn::fs::FlushPuts(client, table);
  VORN_JNI_CATCH(env, vornJniCode)
}

}  // extern "C"
