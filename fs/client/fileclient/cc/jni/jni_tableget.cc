// The get and schema natives of com.vorn.fs.jni.VornTableTools: GetRPC
// reads a batch of rows through GetRows (table_get.h) and hands each found
// row to its VornResult as a direct buffer over the reply bytes, which stay
// in one arena per call until Java gives it back with FreeArena; three
// small natives translate the table's schema and family names and ids.
//
// Arenas are handed to Java as raw addresses, so every one is registered
// while Java holds it: FreeArena frees only an arena this file handed out
// and has not freed yet.
#include <jni.h>

#include <cstdint>
#include <string>
#include <optional>
#include <vector>

#include "fs/client/fileclient/cc/core/inode.h"
#include "fs/client/fileclient/cc/core/libstart.h"
#include "fs/client/fileclient/cc/core/slowop.h"
#include "fs/client/fileclient/cc/jni/jni_binding.h"
#include "fs/client/fileclient/cc/jni/jni_common.h"
#include "fs/client/fileclient/cc/jni/jni_handles.h"
#include "fs/client/fileclient/cc/jni/jni_status.h"
#include "fs/client/fileclient/cc/jni/jni_tableobjects.h"
#include "fs/client/fileclient/cc/table/putbuffer.h"
#include "fs/client/fileclient/cc/table/schema_cache.h"
#include "fs/client/fileclient/cc/table/table_get.h"
#include "fs/client/fileclient/cc/table/table_state.h"
#include "fs/client/fileclient/cc/table/tablet_cache.h"
#include "fs/common/errors.h"
#include "fs/common/gtrace.h"
#include "fs/server/db/ldb/arena.h"

VORN_TRACE_FILE(vorn::fs::FileId::JniCommon, vorn::fs::TraceModule::JniCommon);

namespace vorn {
namespace fs {
namespace jni {
namespace {

using ll = long long;
using ull = unsigned long long;

// The arenas of GetRPC calls that Java has not freed yet.
// The arenas of gets, until Java frees them: a freed or made-up handle is
// refused, and one arena is freed once.
void DeleteArena(void* a) { delete static_cast<Arena*>(a); }
HandleTable g_Arenas(&DeleteArena);

// Deletes a local reference when it goes: a call of many rows would
// otherwise exhaust the thread's local-reference capacity.
class LocalRef {
 public:
  LocalRef(JNIEnv* env, jobject obj) : env_(env), obj_(obj) {}
  ~LocalRef() {
    if (obj_ != nullptr) env_->DeleteLocalRef(obj_);
  }
  LocalRef(const LocalRef&) = delete;
  LocalRef& operator=(const LocalRef&) = delete;
  jobject get() const { return obj_; }

 private:
  JNIEnv* env_;
  jobject obj_;
};

void TraceFid(const char* fmt, Inode* table) {
  const FidMsg& f = table->primaryFid();
  VORN_TRACE(TraceLevel::Error, fmt, table->path(), static_cast<ull>(f.cid()),
             static_cast<ull>(f.cinum()), static_cast<ull>(f.uniq()));
}

// The query of get object `get` into *q: its key, constraint (with
// versions) and filter; with shouldFlush, the table's buffered puts that
// may hold the key are flushed first (a failure is only traced). 0 or -22.
int ReadGet(JNIEnv* env, VrnClient* client, Inode* table, jobject get, const GetObjectFieldIds& ids,
            bool shouldFlush, GetRowQuery* q) {
  LocalRef constraint(env, env->GetObjectField(get, ids.rowConstraint));
  int rc = FillRowConstraint(env, constraint.get(), &q->constraint, true);
  if (rc != 0) return rc;
  LocalRef filter(env, env->GetObjectField(get, ids.filter));
  auto filterBytes = static_cast<jbyteArray>(filter.get());
  if (filterBytes != nullptr && env->GetArrayLength(filterBytes) > 0) {
    VORN_TRACE(TraceLevel::Debug, "Using filter");
    std::string bytes;
    if (!AppendBytes(env, filterBytes, &bytes) || !q->filter.ParseFromString(bytes)) {
      VORN_TRACE(TraceLevel::Error, "Failed to parse filter object");
      return -ErrInvalid;
    }
  }
  LocalRef key(env, env->GetObjectField(get, ids.key));
  if (key.get() == nullptr || !AppendBytes(env, static_cast<jbyteArray>(key.get()), &q->key)) {
    VORN_TRACE(TraceLevel::Error, "Invalid key in a get request for table %s", table->path());
    return -ErrInvalid;
  }
  if (shouldFlush) {
    rc = FlushRange(table, client, KeyBuf(q->key.data(), q->key.size()));
    if (rc != 0) {
      char printable[64];
      ToPrintable(q->key.data(), q->key.size(), printable, sizeof(printable));
      VORN_TRACE(TraceLevel::Error,
                 "Failed to flush buffered puts for table %s, in range/key=%s, error = %lld",
                 table->path(), printable, static_cast<ll>(rc));
    }
  }
  return 0;
}

// A new int array of the values; null (no exception pending) on failure.
jintArray IntArray(JNIEnv* env, const std::vector<int32_t>& v) {
  jintArray a = env->NewIntArray(static_cast<jsize>(v.size()));
  if (a == nullptr) {
    env->ExceptionClear();
    return nullptr;
  }
  if (!v.empty()) env->SetIntArrayRegion(a, 0, static_cast<jsize>(v.size()), v.data());
  return a;
}

// Decodes found row `index` into the VornResult of its get object. 0, or
// -22 (a stream that does not decode, a get object without a result),
// -12 (Java arrays or the buffer could not be made).
int FillResult(JNIEnv* env, Inode* table, jobject get, ll index, const GetRowResult& res,
               DecodedRow* row) {
  // A found row without bytes still gets a buffer, of no bytes.
  static uint8_t empty;
  const uint8_t* base = res.data != nullptr ? reinterpret_cast<const uint8_t*>(res.data) : &empty;
  row->Reset(base);
  std::vector<int32_t> cfIds, cellsPerFamily;
  uint64_t at = 0;
  for (const FamilyValueIndex& f : res.families) {
    int32_t columns = 0;
    if (row->DecodeFamily(base + at, f.length(), &columns) != 0) {
      VORN_TRACE(TraceLevel::Error, "Decoder failed for table %s, row = %lld", table->path(),
                 index);
      return -ErrInvalid;
    }
    at += f.length();
    cfIds.push_back(f.family_id());
    cellsPerFamily.push_back(columns);
  }
  GetObjectFieldIds gids;
  ResultFieldIds rids;
  if (!CacheGetObjectFieldIds(env, get, &gids)) return -ErrInvalid;
  LocalRef result(env, env->GetObjectField(get, gids.result));
  if (result.get() == nullptr || !CacheResultFieldIds(env, result.get(), &rids)) {
    VORN_TRACE(TraceLevel::Error, "No result object for table %s, row = %lld", table->path(),
               index);
    return -ErrInvalid;
  }
  int rc = SetResult(env, result.get(), *row);
  if (rc != 0) return NegatedCode(rc);
  // DecodeFamily kept every family within 2 GiB of the base.
  LocalRef bbuf(env, NewRowBuffer(env, base, static_cast<jlong>(at)));
  LocalRef ids(env, IntArray(env, cfIds));
  LocalRef cells(env, IntArray(env, cellsPerFamily));
  if (bbuf.get() == nullptr || ids.get() == nullptr || cells.get() == nullptr) {
    env->ExceptionClear();
    VORN_TRACE(TraceLevel::Error, "Could not make the result of table %s, row = %lld",
               table->path(), index);
    return -ErrNoMemory;
  }
  env->SetObjectField(result.get(), rids.bbuf, bbuf.get());
  env->SetIntField(result.get(), rids.bufSize, static_cast<jint>(at));
  env->SetObjectField(result.get(), rids.cfIds, ids.get());
  env->SetObjectField(result.get(), rids.cellsPerFamily, cells.get());
  return 0;
}

// Takes back the buffers of the results filled for the rows with status 0.
void WithdrawResults(JNIEnv* env, jobjectArray gets, const std::vector<GetRowResult>& results) {
  GetObjectFieldIds gids;
  ResultFieldIds rids;
  for (size_t i = 0; i < results.size(); i++) {
    if (results[i].status != 0) continue;
    LocalRef get(env, env->GetObjectArrayElement(gets, static_cast<jsize>(i)));
    if (get.get() == nullptr || !CacheGetObjectFieldIds(env, get.get(), &gids)) continue;
    LocalRef result(env, env->GetObjectField(get.get(), gids.result));
    if (result.get() == nullptr || !CacheResultFieldIds(env, result.get(), &rids)) continue;
    env->SetObjectField(result.get(), rids.bbuf, nullptr);
    env->SetIntField(result.get(), rids.bufSize, 0);
  }
}

int GetRpc(JNIEnv* env, jlong clientHandle, jlong tableHandle, jobjectArray gets,
           jboolean shouldFlush) {
  TableCall tcall(clientHandle, tableHandle);
  VrnClient* client = tcall.client();
  Inode* table = tcall.table();
  if (table == nullptr) {
    // Only a handle this client registered may be looked into.
    Inode* open = tcall.file();
    const FidMsg none;
    const FidMsg& f = open != nullptr ? open->primaryFid() : none;
    VORN_TRACE(TraceLevel::Debug, "JNI GetRPC, Invalid Inode %llu.%llu.%llu",
               static_cast<ull>(f.cid()), static_cast<ull>(f.cinum()), static_cast<ull>(f.uniq()));
    return -ErrInvalid;
  }
  if (TakeFlushError(table, tcall.owner()) != 0) return ErrIo;
  SlowOpTimer whole;
  if (gets == nullptr) {
    TraceFid(
        "Mismatch in number of rows in a get request received for table %s fid "
        "%llu.%llu.%llu",
        table);
    return -ErrInvalid;
  }
  const jsize n = env->GetArrayLength(gets);
  if (n == 0) return 0;

  int rc = 0;
  Arena* arena = nullptr;
  // Java sees the arena's handle once it is set: a FreeArena from another
  // thread must not free the arena while this call fills it.
  std::optional<Pinned<Arena>> arenaPin;
  std::vector<GetRowQuery> queries(static_cast<size_t>(n));
  for (jsize i = 0; rc == 0 && i < n; i++) {
    LocalRef get(env, env->GetObjectArrayElement(gets, i));
    GetObjectFieldIds ids;
    if (get.get() == nullptr || !CacheGetObjectFieldIds(env, get.get(), &ids)) {
      TraceFid(
          "Mismatch in number of rows in a get request received for table %s fid "
          "%llu.%llu.%llu",
          table);
      rc = -ErrInvalid;
      break;
    }
    if (i == 0) {
      // Kept whatever the call's result: the results filled so far point
      // into it until Java frees it.
      arena = new Arena();
      const jlong handle = g_Arenas.Add(arena);
      arenaPin.emplace(&g_Arenas, handle);
      VORN_TRACE(TraceLevel::Debug, "Allocated Arena addr: %p", static_cast<void*>(arena));
      env->SetLongField(get.get(), ids.arenaAddr, handle);
    }
    rc = ReadGet(env, client, table, get.get(), ids, shouldFlush, &queries[static_cast<size_t>(i)]);
  }
  int64_t ms = whole.Reached();
  if (ms >= 0) {
    VORN_TRACE(TraceLevel::Error, "Get() batching for table %s took %lld ms", table->path(),
               static_cast<ll>(ms));
  }

  if (rc == 0) {
    std::vector<GetRowResult> results;
    bool fromRows = false;
    rc = GetRows(client, table, queries, arena, &results, &fromRows);
    // A row's code reaches Java negated, a look-up's or the call's as it is.
    rc = fromRows ? NegatedCode(rc) : CoreCode(rc);

    SlowOpTimer decoding;
    DecodedRow row;
    for (size_t i = 0; i < results.size(); i++) {
      if (results[i].status != 0) continue;  // missing, refused or not answered: untouched
      LocalRef get(env, env->GetObjectArrayElement(gets, static_cast<jsize>(i)));
      const int frc = FillResult(env, table, get.get(), static_cast<ll>(i), results[i], &row);
      if (frc != 0) {
        rc = frc;
        break;
      }
    }
    row.Reset(nullptr);
    const bool arenaKept = !arenaPin || arenaPin->get() == nullptr || arenaPin->Leave();
    if (!arenaKept) {
      // Freed while the rows were read: their buffers would point into it.
      WithdrawResults(env, gets, results);
      rc = -ErrInvalid;
    }
    ms = decoding.Reached();
    if (ms >= 0) {
      VORN_TRACE(TraceLevel::Error, "Get() decoding for table %s, numRows %lld, took %lld ms",
                 table->path(), static_cast<ll>(n), static_cast<ll>(ms));
    }
  }
  ms = whole.Reached();
  if (ms >= 0) {
    VORN_TRACE(TraceLevel::Error, "Get() operation for table %s took %lld ms", table->path(),
               static_cast<ll>(ms));
  }
  return rc;
}

}  // namespace
}  // namespace jni
}  // namespace fs
}  // namespace vorn

namespace vf = vorn::fs;
using vorn::fs::TraceLevel;

extern "C" {

JNIEXPORT jint JNICALL Java_com_vorn_fs_jni_VornTableTools_GetRPC(JNIEnv* env, jclass, jlong client,
                                                                  jlong table, jobjectArray gets,
                                                                  jboolean shouldFlush) {
  VORN_JNI_TRY
  return vf::jni::GetRpc(env, client, table, gets, shouldFlush);
  VORN_JNI_CATCH(env, -vornJniCode)
}

JNIEXPORT jint JNICALL Java_com_vorn_fs_jni_VornTableTools_FreeArena(JNIEnv* env, jclass, jlong client,
                                                                     jlong table, jlong arena) {
  VORN_JNI_TRY
  vf::jni::TableCall tcall(client, table);
  vf::Inode* t = tcall.table();
  if (t == nullptr) {
    VORN_TRACE(TraceLevel::Debug, "-- Enter JNI FreeArena -- table (invalid handle)");
    return -vf::ErrInvalid;
  }
  VORN_TRACE(TraceLevel::Debug, "-- Enter JNI FreeArena -- table %s", t->path());
  VORN_TRACE(TraceLevel::Debug, "-- Exit JNI FreeArena -- table %s, arena: %llx", t->path(),
             static_cast<unsigned long long>(arena));
  if (arena == 0) return 0;
  if (!vf::jni::g_Arenas.Close(arena)) {
    vf::jni::TraceRefusal("FreeArena", "arena", arena, t->path(), "freed or unknown");
    return -vf::ErrInvalid;
  }
  return 0;
  VORN_JNI_CATCH(env, -vornJniCode)
}

JNIEXPORT jbyteArray JNICALL Java_com_vorn_fs_jni_VornTableTools_GetSchema(JNIEnv* env, jclass,
                                                                           jlong client,
                                                                           jlong table,
                                                                           jlong version) {
  VORN_JNI_TRY
  vf::jni::TableCall tcall(client, table);
  vf::Inode* t = tcall.table();
  if (t == nullptr) {
    VORN_TRACE(TraceLevel::Debug, " -- Enter JNI GetSchema -- table (invalid handle)");
    return nullptr;
  }
  VORN_TRACE(TraceLevel::Debug, " -- Enter JNI GetSchema -- table %s", t->path());
  const std::string schema = vf::GetSchema(t, static_cast<uint64_t>(version));
  jbyteArray out = nullptr;
  if (!schema.empty()) {
    out = vf::jni::NewByteArray(env, schema.data(), schema.size());
    if (out == nullptr) {
      env->ExceptionClear();
      VORN_TRACE(TraceLevel::Error, "Failed to allocate jni byte array of size %lld",
                 static_cast<long long>(schema.size()));
    }
  }
  VORN_TRACE(TraceLevel::Debug, " -- Exit JNI GetSchema -- table %s", t->path());
  return out;
  VORN_JNI_CATCH(env, nullptr)
}

JNIEXPORT jstring JNICALL Java_com_vorn_fs_jni_VornTableTools_GetColumnFamilyName(
    JNIEnv* env, jclass, jlong client, jlong table, jint id, jobject holder) {
  VORN_JNI_TRY
  vf::jni::TableCall tcall(client, table);
  vf::VrnClient* c = tcall.client();
  vf::Inode* t = tcall.table();
  if (t == nullptr) {
    VORN_TRACE(TraceLevel::Debug, " -- Enter JNI GetColumnFamilyName -- table (invalid handle)");
    vf::jni::SetErrorInfo(env, -vf::ErrInvalid, holder);
    return nullptr;
  }
  VORN_TRACE(TraceLevel::Debug, " -- Enter JNI GetColumnFamilyName -- table %s", t->path());
  std::string name;
  int err = 0;
  jstring out = nullptr;
  if (!vf::GetColumnFamilyName(t, c, id, &name)) {
    err = vf::ErrNoEntry;
  } else {
    out = vf::jni::NewString(env, name.c_str());
    if (out == nullptr) {
      env->ExceptionClear();
      err = vf::ErrNoMemory;
    }
  }
  if (err != 0) vf::jni::SetErrorInfo(env, err, holder);
  VORN_TRACE(TraceLevel::Debug, " -- Exit JNI GetColumnFamilyName -- table %s, error = %lld",
             t->path(), static_cast<long long>(err));
  return out;
  VORN_JNI_CATCH_HOLDER(env, holder, nullptr)
}

JNIEXPORT jint JNICALL Java_com_vorn_fs_jni_VornTableTools_GetColumnFamilyId(
    JNIEnv* env, jclass, jlong client, jlong table, jstring name, jobject holder) {
  VORN_JNI_TRY
  vf::jni::Utf8Chars chars(env, name);
  if (!chars.ok()) env->ExceptionClear();
  vf::jni::TableCall tcall(client, table);
  vf::VrnClient* c = tcall.client();
  vf::Inode* t = tcall.table();
  if (t == nullptr) {
    vf::jni::SetErrorInfo(env, -vf::ErrInvalid, holder);
    return 0;
  }
  VORN_TRACE(TraceLevel::Debug, " -- Enter JNI GetColumnFamilyId -- table %s", t->path());
  int32_t id = 0;
  const int err = vf::jni::CoreCode(vf::GetColumnFamilyId(t, c, chars.get(), &id));
  if (err != 0) vf::jni::SetErrorInfo(env, err, holder);
  VORN_TRACE(TraceLevel::Debug, " -- Exit JNI GetColumnFamilyId -- table %s", t->path());
  return id;
  VORN_JNI_CATCH_HOLDER(env, holder, 0)
}

}  // extern "C"
