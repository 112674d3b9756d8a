// The Java objects the file-system natives hand back: file status,
// open-file attributes, block locations and cluster capacity, built with
// the constructors the Java classes declare (the signatures below are the
// contract with java/src/com/vorn/fs/jni).
//
// Each constructor id is looked up once, on the class CacheAndRef cached
// (jni_binding.h), and kept; a builder whose class or constructor is
// missing returns null, traced and printed, and looks again next time.
// Every builder deletes the local references it made, so a listing may
// call one per entry; only the result stays, a local reference owned by
// the calling native. Any Java thread.
#ifndef VORN_FS_CLIENT_FILECLIENT_CC_JNI_RESULTS_H_
#define VORN_FS_CLIENT_FILECLIENT_CC_JNI_RESULTS_H_

#include <jni.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fs/client/fileclient/cc/jni/jni_binding.h"
#include "fs/proto/common.pb.h"

namespace vorn {
namespace fs {

class IdNames;
class Inode;
class VrnClient;
struct FileAttr;

namespace jni {

// InodeAttributes(int cid, int cinum, int uniq, long filesize, long
// chunksize, boolean compress, long filePtr).
constexpr char kInodeAttrCtor[] = "(IIIJJZJ)V";
// JNIFileStatus(long size, boolean isDir, boolean isTable, int replication,
// long chunkSize, long mtimeMs, long atimeMs, short mode, String owner,
// String group, String alternate, String linkTarget, String path, boolean
// compressed, String compression, int cid, int cinum, int uniq, String
// volLinkVolume, int volLinkCid, int volLinkCinum, int volLinkUniq, int
// volLinkType, boolean wireEncrypted).
constexpr char kFileStatusCtor[] =
    "(JZZIJJJSLjava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;"
    "Ljava/lang/String;ZLjava/lang/String;IIILjava/lang/String;IIIIZ)V";
// JNIBlockLocation(String[] hostPorts, String[] hosts, String master, long
// offset, long length, int cid, int cinum, int uniq, long blocks).
constexpr char kBlockLocationCtor[] =
    "([Ljava/lang/String;[Ljava/lang/String;Ljava/lang/String;JJIIIJ)V";
// JNIFsStatus(long capacity, long used, long remaining).
constexpr char kFsStatusCtor[] = "(JJJ)V";

// The attributes of an open file (a referenced inode of client; its
// open-file handle in the last position), copied under the inode table's
// lock. Null for a null inode or client, or when the object cannot be made.
jobject createInodeAttr(JNIEnv* env, VrnClient* client, Inode* inode, jlong handle);

// Hands a new open of the client to Java: registers its handle and returns
// its attributes. When the object cannot be made, the open ends (the inode
// is closed) and the result is null.
jobject NewOpenFileAttr(JNIEnv* env, const ClientCall& client, Inode* inode);

// Writes the same seven values, copied under the inode table's lock, into
// an existing InodeAttributes object. The file size, or -1 for a null
// inode or client, or when the object lacks one of the fields.
int64_t GetInodeAttrFieldIDs(JNIEnv* env, jobject attrs, VrnClient* client, Inode* inode,
                             jlong handle);

// The status of one object of `client`. path: the caller's Java string,
// used as it is unless `qualify` asks for the client's prefix before
// pathChars ("/vorn/<cluster>/" + pathChars). linkTarget: a symbolic link's
// target, or null. alternate: position 11 when given and not empty, else
// the Java object given to OpenClient when that is a String (anything else
// would break the constructor's type), else null. ids: the names of a
// listing's owners and groups, or null for a single status.
jobject createJNIFileStatus(JNIEnv* env, VrnClient* client, jstring path, const FileAttr& attr,
                            jstring linkTarget, bool qualify, const char* pathChars,
                            const char* alternate, IdNames* ids = nullptr);

// One piece of a file: "host:port" and bare host per server (in the same
// order), the container's master as "host:port", the piece's place and fid,
// and its block count (0 unless asked for).
jobject createJNIBlockLocation(JNIEnv* env, const std::vector<std::string>& hosts,
                               const std::vector<uint16_t>& ports, const std::string& master,
                               uint64_t offset, uint64_t length, const FidMsg& fid,
                               uint64_t blocks);

// (capacity, used, capacity - used); null without the optional class.
jobject createJNIFsStatus(JNIEnv* env, uint64_t capacity, uint64_t used);

// "default", "lzf", "lz4", "zlib" or "unknown" as a Java string; null when
// it cannot be made.
jstring CompressionNameString(JNIEnv* env, uint32_t type);

}  // namespace jni
}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_CLIENT_FILECLIENT_CC_JNI_RESULTS_H_
