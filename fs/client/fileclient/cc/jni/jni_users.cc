// The natives of com.vorn.security.UnixUserGroupHelper: the host's user and
// group database for Java, and a change of the process's uid.
//
// They ask the host itself (host_userdb.h), not the configured identity of
// the rest of the library: Java asks about real accounts, and an unknown
// name must come back as unknown rather than as a made-up record. Failures
// throw java.lang.SecurityException with a fixed message; nothing is
// traced. A null string from Java counts as characters that could not be
// had. Every native runs on its Java thread and keeps no state.
#include <jni.h>

#include <cstdint>
#include <vector>

#include "fs/client/fileclient/cc/jni/jni_common.h"
#include "fs/common/port/host_account.h"
#include "fs/common/port/host_userdb.h"

namespace vorn {
namespace fs {
namespace {

constexpr char kSecurityException[] = "java/lang/SecurityException";

void ThrowSecurityException(JNIEnv* env, const char* msg) {
  jni::Throw(env, kSecurityException, msg);
}

constexpr int kMissingName = -1;
constexpr int kUnknownName = -2;

// The user of a Java name: 0, kMissingName when the characters cannot be
// had, kUnknownName when the host does not know the user.
int LookupUserByName(JNIEnv* env, jstring name, port::HostUser* user) {
  jni::Utf8Chars chars(env, name);
  if (chars.get() == nullptr) return kMissingName;
  return port::HostUserByName(chars.get(), user) == 0 ? 0 : kUnknownName;
}

void ThrowForUserLookup(JNIEnv* env, int rc) {
  ThrowSecurityException(env, rc == kMissingName ? "Missing username" : "Unknown username");
}

}  // namespace
}  // namespace fs
}  // namespace vorn

using vorn::fs::LookupUserByName;
using vorn::fs::ThrowForUserLookup;
using vorn::fs::ThrowSecurityException;
namespace jni = vorn::fs::jni;
namespace port = vorn::port;

extern "C" {

JNIEXPORT jint JNICALL Java_com_vorn_security_UnixUserGroupHelper_getUserId(JNIEnv* env, jclass,
                                                                            jstring name) {
  VORN_JNI_TRY
  port::HostUser user;
  int rc = LookupUserByName(env, name, &user);
  if (rc != 0) {
    ThrowForUserLookup(env, rc);
    return -1;
  }
  return static_cast<jint>(user.uid);
  VORN_JNI_CATCH_THROW(env, -1)
}

JNIEXPORT jintArray JNICALL Java_com_vorn_security_UnixUserGroupHelper_getGroups(JNIEnv* env,
                                                                                 jclass,
                                                                                 jstring name) {
  VORN_JNI_TRY
  jni::Utf8Chars chars(env, name);
  if (chars.get() == nullptr) {
    ThrowSecurityException(env, "Missing username");
    return nullptr;
  }
  port::HostUser user;
  std::vector<uint32_t> groups;
  if (port::HostUserByName(chars.get(), &user) != 0 ||
      port::HostGroupList(chars.get(), user.gid, &groups) != 0) {
    ThrowSecurityException(env, "Unknown username");
    return nullptr;
  }
  jintArray out = env->NewIntArray(static_cast<jsize>(groups.size()));
  if (out == nullptr) return nullptr;  // OutOfMemoryError pending
  std::vector<jint> ids(groups.begin(), groups.end());
  if (!ids.empty()) env->SetIntArrayRegion(out, 0, static_cast<jsize>(ids.size()), ids.data());
  return out;
  VORN_JNI_CATCH_THROW(env, nullptr)
}

JNIEXPORT jint JNICALL Java_com_vorn_security_UnixUserGroupHelper_getGroupId(JNIEnv* env, jclass,
                                                                             jstring name) {
  VORN_JNI_TRY
  jni::Utf8Chars chars(env, name);
  if (chars.get() == nullptr) {
    ThrowSecurityException(env, "Missing groupname");
    return -1;
  }
  port::HostGroup group;
  if (port::HostGroupByName(chars.get(), &group) != 0) {
    ThrowSecurityException(env, "Unknown groupname");
    return -1;
  }
  return static_cast<jint>(group.gid);
  VORN_JNI_CATCH_THROW(env, -1)
}

JNIEXPORT jstring JNICALL Java_com_vorn_security_UnixUserGroupHelper_getUsername(JNIEnv* env,
                                                                                 jclass, jint uid) {
  VORN_JNI_TRY
  port::HostUser user;
  if (port::HostUserByUid(static_cast<uint32_t>(uid), &user) != 0) {
    ThrowSecurityException(env, "Unknown uid");
    return nullptr;
  }
  return jni::NewString(env, user.name.c_str());
  VORN_JNI_CATCH_THROW(env, nullptr)
}

JNIEXPORT jstring JNICALL Java_com_vorn_security_UnixUserGroupHelper_getGroupname(JNIEnv* env,
                                                                                  jclass,
                                                                                  jint gid) {
  VORN_JNI_TRY
  port::HostGroup group;
  if (port::HostGroupByGid(static_cast<uint32_t>(gid), &group) != 0) {
    ThrowSecurityException(env, "Unknown gid");
    return nullptr;
  }
  return jni::NewString(env, group.name.c_str());
  VORN_JNI_CATCH_THROW(env, nullptr)
}

JNIEXPORT void JNICALL Java_com_vorn_security_UnixUserGroupHelper_setUID(JNIEnv* env, jclass,
                                                                         jstring name) {
  VORN_JNI_TRY
  port::HostUser user;
  int rc = LookupUserByName(env, name, &user);
  if (rc != 0) {
    ThrowForUserLookup(env, rc);
    return;
  }
  if (port::HostSetUid(user.uid) != 0) ThrowSecurityException(env, "Cannot setuid for the process");
  VORN_JNI_CATCH_THROW(env, )
}

JNIEXPORT jstring JNICALL
Java_com_vorn_security_UnixUserGroupHelper_getLoggedinUsername(JNIEnv* env, jclass) {
  VORN_JNI_TRY
  // The account the process runs as (no terminal needed, unlike the login
  // name), in a buffer of the size the interface has always used.
  char name[256];
  if (port::HostUserName(name, sizeof(name)) != 0) {
    ThrowSecurityException(env, "Cannot get username for the process");
    return nullptr;
  }
  return jni::NewString(env, name);
  VORN_JNI_CATCH_THROW(env, nullptr)
}

}  // extern "C"
