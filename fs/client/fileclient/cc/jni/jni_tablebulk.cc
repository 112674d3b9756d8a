// The bulk-load natives of com.vorn.fs.jni.VornTableTools: a loader made
// for a table, rows appended to it in key order from arrays of VornPut,
// and the close that finishes the load and returns its result.
//
// Rows are encoded at once, on the caller's thread, into one scratch
// buffer per append call (the key, then each family's cells); the loader
// copies what it keeps, so the buffer serves the next row.
//
// Loader handles are checked against the live loaders of this file, each
// owned by the client handle it was made with and bound to the table it
// was made for. A close waits for the appends in flight on its loader, so
// a Java program that closes a loader while another thread still appends
// to it gets an error, not a freed loader. Closing the client closes the
// loaders it still has (their loads finish) before the client goes.
//
// Codes: GetBulkLoader returns 0 on failure; BulkLoaderAppend returns 22
// for handle and argument errors (and the loader's own codes, positive);
// BulkLoaderClose returns -22 for handle errors, else the load's result.
#include <jni.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>

#include "fs/client/fileclient/cc/bulk/bulkloader.h"
#include "fs/client/fileclient/cc/core/calldiscipline.h"
#include "fs/client/fileclient/cc/core/inode.h"
#include "fs/client/fileclient/cc/core/vrnclient.h"
#include "fs/client/fileclient/cc/jni/jni_binding.h"
#include "fs/client/fileclient/cc/jni/jni_common.h"
#include "fs/client/fileclient/cc/jni/jni_handles.h"
#include "fs/client/fileclient/cc/jni/jni_status.h"
#include "fs/client/fileclient/cc/jni/jni_tablebulk.h"
#include "fs/client/fileclient/cc/jni/jni_tableobjects.h"
#include "fs/client/fileclient/cc/table/mutation_codec.h"
#include "fs/common/errors.h"
#include "fs/common/gtrace.h"
#include "fs/common/port/mutex.h"

VORN_TRACE_FILE(vorn::fs::FileId::JniCommon, vorn::fs::TraceModule::JniCommon);

namespace vf = vorn::fs;
using vorn::fs::TraceLevel;

namespace {

using ll = long long;
using ull = unsigned long long;

constexpr uint64_t kBulkScratchInitial = 65536;
// The largest estimated row an append takes.
constexpr uint64_t kMaxBulkRowEstimate = 2147483647;
// What the encoding adds to a cell's qualifier and value at most: a column
// item's length (2), an element's tag and timestamp (9) and a value's
// length (4); and to a family: a family delete (9) or a column marker.
constexpr uint64_t kCellEncodingBound = 15;
constexpr uint64_t kFamilyEncodingBound = 9;

const char* Name(const vf::Inode* table) { return table != nullptr ? table->path() : ""; }

// A loader Java holds, with the table it loads and the reference that
// keeps that table's inode while the loader lives.
struct LiveLoader {
  vf::BulkLoader loader;
  vf::VrnClient* client = nullptr;
  vf::Inode* table = nullptr;
};

// The loaders Java holds handles of, each owned by its client's handle.
// An append pins its loader; a close waits for the appends in it.
vf::jni::HandleTable g_Loaders;

// The loader of handle h, pinned, when it is a live loader of the client
// and loads table t (the inode it keeps referenced, so no other table can
// have it): any open of that table by the client names it.
class LoaderCall {
 public:
  LoaderCall(jlong client, jlong h, const vf::Inode* t) : pin_(&g_Loaders, h, client) {
    live_ = pin_.get() != nullptr && pin_.get()->table == t ? pin_.get() : nullptr;
  }
  LiveLoader* get() const { return live_; }

 private:
  vf::jni::Pinned<LiveLoader> pin_;
  LiveLoader* live_ = nullptr;
};

// Ends a loader Java no longer reaches: finishes its load, frees it and
// lets go of its table. The load's result (HolderCode).
jint FinishLoader(LiveLoader* live) {
  const jint rc = static_cast<jint>(vf::jni::HolderCode(live->loader.Close()));
  live->loader.Release();
  vf::VrnClient* c = live->client;
  vf::Inode* t = live->table;
  delete live;
  c->inodeTable()->Release(t);  // the loader's reference
  return rc;
}


// The table's fid for a trace, when the handle names a live inode at all.
vf::FidMsg FidForTrace(jlong client, jlong table) {
  vf::jni::TableCall tcall(client, table);
  vf::Inode* inode = tcall.file();
  return inode != nullptr ? inode->primaryFid() : vf::FidMsg();
}

// The sink of the row encoding: the scratch buffer. Once a piece does not
// fit, nothing more is written and the row is refused.
struct ScratchSink {
  vf::jni::TempBytesSink temp;
  bool overflow = false;
};

void CopyToScratch(void* arg, const void* bytes, uint64_t length) {
  auto* s = static_cast<ScratchSink*>(arg);
  if (s->overflow || length == 0) return;
  const uint64_t before = s->temp.offset;
  if (vf::jni::CopyTempBytes(&s->temp, bytes, length) == before) s->overflow = true;
}

// One append call: the scratch buffer, the writer over it and the bulk row
// whose families are views into it.
class BulkAppend {
 public:
  BulkAppend(JNIEnv* env, LiveLoader* live) : env_(env), live_(live) {
    writer_.Init(&CopyToScratch, &sink_);
  }
  BulkAppend(const BulkAppend&) = delete;
  BulkAppend& operator=(const BulkAppend&) = delete;

  // Encodes and appends element i; 0 or the code that ends the call.
  int Row(jobjectArray puts, jsize i);

 private:
  int Encode(jobject put, const vf::jni::PutFieldIds& ids);
  bool Reserve(uint64_t bytes);

  JNIEnv* env_;
  LiveLoader* live_;
  std::unique_ptr<char[]> scratch_;
  uint64_t size_ = 0;
  ScratchSink sink_;
  vf::MutationWriter writer_;
  vf::BulkRow row_;
};

bool BulkAppend::Reserve(uint64_t bytes) {
  if (bytes <= size_) return true;
  if (bytes < kBulkScratchInitial) bytes = kBulkScratchInitial;
  // The old contents are of the previous row: nothing to keep.
  scratch_.reset();
  size_ = 0;
  if (bytes > SIZE_MAX) return false;
  scratch_.reset(new (std::nothrow) char[static_cast<size_t>(bytes)]);
  if (scratch_ == nullptr) return false;
  size_ = bytes;
  return true;
}

int BulkAppend::Row(jobjectArray puts, jsize i) {
  const vf::Inode* table = live_->table;
  jobject put = env_->GetObjectArrayElement(puts, i);
  if (vf::jni::ExceptionPending(env_)) {
    env_->ExceptionClear();
    put = nullptr;
  }
  if (put == nullptr) {
    const vf::FidMsg& fid = table->primaryFid();
    VORN_TRACE(TraceLevel::Error,
               "BulkLoaderAppend failed for table %s, error: Mismatch in number of rows in a put "
               "request received fid %llu.%llu.%llu",
               Name(table), static_cast<ull>(fid.cid()), static_cast<ull>(fid.cinum()),
               static_cast<ull>(fid.uniq()));
    return vf::ErrInvalid;
  }
  vf::jni::PutFieldIds ids;
  int rc = vf::jni::CachePutFieldIds(env_, put, &ids) ? Encode(put, ids) : vf::ErrInvalid;
  env_->DeleteLocalRef(put);
  if (rc == 0) rc = live_->loader.Append(row_);
  return rc;
}

int BulkAppend::Encode(jobject put, const vf::jni::PutFieldIds& ids) {
  const vf::Inode* table = live_->table;
  const jint numCells = env_->GetIntField(put, ids.numCells);
  const jint type = env_->GetByteField(put, ids.type);
  const jint numFamilies = env_->GetIntField(put, ids.numFamilies);
  const jlong rowTotalBytes = env_->GetLongField(put, ids.rowTotalBytes);
  VORN_TRACE(TraceLevel::Debug, "BulkLoaderAppend: table %s, numCells = %lld", Name(table),
             static_cast<ll>(numCells));
  // Asynchronous rows wait for a completion no load delivers, and a spill
  // has no place for a row timestamp.
  if (type == vf::jni::kPutTypePutAsync || vf::jni::IsTimestampOnly(type)) {
    VORN_TRACE(TraceLevel::Error, "BulkLoaderAppend failed for table %s, put type %lld",
               Name(table), static_cast<ll>(type));
    return vf::ErrInvalid;
  }
  // Negative counts would wrap the unsigned estimate into a small one.
  if (numCells < 0 || numFamilies < 0 || rowTotalBytes < 0) {
    VORN_TRACE(TraceLevel::Error,
               "BulkLoaderAppend failed for table %s, numCells %lld numFamilies %lld "
               "rowTotalBytes %lld",
               Name(table), static_cast<ll>(numCells), static_cast<ll>(numFamilies),
               static_cast<ll>(rowTotalBytes));
    return vf::ErrInvalid;
  }
  const uint64_t cells = static_cast<uint64_t>(numCells);
  const uint64_t families = static_cast<uint64_t>(numFamilies);
  const uint64_t total = static_cast<uint64_t>(rowTotalBytes);
  const uint64_t estimate = 7 * cells + families + total;
  if (estimate > kMaxBulkRowEstimate) {
    VORN_TRACE(TraceLevel::Error,
               "BulkLoaderAppend failed for table %s, error: rowSize %llu > max supported %d",
               Name(table), static_cast<ull>(estimate), static_cast<int>(kMaxBulkRowEstimate));
    return vf::ErrTooBig;
  }

  auto key = static_cast<jbyteArray>(env_->GetObjectField(put, ids.key));
  const uint64_t keyLength = key != nullptr ? static_cast<uint64_t>(env_->GetArrayLength(key)) : 0;
  // The key beside the row's bytes, and the most the encoding adds to each
  // cell and family: never below the estimate, and a key longer than
  // rowTotalBytes still fits. Cells beyond it fail the row.
  const uint64_t room =
      keyLength + total + kCellEncodingBound * cells + kFamilyEncodingBound * families;
  if (!Reserve(room)) {
    if (key != nullptr) env_->DeleteLocalRef(key);
    VORN_TRACE(TraceLevel::Error, "BulkLoaderAppend failed for table %s, no buffer of %llu bytes",
               Name(table), static_cast<ull>(room));
    return vf::ErrNoMemory;
  }
  if (keyLength > 0) {
    env_->GetByteArrayRegion(key, 0, static_cast<jsize>(keyLength),
                             reinterpret_cast<jbyte*>(scratch_.get()));
  }
  if (key != nullptr) env_->DeleteLocalRef(key);
  if (vf::jni::ExceptionPending(env_)) {
    env_->ExceptionClear();
    return vf::ErrInvalid;
  }
  VORN_TRACE(TraceLevel::Debug, "BulkLoaderAppend: keySize = %d rowTotalBytes %d estEncodedSize %d",
             static_cast<int>(keyLength), static_cast<int>(total), static_cast<int>(estimate));

  sink_.temp.buf = scratch_.get();
  sink_.temp.totalLength = size_;
  sink_.temp.offset = keyLength;
  sink_.overflow = false;
  writer_.ResetFamily();
  row_.Clear();
  int rc =
      vf::jni::EncodeRow(env_, put, type, nullptr, &row_, &writer_, keyLength, &sink_.temp.offset);
  if (rc != 0) return rc;
  if (sink_.overflow) {
    VORN_TRACE(TraceLevel::Error,
               "BulkLoaderAppend failed for table %s, the cells do not fit %llu bytes", Name(table),
               static_cast<ull>(size_));
    return vf::ErrInvalid;
  }
  row_.key = vf::KeyBuf(scratch_.get(), keyLength);
  // The families lie back to back after the key, in the order encoded.
  uint64_t at = keyLength;
  for (uint32_t f = 0; f < row_.nFam; f++) {
    const uint64_t length = row_.fam[f].cells.size();
    row_.fam[f].cells = vf::KeyBuf(scratch_.get() + at, length);
    at += length;
  }
  if (at != sink_.temp.offset) {
    VORN_TRACE(TraceLevel::Error, "BulkLoaderAppend failed for table %s, families of %llu bytes",
               Name(table), static_cast<ull>(at - keyLength));
    return vf::ErrInvalid;
  }
  return 0;
}

}  // namespace

namespace vorn {
namespace fs {
namespace jni {

int CloseClientLoaders(jlong client) noexcept {
  int failed = 0;
  while (void* obj = g_Loaders.TakeNextOwnedBy(client)) {
    auto* live = static_cast<LiveLoader*>(obj);
    // The table's name goes with the loader; kept on the stack, as a
    // close that has begun allocates nothing of its own.
    char name[vf::kTraceStringSlot];
    const char* path = Name(live->table);
    const size_t length = strnlen(path, sizeof(name) - 1);
    std::memcpy(name, path, length);
    name[length] = '\0';
    jint rc;
    try {
      rc = FinishLoader(live);
    } catch (...) {
      rc = vf::ErrNoMemory;
    }
    if (rc != 0) failed++;
    VORN_TRACE(rc == 0 ? TraceLevel::Debug : TraceLevel::Error,
               "Bulk loader of table %s closed with its client, result %lld", name,
               static_cast<ll>(rc));
  }
  return failed;
}

}  // namespace jni
}  // namespace fs
}  // namespace vorn

extern "C" {

JNIEXPORT jlong JNICALL Java_com_vorn_fs_jni_VornTableTools_GetBulkLoader(JNIEnv* env, jclass,
                                                                          jlong client,
                                                                          jlong table) {
  VORN_JNI_TRY
  vf::jni::TableCall tcall(client, table);
  vf::VrnClient* c = tcall.client();
  vf::Inode* t = tcall.table();
  if (t == nullptr) {
    tcall.TraceRefused("GetBulkLoader");
    return 0;
  }
  const vf::FidMsg& fid = t->primaryFid();
  VORN_TRACE(TraceLevel::Debug, "-- Enter JNI GetBulkLoader -- table %s fid = %llu.%llu.%llu",
             Name(t), static_cast<ull>(fid.cid()), static_cast<ull>(fid.cinum()),
             static_cast<ull>(fid.uniq()));
  std::unique_ptr<LiveLoader> live(new (std::nothrow) LiveLoader);
  if (live == nullptr) {
    VORN_TRACE(TraceLevel::Error, "Failed to allocate a bulkLoader for table %s", Name(t));
    return 0;
  }
  // Java may give the table back while the load goes on; the loader keeps
  // the inode it works with.
  vf::Inode* ref = c->inodeTable()->GetRef(fid, nullptr);
  if (ref != t) {
    if (ref != nullptr) c->inodeTable()->Release(ref);
    VORN_TRACE(TraceLevel::Error, "Failed to allocate a bulkLoader for table %s", Name(t));
    return 0;
  }
  live->client = c;
  live->table = t;
  const int rc = live->loader.Init(c, t);
  if (rc != 0) {
    VORN_TRACE(TraceLevel::Error,
               "Failed to init bulkloader for table %s, error = %s(%lld) fid %llu.%llu.%llu",
               Name(t), vf::ErrorString(rc), static_cast<ll>(rc), static_cast<ull>(fid.cid()),
               static_cast<ull>(fid.cinum()), static_cast<ull>(fid.uniq()));
    live->loader.Release();
    live.reset();
    c->inodeTable()->Release(t);
    return 0;
  }
  LiveLoader* l = live.release();
  const jlong h = g_Loaders.Add(l, client);
  // A close of the client that ran meanwhile may have missed this loader:
  // it must not outlive the client.
  if (!vf::jni::ClientCall(client).get()) {
    auto* mine = static_cast<LiveLoader*>(g_Loaders.CloseAndTake(h, client));
    if (mine != nullptr) FinishLoader(mine);
    VORN_TRACE(TraceLevel::Error, "GetBulkLoader: the client of table %s was closed", Name(t));
    return 0;
  }
  VORN_TRACE(TraceLevel::Debug, "-- Exit JNI GetBulkLoader -- table %s, bulkLoader=%p", Name(t),
             static_cast<void*>(l));
  return h;
  VORN_JNI_CATCH(env, 0)
}

JNIEXPORT jint JNICALL Java_com_vorn_fs_jni_VornTableTools_BulkLoaderAppend(
    JNIEnv* env, jclass, jlong client, jlong table, jlong loader, jobjectArray puts) {
  VORN_JNI_TRY
  vf::jni::TableCall tcall(client, table);
  vf::Inode* t = tcall.table();
  if (t == nullptr) {
    const vf::FidMsg fid = FidForTrace(client, table);
    VORN_TRACE(TraceLevel::Debug, "JNI BulkLoaderAppend, Invalid inode%llu.%llu.%llu",
               static_cast<ull>(fid.cid()), static_cast<ull>(fid.cinum()),
               static_cast<ull>(fid.uniq()));
    return vf::ErrInvalid;
  }
  LoaderCall pin(client, loader, t);
  LiveLoader* live = pin.get();
  if (live == nullptr) {
    VORN_TRACE(TraceLevel::Debug, "JNI BulkLoaderAppend, Invalid bulkLoaderId for table %s",
               Name(t));
    return vf::ErrInvalid;
  }
  VORN_TRACE(TraceLevel::Debug, " -- Enter BulkLoaderAppend -- table %s bulkLoader=%p", Name(t),
             static_cast<void*>(live));
  const jsize n = puts != nullptr ? env->GetArrayLength(puts) : 0;
  if (n == 0) {
    VORN_TRACE(TraceLevel::Debug, " -- Exit JNI BulkLoaderAppend -- table %s, error = %lld",
               Name(t), static_cast<ll>(vf::ErrInvalid));
    return vf::ErrInvalid;
  }
  int rc = 0;
  {
    BulkAppend append(env, live);
    for (jsize i = 0; rc == 0 && i < n; i++) rc = append.Row(puts, i);
  }
  VORN_TRACE(TraceLevel::Debug, " -- Exit BulkLoaderAppend -- table %s bulkLoader %p", Name(t),
             static_cast<void*>(live));
  return vf::jni::HolderCode(rc);
  VORN_JNI_CATCH(env, vornJniCode)
}

JNIEXPORT jint JNICALL Java_com_vorn_fs_jni_VornTableTools_BulkLoaderClose(JNIEnv* env, jclass,
                                                                           jlong client,
                                                                           jlong table,
                                                                           jlong loader) {
  VORN_JNI_TRY
  vf::jni::TableCall tcall(client, table);
  vf::Inode* t = tcall.table();
  if (t == nullptr) return -vf::ErrInvalid;
  const vf::FidMsg& fid = t->primaryFid();
  // Taken only when it is this table's: a close with another table's
  // handle keeps the loader for a close that names it.
  LiveLoader* live = nullptr;
  if (LoaderCall(client, loader, t).get() != nullptr) {
    live = static_cast<LiveLoader*>(g_Loaders.CloseAndTake(loader, client));
  }
  if (live == nullptr) {
    vf::jni::TraceRefusal("BulkLoaderClose", "bulk loader", loader, Name(t));
    return -vf::ErrInvalid;
  }
  VORN_TRACE(TraceLevel::Debug,
             "-- Enter JNI BulkLoaderClose -- table %s fid = %llu.%llu.%llu bulkLoader=%p", Name(t),
             static_cast<ull>(fid.cid()), static_cast<ull>(fid.cinum()),
             static_cast<ull>(fid.uniq()), static_cast<void*>(live));
  const jint rc = FinishLoader(live);
  VORN_TRACE(TraceLevel::Debug,
             "-- Exit JNI BulkLoaderClose -- table %s fid = %llu.%llu.%llu bulkLoader=%lld",
             Name(t), static_cast<ull>(fid.cid()), static_cast<ull>(fid.cinum()),
             static_cast<ull>(fid.uniq()), static_cast<ll>(loader));
  return rc;
  VORN_JNI_CATCH(env, vornJniCode)
}

}  // extern "C"
