// The file I/O natives of com/vorn/fs/jni/VornClient: reads into and writes
// from arrays of Java pages, flushes, advice, attributes and close.
//
// No byte is copied here: the vectors handed to the read and write paths
// point straight into the pages' direct buffers. Every page is read and
// checked (jni_pagebatch.h) before any byte moves, so a page whose range
// lies outside its buffer fails the call without I/O; handles are checked
// against the clients and open files Java holds.
//
// Every native runs on its calling Java thread.
#include <jni.h>

#include <cstdint>
#include <vector>

#include "fs/client/fileclient/cc/core/fidmap.h"
#include "fs/client/fileclient/cc/core/fileattr.h"
#include "fs/client/fileclient/cc/core/inode.h"
#include "fs/client/fileclient/cc/core/transfer.h"
#include "fs/client/fileclient/cc/core/vrnclient.h"
#include "fs/client/fileclient/cc/jni/jni_binding.h"
#include "fs/client/fileclient/cc/jni/jni_common.h"
#include "fs/client/fileclient/cc/jni/jni_javarow.h"
#include "fs/client/fileclient/cc/jni/jni_pagebatch.h"
#include "fs/client/fileclient/cc/jni/jni_pages.h"
#include "fs/client/fileclient/cc/jni/jni_results.h"
#include "fs/client/fileclient/cc/jni/jni_status.h"
#include "fs/common/errors.h"
#include "fs/common/gtrace.h"

VORN_TRACE_FILE(vorn::fs::FileId::JniVornClient, vorn::fs::TraceModule::JniCommon);

namespace vorn {
namespace fs {
namespace {

// readRPC's result for every failure, and the one write call's for a
// handle it refuses.
constexpr jint kReadFailed = 0x7fffffff;
constexpr jint kWriteRefused = -ErrInvalid;

long long L(int64_t v) { return static_cast<long long>(v); }
unsigned long long U(uint64_t v) { return static_cast<unsigned long long>(v); }

const char* PathOf(const Inode* inode) {
  const char* p = inode ? inode->path() : nullptr;
  return p ? p : "";
}

// The pages of one call: each page pinned and each buffer referenced until
// the call ends, so that neither a releaseMemory nor the collector can take
// a page from under the bytes moving into or out of it.
class CallPages {
 public:
  explicit CallPages(JNIEnv* env) : env_(env) {}
  ~CallPages() {
    for (void* p : pinned_) jni::UnpinJavaPage(env_, p);
    for (jobject b : buffers_) env_->DeleteLocalRef(b);
  }
  CallPages(const CallPages&) = delete;
  CallPages& operator=(const CallPages&) = delete;

  void Keep(jobject buffer, void* page) {
    buffers_.push_back(buffer);
    pinned_.push_back(page);
  }

 private:
  JNIEnv* env_;
  std::vector<jobject> buffers_;
  std::vector<void*> pinned_;
};

// Reads the pages of the array into slices, up to the first null page
// (stopAtNull) or refusing one; their pages stay pinned in *held. 0,
// ErrInvalid for a page that fails its checks (or a null page when not
// stopAtNull, or a buffer that is not a page Java holds), or -1 when Java
// fails us (an exception is then pending).
int ReadSlices(JNIEnv* env, jobjectArray pages, bool stopAtNull, std::vector<jni::PageSlice>* out,
               CallPages* held) {
  const jsize n = env->GetArrayLength(pages);
  jni::PageFieldIds ids;
  // Every buffer of the call is kept referenced to its end.
  if (env->EnsureLocalCapacity(n + 8) != 0) return -1;
  out->reserve(static_cast<size_t>(n));
  for (jsize i = 0; i < n; ++i) {
    jobject page = env->GetObjectArrayElement(pages, i);
    if (jni::ExceptionPending(env)) return -1;
    if (page == nullptr) return stopAtNull ? 0 : ErrInvalid;
    if (!jni::CachePageFieldIds(env, page, &ids)) {
      env->DeleteLocalRef(page);
      return -1;
    }
    jni::PageSlice s;
    s.pageId = env->GetLongField(page, ids.pageId);
    s.validStart = env->GetIntField(page, ids.validStart);
    s.validLen = env->GetIntField(page, ids.validLen);
    jobject buf = env->GetObjectField(page, ids.bbuf);
    env->DeleteLocalRef(page);
    if (buf != nullptr) {
      s.base = jni::PinJavaPage(env, buf);
      if (s.base == nullptr) {
        env->DeleteLocalRef(buf);
        VORN_TRACE(TraceLevel::Error,
                   "page %lld of the array: its buffer is not a page lent by allocateByteBuf",
                   L(i));
        return ErrInvalid;
      }
      held->Keep(buf, s.base);
      s.capacity = env->GetDirectBufferCapacity(buf);
    }
    if (jni::CheckPageSlice(s) != 0) {
      VORN_TRACE(TraceLevel::Error,
                 "page %lld of the array: page %lld, validStart %lld, validLen %lld does not lie "
                 "within its buffer",
                 L(i), L(s.pageId), L(s.validStart), L(s.validLen));
      return ErrInvalid;
    }
    out->push_back(s);
  }
  return 0;
}

// The hint Java carries between reads: the chunk that held the last offset
// read, as that chunk's file offset (-1: none) and fid.
using ChunkHintIds = jni::ChunkHintFieldIds;

void ReadChunkHint(JNIEnv* env, jobject hint, const ChunkHintIds& ids, uint64_t chunkSize,
                   sfid* sf) {
  const jlong off = env->GetLongField(hint, ids.offset);
  sf->chunkIndex =
      off < 0 || chunkSize == 0 ? sfid::kNoChunk : static_cast<uint64_t>(off) / chunkSize;
  sf->cid = static_cast<uint32_t>(env->GetIntField(hint, ids.cid));
  sf->cinum = static_cast<uint32_t>(env->GetIntField(hint, ids.cinum));
  sf->uniq = static_cast<uint32_t>(env->GetIntField(hint, ids.uniq));
}

void WriteChunkHint(JNIEnv* env, jobject hint, const ChunkHintIds& ids, uint64_t chunkSize,
                    const sfid& sf) {
  const jlong off = sf.chunkIndex == sfid::kNoChunk || chunkSize == 0
                        ? -1
                        : static_cast<jlong>(sf.chunkIndex * chunkSize);
  env->SetLongField(hint, ids.offset, off);
  env->SetIntField(hint, ids.cid, static_cast<jint>(sf.cid));
  env->SetIntField(hint, ids.cinum, static_cast<jint>(sf.cinum));
  env->SetIntField(hint, ids.uniq, static_cast<jint>(sf.uniq));
}

// The pieces of the call's pages: batches of at most maxPages pages of
// consecutive file bytes, their vectors in *iov.
std::vector<TransferPiece> BatchPieces(const std::vector<jni::PageSlice>& slices, int maxPages,
                                       std::vector<struct iovec>* iov) {
  const std::vector<jni::PageBatch> batches =
      jni::CutIntoBatches(slices.data(), static_cast<int>(slices.size()), maxPages);
  size_t total = 0;
  for (const jni::PageBatch& b : batches) total += static_cast<size_t>(b.count);
  iov->resize(total);
  std::vector<TransferPiece> pieces;
  pieces.reserve(batches.size());
  size_t used = 0;
  for (const jni::PageBatch& b : batches) {
    TransferPiece p;
    p.offset = b.offset;
    p.length = b.length;
    p.niov = b.count;
    p.iov = iov->data() + used;
    jni::FillBatchIovs(slices.data(), b, p.iov);
    used += static_cast<size_t>(b.count);
    pieces.push_back(p);
  }
  return pieces;
}

// The open, regular file of a call, or null.
Inode* RegularFile(const jni::FileCall& file) {
  Inode* inode = file.get();
  if (inode == nullptr || !inode->IsValid() || inode->attr.filetype != FTRegular) return nullptr;
  return inode;
}

}  // namespace
}  // namespace fs
}  // namespace vorn

using vorn::fs::Inode;
using vorn::fs::TraceLevel;
using vorn::fs::VrnClient;
namespace fs = vorn::fs;
namespace jni = vorn::fs::jni;

extern "C" {

// Reads the pages' valid parts: bytes read; -(bytes + 1) when the end of
// the file was reached; 0 for no pages or a primary fid text that does not
// parse; 2147483647 for a handle that is not an open regular file, a page
// that does not lie within its buffer, and every failure of a read.
JNIEXPORT jint JNICALL Java_com_vorn_fs_jni_VornClient_readRPC(JNIEnv* env, jclass,
                                                               jlong clientHandle, jlong fileHandle,
                                                               jobjectArray pages, jlong readTill,
                                                               jobject chunkHint, jstring pfidText,
                                                               jlongArray addrs, jstring name,
                                                               jobject holder, jobject inodeAttrs) {
  VORN_JNI_TRY
  jni::ClientCall clientCall(clientHandle);
  VrnClient* client = clientCall.get();
  jni::FileCall fileCall(clientCall, fileHandle);
  Inode* inode = nullptr;
  if (fileHandle != 0 && client != nullptr) inode = fs::RegularFile(fileCall);
  VORN_TRACE(TraceLevel::Debug, " -- Enter JNI readRPC -- %s ",
             fileHandle ? fs::PathOf(inode) : "for openFid2");
  if (client == nullptr || (fileHandle != 0 && inode == nullptr)) {
    VORN_TRACE(TraceLevel::Debug, " -- Exit JNI readRPC -- %s, Invalid inode", fs::PathOf(inode));
    return fs::kReadFailed;
  }
  const jsize n = pages ? env->GetArrayLength(pages) : 0;
  if (n <= 0) {
    VORN_TRACE(TraceLevel::Debug, " -- Exit JNI readRPC -- %s numPages <= 0", fs::PathOf(inode));
    return 0;
  }

  fs::FidMsg fid;
  fid.set_cid(0);
  fid.set_cinum(0);
  fid.set_uniq(0);
  if (pfidText != nullptr) {
    jni::Utf8Chars text(env, pfidText);
    if (!text.ok()) return fs::kReadFailed;
    if (jni::ParseFid(text.get(), &fid) != 0) {
      VORN_TRACE(TraceLevel::Debug, " -- Exit JNI readRPC -- Invalid pfid %s", text.get());
      return 0;
    }
  }
  if (addrs != nullptr && fid.cid() != 0) {
    jni::LongArrayElements a(env, addrs);
    if (!a.ok()) return fs::kReadFailed;
    std::vector<uint32_t> ips;
    std::vector<uint16_t> ports;
    for (int i = 0; i < a.size(); ++i) {
      const uint64_t v = static_cast<uint64_t>(a.data()[i]);
      ips.push_back(static_cast<uint32_t>(v >> 32));
      ports.push_back(static_cast<uint16_t>(v & 0xffff));
    }
    if (!ips.empty())
      client->cidCache()->AddEntriesForCid(fid.cid(), static_cast<int>(ips.size()), ips.data(),
                                           ports.data(), false);
  }

  std::vector<jni::PageSlice> slices;
  fs::CallPages held(env);
  const int sliceRc = fs::ReadSlices(env, pages, true, &slices, &held);
  if (sliceRc != 0) {
    VORN_TRACE(TraceLevel::Debug, " -- Exit JNI readRPC -- %s err = %lld", fs::PathOf(inode),
               fs::L(sliceRc));
    return fs::kReadFailed;
  }
  if (slices.empty()) {
    VORN_TRACE(TraceLevel::Debug, " -- Exit JNI readRPC -- %s NULL page", fs::PathOf(inode));
    return 0;
  }
  jni::Utf8Chars nameChars(env, name);
  if (!nameChars.ok()) return fs::kReadFailed;

  fs::ChunkHintIds hintIds;
  fs::sfid hint;
  const bool haveHint =
      chunkHint != nullptr && jni::CacheChunkHintFieldIds(env, chunkHint, &hintIds);
  if (chunkHint != nullptr && !haveHint) return fs::kReadFailed;
  if (haveHint && inode != nullptr)
    fs::ReadChunkHint(env, chunkHint, hintIds, inode->chunkSize(), &hint);

  std::vector<struct iovec> iov;
  const std::vector<fs::TransferPiece> pieces =
      fs::BatchPieces(slices, jni::kMaxReadBatchPages, &iov);
  Inode* opened = nullptr;  // the file a read by fid opened
  if (inode == nullptr && !pieces.empty() &&
      pieces[0].offset + pieces[0].length > fs::kPrimaryRegionBytes) {
    // Past its first 64 KiB a file lies in chunks whose size only its
    // attributes tell: open it with a read of its first byte, then read
    // through the inode.
    char first;
    struct iovec one = {&first, 1};
    bool oneEof = false;
    uint64_t oneLocal = 0;
    const int rc = client->ReadRPC(nullptr, 0, 1, static_cast<uint64_t>(readTill), 1, &one, &oneEof,
                                   nullptr, &oneLocal, &fid, nameChars.get(), 0, &opened);
    if (rc < 0 || opened == nullptr) {
      VORN_TRACE(TraceLevel::Debug, " -- Exit JNI readRPC -- %s err = %lld", "for openFid2",
                 fs::L(rc));
      if (opened != nullptr) client->inodeTable()->Release(opened);
      return fs::kReadFailed;
    }
  }
  // A read through the handle sees the caller's own earlier writes.
  fs::ReadTarget target;
  target.inode = inode;
  target.hint = &hint;
  target.fid = &fid;
  target.name = nameChars.get();
  target.opened = &opened;
  const fs::ReadOutcome r =
      fs::ReadPieces(client, target, pieces.data(), static_cast<int>(pieces.size()),
                     static_cast<uint64_t>(readTill));
  if (r.error < 0) {
    VORN_TRACE(TraceLevel::Debug, " -- Exit JNI readRPC -- %s err = %lld",
               fs::PathOf(inode ? inode : opened), fs::L(r.error));
    // Nobody would ever close a file this call opened.
    if (opened != nullptr) client->inodeTable()->Release(opened);
    return fs::kReadFailed;
  }
  int64_t total = r.bytes;
  const bool eof = r.eof;

  Inode* handle = inode ? inode : opened;
  jfieldID fileptr = nullptr;
  const bool toHolder =
      holder != nullptr && handle != nullptr && jni::CacheFileptrFieldId(env, holder, &fileptr);
  jlong handleOut = fileHandle;
  if (opened != nullptr) {
    // Java closes only a handle it is told of: one it could not learn (no
    // holder nor attributes, or its client closing) is not kept.
    handleOut = toHolder || inodeAttrs != nullptr ? jni::RegisterOpenFile(clientCall, opened) : 0;
    if (handleOut == 0) {
      client->inodeTable()->Release(opened);
      handle = nullptr;
    }
  }
  if (haveHint && handle != nullptr)
    fs::WriteChunkHint(env, chunkHint, hintIds, handle->chunkSize(), hint);
  if (toHolder && handle != nullptr) env->SetLongField(holder, fileptr, handleOut);
  if (inodeAttrs != nullptr && handle != nullptr &&
      jni::GetInodeAttrFieldIDs(env, inodeAttrs, client, handle, handleOut) < 0 && !toHolder &&
      opened != nullptr) {
    // The attributes could not take the handle either.
    if (jni::TakeOpenFile(clientCall, handleOut) != nullptr) client->inodeTable()->Release(opened);
    handle = nullptr;
  }
  VORN_TRACE(TraceLevel::Debug, " -- Exit JNI readRPC -- %s ", fs::PathOf(handle));
  // A sum of batches below 2 GiB each could pass the int range only for
  // arrays beyond any Java page array's use; clamp rather than wrap.
  if (total > 0x7ffffffe) total = 0x7ffffffe;
  return eof ? static_cast<jint>(-(total + 1)) : static_cast<jint>(total);
  VORN_JNI_CATCH_HOLDER(env, holder, fs::kReadFailed)
}

// Writes the pages' valid parts through the write buffers: the file's
// sticky write error (0 when all is well), the negative code of a failed
// batch, -22 for a handle that is not an open regular file, an empty array
// or a page that does not lie within its buffer, or SetThreadUser's code.
JNIEXPORT jint JNICALL Java_com_vorn_fs_jni_VornClient_writeRPC(
    JNIEnv* env, jclass, jlong clientHandle, jlong fileHandle, jobjectArray pages,
    jlong flushOffset, jboolean flush, jobject userInfo) {
  VORN_JNI_TRY
  jni::ClientCall clientCall(clientHandle);
  VrnClient* client = clientCall.get();
  jni::FileCall fileCall(clientCall, fileHandle);
  Inode* inode = fs::RegularFile(fileCall);
  if (inode == nullptr) {
    const Inode* raw = fileCall.get();
    const fs::FidMsg none;
    const fs::FidMsg& f = raw ? raw->primaryFid() : none;
    VORN_TRACE(TraceLevel::Debug, "JNI writeRPC, Invalid inode: %llu.%llu.%llu", fs::U(f.cid()),
               fs::U(f.cinum()), fs::U(f.uniq()));
    return fs::kWriteRefused;
  }
  VORN_TRACE(TraceLevel::Debug, " -- Enter JNI writeRPC -- %s", fs::PathOf(inode));
  if (pages == nullptr || env->GetArrayLength(pages) <= 0) return fs::kWriteRefused;
  const int userRc = jni::SetThreadUser(env, client, userInfo);
  if (userRc != 0) return userRc;

  std::vector<jni::PageSlice> slices;
  fs::CallPages held(env);
  const int sliceRc = fs::ReadSlices(env, pages, false, &slices, &held);
  if (sliceRc != 0) return sliceRc < 0 ? sliceRc : -sliceRc;
  std::vector<struct iovec> iov;
  const std::vector<fs::TransferPiece> pieces =
      fs::BatchPieces(slices, jni::kMaxWriteBatchPages, &iov);
  const fs::WriteOutcome w =
      fs::WritePieces(client, inode, pieces.data(), static_cast<int>(pieces.size()), false);
  if (w.error < 0) {
    VORN_TRACE(TraceLevel::Debug, " -- Exit JNI writeRPC -- %s", fs::PathOf(inode));
    return jni::NegatedCode(-w.error);
  }
  VORN_TRACE(TraceLevel::Debug, " -- Exit JNI writeRPC -- %s", fs::PathOf(inode));
  if (flush == JNI_TRUE) inode->FlushAndWait(client, static_cast<uint64_t>(flushOffset));
  return jni::NegatedCode(-inode->writeError());
  VORN_JNI_CATCH(env, -vornJniCode)
}

// Sends the buffered writes below offset (0: all) and waits for them: the
// file's sticky write error, or -22 for a handle that is not open.
JNIEXPORT jint JNICALL Java_com_vorn_fs_jni_VornClient_flushJniBuffers(JNIEnv* env, jclass,
                                                                       jlong clientHandle,
                                                                       jlong fileHandle,
                                                                       jlong offset) {
  VORN_JNI_TRY
  jni::ClientCall clientCall(clientHandle);
  VrnClient* client = clientCall.get();
  jni::FileCall fileCall(clientCall, fileHandle);
  Inode* inode = fileCall.get();
  if (inode == nullptr) return -fs::ErrInvalid;
  VORN_TRACE(TraceLevel::Debug, " -- Enter JNI flushJniBuffers -- %s", fs::PathOf(inode));
  inode->FlushAndWait(client, static_cast<uint64_t>(offset));
  VORN_TRACE(TraceLevel::Debug, " -- Exit JNI flushJniBuffers -- ");
  return jni::NegatedCode(-inode->writeError());
  VORN_JNI_CATCH(env, -vornJniCode)
}

// Only "don't need" (0) is passed on; every other advice is 0 at once. -22
// for a handle that is not open or a negative range.
JNIEXPORT jint JNICALL Java_com_vorn_fs_jni_VornClient_adviseFile(JNIEnv* env, jclass,
                                                                  jlong clientHandle,
                                                                  jlong fileHandle, jint advice,
                                                                  jlong offset, jlong length) {
  VORN_JNI_TRY
  if (advice != 0) return 0;
  jni::ClientCall clientCall(clientHandle);
  VrnClient* client = clientCall.get();
  jni::FileCall fileCall(clientCall, fileHandle);
  Inode* inode = fileCall.get();
  if (inode == nullptr || offset < 0 || length < 0) return -fs::ErrInvalid;
  VORN_TRACE(TraceLevel::Debug, " -- Enter JNI advise DONTNEED-- %s", fs::PathOf(inode));
  const int rc = client->AdviseFile(inode, fs::AdviseDontNeed, static_cast<uint64_t>(offset),
                                    static_cast<uint64_t>(length));
  VORN_TRACE(TraceLevel::Debug, " -- Exit JNI advise DONTNEED-- ");
  return jni::CoreCode(rc);
  VORN_JNI_CATCH(env, -vornJniCode)
}

// Refreshes Java's copy of the file's attributes: the file size, or -1.
// Attributes past their life are fetched again first.
JNIEXPORT jlong JNICALL Java_com_vorn_fs_jni_VornClient_getAttrs(JNIEnv* env, jclass,
                                                                 jlong clientHandle,
                                                                 jlong fileHandle,
                                                                 jobject inodeAttrs) {
  VORN_JNI_TRY
  jni::ClientCall clientCall(clientHandle);
  VrnClient* client = clientCall.get();
  jni::FileCall fileCall(clientCall, fileHandle);
  Inode* inode = fileCall.get();
  VORN_TRACE(TraceLevel::Debug, " -- Enter JNI inode getAttrs -- %s ",
             inode ? fs::PathOf(inode) : "(null)");
  if (inode == nullptr) {
    if (clientCall.get() == nullptr) {
      jni::TraceRefusal("getAttrs", "client", clientHandle);
    } else {
      jni::TraceRefusal("getAttrs", "file", fileHandle);
    }
    return -1;
  }
  if (inodeAttrs == nullptr) {
    VORN_TRACE(TraceLevel::Error, "getAttrs: null attr for file %s", fs::PathOf(inode));
    return -1;
  }
  // Another process may have grown or cut the file since its attributes
  // came. Getattr answers from the cache within their life; a failed fetch
  // leaves the cached ones.
  fs::FileAttr now;
  client->Getattr(inode->primaryFid(), &now, nullptr);
  const jlong size =
      static_cast<jlong>(jni::GetInodeAttrFieldIDs(env, inodeAttrs, client, inode, fileHandle));
  VORN_TRACE(TraceLevel::Debug, " -- Exit JNI inode getAttrs -- %s fileSize = %llu",
             fs::PathOf(inode), fs::U(static_cast<uint64_t>(size)));
  return size;
  VORN_JNI_CATCH(env, -1)
}

// Flushes, waits and gives the handle back: 0, the first background write
// error (negative), or -22 for a handle that is not open (closed already).
JNIEXPORT jint JNICALL Java_com_vorn_fs_jni_VornClient_closeFile(JNIEnv* env, jclass,
                                                                 jlong clientHandle,
                                                                 jlong fileHandle) {
  VORN_JNI_TRY
  jni::ClientCall clientCall(clientHandle);
  VrnClient* client = clientCall.get();
  if (const Inode* completing = jni::TableCompletingOnThisThread()) {
    // A put's completion cannot close its own table: the close would wait
    // for the put, which waits for this completion.
    if (jni::FileCall(clientCall, fileHandle).get() == completing) return -fs::ErrInvalid;
  }
  // The handle is refused from here on; calls still in it finish first.
  // Nothing from here to the close allocates: Java has no handle left to
  // close again. (A flush that cannot allocate fails the write, which the
  // close returns, as every write failure.)
  Inode* inode = jni::TakeOpenFile(clientCall, fileHandle);
  if (inode == nullptr) return -fs::ErrInvalid;
  VORN_TRACE(TraceLevel::Debug, " -- Enter JNI closeFile -- %s", fs::PathOf(inode));
  // A table's rows put through this handle, and only those, are settled.
  const int rc = client->Close(inode, static_cast<uint64_t>(fileHandle));
  // The inode may name another file once closed: the handle, not its path.
  VORN_TRACE(TraceLevel::Debug, " -- Exit JNI closeFile -- file handle %lld",
             static_cast<long long>(fileHandle));
  vorn::fs::g_GTrace.FlushAll();
  return jni::NegatedCode(rc);
  VORN_JNI_CATCH(env, -vornJniCode)
}

}  // extern "C"
