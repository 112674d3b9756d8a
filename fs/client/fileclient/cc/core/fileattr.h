// FileAttr: the client's own record of a file's attributes, filled from a
// server's AttrMsg and handed to every layer above (the inode table keeps
// one per inode; look-ups and listings fill them for their callers). Also
// the set mask that says which fields a setattr sends, and its conversion
// into a SetattrMsg.
//
// A FileAttr is a value: copying it copies its VolLinkInfo too, so no two
// records ever own one. No locking of its own; whoever shares a record
// guards it (the inode table copies in and out under its lock).
#ifndef VORN_FS_CLIENT_FILECLIENT_CC_FILEATTR_H_
#define VORN_FS_CLIENT_FILECLIENT_CC_FILEATTR_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "fs/proto/common.pb.h"

namespace vorn {
namespace fs {

// Bits of FileAttr::set_mask: which fields a setattr sends. 0x40 and 0x80
// also give a new file's or directory's compress flag and chunk size.
constexpr uint32_t kSetUid = 0x1;
constexpr uint32_t kSetGid = 0x2;
constexpr uint32_t kSetMtime = 0x4;
constexpr uint32_t kSetAtime = 0x8;
constexpr uint32_t kSetMode = 0x10;
constexpr uint32_t kSetCompress = 0x40;
constexpr uint32_t kSetChunkSize = 0x80;
constexpr uint32_t kSetTruncate = 0x100;  // file size 0, whatever filesize holds
constexpr uint32_t kSetCompressionType = 0x200;
constexpr uint32_t kSetServerMtime = 0x400;  // the server stamps mtime itself
constexpr uint32_t kSetServerCtime = 0x800;  // and ctime
constexpr uint32_t kSetWireEncrypt = 0x1000;

// The "no value" of mode, uid and gid in the API layers.
constexpr int32_t kNoMode = -1;
constexpr uint32_t kNoId = 0xffffffffu;

// Access kinds of VrnClient::Open, each the mode bit it asks for.
constexpr int kAccessRead = 4;
constexpr int kAccessWrite = 2;

// Room of FileAttr::name: at most kMaxAttrNameLen characters and the
// terminator.
constexpr size_t kAttrNameSize = 255;
constexpr size_t kMaxAttrNameLen = kAttrNameSize - 1;

// Where a volume link leads, and the fid of the link itself.
struct VolLinkInfo {
  std::string volName;  // empty when none was given
  uint32_t vtype = 0;   // VolLinkAttributeType
  uint32_t cid = 0;
  uint32_t cinum = 0;
  uint32_t uniq = 0;

  // Replaces everything; a null name leaves the name empty.
  void Set(const char* name, uint32_t type, uint32_t c, uint32_t ci, uint32_t u);
};

struct FileAttr {
  uint32_t set_mask = 0;
  int32_t replication = 0;
  uint64_t chunksize = 0;
  int32_t mode = 0;
  int32_t keytype = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint64_t mtime = 0;  // milliseconds since 1970
  uint64_t atime = 0;  // milliseconds since 1970
  uint64_t filesize = 0;
  // A listing entry's name, or an open file's path (used in traces only);
  // always terminated.
  char name[kAttrNameSize] = {};
  std::unique_ptr<VolLinkInfo> vol_link;  // set for a volume link
  int32_t filetype = 0;
  int32_t filesubtype = 0;
  FidMsg fid;          // the object's fid (listing entries)
  FidMsg primary_fid;  // the server's AttrMsg.primary_fid
  uint8_t compress = 1;
  uint8_t compression_type = 0;
  uint8_t attrs_valid = 0;  // filled from a server reply
  uint64_t nblocks = 0;
  uint8_t wire_encrypt = 0;

  FileAttr() = default;
  ~FileAttr() = default;
  // Copies duplicate the VolLinkInfo.
  FileAttr(const FileAttr& o);
  FileAttr& operator=(const FileAttr& o);

  bool IsRegularFile() const { return filetype == FTRegular; }
  bool IsDirectory() const { return filetype == FTDirectory; }
  bool IsSymlink() const { return filetype == FTSymlink; }
  bool IsTable() const { return filetype == FTKvstore && filesubtype == FSTTable; }
  bool IsSetuid() const { return (mode & 04000) != 0; }
  bool IsSetgid() const { return (mode & 02000) != 0; }

  // A class's read, write and execute bits in the three lowest bits (the
  // caller masks with 4, 2 or 1).
  int32_t OwnerBits() const { return (mode & 0xfff) >> 6; }
  int32_t GroupBits() const { return (mode & 0xfff) >> 3; }
  int32_t OtherBits() const { return mode & 0xfff; }

  // Copies at most kMaxAttrNameLen characters of text (null: empty).
  void SetName(const char* text);
  // Makes the record a volume link leading to volName.
  void SetVolLink(const char* volName, const FidMsg& linkFid, uint32_t linkType);
};

// "regular file", "directory", "symbolic link", "volume link",
// "kvstore file"; "unknown" for any other type. Never null.
const char* FileTypeName(int32_t type);

// Copies every field present in msg into *attr (times in milliseconds);
// absent fields keep their values. Sets attrs_valid.
void FillFileAttr(const AttrMsg& msg, FileAttr* attr);

// Fills *sattr with the fields attr.set_mask selects. Returns 0, or
// ErrInvalid when a selected uid, gid or mode holds the "no value" -1 or a
// selected time does not fit the wire's seconds: nothing of such a request
// may be sent.
int BuildSetattrMsg(const FileAttr& attr, SetattrMsg* sattr);

}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_CLIENT_FILECLIENT_CC_FILEATTR_H_
