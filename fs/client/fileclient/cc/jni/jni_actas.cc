// Acting as the user a Java user-info object names, for one call.
#include "fs/client/fileclient/cc/jni/jni_actas.h"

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

// Works through its checks first and changes the thread's user only in a return statement, so a
// refusal or a failed Java call leaves the previous user in place. Methods are looked up in two
// steps: an object that is not impersonated never needs its uid and group methods.
int SetThreadUser(JNIEnv* env, VrnClient* client, jobject userInfo) {
  VORN_TRACE(TraceLevel::Debug, "SetThreadUser: Obtaining the object info for UserInfo object %p",
             static_cast<void*>(userInfo));
  if (userInfo == nullptr) return SetThreadLocalDefaultUserInfo();
  UserInfoIds ids;
  const char* missing = nullptr;
  if (!LookupUserInfoIds(env, userInfo, kUserInfoIsImpersonated, &ids, &missing)) {
    VORN_TRACE(TraceLevel::Error, "SetThreadUser: Unable to obtain IsImpersonatedUser");
    return kJavaLookupFailed;
  }
  jboolean impersonated = env->CallBooleanMethod(userInfo, ids.isImpersonatedUser);
  // The returned value means nothing if the call threw, and a pending exception would make most
  // further JNI calls illegal, so it is tested and cleared before the result is used.
  if (ExceptionPending(env)) {
    env->ExceptionClear();
    VORN_TRACE(TraceLevel::Error, "SetThreadUser: IsImpersonatedUser threw");
    return kJavaLookupFailed;
  }
  if (!impersonated) return SetThreadLocalDefaultUserInfo();
  // The process-wide flag, not the client's: once the process acts for
  // others, a client of a cluster without security must refuse a user it
  // may not act as rather than quietly send the process user's requests.
  if (!ProcessImpersonationEnabled()) {
    VORN_TRACE(TraceLevel::Debug,
               "SetThreadUser: Setting to default user because impersonation is not enabled");
    return SetThreadLocalDefaultUserInfo();
  }
  if (!LookupUserInfoIds(env, userInfo, kUserInfoGetUserId | kUserInfoGetGroupIds, &ids,
                         &missing)) {
    VORN_TRACE(
        TraceLevel::Error,
        std::strcmp(missing, "GetUserID") == 0
            ? "SetThreadUser: Unable to obtain GetUserID method ID for the VornUserInfo class"
            : "SetThreadUser: Unable to get GetGroupIDList method ID for the VornUserInfo "
              "class");
    return kJavaLookupFailed;
  }
  // Java has no unsigned int, so a uid above 2147483647 arrives negative: -2 becomes 4294967294
  // here.
  const uint32_t uid = static_cast<uint32_t>(env->CallIntMethod(userInfo, ids.getUserId));
  if (ExceptionPending(env)) {
    env->ExceptionClear();
    VORN_TRACE(TraceLevel::Error, "SetThreadUser: GetUserID threw");
    return kJavaLookupFailed;
  }
  if (client->NeedsImpersonationCheck()) {
    std::string name;
    // The name comes from the uid table if it is there, else from the user database. An empty
    // result is not inserted, so an unknown uid is looked up again next time.
    if (!LockedIdLookup(UidTable(), uid, true, &name)) {
      name = UidToUserName(uid);
      if (!name.empty() && UidTable() != nullptr) UidTable()->Insert(uid, name);
    }
    ImpersonationRights rights{client->NeedsImpersonationCheck(), client->ImpersonationEnabled()};
    // A uid without a name is still checked, with null in place of the name.
    if (!UserValidForOperation(rights, uid, name.empty() ? nullptr : name.c_str())) {
      VORN_TRACE(TraceLevel::Error,
                 "SetThreadUser: User %u is not authorized to perform this operation, check the "
                 "impersonation configuration",
                 uid);
      return ErrImpersonationDenied;
    }
  } else {
    // The servers check the ticket's right to act as this uid.
    VORN_TRACE(TraceLevel::Debug, "SetThreadUser: userID set to %u", uid);
  }
  jintArray groups = static_cast<jintArray>(env->CallObjectMethod(userInfo, ids.getGroupIdList));
  if (ExceptionPending(env)) {
    env->ExceptionClear();
    VORN_TRACE(TraceLevel::Error, "SetThreadUser: GetGroupIDList threw");
    return kJavaLookupFailed;
  }
  std::vector<uint32_t> gids;
  {
    IntArrayElements elems(env, groups);
    if (!elems.ok()) {
      // Getting the elements can leave a Java exception behind; it is cleared because the failure
      // is reported by the return code.
      env->ExceptionClear();
      env->DeleteLocalRef(groups);
      return kJavaLookupFailed;
    }
    for (int i = 0; i < elems.size(); i++) gids.push_back(static_cast<uint32_t>(elems.data()[i]));
    // JNI_ABORT releases the elements without copying them back, which suffices because they were
    // only read.
    elems.Release(JNI_ABORT);
  }
  if (groups != nullptr) env->DeleteLocalRef(groups);
  // With no groups, null and a count of 0 are passed rather than relying on what data() gives for
  // an empty vector.
  return SetThreadLocalUserInfo(uid, gids.empty() ? nullptr : gids.data(),
                                static_cast<uint32_t>(gids.size()));
}

int CheckNamedUser(VrnClient* client, const char* userName) {
  if (userName == nullptr) return 0;
  uint32_t uid = 0;
  // The name is resolved to a uid first because the permission check takes both. Unlike
  // SetThreadUser, this function leaves the thread's user alone and only answers whether the name
  // would be accepted.
  if (GetUid(userName, &uid) != 0) {
    VORN_TRACE(TraceLevel::Error, "User %s could not be resolved", userName);
    return ErrInvalid;
  }
  const ImpersonationRights rights{client->NeedsImpersonationCheck(),
                                   client->ImpersonationEnabled()};
  return UserValidForOperation(rights, uid, userName) ? 0 : ErrImpersonationDenied;
}

}  // namespace jni
}  // namespace fs
}  // namespace vorn
