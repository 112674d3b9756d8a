// Member ids of the objects Java passes in, cached per role. Part of the
// natives' common ground (jni_binding.h), which includes it.
#ifndef VORN_FS_CLIENT_FILECLIENT_CC_JNI_MEMBERIDS_H_
#define VORN_FS_CLIENT_FILECLIENT_CC_JNI_MEMBERIDS_H_

#include <jni.h>

namespace vorn {
namespace fs {
namespace jni {

// Members of objects Java passes in. Each set is looked up once, from the
// first object of its role (under g_LibMutex), together with a reference to
// that object's class. For a later object of the same class the cached ids
// serve; an object of another class has them looked up on its own class
// for that call. False when the object is null or lacks a member (the
// NoSuchFieldError is cleared and the failure traced): the caller returns
// its failure value.

// The error holder: "error" I and "fileptr" J.
struct ErrorFieldIds {
  jfieldID error = nullptr;
  jfieldID fileptr = nullptr;
};
bool CacheErrorFieldIds(JNIEnv* env, jobject holder, ErrorFieldIds* ids);
// "trailpath" Ljava/lang/String;
bool CacheTrailpathFieldId(JNIEnv* env, jobject holder, jfieldID* id);
// "fid" Ljava/lang/String;
bool CacheFidFieldId(JNIEnv* env, jobject holder, jfieldID* id);
// "fileptr" J alone, for the natives that hand back an open-file handle.
bool CacheFileptrFieldId(JNIEnv* env, jobject holder, jfieldID* id);

// A Java page (com/vorn/fs/jni/Page).
struct PageFieldIds {
  jfieldID isCompressed = nullptr;  // Z
  jfieldID bbuf = nullptr;          // Ljava/nio/ByteBuffer;
  jfieldID validStart = nullptr;    // I
  jfieldID validLen = nullptr;      // I
  jfieldID pageId = nullptr;        // J
};
bool CachePageFieldIds(JNIEnv* env, jobject page, PageFieldIds* ids);

// A chunk hint: the fid of the chunk last read and its offset.
struct ChunkHintFieldIds {
  jfieldID cid = nullptr;     // I
  jfieldID cinum = nullptr;   // I
  jfieldID uniq = nullptr;    // I
  jfieldID offset = nullptr;  // J
};
bool CacheChunkHintFieldIds(JNIEnv* env, jobject hint, ChunkHintFieldIds* ids);

// An InodeAttributes object's fields.
struct InodeAttrFieldIds {
  jfieldID cid = nullptr;        // I
  jfieldID cinum = nullptr;      // I
  jfieldID uniq = nullptr;       // I
  jfieldID filesize = nullptr;   // J
  jfieldID chunksize = nullptr;  // J
  jfieldID compress = nullptr;   // Z
  jfieldID filePtr = nullptr;    // J
};
bool CacheInodeAttrFieldIds(JNIEnv* env, jobject attrs, InodeAttrFieldIds* ids);

// A user-info object (VornUserInfo).
struct UserInfoIds {
  jmethodID isImpersonatedUser = nullptr;  // ()Z
  jmethodID getUserId = nullptr;           // ()I
  jmethodID getGroupIdList = nullptr;      // ()[I
  jmethodID setUserId = nullptr;           // (I)V
  jmethodID setGroupIdList = nullptr;      // ([I)V
  jfieldID userName = nullptr;             // Ljava/lang/String;
};
// The ids, by name: the first member the object lacks is named in *missing
// (one of the names above, "IsImpersonatedUser", "GetUserID", ...), so
// that each native can say which one. Only the members in `want` (bits of
// kUserInfo*) are required.
constexpr unsigned kUserInfoIsImpersonated = 0x1;
constexpr unsigned kUserInfoGetUserId = 0x2;
constexpr unsigned kUserInfoGetGroupIds = 0x4;
constexpr unsigned kUserInfoSetUserId = 0x8;
constexpr unsigned kUserInfoSetGroupIds = 0x10;
constexpr unsigned kUserInfoUserName = 0x20;
bool LookupUserInfoIds(JNIEnv* env, jobject userInfo, unsigned want, UserInfoIds* ids,
                       const char** missing);

}  // namespace jni
}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_CLIENT_FILECLIENT_CC_JNI_MEMBERIDS_H_
