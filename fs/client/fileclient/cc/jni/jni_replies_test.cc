/*
 * Plants an unknown field at many depths of the replies, serialises them for Java and searches the
 * bytes for it. Two replies are also parsed back, to show that known fields survive the stripping.
 * The tests stop at SerializeForJava, so they need no Java virtual machine.
 */
#include "fs/client/fileclient/cc/jni/jni_replies.h"

#include <gtest/gtest.h>

#include <string>

#include "fs/proto/message_io.h"

namespace vorn {
namespace fs {
namespace {

// Field 99 as a varint: a field no schema of ours defines.
const std::string kUnknown("\x98\x06\x07", 3);

// Appends the unknown field to a serialised (sub)message's bytes.
template <typename M>
void AddUnknown(M* m) {
  // The tag is 99 * 8 + 0 = 792, as a varint 98 06, and the value is 7. Parsing replaces the whole
  // message, but unknown fields already planted in nested messages are in the bytes and come back.
  // The partial calls accept messages whose required fields are not set.
  std::string bytes = m->SerializePartialAsString() + kUnknown;
  ASSERT_TRUE(m->ParsePartialFromString(bytes));
}

// A nested message lies in its parent's bytes as it is, so one search covers every depth. A known
// value holding the same three bytes would match too.
bool HasUnknown(const std::string& bytes) { return bytes.find(kUnknown) != std::string::npos; }

TEST(JniRepliesTest, RepliesReachJavaWithoutUnknownFieldsAtAnyDepth) {
  KvstoreScanResponse scan;
  scan.set_status(28);
  KvMsg* kv = scan.add_kvs();
  kv->mutable_key()->set_key_bytes("k");
  AddUnknown(kv->mutable_key());
  AddUnknown(kv);
  scan.mutable_attr()->mutable_mtime()->set_sec(5);
  AddUnknown(scan.mutable_attr()->mutable_mtime());
  scan.mutable_next_key()->set_key_u32(3);
  AddUnknown(scan.mutable_next_key());
  AddUnknown(&scan);
  // Shows that the field was really planted; without this, the check after stripping could pass on
  // a message that never had it.
  ASSERT_TRUE(HasUnknown(scan.SerializePartialAsString()));
  std::string out;
  ASSERT_TRUE(SerializeForJava(&scan, &out));
  EXPECT_FALSE(HasUnknown(out));
  KvstoreScanResponse back;
  ASSERT_TRUE(ParsePartialMessage(out.data(), out.size(), &back));
  EXPECT_EQ(back.kvs(0).key().key_bytes(), "k");
  EXPECT_EQ(back.attr().mtime().sec(), 5u);
  EXPECT_EQ(back.next_key().key_u32(), 3u);

  cldb::ContainerLookupResponse info;
  info.set_status(0);
  cldb::ContainerInfo* c = info.add_container_infos();
  c->set_cid(65537);
  c->add_servers()->add_ips()->set_ip(0x7f000001);
  AddUnknown(c->mutable_servers(0)->mutable_ips(0));
  AddUnknown(c->mutable_servers(0));
  AddUnknown(c);
  // SerializeForJava appends, so the previous reply's bytes must go first.
  out.clear();
  ASSERT_TRUE(SerializeForJava(&info, &out));
  EXPECT_FALSE(HasUnknown(out));

  KvList list;
  *list.add_kvs() = *kv;
  AddUnknown(&list);
  out.clear();
  ASSERT_TRUE(SerializeForJava(&list, &out));
  EXPECT_FALSE(HasUnknown(out));
}

TEST(JniRepliesTest, TableAdminRepliesReachJavaWithoutUnknownFields) {
  TabletLookupResponse tablets;
  tablets.set_status(0);
  TabletDesc* t = tablets.add_tablets();
  t->mutable_tablet_fid()->set_cid(2049);
  AddUnknown(t->mutable_tablet_fid());
  AddUnknown(t);
  AddUnknown(&tablets);
  std::string out;
  ASSERT_TRUE(SerializeForJava(&tablets, &out));
  EXPECT_FALSE(HasUnknown(out));
  TabletLookupResponse back;
  ASSERT_TRUE(ParsePartialMessage(out.data(), out.size(), &back));
  EXPECT_EQ(back.tablets(0).tablet_fid().cid(), 2049u);

  // Built once and copied into two replies. Copies carry unknown fields along, and stripping the
  // first reply changes only its own copy, so the second still starts with them.
  ColumnFamilyAttr family;
  family.mutable_schema_family()->set_name("cf");
  AddUnknown(family.mutable_schema_family());
  family.add_column_attrs()->add_aces();
  AddUnknown(family.mutable_column_attrs(0)->mutable_aces(0));
  AddUnknown(family.mutable_column_attrs(0));
  family.add_aces();
  AddUnknown(family.mutable_aces(0));
  AddUnknown(&family);

  ColumnFamilyScanResponse scan;
  *scan.add_schema_families() = family.schema_family();
  *scan.add_family_attrs() = family;
  AddUnknown(&scan);
  out.clear();
  ASSERT_TRUE(SerializeForJava(&scan, &out));
  EXPECT_FALSE(HasUnknown(out));

  GetTableSchemaResponse schema;
  *schema.add_family_attrs() = family;
  schema.mutable_table_attr()->set_flag_1(true);
  AddUnknown(schema.mutable_table_attr());
  schema.mutable_table_aces()->add_aces_2();
  AddUnknown(schema.mutable_table_aces()->mutable_aces_2(0));
  AddUnknown(schema.mutable_table_aces());
  AddUnknown(&schema);
  out.clear();
  ASSERT_TRUE(SerializeForJava(&schema, &out));
  EXPECT_FALSE(HasUnknown(out));

  TabletStatResponse stat;
  stat.set_status(0);
  // The call alone makes the field present, even with nothing set in it, so the walk enters it.
  stat.mutable_space_usage();
  AddUnknown(stat.mutable_space_usage());
  AddUnknown(&stat);
  out.clear();
  ASSERT_TRUE(SerializeForJava(&stat, &out));
  EXPECT_FALSE(HasUnknown(out));
}

}  // namespace
}  // namespace fs
}  // namespace vorn
