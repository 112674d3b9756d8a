/*
 * Checks FileAttr and its two message conversions in memory, with no server or client involved.
 * One test fills records from an AttrMsg, two build a SetattrMsg from a mask, for accepted and for
 * refused input, and the last two cover copying, name limits, type names and permission bits. The
 * message tests put marker values in the target beforehand, so a field wrongly cleared or left
 * behind shows up.
 */
#include "fs/client/fileclient/cc/core/fileattr.h"

#include <gtest/gtest.h>

#include <string>

#include "fs/common/errors.h"

namespace vorn {
namespace fs {
namespace {

// The record starts with values the message either overrides (filesize, compress) or omits (mode,
// uid), so both halves of the merge are seen in one call.
TEST(FileAttrTest, AMessageFillsWhatItCarriesAndMarksTheRecordValid) {
  FileAttr a;
  a.mode = 0755;
  a.uid = 11;
  a.filesize = 5;
  a.compress = 1;
  AttrMsg m;
  m.set_filetype(FTKvstore);
  m.set_filesubtype(FSTTable);
  m.set_filesize(1234);
  m.set_compress(false);
  m.set_compression_type(0x102);  // only the low byte is the type
  m.set_chunksize(1 << 20);
  m.mutable_mtime()->set_sec(12);
  m.mutable_mtime()->set_husec(3456);
  m.mutable_atime()->set_sec(1);
  m.mutable_atime()->set_husec(9999);
  m.mutable_primary_fid()->set_cid(9);
  m.mutable_ctime()->set_sec(77);  // not kept
  FillFileAttr(m, &a);
  EXPECT_EQ(a.attrs_valid, 1);
  EXPECT_TRUE(a.IsTable());
  EXPECT_EQ(a.filesize, 1234u);
  EXPECT_EQ(a.compress, 0);
  EXPECT_EQ(a.compression_type, 2);
  EXPECT_EQ(a.chunksize, 1u << 20);
  EXPECT_EQ(a.mtime, 12345u);  // the 100-microsecond digit is dropped
  EXPECT_EQ(a.atime, 1999u);
  EXPECT_EQ(a.primary_fid.cid(), 9u);
  // Absent in the message: unchanged.
  EXPECT_EQ(a.mode, 0755);
  EXPECT_EQ(a.uid, 11u);

  // An empty message changes no attribute yet still marks the record valid.
  FileAttr b;
  b.mode = 0600;
  FillFileAttr(AttrMsg(), &b);
  EXPECT_EQ(b.mode, 0600);
  EXPECT_EQ(b.attrs_valid, 1);
}

// Each case names the expected fields as a string of field numbers, so an extra field fails the
// test just as a missing one does. Masks 0 and 0x20 select nothing.
TEST(FileAttrTest, TheSetMaskSelectsExactlyTheFieldsSent) {
  FileAttr a;
  a.uid = 1001;
  a.gid = 1002;
  a.mode = 04755;
  a.mtime = 12345;
  a.atime = 999;
  a.compress = 0;
  a.chunksize = 1 << 20;
  a.filesize = 777;  // never sent: truncation sends 0
  a.compression_type = 3;
  a.wire_encrypt = 1;
  struct Case {
    uint32_t mask;
    std::string want;  // the fields present, by number
  } cases[] = {
      {0, ""},
      {kSetUid, "2"},
      {kSetGid, "3"},
      {kSetMtime, "8"},
      {kSetAtime, "6"},
      {kSetMode, "1"},
      {0x20, ""},
      {kSetCompress, "12"},
      {kSetChunkSize, "14"},
      {kSetTruncate, "19"},
      {kSetCompressionType, "21"},
      {kSetServerMtime, "7"},
      {kSetServerCtime, "9"},
      {kSetWireEncrypt, "24"},
      {kSetMode | kSetServerMtime | kSetServerCtime, "1 7 9"},
  };
  for (const Case& c : cases) {
    a.set_mask = c.mask;
    SetattrMsg s;
    // Left over in the message on purpose: without the Clear in BuildSetattrMsg, "4" would turn up
    // in each result.
    s.set_opt_num_4(1);  // cleared first
    ASSERT_EQ(BuildSetattrMsg(a, &s), 0);
    std::string got;
    // Joins the numbers of the present fields with spaces. The calls below run in ascending order,
    // which the expected strings must follow, as in "1 7 9".
    auto add = [&](bool has, const char* n) {
      if (!has) return;
      if (!got.empty()) got += " ";
      got += n;
    };
    add(s.has_mode(), "1");
    add(s.has_uid(), "2");
    add(s.has_gid(), "3");
    add(s.has_opt_num_4(), "4");
    add(s.has_atime(), "6");
    add(s.has_use_server_mtime(), "7");
    add(s.has_mtime(), "8");
    add(s.has_use_server_ctime(), "9");
    add(s.has_compress(), "12");
    add(s.has_chunksize(), "14");
    add(s.has_filesize(), "19");
    add(s.has_compression_type(), "21");
    add(s.has_wire_encrypt(), "24");
    EXPECT_EQ(got, c.want) << "mask 0x" << std::hex << c.mask;
  }

  // Sets the thirteen lowest bits, which covers every kSet constant plus the unassigned 0x20. The
  // values are checked this time: 12345 ms goes out as 12 s and 3450 units of 100 microseconds,
  // 999 ms as 0 s and 9990.
  a.set_mask = 0x1fff;
  SetattrMsg s;
  ASSERT_EQ(BuildSetattrMsg(a, &s), 0);
  EXPECT_EQ(s.uid(), 1001u);
  EXPECT_EQ(s.gid(), 1002u);
  EXPECT_EQ(s.mode(), 04755u);
  EXPECT_EQ(s.mtime().sec(), 12u);
  EXPECT_EQ(s.mtime().husec(), 3450u);
  EXPECT_EQ(s.atime().sec(), 0u);
  EXPECT_EQ(s.atime().husec(), 9990u);
  EXPECT_FALSE(s.compress());
  EXPECT_EQ(s.chunksize(), 1u << 20);
  EXPECT_EQ(s.filesize(), 0u);
  EXPECT_EQ(s.compression_type(), 3u);
  EXPECT_TRUE(s.use_server_mtime());
  EXPECT_TRUE(s.use_server_ctime());
  EXPECT_TRUE(s.wire_encrypt());
}

// Each case spoils one selected field and leaves the others at 0, so a refusal can only come from
// that field. The mtime of ~0 milliseconds is about 1.8e16 seconds, too many for the wire.
TEST(FileAttrTest, ANoValueOrAnUnsendableTimeIsRefusedBeforeAnythingIsBuilt) {
  struct Case {
    uint32_t mask;
    uint32_t uid, gid;
    int32_t mode;
    uint64_t mtime;
  } cases[] = {
      {kSetUid, kNoId, 0, 0, 0},
      {kSetGid, 0, kNoId, 0, 0},
      {kSetMode, 0, 0, kNoMode, 0},
      {kSetMtime, 0, 0, 0, ~0ull},
  };
  for (const Case& c : cases) {
    FileAttr a;
    // The extra bit selects a field that is always sendable. If building began before the checks
    // were done, use_server_ctime would be present after the failure.
    a.set_mask = c.mask | kSetServerCtime;
    a.uid = c.uid;
    a.gid = c.gid;
    a.mode = c.mode;
    a.mtime = c.mtime;
    SetattrMsg s;
    // Must survive the refused call, which shows that the message was not even cleared.
    s.set_opt_num_4(1);
    EXPECT_EQ(BuildSetattrMsg(a, &s), ErrInvalid) << "mask 0x" << std::hex << c.mask;
    EXPECT_TRUE(s.has_opt_num_4());
    EXPECT_FALSE(s.has_use_server_ctime());
  }
  // The same values are fine where the mask does not select them.
  FileAttr a;
  a.uid = a.gid = kNoId;
  a.mode = kNoMode;
  a.set_mask = kSetServerMtime;
  SetattrMsg s;
  EXPECT_EQ(BuildSetattrMsg(a, &s), 0);
}

// Changes or drops the link of one record after copying and looks at the other, which would follow
// along if the two shared a VolLinkInfo.
TEST(FileAttrTest, CopiesOwnTheirVolumeLinkAndNameApart) {
  FileAttr a;
  FidMsg link;
  link.set_cid(3);
  link.set_cinum(4);
  link.set_uniq(5);
  a.SetVolLink("vol7", link, VolLinkMirror);
  EXPECT_EQ(a.filetype, FTVolLink);
  FileAttr b(a);
  ASSERT_NE(b.vol_link, nullptr);
  EXPECT_NE(b.vol_link.get(), a.vol_link.get());
  EXPECT_EQ(b.vol_link->volName, "vol7");
  EXPECT_EQ(b.vol_link->vtype, 2u);
  EXPECT_EQ(b.vol_link->uniq, 5u);
  // Rewrites a's existing description in place, so a shared one would lose "vol7" in b as well.
  a.SetVolLink(nullptr, link, VolLinkDefault);
  EXPECT_EQ(a.vol_link->volName, "");
  EXPECT_EQ(b.vol_link->volName, "vol7");
  // Assigning a record without a link drops the link.
  b = FileAttr();
  EXPECT_EQ(b.vol_link, nullptr);
  // b has no link at this point, so the assignment has to allocate one. Resetting a on the next
  // line frees only a's own.
  b = a;
  a = FileAttr();
  ASSERT_NE(b.vol_link, nullptr);
  EXPECT_EQ(b.vol_link->cid, 3u);

  // Longer than the 254 characters a name can hold, to reach the cut in SetName.
  std::string longName(400, 'x');
  a.SetName(longName.c_str());
  EXPECT_EQ(std::string(a.name), longName.substr(0, kMaxAttrNameLen));
  a.SetName(nullptr);
  EXPECT_STREQ(a.name, "");
}

TEST(FileAttrTest, TypeNamesAndPermissionBits) {
  const char* names[] = {"unknown",     "regular file", "directory", "symbolic link",
                         "volume link", "kvstore file", "unknown"};
  // The table is indexed by the type number; 0 and 6 lie just outside the named types 1 to 5.
  for (int t = 0; t <= 6; ++t) EXPECT_STREQ(FileTypeName(t), names[t]) << t;
  EXPECT_STREQ(FileTypeName(-1), "unknown");

  FileAttr a;
  a.mode = 0104754;  // a type above the permission bits, set-uid on
  // The mask with 7 is needed because higher bits remain after the shift: 04754 >> 6 is 047, whose
  // low three bits are the owner's 7. Likewise the group's value is 0475, giving 5.
  EXPECT_EQ(a.OwnerBits() & 7, 7);
  EXPECT_EQ(a.GroupBits() & 7, 5);
  EXPECT_EQ(a.OtherBits() & 7, 4);
  EXPECT_TRUE(a.IsSetuid());
  EXPECT_FALSE(a.IsSetgid());
  a.filetype = FTKvstore;
  EXPECT_FALSE(a.IsTable());  // a key-value store file without the table subtype
}

}  // namespace
}  // namespace fs
}  // namespace vorn
