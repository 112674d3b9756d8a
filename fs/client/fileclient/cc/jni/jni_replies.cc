/*
 * Drops unknown fields from the replies bound for Java, then turns the message into wire bytes or
 * a Java byte array. Clearing a message's unknown fields does not reach the messages inside it, so
 * overloads walk down the known fields level by level. ReplyToJava calls SerializeForJava, which
 * strips first and serialises second. The walk is written by hand: a message field it does not
 * visit keeps its unknown fields and carries them to Java.
 */
#include "fs/client/fileclient/cc/jni/jni_replies.h"

#include "fs/client/fileclient/cc/jni/jni_common.h"
#include "fs/common/errors.h"
#include "fs/proto/message_io.h"

namespace vorn {
namespace fs {

namespace {

// Clears one level only; whoever calls it must visit the nested messages itself.
template <typename M>
void Own(M* m) {
  m->mutable_unknown_fields()->clear();
}

// The walk ends at these types. Overloads stand before their callers because an ordinary function
// sees only those declared above it.
void Strip(KvStoreKey* m) { Own(m); }
void Strip(FidMsg* m) { Own(m); }
void Strip(FileTimeMsg* m) { Own(m); }
void Strip(VolLinkAttrMsg* m) { Own(m); }
void Strip(ContainerAttrMsg* m) { Own(m); }
void Strip(BTreeRAParam* m) { Own(m); }

void Strip(KvMsg* m) {
  Own(m);
  // The has_ test matters here and below: mutable_key() on an absent field would create it, and
  // Java would then see an empty key the server never sent. Repeated fields need no test, since
  // walking an empty list adds nothing.
  if (m->has_key()) Strip(m->mutable_key());
}

void Strip(AttrMsg* m) {
  Own(m);
  if (m->has_atime()) Strip(m->mutable_atime());
  if (m->has_mtime()) Strip(m->mutable_mtime());
  if (m->has_ctime()) Strip(m->mutable_ctime());
  if (m->has_primary_fid()) Strip(m->mutable_primary_fid());
  if (m->has_vol_link_attr()) Strip(m->mutable_vol_link_attr());
}

// The addresses and the storage pool are cleared one level deep, by Own directly.
void Strip(Server* m) {
  Own(m);
  for (auto& ip : *m->mutable_ips()) Own(&ip);
  if (m->has_storage_pool()) Own(m->mutable_storage_pool());
}

// The master and the three server lists hold separate Server messages, so each is walked; a list
// left out would keep its unknown fields.
void Strip(cldb::ContainerInfo* m) {
  Own(m);
  if (m->has_master()) Strip(m->mutable_master());
  for (auto& s : *m->mutable_servers()) Strip(&s);
  for (auto& s : *m->mutable_servers_17()) Strip(&s);
  for (auto& s : *m->mutable_servers_18()) Strip(&s);
}

void Strip(SchemaFamily* m) { Own(m); }
void Strip(AccessControlExpression* m) { Own(m); }
void Strip(TableAttr* m) { Own(m); }

void Strip(TabletDesc* m) {
  Own(m);
  if (m->has_tablet_fid()) Strip(m->mutable_tablet_fid());
}

void Strip(ColumnAttr* m) {
  Own(m);
  for (auto& a : *m->mutable_aces()) Strip(&a);
}

// The deepest part of the table replies: an expression may sit on the family itself or one level
// further down, on a column, and both places are visited.
void Strip(ColumnFamilyAttr* m) {
  Own(m);
  if (m->has_schema_family()) Strip(m->mutable_schema_family());
  for (auto& c : *m->mutable_column_attrs()) Strip(&c);
  for (auto& a : *m->mutable_aces()) Strip(&a);
}

void Strip(TableAces* m) {
  Own(m);
  for (auto& a : *m->mutable_aces()) Strip(&a);
  for (auto& a : *m->mutable_aces_2()) Strip(&a);
}

}  // namespace

void StripUnknownFields(KvList* m) {
  Own(m);
  for (auto& kv : *m->mutable_kvs()) Strip(&kv);
}

void StripUnknownFields(KvstoreScanResponse* m) {
  Own(m);
  for (auto& kv : *m->mutable_kvs()) Strip(&kv);
  if (m->has_next_key()) Strip(m->mutable_next_key());
  if (m->has_attr()) Strip(m->mutable_attr());
  if (m->has_container_attr()) Strip(m->mutable_container_attr());
  if (m->has_ra_param()) Strip(m->mutable_ra_param());
}

void StripUnknownFields(KvstoreLookupResponse* m) {
  Own(m);
  if (m->has_attr()) Strip(m->mutable_attr());
  if (m->has_container_attr()) Strip(m->mutable_container_attr());
}

void StripUnknownFields(cldb::ContainerLookupResponse* m) {
  Own(m);
  for (auto& c : *m->mutable_container_infos()) Strip(&c);
  if (m->has_creds()) Own(m->mutable_creds());
}

void StripUnknownFields(TabletLookupResponse* m) {
  Own(m);
  for (auto& t : *m->mutable_tablets()) Strip(&t);
}

// A schema family can occur twice in one reply, in the list here and inside a family attribute.
// They are separate messages, and each is stripped.
void StripUnknownFields(ColumnFamilyScanResponse* m) {
  Own(m);
  for (auto& f : *m->mutable_schema_families()) Strip(&f);
  for (auto& f : *m->mutable_family_attrs()) Strip(&f);
}

void StripUnknownFields(GetTableSchemaResponse* m) {
  Own(m);
  for (auto& f : *m->mutable_schema_families()) Strip(&f);
  if (m->has_table_attr()) Strip(m->mutable_table_attr());
  if (m->has_table_aces()) Strip(m->mutable_table_aces());
  for (auto& f : *m->mutable_family_attrs()) Strip(&f);
}

void StripUnknownFields(TabletStatResponse* m) {
  Own(m);
  if (m->has_space_usage()) Own(m->mutable_space_usage());
}

// The message stays stripped even when this returns false. M needs a StripUnknownFields overload,
// or its instantiation does not compile.
template <typename M>
bool SerializeForJava(M* m, std::string* out) {
  StripUnknownFields(m);
  return SerializeMessage(*m, out);
}

// *err is written only on failure, so a caller tells success by the non-null array and not by *err
// alone.
template <typename M>
jbyteArray ReplyToJava(JNIEnv* env, M* m, int* err) {
  std::string bytes;
  if (!SerializeForJava(m, &bytes)) {
    *err = ErrTooBig;
    return nullptr;
  }
  jbyteArray a = jni::NewByteArray(env, bytes.data(), bytes.size());
  if (a == nullptr) {
    // An exception left pending would be thrown when the native returns to Java, in place of the
    // error code. The null array then falls through to the return below.
    env->ExceptionClear();
    *err = ErrNoMemory;
  }
  return a;
}

// The template bodies live in this file, so other files can link only against the types
// instantiated here. A new reply type needs its StripUnknownFields overload and a line in each of
// the two lists.
template bool SerializeForJava(KvList*, std::string*);
template bool SerializeForJava(KvstoreScanResponse*, std::string*);
template bool SerializeForJava(KvstoreLookupResponse*, std::string*);
template bool SerializeForJava(cldb::ContainerLookupResponse*, std::string*);
template bool SerializeForJava(TabletLookupResponse*, std::string*);
template bool SerializeForJava(ColumnFamilyScanResponse*, std::string*);
template bool SerializeForJava(GetTableSchemaResponse*, std::string*);
template bool SerializeForJava(TabletStatResponse*, std::string*);

template jbyteArray ReplyToJava(JNIEnv*, KvList*, int*);
template jbyteArray ReplyToJava(JNIEnv*, KvstoreScanResponse*, int*);
template jbyteArray ReplyToJava(JNIEnv*, KvstoreLookupResponse*, int*);
template jbyteArray ReplyToJava(JNIEnv*, cldb::ContainerLookupResponse*, int*);
template jbyteArray ReplyToJava(JNIEnv*, TabletLookupResponse*, int*);
template jbyteArray ReplyToJava(JNIEnv*, ColumnFamilyScanResponse*, int*);
template jbyteArray ReplyToJava(JNIEnv*, GetTableSchemaResponse*, int*);
template jbyteArray ReplyToJava(JNIEnv*, TabletStatResponse*, int*);

}  // namespace fs
}  // namespace vorn
