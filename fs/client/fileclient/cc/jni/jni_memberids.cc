// Member ids of the objects Java passes in, cached per role.
#include "fs/client/fileclient/cc/jni/jni_memberids.h"

#include <atomic>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "fs/client/fileclient/cc/core/credentials.h"
#include "fs/client/fileclient/cc/jni/jni_binding.h"
#include "fs/client/fileclient/cc/jni/jni_common.h"
#include "fs/client/fileclient/cc/jni/jni_handles.h"
#include "fs/client/fileclient/cc/jni/jni_members.h"
#include "fs/client/fileclient/cc/core/libstart.h"
#include "fs/client/fileclient/cc/core/vrnclient.h"
#include "fs/common/errors.h"
#include "fs/common/gtrace.h"
#include "fs/common/port/time.h"
#include "fs/common/port/userdb.h"
#include "fs/proto/fid.h"

VORN_TRACE_FILE(vorn::fs::FileId::JniVornClient, vorn::fs::TraceModule::JniCommon);

namespace vorn {
namespace fs {
namespace jni {

void TraceMissingMember(const char* member, const char* role) {
  VORN_TRACE(TraceLevel::Error, "Could not get the field %s of the %s object", member, role);
}

namespace {

const Member kErrorMembers[] = {
    {"error", "I", false},
    {"fileptr", "J", false},
};
const Member kTrailMembers[] = {{"trailpath", "Ljava/lang/String;", false}};
const Member kFidMembers[] = {{"fid", "Ljava/lang/String;", false}};
const Member kFileptrMembers[] = {{"fileptr", "J", false}};
const Member kPageMembers[] = {
    {"isCompressed", "Z", false}, {"bbuf", "Ljava/nio/ByteBuffer;", false},
    {"validStart", "I", false},   {"validLen", "I", false},
    {"pageId", "J", false},
};
const Member kChunkHintMembers[] = {
    {"cid", "I", false},
    {"cinum", "I", false},
    {"uniq", "I", false},
    {"offset", "J", false},
};
const Member kInodeAttrMembers[] = {
    {"cid", "I", false},      {"cinum", "I", false},     {"uniq", "I", false},
    {"filesize", "J", false}, {"chunksize", "J", false}, {"compress", "Z", false},
    {"filePtr", "J", false},
};
// In the order of the kUserInfo* bits.
const Member kUserInfoMembers[] = {
    {"IsImpersonatedUser", "()Z", true}, {"GetUserID", "()I", true},
    {"GetGroupIDList", "()[I", true},    {"SetUserID", "(I)V", true},
    {"SetGroupIDList", "([I)V", true},   {"userName", "Ljava/lang/String;", false},
};

#define VORN_MEMBERS(table) table, sizeof(table) / sizeof(table[0])
MemberIds g_ErrorIds(VORN_MEMBERS(kErrorMembers));
MemberIds g_TrailIds(VORN_MEMBERS(kTrailMembers));
MemberIds g_FidIds(VORN_MEMBERS(kFidMembers));
MemberIds g_FileptrIds(VORN_MEMBERS(kFileptrMembers));
MemberIds g_PageIds(VORN_MEMBERS(kPageMembers));
MemberIds g_ChunkHintIds(VORN_MEMBERS(kChunkHintMembers));
MemberIds g_InodeAttrIds(VORN_MEMBERS(kInodeAttrMembers));
MemberIds g_UserInfoIds(VORN_MEMBERS(kUserInfoMembers));
#undef VORN_MEMBERS

}  // namespace

bool CacheErrorFieldIds(JNIEnv* env, jobject holder, ErrorFieldIds* ids) {
  jfieldID f[2];
  if (!ResolveFields(env, holder, &g_ErrorIds, f, "error holder")) return false;
  ids->error = f[0];
  ids->fileptr = f[1];
  return true;
}

bool CacheTrailpathFieldId(JNIEnv* env, jobject holder, jfieldID* id) {
  jfieldID f[1];
  if (!ResolveFields(env, holder, &g_TrailIds, f, "error holder")) return false;
  *id = f[0];
  return true;
}

bool CacheFidFieldId(JNIEnv* env, jobject holder, jfieldID* id) {
  jfieldID f[1];
  if (!ResolveFields(env, holder, &g_FidIds, f, "error holder")) return false;
  *id = f[0];
  return true;
}

bool CacheFileptrFieldId(JNIEnv* env, jobject holder, jfieldID* id) {
  jfieldID f[1];
  if (!ResolveFields(env, holder, &g_FileptrIds, f, "error holder")) return false;
  *id = f[0];
  return true;
}

bool CachePageFieldIds(JNIEnv* env, jobject page, PageFieldIds* ids) {
  jfieldID f[5];
  if (!ResolveFields(env, page, &g_PageIds, f, "page")) return false;
  *ids = PageFieldIds{f[0], f[1], f[2], f[3], f[4]};
  return true;
}

bool CacheChunkHintFieldIds(JNIEnv* env, jobject hint, ChunkHintFieldIds* ids) {
  jfieldID f[4];
  if (!ResolveFields(env, hint, &g_ChunkHintIds, f, "chunk hint")) return false;
  *ids = ChunkHintFieldIds{f[0], f[1], f[2], f[3]};
  return true;
}

bool CacheInodeAttrFieldIds(JNIEnv* env, jobject attrs, InodeAttrFieldIds* ids) {
  jfieldID f[7];
  if (!ResolveFields(env, attrs, &g_InodeAttrIds, f, "InodeAttributes")) return false;
  *ids = InodeAttrFieldIds{f[0], f[1], f[2], f[3], f[4], f[5], f[6]};
  return true;
}

bool LookupUserInfoIds(JNIEnv* env, jobject userInfo, unsigned want, UserInfoIds* ids,
                       const char** missing) {
  void* out[6] = {};
  bool ok = g_UserInfoIds.Resolve(env, userInfo, want, out, missing);
  ids->isImpersonatedUser = static_cast<jmethodID>(out[0]);
  ids->getUserId = static_cast<jmethodID>(out[1]);
  ids->getGroupIdList = static_cast<jmethodID>(out[2]);
  ids->setUserId = static_cast<jmethodID>(out[3]);
  ids->setGroupIdList = static_cast<jmethodID>(out[4]);
  ids->userName = static_cast<jfieldID>(out[5]);
  return ok;
}

}  // namespace jni
}  // namespace fs
}  // namespace vorn
