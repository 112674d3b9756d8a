// The natives of com.vorn.fs.jni.ResultProbe (a Java test class): each
// builds one result object through the library's builders from the values
// Java passes, for a test of every constructor position.
#include <jni.h>

#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "fs/client/fileclient/cc/core/fileattr.h"
#include "fs/client/fileclient/cc/jni/jni_binding.h"
#include "fs/client/fileclient/cc/jni/jni_common.h"
#include "fs/client/fileclient/cc/jni/jni_results.h"
#include "fs/client/fileclient/cc/core/vrnclient.h"

namespace {

namespace jni = vorn::fs::jni;

vorn::fs::FidMsg Fid(jint cid, jint cinum, jint uniq) {
  vorn::fs::FidMsg f;
  f.set_cid(static_cast<uint32_t>(cid));
  f.set_cinum(static_cast<uint32_t>(cinum));
  f.set_uniq(static_cast<uint32_t>(uniq));
  return f;
}

std::vector<std::string> Strings(JNIEnv* env, jobjectArray a) {
  std::vector<std::string> out;
  for (jsize i = 0; a != nullptr && i < env->GetArrayLength(a); i++) {
    jstring s = static_cast<jstring>(env->GetObjectArrayElement(a, i));
    {
      jni::Utf8Chars c(env, s);
      out.push_back(c.get() != nullptr ? c.get() : "");
    }
    env->DeleteLocalRef(s);
  }
  return out;
}

// Throws what the guard tests ask for: 1 an allocation failure, 2 another
// standard exception, 3 something that is not one; else nothing.
jint ThrowKind(jint kind) {
  if (kind == 1) throw std::bad_alloc();
  if (kind == 2) throw std::runtime_error("probe failure");
  if (kind == 3) throw kind;
  return 0;
}

}  // namespace

extern "C" {

JNIEXPORT jint JNICALL Java_com_vorn_fs_jni_ResultProbe_cacheClasses(JNIEnv* env, jclass) {
  return jni::CacheAndRef(env);
}

// ints: filetype, filesubtype, replication, mode, uid, gid, compression
// type, cid, cinum, uniq, link cid, link cinum, link uniq, link type.
JNIEXPORT jobject JNICALL Java_com_vorn_fs_jni_ResultProbe_fileStatus(
    JNIEnv* env, jclass, jstring cluster, jlong size, jlong chunkSize, jlong mtime, jlong atime,
    jintArray ints, jboolean compress, jboolean wire, jstring volName, jstring path,
    jboolean qualify, jstring alternate) {
  jni::IntArrayElements v(env, ints);
  if (v.size() != 14) return nullptr;
  vorn::fs::FileAttr attr;
  attr.filesize = static_cast<uint64_t>(size);
  attr.chunksize = static_cast<uint64_t>(chunkSize);
  attr.mtime = static_cast<uint64_t>(mtime);
  attr.atime = static_cast<uint64_t>(atime);
  attr.filetype = v.data()[0];
  attr.filesubtype = v.data()[1];
  attr.replication = v.data()[2];
  attr.mode = v.data()[3];
  attr.uid = static_cast<uint32_t>(v.data()[4]);
  attr.gid = static_cast<uint32_t>(v.data()[5]);
  attr.compression_type = static_cast<uint8_t>(v.data()[6]);
  attr.fid = Fid(v.data()[7], v.data()[8], v.data()[9]);
  attr.compress = compress ? 1 : 0;
  attr.wire_encrypt = wire ? 1 : 0;
  jni::Utf8Chars vol(env, volName);
  if (volName != nullptr) {
    attr.SetVolLink(vol.get(), Fid(v.data()[10], v.data()[11], v.data()[12]),
                    static_cast<uint32_t>(v.data()[13]));
  }
  jni::Utf8Chars name(env, cluster);
  jni::Utf8Chars chars(env, path);
  jni::Utf8Chars alt(env, alternate);
  // A client that is never connected (and keeps no OpenClient object):
  // the builder reads its prefix.
  vorn::fs::VrnClient client(name.get(), nullptr);
  return jni::createJNIFileStatus(env, &client, path, attr, nullptr, qualify, chars.get(),
                                  alt.get());
}

JNIEXPORT jobject JNICALL Java_com_vorn_fs_jni_ResultProbe_blockLocation(
    JNIEnv* env, jclass, jobjectArray hosts, jintArray ports, jstring master, jlong offset,
    jlong length, jint cid, jint cinum, jint uniq, jlong blocks) {
  std::vector<std::string> h = Strings(env, hosts);
  std::vector<uint16_t> p;
  {
    jni::IntArrayElements v(env, ports);
    for (int i = 0; i < v.size(); i++) p.push_back(static_cast<uint16_t>(v.data()[i]));
  }
  jni::Utf8Chars m(env, master);
  return jni::createJNIBlockLocation(env, h, p, m.get() != nullptr ? m.get() : "",
                                     static_cast<uint64_t>(offset), static_cast<uint64_t>(length),
                                     Fid(cid, cinum, uniq), static_cast<uint64_t>(blocks));
}

JNIEXPORT jobject JNICALL Java_com_vorn_fs_jni_ResultProbe_fsStatus(JNIEnv* env, jclass,
                                                                    jlong capacity, jlong used) {
  return jni::createJNIFsStatus(env, static_cast<uint64_t>(capacity), static_cast<uint64_t>(used));
}

// The boundary guard's forms, each around a body that throws `kind`
// (ThrowKind): a native with a holder (its failure value -1), one that
// throws (-2), one with neither (-3).
JNIEXPORT jint JNICALL Java_com_vorn_fs_jni_ResultProbe_guardedWithHolder(JNIEnv* env, jclass,
                                                                          jint kind,
                                                                          jobject holder) {
  VORN_JNI_TRY
  return ThrowKind(kind);
  VORN_JNI_CATCH_HOLDER(env, holder, -1)
}

JNIEXPORT jint JNICALL Java_com_vorn_fs_jni_ResultProbe_guardedThrowing(JNIEnv* env, jclass,
                                                                        jint kind) {
  VORN_JNI_TRY
  return ThrowKind(kind);
  VORN_JNI_CATCH_THROW(env, -2)
}

JNIEXPORT jint JNICALL Java_com_vorn_fs_jni_ResultProbe_guardedPlain(JNIEnv* env, jclass,
                                                                     jint kind) {
  VORN_JNI_TRY
  return ThrowKind(kind);
  VORN_JNI_CATCH(env, -vornJniCode)
}

}  // extern "C"
