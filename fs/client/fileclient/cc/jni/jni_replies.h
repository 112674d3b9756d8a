// Replies handed to Java as bytes: the message serialised again without the
// fields this library's schemas do not know, which the protobuf runtime
// would otherwise keep and write back. Java sees what the schemas define,
// in field-number order. Any thread; the message is the caller's (it is
// changed: its unknown fields are dropped).
#ifndef VORN_FS_CLIENT_FILECLIENT_CC_JNI_REPLIES_H_
#define VORN_FS_CLIENT_FILECLIENT_CC_JNI_REPLIES_H_

#include <jni.h>

#include <string>

#include "fs/proto/cldb.pb.h"
#include "fs/proto/common.pb.h"
#include "fs/proto/dbserver.pb.h"
#include "fs/proto/fileserver.pb.h"

namespace vorn {
namespace fs {

// Each drops the unknown fields of the message and of the messages in it.
void StripUnknownFields(KvList* m);
void StripUnknownFields(KvstoreScanResponse* m);
void StripUnknownFields(KvstoreLookupResponse* m);
void StripUnknownFields(cldb::ContainerLookupResponse* m);
void StripUnknownFields(TabletLookupResponse* m);
void StripUnknownFields(ColumnFamilyScanResponse* m);
void StripUnknownFields(GetTableSchemaResponse* m);
void StripUnknownFields(TabletStatResponse* m);

// Strips and appends the wire form to *out. False when it would exceed
// the largest message a peer may send.
template <typename M>
bool SerializeForJava(M* m, std::string* out);

// The message, as SerializeForJava writes it, in a new Java byte array.
// Null when it cannot be handed over, with *err set for the native's
// holder: ErrTooBig past the message limit, ErrNoMemory when the array
// cannot be made (that Java error is cleared: the code reports it).
template <typename M>
jbyteArray ReplyToJava(JNIEnv* env, M* m, int* err);

}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_CLIENT_FILECLIENT_CC_JNI_REPLIES_H_
