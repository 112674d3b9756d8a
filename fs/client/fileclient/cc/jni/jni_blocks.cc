// getBlockInfo of com/vorn/fs/jni/VornClient: for a byte range of a file,
// the pieces it falls into (the first 64 KiB, then chunk by chunk) and the
// servers holding each, so that Java can place work near the data.
//
// Runs on the calling Java thread under the thread's current user.
#include <jni.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "fs/client/fileclient/cc/core/fidmap.h"
#include "fs/client/fileclient/cc/core/inode.h"
#include "fs/client/fileclient/cc/core/transfer.h"
#include "fs/client/fileclient/cc/core/vrnclient.h"
#include "fs/client/fileclient/cc/jni/jni_binding.h"
#include "fs/client/fileclient/cc/jni/jni_common.h"
#include "fs/client/fileclient/cc/jni/jni_results.h"
#include "fs/client/fileclient/cc/jni/jni_status.h"
#include "fs/client/fileclient/cc/jni/jni_texts.h"
#include "fs/common/errors.h"
#include "fs/common/gtrace.h"

VORN_TRACE_FILE(vorn::fs::FileId::JniVornClient, vorn::fs::TraceModule::JniCommon);

namespace vorn {
namespace fs {
namespace {

long long L(int64_t v) { return static_cast<long long>(v); }
unsigned long long U(uint64_t v) { return static_cast<unsigned long long>(v); }

// Where a chunk's data are, with its master as "host:port" (empty when
// unknown).
int Locate(VrnClient* client, Inode* inode, uint64_t offset, BlockLocation* loc) {
  const int rc = LocateBlock(client, inode, offset, loc);
  if (rc == 0 && !loc->master.empty())
    loc->master = jni::HostPortText(loc->master, loc->masterPort);
  return rc;
}

// The array of the range's pieces into *out (left null when the range lies
// past the end of the file); the code of the last step run.
int PiecesOf(JNIEnv* env, VrnClient* client, Inode* inode, const char* path, uint64_t start,
             uint64_t length, bool* usePriInOut, bool wantBlockCounts, jobjectArray* out) {
  bool& usePri = *usePriInOut;
  FileAttr attr;
  client->inodeTable()->CopyAttr(inode, &attr);
  const uint64_t chunkSize = attr.chunksize;
  if (chunkSize <= kPrimaryRegionBytes) usePri = true;
  const uint64_t off0 = start;
  uint64_t fsize = 0;
  int64_t n = 1;
  if (attr.IsRegularFile()) {
    fsize = attr.filesize;
    // Nothing of the file lies in the range: no array, no error.
    if ((fsize == 0 && !usePri) || off0 > fsize || (fsize != 0 && off0 == fsize)) return 0;
    n = inode->NumChunks(off0, length, usePri);
  }
  BlockLocation primary;
  int rc = Locate(client, inode, 0, &primary);
  if (rc != 0) {
    VORN_TRACE(TraceLevel::Error, "getBlockInfo failed for file %s, could not get primary's fidmap",
               path);
    return rc;
  }
  VORN_TRACE(TraceLevel::Debug, "getBlockInfo: %s, numChunks %llu, fsize %llu", path,
             U(static_cast<uint64_t>(n)), U(fsize));
  jclass cls = jni::BlockLocationClass();
  *out = cls && n >= 0 && n <= INT32_MAX ? env->NewObjectArray(static_cast<jsize>(n), cls, nullptr)
                                         : nullptr;
  if (*out == nullptr) {
    VORN_TRACE(TraceLevel::Error,
               "getBlockInfo failed for file %s, numBlocks %llu, filesize %llucould not create "
               "JNIBlockLocation object array",
               path, U(static_cast<uint64_t>(n)), U(fsize));
    return ErrNoMemory;
  }
  BlockLocation piece;
  // The code of the last step run is the call's.
  int last = 0;
  WalkBlockPieces(off0, length, chunkSize, fsize, usePri, n, [&](int64_t i, const BlockPiece& p) {
    const uint64_t off = p.offset;
    const uint64_t reqOff = p.lookAt;
    const uint64_t pieceLen = p.length;
    VORN_TRACE(TraceLevel::Debug,
               "getBlockInfo: File %s, chunk %lld offset %llu, reqOff %llu, toWrite %llu, "
               "chunkSize %llu",
               path, L(i), U(off), U(reqOff), U(pieceLen), U(chunkSize));
    last = Locate(client, inode, reqOff, &piece);
    if (last != 0) {
      VORN_TRACE(TraceLevel::Error, "getBlockInfo failed for file %s, could not get fidmap", path);
      return last;
    }
    jobject loc;
    if (!piece.hosts.empty() && piece.fid.cid() != 0) {
      VORN_TRACE(TraceLevel::Debug,
                 "getBlockInfo: File %s, Location %s for chunk %lld, offset %llu", path,
                 piece.master.c_str(), L(i), U(off));
      uint64_t blocks = 0;
      if (wantBlockCounts) {
        if (reqOff >= kPrimaryRegionBytes) {
          FileAttr pieceAttr;
          last = client->Getattr(piece.fid, &pieceAttr, nullptr);
          if (last == 0) {
            blocks = pieceAttr.nblocks;
          } else {
            VORN_TRACE(TraceLevel::Error,
                       "getBlockInfo: failed for file %s, Error %s( %lld), Could not get "
                       "attributes for fid at offset%llu",
                       path, ErrorString(last), L(last), U(reqOff));
          }
        } else {
          blocks = attr.nblocks;
        }
      }
      loc = jni::createJNIBlockLocation(env, piece.hosts, piece.ports, piece.master, off, pieceLen,
                                        piece.fid, blocks);
    } else {
      VORN_TRACE(
          TraceLevel::Debug,
          "getBlockInfo: File %s, NO LOCATION for chunk %lld, offset %llu, setting to pfid's", path,
          L(i), U(off));
      loc = jni::createJNIBlockLocation(env, primary.hosts, primary.ports, primary.master, off,
                                        pieceLen, piece.fid, 0);
    }
    if (loc == nullptr) return 1;  // a Java exception is pending
    env->SetObjectArrayElement(*out, static_cast<jsize>(i), loc);
    env->DeleteLocalRef(loc);
    return 0;
  });
  return last;
  return rc;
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

// The pieces of [start, start + length) of the file at path, with their
// servers; null (and code 0) when the range starts at or past the end of
// the file, or null with the code in the holder when the file cannot be
// opened or its locations cannot be had. A later piece whose location
// cannot be had ends the array with null elements.
JNIEXPORT jobjectArray JNICALL Java_com_vorn_fs_jni_VornClient_getBlockInfo(
    JNIEnv* env, jclass, jlong clientHandle, jstring path, jlong start, jlong length,
    jboolean usePrimary, jboolean wantBlockCounts, jobject holder) {
  VORN_JNI_TRY
  jni::ClientCall clientCall(clientHandle);
  VrnClient* client = clientCall.get();
  jni::Utf8Chars chars(env, path);
  if (!chars.ok() || chars.isNull()) {
    VORN_TRACE(TraceLevel::Error, "getBlockInfo failed, could not get name for path");
    if (!jni::ExceptionPending(env)) jni::SetErrorInfo(env, fs::ErrInvalid, holder);
    return nullptr;
  }
  bool usePri = usePrimary == JNI_TRUE;
  VORN_TRACE(TraceLevel::Debug,
             "-- Enter JNI getBlockInfo --  %s, start %lld, len %lld, usePri %lld", chars.get(),
             fs::L(start), fs::L(length), fs::L(usePri));
  int rc = 0;
  std::string trail;
  Inode* inode = nullptr;
  jobjectArray out = nullptr;
  if (client == nullptr) {
    jni::TraceRefusal("getBlockInfo", "client", clientHandle, chars.get());
    rc = fs::ErrInvalid;
  } else if (chars.length() == 0 || start < 0 || length < 0) {
    VORN_TRACE(TraceLevel::Error, "getBlockInfo failed, invalid path or range for %s", chars.get());
    rc = fs::ErrInvalid;
  } else {
    inode = client->Open(chars.get(), &rc, false, &trail, 0);
    if (inode == nullptr) {
      if (rc == 0) rc = fs::ErrIo;
      VORN_TRACE(rc == fs::ErrCrossCluster ? TraceLevel::Debug : TraceLevel::Error,
                 "getBlockInfo failed, Could not open file %s", chars.get());
    }
  }
  if (inode != nullptr)
    rc = fs::PiecesOf(env, client, inode, chars.get(), static_cast<uint64_t>(start),
                      static_cast<uint64_t>(length), &usePri, wantBlockCounts == JNI_TRUE, &out);
  VORN_TRACE(TraceLevel::Debug, "-- Exit getBlockInfo --  %s, start %lld, len %lld, usePri %lld",
             chars.get(), fs::L(start), fs::L(length), fs::L(usePri));
  if (rc != 0) jni::SetErrorInfo(env, jni::CoreCode(rc), holder, &trail, nullptr);
  if (inode != nullptr) client->Close(inode);
  return out;
  VORN_JNI_CATCH_HOLDER(env, holder, nullptr)
}

}  // extern "C"
