// The scanner natives of com.vorn.fs.jni.VornTableTools: a Scanner per Java
// scanner, rows handed to Java as results whose read-only byte buffers
// point into the scanner's reply buffers (never copied).
//
// A close from another thread while a ScanNext runs (of the scanner, its
// table handle or its client) marks it closed; the ScanNext then hands out
// no row (its results' buffers are taken back, -22) and the scanner is
// freed as it leaves.
//
// Scanner handles are checked against a registry of the scanners handed
// out, each with the table it reads: a handle never handed out, already
// closed, or passed with another table is refused, so a second close is an
// error and never a double free. A scanner is used by one Java thread at a
// time; the natives take no lock of their own.
#include <jni.h>

#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "fs/client/fileclient/cc/core/calldiscipline.h"
#include "fs/client/fileclient/cc/core/inode.h"
#include "fs/client/fileclient/cc/core/libstart.h"
#include "fs/client/fileclient/cc/core/slowop.h"
#include "fs/client/fileclient/cc/jni/jni_binding.h"
#include "fs/client/fileclient/cc/jni/jni_common.h"
#include "fs/client/fileclient/cc/jni/jni_status.h"
#include "fs/client/fileclient/cc/jni/jni_tableobjects.h"
#include "fs/client/fileclient/cc/jni/jni_tablescan.h"
#include "fs/client/fileclient/cc/table/scanner.h"
#include "fs/client/fileclient/cc/table/table_state.h"
#include "fs/client/fileclient/cc/table/tablet_cache.h"
#include "fs/common/errors.h"
#include "fs/common/gtrace.h"
#include "fs/common/port/thread_owned.h"
#include "fs/proto/dbfilters.pb.h"

VORN_TRACE_FILE(vorn::fs::FileId::JniCommon, vorn::fs::TraceModule::JniCommon);

namespace vorn {
namespace fs {
namespace jni {

int ScanRowDecode(const ScanRowRef& ref, DecodedRow* row, std::vector<int32_t>* columnsPerFamily) {
  const auto* data = reinterpret_cast<const uint8_t*>(ref.data);
  // bufSize and every offset reach Java as ints.
  if (ref.keyLength > INT32_MAX || ref.valueLength > INT32_MAX - ref.keyLength) return -1;
  row->Reset(data);
  columnsPerFamily->clear();
  uint64_t off = ref.keyLength;
  for (uint32_t f = 0; f < ref.familyCount; f++) {
    if (ref.familyLengths[f] < 0) return -1;
    const auto len = static_cast<uint64_t>(ref.familyLengths[f]);
    if (len > ref.keyLength + ref.valueLength - off) return -1;
    int32_t columns = 0;
    if (row->DecodeFamily(data + off, len, &columns) != 0) return -1;
    columnsPerFamily->push_back(columns);
    off += len;
  }
  return off == ref.keyLength + ref.valueLength ? 0 : -1;
}

uint32_t ScanRowsToAsk(jint wanted, jsize resultSlots) {
  if (wanted <= 0 || resultSlots <= 0) return 0;
  uint32_t n = static_cast<uint32_t>(wanted);
  if (n > static_cast<uint32_t>(resultSlots)) n = static_cast<uint32_t>(resultSlots);
  return n > kMaxScanRows ? kMaxScanRows : n;
}

namespace {

using ll = long long;
using ull = unsigned long long;

// The scanners Java holds, each owned by the table handle it was made on.
// A call pins its scanner; a close frees it once no call is in it.
void DestroyScanner(void* obj) {
  auto* s = static_cast<Scanner*>(obj);
  s->Release();
  delete s;
}
HandleTable g_Scanners(&DestroyScanner);

// The descriptors of calls of up to kScanStackRows rows: one array per
// thread, kept for its next call, so the common case allocates nothing
// and keeps 192 KiB off the Java thread's stack.
void DeleteDescriptors(void* p) { delete[] static_cast<ScanRowRef*>(p); }
port::ThreadOwned g_Descriptors(&DeleteDescriptors);

ScanRowRef* ThreadDescriptors() {
  auto* mine = static_cast<ScanRowRef*>(g_Descriptors.Get());
  if (mine == nullptr) {
    mine = new (std::nothrow) ScanRowRef[kScanStackRows];
    if (mine != nullptr && !g_Descriptors.Set(mine)) {
      delete[] mine;
      mine = nullptr;
    }
  }
  return mine;
}

ull Cid(const Inode* t) { return t->primaryFid().cid(); }
ull Cinum(const Inode* t) { return t->primaryFid().cinum(); }
ull Uniq(const Inode* t) { return t->primaryFid().uniq(); }



// A Java byte array's bytes; false for a null array or one that cannot be
// read.
bool CopyRow(JNIEnv* env, jbyteArray a, std::string* out) {
  return a != nullptr && AppendBytes(env, a, out);
}

// Hands one row to a result object: bbuf, bufSize and keyLength, the six
// cell arrays, cfIds and cellsPerFamily. 0, -22 for a row that does not
// decode, -12 when Java memory runs out (no exception left pending).
int FillResult(JNIEnv* env, jobject result, const ResultFieldIds& ids, const ScanRowRef& ref,
               DecodedRow* row, std::vector<int32_t>* perFamily) {
  if (ScanRowDecode(ref, row, perFamily) != 0) return -ErrInvalid;
  const jlong size = static_cast<jlong>(ref.keyLength + ref.valueLength);
  jobject bbuf = NewRowBuffer(env, ref.data, size);
  if (bbuf == nullptr) return -ErrNoMemory;
  env->SetObjectField(result, ids.bbuf, bbuf);
  env->DeleteLocalRef(bbuf);
  env->SetIntField(result, ids.bufSize, static_cast<jint>(size));
  env->SetIntField(result, ids.keyLength, static_cast<jint>(ref.keyLength));

  const auto families = static_cast<jsize>(ref.familyCount);
  jintArray cfIds = env->NewIntArray(families);
  jintArray cells = cfIds == nullptr ? nullptr : env->NewIntArray(families);
  if (cells == nullptr) {
    env->ExceptionClear();
    if (cfIds != nullptr) env->DeleteLocalRef(cfIds);
    return -ErrNoMemory;
  }
  if (families > 0) {
    env->SetIntArrayRegion(cfIds, 0, families, ref.familyIds);
    env->SetIntArrayRegion(cells, 0, families, perFamily->data());
  }
  int rc = SetResult(env, result, *row);
  if (rc == 0) {
    env->SetObjectField(result, ids.cfIds, cfIds);
    env->SetObjectField(result, ids.cellsPerFamily, cells);
  }
  env->DeleteLocalRef(cfIds);
  env->DeleteLocalRef(cells);
  return NegatedCode(rc);
}

// Takes back the rows handed to results[0..n): their buffers would point
// into memory the scanner's close frees.
void WithdrawResults(JNIEnv* env, jobjectArray results, uint32_t n, const ResultFieldIds& ids) {
  for (uint32_t k = 0; k < n; k++) {
    jobject r = env->GetObjectArrayElement(results, static_cast<jsize>(k));
    if (r == nullptr) continue;
    env->SetObjectField(r, ids.bbuf, nullptr);
    env->SetIntField(r, ids.bufSize, 0);
    env->DeleteLocalRef(r);
  }
}

// Tells Java why GetScanner failed (or 0: it did not): the code, positive,
// into the scan object's int "status" when its class has one. A scan
// object without it (only the Part's fields) is left as it is.
void ReportScanStatus(JNIEnv* env, jobject scan, int code) {
  if (scan == nullptr) return;
  jclass cls = env->GetObjectClass(scan);
  jfieldID status = cls != nullptr ? env->GetFieldID(cls, "status", "I") : nullptr;
  if (cls != nullptr) env->DeleteLocalRef(cls);
  if (status == nullptr) {
    env->ExceptionClear();
    return;
  }
  env->SetIntField(scan, status, HolderCode(code));
}

// The first null element of results[0..n), or n.
uint32_t FirstNullResult(JNIEnv* env, jobjectArray results, uint32_t n) {
  for (uint32_t k = 0; k < n; k++) {
    jobject r = env->GetObjectArrayElement(results, static_cast<jsize>(k));
    if (r == nullptr || ExceptionPending(env)) {
      env->ExceptionClear();
      if (r != nullptr) env->DeleteLocalRef(r);
      return k;
    }
    env->DeleteLocalRef(r);
  }
  return n;
}

}  // namespace

jlong RegisterScanner(Scanner* scanner, jlong table) { return g_Scanners.Add(scanner, table); }

void CloseTableScanners(jlong table) { g_Scanners.CloseOwnedBy(table); }

size_t OpenScanners() { return g_Scanners.Size(); }

}  // namespace jni
}  // namespace fs
}  // namespace vorn

using vorn::fs::ErrInvalid;
using vorn::fs::ErrIo;
using vorn::fs::ErrNoMemory;
using vorn::fs::Inode;
using vorn::fs::Scanner;
using vorn::fs::ScanRowRef;
using vorn::fs::TraceLevel;
using vorn::fs::VrnClient;
using vorn::fs::jni::ll;
using vorn::fs::jni::ull;
namespace jni = vorn::fs::jni;

extern "C" {

JNIEXPORT jlong JNICALL Java_com_vorn_fs_jni_VornTableTools_GetScanner(JNIEnv* env, jclass,
                                                                       jlong client, jlong table,
                                                                       jobject scan) {
  VORN_JNI_TRY
  jni::TableCall tcall(client, table);
  VrnClient* c = tcall.client();
  Inode* t = tcall.table();
  if (t == nullptr) {
    tcall.TraceRefused("GetScanner");
    jni::ReportScanStatus(env, scan, ErrInvalid);
    return 0;
  }
  if (vorn::fs::TakeFlushError(t, tcall.owner()) != 0) {
    VORN_TRACE(TraceLevel::Error,
               "Failing the scanner create operation for table %s because periodic flusher had "
               "errors on %llu.%llu.%llu",
               t->path(), jni::Cid(t), jni::Cinum(t), jni::Uniq(t));
    jni::ReportScanStatus(env, scan, ErrIo);
    return 0;
  }
  jni::ScanObjectFieldIds ids;
  if (scan == nullptr || !jni::CacheScanObjectFieldIds(env, scan, &ids)) {
    VORN_TRACE(TraceLevel::Error, "Invalid scan request for table %s. Empty scan object received.",
               t->path());
    jni::ReportScanStatus(env, scan, ErrInvalid);
    return 0;
  }
  VORN_TRACE(TraceLevel::Debug, "-- Enter JNI GetScanner -- table %s fid = %llu.%llu.%llu",
             t->path(), jni::Cid(t), jni::Cinum(t), jni::Uniq(t));
  // Every failure below destroys the scanner with the holder.
  std::unique_ptr<Scanner> s(new (std::nothrow) Scanner());
  if (!s) {
    VORN_TRACE(TraceLevel::Error, "Failed to allocate a scanner for table %s", t->path());
    jni::ReportScanStatus(env, scan, ErrNoMemory);
    return 0;
  }

  // No constraint object reads whole rows, as the service's defaults have it.
  vorn::fs::RowConstraint rc;
  jobject rcObj = env->GetObjectField(scan, ids.rowConstraint);
  const bool hasConstraint = rcObj != nullptr;
  const int rcErr = hasConstraint ? jni::FillRowConstraint(env, rcObj, &rc, true) : 0;
  if (rcObj != nullptr) env->DeleteLocalRef(rcObj);
  if (rcErr != 0) {
    jni::ReportScanStatus(env, scan, ErrInvalid);
    return 0;
  }

  auto filterBytes = static_cast<jbyteArray>(env->GetObjectField(scan, ids.filter));
  std::string filterText;
  const bool filterRead = jni::AppendBytes(env, filterBytes, &filterText);
  if (filterBytes != nullptr) env->DeleteLocalRef(filterBytes);
  if (!filterText.empty() || !filterRead) {
    vorn::fs::FilterMsg filter;
    if (!filterRead || !filter.ParseFromString(filterText)) {
      VORN_TRACE(TraceLevel::Error, "Failed to parse filter object for table %s", t->path());
      jni::ReportScanStatus(env, scan, ErrInvalid);
      return 0;
    }
    s->SetFilter(filter);
  }

  auto startObj = static_cast<jbyteArray>(env->GetObjectField(scan, ids.startRow));
  auto stopObj = static_cast<jbyteArray>(env->GetObjectField(scan, ids.stopRow));
  std::string start, stop;
  const bool rowsRead = jni::CopyRow(env, startObj, &start) && jni::CopyRow(env, stopObj, &stop);
  if (startObj != nullptr) env->DeleteLocalRef(startObj);
  if (stopObj != nullptr) env->DeleteLocalRef(stopObj);
  if (!rowsRead) {
    // An open end is an empty array; null is a caller's mistake.
    VORN_TRACE(TraceLevel::Error, "Invalid scan request for table %s: %s", t->path(),
               "a null or unreadable start or stop row");
    jni::ReportScanStatus(env, scan, ErrInvalid);
    return 0;
  }
  VORN_TRACE(TraceLevel::Debug, "GetScanner: table %s, startkeyLen = %lld, stopkeyLen = %lld",
             t->path(), static_cast<ll>(start.size()), static_cast<ll>(stop.size()));
  if (rc.has_min_timestamp()) {
    VORN_TRACE(TraceLevel::Debug, "GetScanner: minTimestamp = %lld",
               static_cast<ll>(rc.min_timestamp()));
  }
  if (rc.has_max_timestamp()) {
    VORN_TRACE(TraceLevel::Debug, "GetScanner: maxTimestamp = %lld",
               static_cast<ll>(rc.max_timestamp()));
  }
  const bool flushFirst = env->GetBooleanField(scan, ids.shouldFlush) == JNI_TRUE;
  const int32_t err = s->Init(c, t, start.data(), start.size(), stop.data(), stop.size(),
                              hasConstraint ? &rc : nullptr, flushFirst);
  if (err != 0) {
    if (err == -vorn::fs::ErrBulkLoadMode) {
      VORN_TRACE(TraceLevel::Error,
                 "Cannot create scanner since the bulkload attribute is set on the table");
    }
    VORN_TRACE(TraceLevel::Error, "Failed to init scanner for table %s, error = %s(%lld)",
               t->path(), vorn::fs::ErrorString(err), static_cast<ll>(err));
    s->Release();
    jni::ReportScanStatus(env, scan, -err);
    return 0;
  }
  jni::ReportScanStatus(env, scan, 0);
  Scanner* handed = s.release();
  VORN_TRACE(TraceLevel::Debug, "-- Exit JNI GetScanner -- table %s, scanner=%p", t->path(),
             static_cast<void*>(handed));
  return jni::RegisterScanner(handed, table);
  VORN_JNI_CATCH(env, 0)
}

JNIEXPORT jint JNICALL Java_com_vorn_fs_jni_VornTableTools_ScanNext(JNIEnv* env, jclass,
                                                                    jlong client, jlong table,
                                                                    jlong scanner, jint rows,
                                                                    jobjectArray results) {
  VORN_JNI_TRY
  jni::TableCall tcall(client, table);
  Inode* t = tcall.table();
  if (t == nullptr) return -ErrInvalid;
  if (vorn::fs::TakeFlushError(t, tcall.owner()) != 0) return -ErrIo;
  jni::Pinned<Scanner> pin(&jni::g_Scanners, scanner, table);
  Scanner* s = pin.get();
  if (s == nullptr) {
    jni::TraceRefusal("ScanNext", "scanner", scanner, t->path());
    return -ErrInvalid;
  }
  VORN_TRACE(TraceLevel::Debug, "-- Enter JNI ScanNext -- table %s, rows = %lld, scanner = %lld",
             t->path(), static_cast<ll>(rows), static_cast<ll>(scanner));
  const vorn::fs::SlowOpTimer whole;

  // Never more rows than Java can take: a row the scanner hands out is
  // consumed, so one without a result object would be lost.
  if (rows < 0) return -ErrInvalid;
  const jsize slots = results == nullptr ? 0 : env->GetArrayLength(results);
  const uint32_t wanted = jni::ScanRowsToAsk(rows, slots);
  if (rows > 0 && (wanted == 0 || jni::FirstNullResult(env, results, wanted) < wanted)) {
    VORN_TRACE(TraceLevel::Error, "Mismatch in number of rows in a scan request for table %s",
               t->path());
    return -ErrInvalid;
  }

  int32_t result = 0;
  uint32_t got = 0;
  std::unique_ptr<ScanRowRef[]> heap;
  ScanRowRef* refs = nullptr;
  if (wanted <= jni::kScanStackRows) {
    refs = jni::ThreadDescriptors();
  } else {
    heap.reset(new (std::nothrow) ScanRowRef[wanted]);
    refs = heap.get();
  }
  if (wanted > 0 && refs == nullptr) {
    result = -ErrNoMemory;
  } else if (wanted > 0) {
    result = s->Next(wanted, refs, &got);
    if (result != 0) {
      VORN_TRACE(TraceLevel::Error,
                 "Scanner failed to get %lld rows error = %lld fid %llu.%llu.%llu",
                 static_cast<ll>(wanted), static_cast<ll>(result), jni::Cid(t), jni::Cinum(t),
                 jni::Uniq(t));
    }
  }

  const vorn::fs::SlowOpTimer decoding;
  jni::DecodedRow row;
  std::vector<int32_t> perFamily;
  jni::ResultFieldIds ids;
  uint32_t filled = 0;
  for (uint32_t k = 0; k < got; k++) {
    jobject r = env->GetObjectArrayElement(results, static_cast<jsize>(k));
    int rc = 0;
    if (r == nullptr || !jni::CacheResultFieldIds(env, r, &ids)) {
      env->ExceptionClear();
      VORN_TRACE(TraceLevel::Error, "Mismatch in number of rows in a scan request for table %s",
                 t->path());
      rc = -ErrInvalid;
    } else {
      rc = jni::FillResult(env, r, ids, refs[k], &row, &perFamily);
      filled = k + 1;
      if (rc == -ErrInvalid) {
        VORN_TRACE(TraceLevel::Error, "Decoder failed for table %s, row # %lld", t->path(),
                   static_cast<ll>(k));
      }
    }
    if (r != nullptr) env->DeleteLocalRef(r);
    if (rc != 0) {
      result = rc;
      break;
    }
  }
  row.Reset(nullptr);
  // A close that came while the rows were fetched or handed out frees
  // their buffers as this call leaves: Java must not get them. A close of
  // the table or its client waits for this call and then frees the scanner.
  const bool scannerKept = pin.Leave();
  if (!scannerKept || !tcall.stillOpen()) {
    VORN_TRACE(TraceLevel::Error, "Scanner of table %s closed during ScanNext", t->path());
    jni::WithdrawResults(env, results, filled, ids);
    result = -ErrInvalid;
  }
  const int64_t decodeMs = decoding.Reached();
  if (decodeMs >= 0) {
    VORN_TRACE(TraceLevel::Error, "Scan() decoding for table %s, numRows %lld, took %lld ms",
               t->path(), static_cast<ll>(got), static_cast<ll>(decodeMs));
  }
  const int64_t ms = whole.Reached();
  if (ms >= 0) {
    VORN_TRACE(TraceLevel::Error, "Scan() operation for table %s took %lld ms", t->path(),
               static_cast<ll>(ms));
  }
  VORN_TRACE(TraceLevel::Debug,
             "-- Exit JNI ScanNext -- table %s, rows = %lld, scanner = %lld, error = %lld",
             t->path(), static_cast<ll>(got), static_cast<ll>(scanner), static_cast<ll>(result));
  return result;
  VORN_JNI_CATCH(env, -vornJniCode)
}

JNIEXPORT jint JNICALL Java_com_vorn_fs_jni_VornTableTools_ScannerClearOldBuffer(JNIEnv* env, jclass,
                                                                                 jlong client,
                                                                                 jlong table,
                                                                                 jlong scanner) {
  VORN_JNI_TRY
  jni::TableCall tcall(client, table);
  Inode* t = tcall.table();
  if (t == nullptr) return -ErrInvalid;
  if (vorn::fs::TakeFlushError(t, tcall.owner()) != 0) return -ErrIo;
  jni::Pinned<Scanner> pin(&jni::g_Scanners, scanner, table);
  Scanner* s = pin.get();
  if (s == nullptr) {
    jni::TraceRefusal("ScannerClearOldBuffer", "scanner", scanner, t->path());
    return -ErrInvalid;
  }
  s->ClearOldBuffer();
  return 0;
  VORN_JNI_CATCH(env, -vornJniCode)
}

JNIEXPORT jint JNICALL Java_com_vorn_fs_jni_VornTableTools_ScannerClose(JNIEnv* env, jclass,
                                                                        jlong client, jlong table,
                                                                        jlong scanner) {
  VORN_JNI_TRY
  jni::TableCall tcall(client, table);
  Inode* t = tcall.table();
  if (t == nullptr) {
    // The client's own table, closed before its scanner: the scanner can
    // never be used again, so it goes rather than leave its buffers behind.
    // Table handle 0 names no table (and no owner to match).
    if (tcall.clientLive() && table != 0) jni::g_Scanners.Close(scanner, table);
    return -ErrInvalid;
  }
  // The error is consumed: the scanner stays open for the next close.
  if (vorn::fs::TakeFlushError(t, tcall.owner()) != 0) return -ErrIo;
  if (!jni::g_Scanners.Close(scanner, table)) {
    jni::TraceRefusal("ScannerClose", "scanner", scanner, t->path());
    return -ErrInvalid;
  }
  return 0;
  VORN_JNI_CATCH(env, -vornJniCode)
}

}  // extern "C"
