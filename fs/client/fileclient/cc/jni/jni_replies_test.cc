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
  std::string bytes = m->SerializePartialAsString() + kUnknown;
  ASSERT_TRUE(m->ParsePartialFromString(bytes));
}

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

}  // namespace
}  // namespace fs
}  // namespace vorn
