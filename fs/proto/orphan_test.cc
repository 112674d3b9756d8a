/*
 * Pins the wire format of the orphan-entry messages by pairing builder lambdas with the hex their
 * serialisation must give. Further tests cover the opcode's default and value set, parsing with
 * out-of-set or absent fields, and type names. The hex follows protobuf encoding, where a tag is
 * the field number times eight plus the wire type, so a changed number or type shows up as
 * different bytes. The tests share no state.
 */
#include "fs/proto/orphan.pb.h"

#include <gtest/gtest.h>

#include "fs/proto/wire_test_util.h"

namespace vorn {
namespace fs {
namespace {

using namespace wiretest;

TEST(OrphanSchema, Encodings) {
  CheckEncodings({
      {"new entry", [] { return Wire(OrphanEntryDesc()); }, ""},
      {"records in number order whatever the order they were set in",
       [] {
         // Set as fields 10, 2, 1 but written 1, 2, 10. 52 is 10 * 8 + 2, and its two bytes 20 01
         // are flag_4.
         OrphanEntryDesc d;
         d.mutable_delete_fid_on_timeout()->set_flag_4(true);
         d.mutable_tree_delete();
         d.set_orphan_entry_opcode(OrphanEntryOpcode_11);
         return Wire(d);
       },
       "08 0B 12 00 52 02 20 01"},
      {"record fields 3 to 9",
       [] {
         // Calling a mutable_ accessor is enough to mark a record present, so an empty one still
         // costs its tag and a zero length.
         OrphanEntryDesc d;
         d.mutable_container_to_delete();
         d.mutable_fidmap_delete();
         d.mutable_propogate_setattr();
         d.mutable_verify_in_fidmap_delete();
         d.mutable_verify_in_container_delete();
         d.mutable_verify_vol_mount_and_delete();
         d.mutable_verify_snapdir_and_delete();
         return Wire(d);
       },
       "1A 00 22 00 2A 00 32 00 3A 00 42 00 4A 00"},
      {"list of three, one record each",
       [] {
         OrphanList l;
         for (int op = 1; op <= 3; ++op)
           l.add_orphan_entry_descs()->set_orphan_entry_opcode(static_cast<OrphanEntryOpcode>(op));
         return Wire(l);
       },
       "0A 02 08 01 0A 02 08 02 0A 02 08 03"},
      {"empty list", [] { return Wire(OrphanList()); }, ""},
      {"tree delete: fid, two 32-bit then five 64-bit varints",
       [] {
         TreeDelete t;
         t.mutable_fid()->set_cid(1);
         t.set_value_2(2);
         t.set_value_3(3);
         t.set_value_4(4);
         t.set_value_5(5);
         t.set_value_6(6);
         t.set_value_7(7);
         // Bit 63 forces the longest varint: nine groups of seven zero bits, written 80, then 01
         // for the last bit.
         t.set_value_8(1ull << 63);
         return Wire(t);
       },
       "0A 02 08 01 10 02 18 03 20 04 28 05 30 06 38 07 40 80 80 80 80 80 80 80 80 80 01"},
      {"container to delete with an empty fid",
       [] {
         ContainerToDelete c;
         c.mutable_fid();
         return Wire(c);
       },
       "0A 00"},
      {"two fids and a text",
       [] {
         VerifyVolMountAndDelete v;
         v.mutable_fid_2()->set_uniq(2);
         v.set_text_4("a");
         return Wire(v);
       },
       "12 02 18 02 22 01 61"},
      {"snapdir verify mixes types",
       [] {
         VerifySnapdirAndDelete v;
         // An unsigned 32-bit maximum takes five bytes: four groups of seven ones, then the
         // remaining four bits as 0F.
         v.set_value_3(~0u);
         v.set_text_4("");
         return Wire(v);
       },
       "18 FF FF FF FF 0F 22 00"},
      {"the rest of the records",
       [] {
         OrphanEntryDesc d;
         d.mutable_verify_in_fidmap_delete()->set_value_3(1);
         d.mutable_verify_in_container_delete()->set_value_2(2);
         d.mutable_fidmap_delete()->set_value_2(3);
         // The second mutable_ call returns the record made by the first, so both values share one
         // 22 04.
         d.mutable_fidmap_delete()->set_value_3(4);
         d.mutable_delete_fid_on_timeout()->set_value_2(5);
         d.mutable_delete_fid_on_timeout()->set_value_3(6);
         return Wire(d);
       },
       "22 04 10 03 18 04 32 02 18 01 3A 02 10 02 52 04 10 05 18 06"},
  });
}

TEST(OrphanSchema, OpcodeDefaultsToOne) {
  CheckDefaults({VORN_DEFAULT_ROW(OrphanEntryDesc, orphan_entry_opcode, OrphanEntryOpcode_5,
                                  OrphanEntryOpcode_1)});
}

TEST(OrphanSchema, OpcodeValueSet) {
  CheckEnums({{"OrphanEntryOpcode", OrphanEntryOpcode_IsValid,
               [](int v) { return OrphanEntryOpcode_Name(v); },
               Numbered("OrphanEntryOpcode", Range(1, 11))}});
}

TEST(OrphanSchema, OpcodeOutsideItsSetIsDroppedAndTheRecordKept) {
  // The values are 0, 12 and -1: just below the set, just above it, and negative. The bytes 12 02
  // 10 07 after them show that parsing goes on.
  const char* opcodes[] = {"00", "0C", "FF FF FF FF FF FF FF FF FF 01"};
  for (const char* op : opcodes) {
    SCOPED_TRACE(op);
    OrphanEntryDesc d;
    ASSERT_TRUE(d.ParseFromString(Unhex(std::string("08 ") + op + " 12 02 10 07")));
    // Proto2 keeps an unknown enum number aside as an unknown field, so the opcode counts as unset
    // and reads as its default.
    EXPECT_FALSE(d.has_orphan_entry_opcode());
    EXPECT_EQ(d.orphan_entry_opcode(), OrphanEntryOpcode_1);
    ASSERT_TRUE(d.has_tree_delete());
    EXPECT_EQ(d.tree_delete().value_2(), 7u);
  }
}

TEST(OrphanSchema, NothingIsRequired) {
  CheckInit({
      {"empty entry", [] { return std::string(); }, Make<OrphanEntryDesc>(), true},
      {"entry with every record",
       [] {
         OrphanEntryDesc d;
         d.mutable_tree_delete()->mutable_fid();
         d.mutable_delete_fid_on_timeout();
         return Wire(d);
       },
       Make<OrphanEntryDesc>(), true},
      {"list",
       [] {
         OrphanList l;
         l.add_orphan_entry_descs();
         return Wire(l);
       },
       Make<OrphanList>(), true},
  });
}

TEST(OrphanSchema, UnsetRecordsReadAsDefaults) {
  ContainerToDelete c;
  // Reading through an unset fid yields the default instance and does not create one, which the
  // next check confirms.
  EXPECT_EQ(c.fid().cid(), 0u);
  EXPECT_FALSE(c.has_fid());
  OrphanEntryDesc d;
  EXPECT_FALSE(d.tree_delete().has_fid());
  EXPECT_FALSE(d.has_tree_delete());
}

TEST(OrphanSchema, TypeNames) {
  CheckTypeNames({{&OrphanList::default_instance(), "vorn.fs.OrphanList"},
                  {&PropogateSetattr::default_instance(), "vorn.fs.PropogateSetattr"}});
}

}  // namespace
}  // namespace fs
}  // namespace vorn
