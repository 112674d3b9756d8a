// The Java natives of the security layer (class com.vorn.security.JNISecurity).
//
// Each converts its Java arguments, calls one operation of the process's
// Security object (or of the secure transport) and converts the result
// back. Natives that return a byte array report a failure through the
// error holder (JNISecurity$MutableErr.SetValue) and return null; natives
// that return an int return the code itself. Missing arguments throw
// IllegalArgumentException (the cluster-option natives with their own
// texts) and return null, -1 or false. Every pinned string and array is
// released on every path (the holders of jni_common.h).
//
// Runs on the calling Java thread. Keys and tickets cross the boundary as
// bytes only; nothing here logs them.
#include <google/protobuf/message_lite.h>
#include <jni.h>

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <string>
#include <vector>

#include "baseutils/src/cc/secure_transport_ops.h"
#include "baseutils/src/cc/security.h"
#include "fs/client/fileclient/cc/jni/jni_common.h"
#include "fs/proto/message_io.h"
#include "fs/proto/security.pb.h"
#include "fs/rpc/java_bindings.h"
#include "fs/rpc/rpcbinding.h"

namespace vorn {
namespace fs {
namespace {

// Bytes of the text buffers of the ticket file path and option values.
constexpr int kTextBuffer = 4096;
// A serialised TicketAndKey that does not parse.
constexpr int kBadTicketAndKey = 104;

Security* Sec() { return Security::GetInstance(); }

char* Message(char* buf, size_t n, const char* who, const char* what) {
  snprintf(buf, n, "JNISecurity_%s: %s", who, what);
  return buf;
}

void ThrowArg(JNIEnv* env, const char* who, const char* what) {
  char msg[256];
  jni::ThrowIllegalArgument(env, Message(msg, sizeof msg, who, what));
}

// Argument checks: false after throwing.
bool HaveHolder(JNIEnv* env, jobject holder, const char* who) {
  if (holder != nullptr) return true;
  ThrowArg(env, who, "NULL error holder argument");
  return false;
}

bool HaveArg(JNIEnv* env, const void* arg, const char* who, const char* what) {
  if (arg != nullptr) return true;
  ThrowArg(env, who, what);
  return false;
}

// A string argument's characters: false, with an exception pending, when
// they could not be had or the string holds U+0000 or a lone surrogate.
bool Usable(JNIEnv* env, const jni::Utf8Chars& s, const char* who) {
  if (s.ok()) return true;
  if (s.refused()) ThrowArg(env, who, "string holds U+0000 or an unpaired surrogate");
  return false;
}

// The cluster-option guard: a cluster name, and the options parsed.
bool Guard(JNIEnv* env, jstring cluster, const char* who) {
  if (cluster == nullptr) {
    ThrowArg(env, who, "NULL cluster name argument");
    return false;
  }
  if (!Sec()->IsParsingDone()) {
    ThrowArg(env, who, "called before Parsing Done");
    return false;
  }
  return true;
}

// A failed byte-array native: the code goes to the holder.
jbyteArray Fail(JNIEnv* env, jobject holder, const char* who, int code) {
  jni::TraceFailure(who, code);
  if (!jni::ExceptionPending(env)) JNISecurity_SetMutableErr(env, holder, code);
  return nullptr;
}

// The message serialised into a new byte array of exactly its size.
jbyteArray Serialized(JNIEnv* env, const google::protobuf::MessageLite& msg) {
  std::string bytes;
  bool ok = msg.SerializePartialToString(&bytes);
  assert(ok && "err != 0");
  (void)ok;
  return jni::NewByteArray(env, bytes.data(), bytes.size());
}

uint8_t* U8(jbyte* p) { return reinterpret_cast<uint8_t*>(p); }

// Makes an array of `size` bytes and lets op write into its elements (op
// returns 0 or a code and the length written). On success the length must
// be the size computed beforehand.
template <typename Op>
jbyteArray SizedResult(JNIEnv* env, jobject holder, const char* who, int size, Op op) {
  jbyteArray out = env->NewByteArray(size);
  if (out == nullptr) return nullptr;
  int written = 0;
  int rc;
  {
    jni::ByteArrayElements elems(env, out);
    if (!elems.ok()) {
      env->DeleteLocalRef(out);
      return nullptr;
    }
    rc = op(U8(elems.data()), size, &written);
    elems.Release(rc == 0 ? 0 : JNI_ABORT);
  }
  if (rc != 0) {
    env->DeleteLocalRef(out);
    return Fail(env, holder, who, rc);
  }
  // The sizes of encryption, decryption and encoding are exact.
  assert(written == size && "err || (outLen == size)");
  return out;
}

// The shared body of the two ticket generators.
struct TicketArgs {
  jint keyType;
  jstring user;
  jint uid;
  jintArray gids;
  jlong expiry;
  jlong maxRenewal;
  jboolean blacklistable;
};

template <typename Gen>
jbyteArray GenerateTicket(JNIEnv* env, const TicketArgs& a, jobject holder, const char* who,
                          Gen gen) {
  if (!HaveHolder(env, holder, who) || !HaveArg(env, a.gids, who, "NULL group id array")) {
    return nullptr;
  }
  TicketAndKey tk;
  int rc;
  {
    jni::IntArrayElements gids(env, a.gids);
    if (!gids.ok()) return nullptr;
    jni::Utf8Chars name(env, a.user);
    if (!Usable(env, name, who)) return nullptr;
    rc = gen(name.get(), name.length(), static_cast<uint32_t>(a.uid),
             reinterpret_cast<const uint32_t*>(gids.data()), gids.size(),
             static_cast<uint64_t>(a.expiry), static_cast<uint64_t>(a.maxRenewal),
             a.blacklistable == JNI_TRUE, &tk);
  }
  if (rc != 0) return Fail(env, holder, who, rc);
  return Serialized(env, tk);
}

}  // namespace
}  // namespace fs
}  // namespace vorn

using vorn::fs::Security;
using vorn::fs::TicketAndKey;
namespace jni = vorn::fs::jni;
namespace sec = vorn::fs;

extern "C" {

JNIEXPORT jint JNICALL Java_com_vorn_security_JNISecurity_Initialize(JNIEnv*, jclass) { return 0; }

JNIEXPORT jboolean JNICALL
Java_com_vorn_security_JNISecurity_IsSecurityEnabled(JNIEnv* env, jclass, jstring cluster) {
  VORN_JNI_TRY
  if (!sec::Guard(env, cluster, "IsSecurityEnabled")) return JNI_FALSE;
  jni::Utf8Chars name(env, cluster);
  if (!sec::Usable(env, name, "IsSecurityEnabled")) return JNI_FALSE;
  return sec::Sec()->IsSecurityEnabled(name.get()) ? JNI_TRUE : JNI_FALSE;
  VORN_JNI_CATCH_THROW(env, JNI_FALSE)
}

JNIEXPORT jlong JNICALL Java_com_vorn_security_JNISecurity_GenerateRandomNumber(JNIEnv* env,
                                                                                jclass) {
  VORN_JNI_TRY
  return static_cast<jlong>(Security::GenerateRandomNumber());
  VORN_JNI_CATCH_THROW(env, 0)
}

JNIEXPORT void JNICALL Java_com_vorn_security_JNISecurity_GenerateRandomBlock(JNIEnv* env, jclass,
                                                                              jbyteArray buf) {
  VORN_JNI_TRY
  if (!sec::HaveArg(env, buf, "GenerateRandomBlock", "NULL buffer argument")) return;
  jni::ByteArrayElements elems(env, buf);
  if (!elems.ok()) return;
  Security::GenerateRandomBlock(sec::U8(elems.data()), elems.size());
  VORN_JNI_CATCH_THROW(env, )
}

JNIEXPORT jbyteArray JNICALL Java_com_vorn_security_JNISecurity_Encrypt(JNIEnv* env, jclass,
                                                                        jbyteArray key,
                                                                        jbyteArray data,
                                                                        jobject holder) {
  VORN_JNI_TRY
  const char* who = "Encrypt";
  if (!sec::HaveHolder(env, holder, who) || !sec::HaveArg(env, key, who, "NULL key argument") ||
      !sec::HaveArg(env, data, who, "NULL data argument")) {
    return nullptr;
  }
  jni::ByteArrayElements k(env, key);
  if (!k.ok()) return nullptr;
  jni::ByteArrayElements in(env, data);
  if (!in.ok()) return nullptr;
  int size = Security::GetEncryptedSize(in.size());
  return sec::SizedResult(env, holder, who, size, [&](uint8_t* out, int n, int* written) {
    return Security::EncryptWithKeyBytes(sec::U8(k.data()), k.size(), sec::U8(in.data()), in.size(),
                                         out, n, written);
  });
  VORN_JNI_CATCH_THROW(env, nullptr)
}

JNIEXPORT jbyteArray JNICALL Java_com_vorn_security_JNISecurity_Decrypt(JNIEnv* env, jclass,
                                                                        jbyteArray key,
                                                                        jbyteArray data,
                                                                        jobject holder) {
  VORN_JNI_TRY
  const char* who = "Decrypt";
  if (!sec::HaveHolder(env, holder, who) || !sec::HaveArg(env, key, who, "NULL key argument") ||
      !sec::HaveArg(env, data, who, "NULL data argument")) {
    return nullptr;
  }
  jni::ByteArrayElements k(env, key);
  if (!k.ok()) return nullptr;
  jni::ByteArrayElements in(env, data);
  if (!in.ok()) return nullptr;
  int size = Security::GetDecryptedSize(in.size());
  return sec::SizedResult(env, holder, who, size, [&](uint8_t* out, int n, int* written) {
    return Security::DecryptWithKeyBytes(sec::U8(k.data()), k.size(), sec::U8(in.data()), in.size(),
                                         out, n, written);
  });
  VORN_JNI_CATCH_THROW(env, nullptr)
}

JNIEXPORT jint JNICALL Java_com_vorn_security_JNISecurity_SetKeyFileInternal(JNIEnv* env, jclass,
                                                                             jint keyType,
                                                                             jstring path) {
  VORN_JNI_TRY
  if (!sec::HaveArg(env, path, "SetKeyFileInternal", "NULL path argument")) return -1;
  jni::Utf8Chars p(env, path);
  if (!sec::Usable(env, p, "SetKeyFileInternal")) return -1;
  return sec::Sec()->LoadKeyFile(keyType, p.get());
  VORN_JNI_CATCH_THROW(env, -1)
}

JNIEXPORT jint JNICALL Java_com_vorn_security_JNISecurity_SetKeyInternal(JNIEnv* env, jclass,
                                                                         jint keyType,
                                                                         jbyteArray keyBytes) {
  VORN_JNI_TRY
  if (!sec::HaveArg(env, keyBytes, "SetKeyInternal", "NULL key argument")) return -1;
  vorn::fs::Key key;
  {
    jni::ByteArrayElements k(env, keyBytes);
    if (!k.ok()) return -1;
    key.set_key(k.data(), static_cast<size_t>(k.size()));
  }
  int rc = sec::Sec()->InstallKey(keyType, key);
  key.mutable_key()->assign(key.key().size(), '\0');
  return rc;
  VORN_JNI_CATCH_THROW(env, -1)
}

JNIEXPORT jbyteArray JNICALL Java_com_vorn_security_JNISecurity_GetKeyInternal(JNIEnv* env, jclass,
                                                                               jint keyType,
                                                                               jobject holder) {
  VORN_JNI_TRY
  const char* who = "GetKeyInternal";
  if (!sec::HaveHolder(env, holder, who)) return nullptr;
  vorn::fs::Key key;
  int rc = sec::Sec()->GetKey(keyType, &key);
  if (rc != 0) return sec::Fail(env, holder, who, rc);
  jbyteArray out = jni::NewByteArray(env, key.key().data(), key.key().size());
  key.mutable_key()->assign(key.key().size(), '\0');
  return out;
  VORN_JNI_CATCH_THROW(env, nullptr)
}

JNIEXPORT jbyteArray JNICALL Java_com_vorn_security_JNISecurity_GenerateTicketAndKeyInternal(
    JNIEnv* env, jclass, jint keyType, jstring user, jint uid, jintArray gids, jlong expiry,
    jlong maxRenewal, jboolean blacklistable, jobject holder) {
  VORN_JNI_TRY
  sec::TicketArgs a{keyType, user, uid, gids, expiry, maxRenewal, blacklistable};
  return sec::GenerateTicket(env, a, holder, "GenerateTicketAndKeyInternal",
                             [&](const char* name, int nameLen, uint32_t u, const uint32_t* g,
                                 int n, uint64_t exp, uint64_t renew, bool bl, TicketAndKey* out) {
                               return sec::Sec()->GenerateTicketAndKey(keyType, name, nameLen, u, g,
                                                                       n, exp, renew, bl, out);
                             });
  VORN_JNI_CATCH_THROW(env, nullptr)
}

JNIEXPORT jbyteArray JNICALL
Java_com_vorn_security_JNISecurity_GenerateTicketAndKeyUsingServerKeyInternal(
    JNIEnv* env, jclass, jint keyType, jbyteArray serverKey, jstring user, jint uid, jintArray gids,
    jlong expiry, jlong maxRenewal, jboolean blacklistable, jobject holder) {
  VORN_JNI_TRY
  const char* who = "GenerateTicketAndKeyUsingServerKeyInternal";
  if (!sec::HaveArg(env, serverKey, who, "NULL server key argument")) return nullptr;
  jni::ByteArrayElements key(env, serverKey);
  if (!key.ok()) return nullptr;
  sec::TicketArgs a{keyType, user, uid, gids, expiry, maxRenewal, blacklistable};
  return sec::GenerateTicket(env, a, holder, who,
                             [&](const char* name, int nameLen, uint32_t u, const uint32_t* g,
                                 int n, uint64_t exp, uint64_t renew, bool bl, TicketAndKey* out) {
                               return Security::GenerateTicketAndKeyUsingServerKey(
                                   keyType, sec::U8(key.data()), key.size(), name, nameLen, u, g, n,
                                   exp, renew, bl, out);
                             });
  VORN_JNI_CATCH_THROW(env, nullptr)
}

JNIEXPORT jbyteArray JNICALL Java_com_vorn_security_JNISecurity_RenewTicketAndKeyInternal(
    JNIEnv* env, jclass, jint keyType, jbyteArray ticketAndKey, jlong newExpiry,
    jobject holder) {
  VORN_JNI_TRY
  const char* who = "RenewTicketAndKeyInternal";
  if (!sec::HaveHolder(env, holder, who) ||
      !sec::HaveArg(env, ticketAndKey, who, "NULL ticket argument")) {
    return nullptr;
  }
  TicketAndKey in;
  bool parsed;
  {
    jni::ByteArrayElements bytes(env, ticketAndKey);
    if (!bytes.ok()) return nullptr;
    parsed = vorn::fs::ParseMessage(bytes.data(), static_cast<size_t>(bytes.size()), &in);
  }
  if (!parsed) return sec::Fail(env, holder, who, sec::kBadTicketAndKey);
  TicketAndKey out;
  int rc = sec::Sec()->RenewTicketAndKey(keyType, in, static_cast<uint64_t>(newExpiry), &out);
  if (rc != 0) return sec::Fail(env, holder, who, rc);
  return sec::Serialized(env, out);
  VORN_JNI_CATCH_THROW(env, nullptr)
}

JNIEXPORT jbyteArray JNICALL Java_com_vorn_security_JNISecurity_DecryptTicketInternal(
    JNIEnv* env, jclass, jbyteArray blob, jobject holder) {
  VORN_JNI_TRY
  const char* who = "DecryptTicketInternal";
  if (!sec::HaveHolder(env, holder, who) || !sec::HaveArg(env, blob, who, "NULL ticket argument")) {
    return nullptr;
  }
  vorn::fs::Ticket ticket;
  int rc;
  {
    jni::ByteArrayElements bytes(env, blob);
    if (!bytes.ok()) return nullptr;
    rc = sec::Sec()->DecryptTicketSync(sec::U8(bytes.data()), bytes.size(), &ticket);
  }
  if (rc != 0) return sec::Fail(env, holder, who, rc);
  return sec::Serialized(env, ticket);
  VORN_JNI_CATCH_THROW(env, nullptr)
}

JNIEXPORT jbyteArray JNICALL Java_com_vorn_security_JNISecurity_EncodeDataForWritingToKeyFile(
    JNIEnv* env, jclass, jbyteArray data, jobject holder) {
  VORN_JNI_TRY
  const char* who = "EncodeDataForWritingToKeyFile";
  if (!sec::HaveHolder(env, holder, who) || !sec::HaveArg(env, data, who, "NULL data argument")) {
    return nullptr;
  }
  jni::ByteArrayElements in(env, data);
  if (!in.ok()) return nullptr;
  int size = Security::GetEncodedSize(in.size());
  return sec::SizedResult(env, holder, who, size, [&](uint8_t* out, int n, int* written) {
    return Security::EncodeDataForWritingToKeyFile(sec::U8(in.data()), in.size(),
                                                   reinterpret_cast<char*>(out), n, written);
  });
  VORN_JNI_CATCH_THROW(env, nullptr)
}

JNIEXPORT jbyteArray JNICALL Java_com_vorn_security_JNISecurity_DecodeDataFromKeyFile(
    JNIEnv* env, jclass, jbyteArray text, jobject holder) {
  VORN_JNI_TRY
  const char* who = "DecodeDataFromKeyFile";
  if (!sec::HaveHolder(env, holder, who) || !sec::HaveArg(env, text, who, "NULL text argument")) {
    return nullptr;
  }
  // The size computed from the text is a bound (characters outside the
  // Base64 alphabet are skipped), so the result is cut to what came out.
  std::vector<uint8_t> plain;
  int written = 0;
  int rc;
  {
    jni::ByteArrayElements in(env, text);
    if (!in.ok()) return nullptr;
    const char* chars = reinterpret_cast<const char*>(in.data());
    plain.resize(static_cast<size_t>(Security::GetDecodedSize(chars, in.size())));
    rc = Security::DecodeDataFromKeyFile(chars, in.size(), plain.data(),
                                         static_cast<int>(plain.size()), &written);
  }
  if (rc != 0) return sec::Fail(env, holder, who, rc);
  jbyteArray out = jni::NewByteArray(env, plain.data(), static_cast<size_t>(written));
  std::fill(plain.begin(), plain.end(), 0);
  return out;
  VORN_JNI_CATCH_THROW(env, nullptr)
}

JNIEXPORT jint JNICALL Java_com_vorn_security_JNISecurity_SetTicketAndKeyFileInternal(
    JNIEnv* env, jclass, jstring path) {
  VORN_JNI_TRY
  if (!sec::HaveArg(env, path, "SetTicketAndKeyFileInternal", "NULL path argument")) return -1;
  jni::Utf8Chars p(env, path);
  if (!sec::Usable(env, p, "SetTicketAndKeyFileInternal")) return -1;
  return sec::Sec()->SetDefaultTicketAndKeyFile(p.get());
  VORN_JNI_CATCH_THROW(env, -1)
}

JNIEXPORT jint JNICALL Java_com_vorn_security_JNISecurity_SetTicketAndKeyInternal(
    JNIEnv* env, jclass, jint keyType, jstring cluster, jbyteArray ticketAndKey) {
  VORN_JNI_TRY
  if (!sec::HaveArg(env, ticketAndKey, "SetTicketAndKeyInternal", "NULL ticket argument")) {
    return -1;
  }
  TicketAndKey tk;
  {
    jni::ByteArrayElements bytes(env, ticketAndKey);
    if (!bytes.ok()) return -1;
    if (!vorn::fs::ParseMessage(bytes.data(), static_cast<size_t>(bytes.size()), &tk)) {
      return sec::kBadTicketAndKey;
    }
  }
  jni::Utf8Chars name(env, cluster);
  if (!sec::Usable(env, name, "SetTicketAndKeyInternal")) return -1;
  return sec::Sec()->SetTicketAndKey(keyType, name.get(), tk);
  VORN_JNI_CATCH_THROW(env, -1)
}

JNIEXPORT jbyteArray JNICALL Java_com_vorn_security_JNISecurity_GetTicketAndKeyForClusterInternal(
    JNIEnv* env, jclass, jint keyType, jstring cluster, jobject holder) {
  VORN_JNI_TRY
  const char* who = "GetTicketAndKeyForClusterInternal";
  if (!sec::HaveHolder(env, holder, who)) return nullptr;
  TicketAndKey tk;
  int rc;
  {
    jni::Utf8Chars name(env, cluster);
    if (!sec::Usable(env, name, who)) return nullptr;
    rc = sec::Sec()->GetTicketAndKeyForCluster(keyType, name.get(), &tk);
  }
  if (rc != 0) return sec::Fail(env, holder, who, rc);
  return sec::Serialized(env, tk);
  VORN_JNI_CATCH_THROW(env, nullptr)
}

JNIEXPORT jbyteArray JNICALL Java_com_vorn_security_JNISecurity_GetHash(JNIEnv* env, jclass,
                                                                        jint hashType,
                                                                        jbyteArray data) {
  VORN_JNI_TRY
  const char* who = "GetHash";
  if (!sec::HaveArg(env, data, who, "NULL data argument")) return nullptr;
  int size = Security::GetHashSize(hashType);
  if (size < 0) {
    sec::ThrowArg(env, who, "unknown hash type");
    return nullptr;
  }
  jni::ByteArrayElements in(env, data);
  if (!in.ok()) return nullptr;
  std::vector<uint8_t> digest(static_cast<size_t>(size));
  int rc = Security::GetHash(hashType, sec::U8(in.data()), in.size(), digest.data(), size);
  assert(rc == 0 && "err == 0");
  (void)rc;
  return jni::NewByteArray(env, digest.data(), digest.size());
  VORN_JNI_CATCH_THROW(env, nullptr)
}

JNIEXPORT jstring JNICALL
Java_com_vorn_security_JNISecurity_GetUserTicketAndKeyFileLocation(JNIEnv* env, jclass) {
  VORN_JNI_TRY
  char path[sec::kTextBuffer];
  if (sec::Sec()->GetTicketFilePath(path, sizeof path) != 0) return nullptr;
  return jni::NewString(env, path);
  VORN_JNI_CATCH_THROW(env, nullptr)
}

JNIEXPORT jboolean JNICALL
Java_com_vorn_security_JNISecurity_IsKerberosEnabled(JNIEnv* env, jclass, jstring cluster) {
  VORN_JNI_TRY
  if (!sec::Guard(env, cluster, "IsKerberosEnabled")) return JNI_FALSE;
  jni::Utf8Chars name(env, cluster);
  if (!sec::Usable(env, name, "IsKerberosEnabled")) return JNI_FALSE;
  return sec::Sec()->IsKerberosEnabled(name.get()) ? JNI_TRUE : JNI_FALSE;
  VORN_JNI_CATCH_THROW(env, JNI_FALSE)
}

JNIEXPORT jboolean JNICALL Java_com_vorn_security_JNISecurity_IsReplayDetectionDisabled(
    JNIEnv* env, jclass, jstring cluster) {
  VORN_JNI_TRY
  if (!sec::Guard(env, cluster, "IsReplayDetectionDisabled")) return JNI_FALSE;
  jni::Utf8Chars name(env, cluster);
  if (!sec::Usable(env, name, "IsReplayDetectionDisabled")) return JNI_FALSE;
  return sec::Sec()->IsReplayDetectionDisabled(name.get()) ? JNI_TRUE : JNI_FALSE;
  VORN_JNI_CATCH_THROW(env, JNI_FALSE)
}

JNIEXPORT jint JNICALL Java_com_vorn_security_JNISecurity_GetCldbHttpsPort(JNIEnv* env, jclass,
                                                                           jstring cluster) {
  VORN_JNI_TRY
  if (!sec::Guard(env, cluster, "GetCldbHttpsPort")) return -1;
  jni::Utf8Chars name(env, cluster);
  if (!sec::Usable(env, name, "GetCldbHttpsPort")) return -1;
  return sec::Sec()->GetCldbHttpsPort(name.get());
  VORN_JNI_CATCH_THROW(env, -1)
}

JNIEXPORT jstring JNICALL Java_com_vorn_security_JNISecurity_GetCldbPrincipal(JNIEnv* env, jclass,
                                                                              jstring cluster) {
  VORN_JNI_TRY
  if (!sec::Guard(env, cluster, "GetCldbPrincipal")) return nullptr;
  char value[sec::kTextBuffer];
  {
    jni::Utf8Chars name(env, cluster);
    if (!sec::Usable(env, name, "GetCldbPrincipal")) return nullptr;
    if (sec::Sec()->GetCldbPrincipal(name.get(), value, sizeof value) != 0) return nullptr;
  }
  return jni::NewString(env, value);
  VORN_JNI_CATCH_THROW(env, nullptr)
}

JNIEXPORT jboolean JNICALL Java_com_vorn_security_JNISecurity_IsParsingDone(JNIEnv* env,
                                                                            jclass) {
  VORN_JNI_TRY
  return sec::Sec()->IsParsingDone() ? JNI_TRUE : JNI_FALSE;
  VORN_JNI_CATCH_THROW(env, JNI_FALSE)
}

JNIEXPORT void JNICALL Java_com_vorn_security_JNISecurity_SetParsingDone(JNIEnv* env, jclass) {
  VORN_JNI_TRY
  sec::Sec()->SetParsingDone();
  VORN_JNI_CATCH_THROW(env, )
}

JNIEXPORT jint JNICALL Java_com_vorn_security_JNISecurity_SetClusterOption(JNIEnv* env, jclass,
                                                                           jstring cluster,
                                                                           jstring option,
                                                                           jstring value) {
  VORN_JNI_TRY
  if (cluster == nullptr || option == nullptr || value == nullptr) {
    sec::ThrowArg(env, "SetClusterOption", "NULL cluster name argument");
    return -1;
  }
  jni::Utf8Chars c(env, cluster);
  if (!sec::Usable(env, c, "SetClusterOption")) return -1;
  jni::Utf8Chars o(env, option);
  if (!sec::Usable(env, o, "SetClusterOption")) return -1;
  jni::Utf8Chars v(env, value);
  if (!sec::Usable(env, v, "SetClusterOption")) return -1;
  return sec::Sec()->SetClusterOption(c.get(), o.get(), v.get());
  VORN_JNI_CATCH_THROW(env, -1)
}

JNIEXPORT jstring JNICALL Java_com_vorn_security_JNISecurity_GetClusterOption(JNIEnv* env, jclass,
                                                                              jstring cluster,
                                                                              jstring option) {
  VORN_JNI_TRY
  if (cluster == nullptr || option == nullptr) {
    sec::ThrowArg(env, "GetClusterOption", "NULL cluster name argument");
    return nullptr;
  }
  if (!sec::Sec()->IsParsingDone()) {
    sec::ThrowArg(env, "GetClusterOption", "called before Parsing Done");
    return nullptr;
  }
  char value[sec::kTextBuffer];
  {
    jni::Utf8Chars c(env, cluster);
    if (!sec::Usable(env, c, "GetClusterOption")) return nullptr;
    jni::Utf8Chars o(env, option);
    if (!sec::Usable(env, o, "GetClusterOption")) return nullptr;
    if (sec::Sec()->GetClusterOption(c.get(), o.get(), value, sizeof value) != 0) return nullptr;
  }
  return jni::NewString(env, value);
  VORN_JNI_CATCH_THROW(env, nullptr)
}

JNIEXPORT jint JNICALL Java_com_vorn_security_JNISecurity_PopulateServerKeyAndTicket(
    JNIEnv* env, jclass, jlongArray bindings, jstring cluster) {
  VORN_JNI_TRY
  const char* who = "PopulateServerKeyAndTicket";
  if (cluster == nullptr) {
    sec::ThrowArg(env, who, "NULL cluster name argument");
    return -1;
  }
  if (bindings == nullptr || env->GetArrayLength(bindings) == 0) {
    sec::ThrowArg(env, who, "No Bindings passed in argument");
    return -1;
  }
  // The uses are held until the exchange is done, so no binding record is
  // released and reused under it.
  std::vector<vorn::fs::JavaBindingUse> uses;
  std::vector<vorn::fs::RpcBinding*> list;
  {
    jni::LongArrayElements handles(env, bindings);
    if (!handles.ok()) return -1;
    uses.reserve(static_cast<size_t>(handles.size()));
    for (int i = 0; i < handles.size(); i++) {
      uses.emplace_back(handles.data()[i]);
      vorn::fs::RpcBinding* b = uses.back().get();
      if (b == nullptr) {
        handles.Release(JNI_ABORT);
        sec::ThrowArg(env, who, "not a binding handle");
        return -1;
      }
      list.push_back(b);
    }
  }
  jni::Utf8Chars name(env, cluster);
  if (!sec::Usable(env, name, who)) return -1;
  return vorn::fs::PopulateServerKeyAndTicket(list.data(), static_cast<int>(list.size()),
                                              name.get());
  VORN_JNI_CATCH_THROW(env, -1)
}

JNIEXPORT void JNICALL Java_com_vorn_security_JNISecurity_BlacklistAndCloseConnections(
    JNIEnv* env, jclass, jintArray uids, jlongArray times, jboolean replace) {
  VORN_JNI_TRY
  const char* who = "BlacklistAndCloseConnections";
  if (uids == nullptr || env->GetArrayLength(uids) == 0) {
    sec::ThrowArg(env, who, "No user ids to be blacklisted.");
    return;
  }
  if (times == nullptr || env->GetArrayLength(times) == 0) {
    sec::ThrowArg(env, who, "No blacklisting times specified.");
    return;
  }
  if (env->GetArrayLength(uids) != env->GetArrayLength(times)) {
    sec::ThrowArg(env, who, "Number of user ids does not equal number of blacklist times passed");
    return;
  }
  jni::IntArrayElements u(env, uids);
  if (!u.ok()) return;
  jni::LongArrayElements t(env, times);
  if (!t.ok()) return;
  vorn::fs::BlacklistAndCloseConnections(reinterpret_cast<const uint32_t*>(u.data()),
                                         reinterpret_cast<const uint64_t*>(t.data()), u.size(),
                                         replace == JNI_TRUE);
  VORN_JNI_CATCH_THROW(env, )
}

JNIEXPORT void JNICALL Java_com_vorn_security_JNISecurity_RemoveFromBlacklist(JNIEnv* env, jclass,
                                                                              jintArray uids) {
  VORN_JNI_TRY
  if (uids == nullptr || env->GetArrayLength(uids) == 0) {
    // The same text as the blacklisting native's.
    sec::ThrowArg(env, "BlacklistAndCloseConnections", "No user ids to be blacklisted.");
    return;
  }
  jni::IntArrayElements u(env, uids);
  if (!u.ok()) return;
  vorn::fs::RemoveFromBlacklist(reinterpret_cast<const uint32_t*>(u.data()), u.size());
  VORN_JNI_CATCH_THROW(env, )
}

}  // extern "C"
