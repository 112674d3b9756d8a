/*
 * Converts between the wire's attribute messages and the client's FileAttr record, and keeps such
 * records copyable. VrnClient::Getattr hands a server's reply to FillFileAttr, which merges it
 * into the caller's record. VrnClient::Setattr goes the other way: BuildSetattrMsg checks the
 * selected fields, then writes them into the request. Only that second direction looks at
 * set_mask; filling goes by which fields the message carries.
 */
#include "fs/client/fileclient/cc/core/fileattr.h"

#include <cstring>

#include "fs/common/errors.h"
#include "fs/common/gtrace.h"
#include "fs/common/port/thread.h"
#include "fs/proto/file_time.h"
#include "fs/proto/type_text.h"

VORN_TRACE_FILE(vorn::fs::FileId::Client, vorn::fs::TraceModule::Client);

namespace vorn {
namespace fs {

void VolLinkInfo::Set(const char* name, uint32_t type, uint32_t c, uint32_t ci, uint32_t u) {
  volName = name ? name : "";
  vtype = type;
  cid = c;
  cinum = ci;
  uniq = u;
}

// The default member initializers run first, so vol_link is null when the assignment reads it and
// a link in o gets a fresh allocation.
FileAttr::FileAttr(const FileAttr& o) { *this = o; }

// Written out member by member because the unique_ptr in vol_link cannot be copied. A field added
// to FileAttr must be added here too, or copies silently keep the target's old value.
FileAttr& FileAttr::operator=(const FileAttr& o) {
  if (this == &o) return *this;
  set_mask = o.set_mask;
  replication = o.replication;
  chunksize = o.chunksize;
  mode = o.mode;
  keytype = o.keytype;
  uid = o.uid;
  gid = o.gid;
  mtime = o.mtime;
  atime = o.atime;
  filesize = o.filesize;
  std::memcpy(name, o.name, sizeof(name));
  // Index 254 is the last byte of the 255-byte array, so the copied name ends inside it whatever
  // the source held.
  name[kMaxAttrNameLen] = '\0';
  // Each record owns its own link description, so neither frees the other's.
  if (o.vol_link) {
    if (vol_link) {
      *vol_link = *o.vol_link;
    } else {
      vol_link.reset(new VolLinkInfo(*o.vol_link));
    }
  } else {
    vol_link.reset();
  }
  filetype = o.filetype;
  filesubtype = o.filesubtype;
  fid = o.fid;
  primary_fid = o.primary_fid;
  compress = o.compress;
  compression_type = o.compression_type;
  attrs_valid = o.attrs_valid;
  nblocks = o.nblocks;
  wire_encrypt = o.wire_encrypt;
  return *this;
}

void FileAttr::SetName(const char* text) {
  if (!text) {
    name[0] = '\0';
    return;
  }
  // strnlen stops after 254 characters, which leaves room for the terminator: a 400-character text
  // is cut to its first 254, a shorter one is kept whole.
  size_t n = strnlen(text, kMaxAttrNameLen);
  std::memcpy(name, text, n);
  name[n] = '\0';
}

// An existing description is overwritten in place, otherwise one is allocated. linkFid goes only
// into the description; the record's own fid and primary_fid stay as they were.
void FileAttr::SetVolLink(const char* volName, const FidMsg& linkFid, uint32_t linkType) {
  if (!vol_link) vol_link.reset(new VolLinkInfo);
  vol_link->Set(volName, linkType, linkFid.cid(), linkFid.cinum(), linkFid.uniq());
  filetype = FTVolLink;
}

const char* FileTypeName(int32_t type) { return FileTypeText(type); }

// Merges rather than replaces: to get a record that shows nothing but the reply, pass a fresh one.
// The name, fid, vol_link and set_mask are not touched, so a caller that needs them sets them
// itself.
void FillFileAttr(const AttrMsg& msg, FileAttr* attr) {
  using ull = unsigned long long;
  if (msg.has_filetype()) attr->filetype = msg.filetype();
  if (msg.has_filesubtype()) attr->filesubtype = msg.filesubtype();
  if (msg.has_primary_fid()) attr->primary_fid = msg.primary_fid();
  if (msg.has_mode()) {
    attr->mode = static_cast<int32_t>(msg.mode());
    VORN_TRACE(TraceLevel::Debug, "mode = %llu", static_cast<ull>(msg.mode()));
  }
  if (msg.has_uid()) {
    attr->uid = msg.uid();
    VORN_TRACE(TraceLevel::Debug, "uid = %llu", static_cast<ull>(msg.uid()));
  }
  if (msg.has_gid()) {
    attr->gid = msg.gid();
    VORN_TRACE(TraceLevel::Debug, "gid = %llu", static_cast<ull>(msg.gid()));
  }
  if (msg.has_filesize()) {
    attr->filesize = msg.filesize();
    VORN_TRACE(TraceLevel::Debug, "fileSize = %llu", static_cast<ull>(msg.filesize()));
  }
  if (msg.has_keytype()) attr->keytype = msg.keytype();
  if (msg.has_compress()) attr->compress = msg.compress() ? 1 : 0;
  if (msg.has_compression_type()) {
    attr->compression_type = static_cast<uint8_t>(msg.compression_type() & 0xff);
  }
  if (msg.has_wire_encrypt()) attr->wire_encrypt = msg.wire_encrypt() ? 1 : 0;
  if (msg.has_chunksize()) {
    attr->chunksize = msg.chunksize();
    VORN_TRACE(TraceLevel::Debug, "chunkSize = %llu", static_cast<ull>(msg.chunksize()));
  }
  if (msg.has_replication()) {
    attr->replication = msg.replication();
    VORN_TRACE(TraceLevel::Debug, "replication = %lld", static_cast<long long>(msg.replication()));
  }
  if (msg.has_nblocks()) {
    attr->nblocks = msg.nblocks();
    VORN_TRACE(TraceLevel::Debug, "nblocks = %llu", static_cast<ull>(msg.nblocks()));
  }
  if (msg.has_mtime()) {
    VORN_TRACE(TraceLevel::Debug, "mtime from server = %llu %llu",
               static_cast<ull>(msg.mtime().sec()), static_cast<ull>(msg.mtime().husec()));
    // The wire counts seconds and units of 100 microseconds, the record whole milliseconds: 12 s
    // and 3456 units become 12345, losing the last digit.
    attr->mtime = FileTimeToMs(msg.mtime());
    VORN_TRACE(TraceLevel::Debug, "mtime in millisec =  %llu", static_cast<ull>(attr->mtime));
  }
  if (msg.has_atime()) {
    VORN_TRACE(TraceLevel::Debug, "atime from server = %llu %llu",
               static_cast<ull>(msg.atime().sec()), static_cast<ull>(msg.atime().husec()));
    attr->atime = FileTimeToMs(msg.atime());
    VORN_TRACE(TraceLevel::Debug, "atime in millisec =  %llu", static_cast<ull>(attr->atime));
  }
  // Set even when the message carried no field at all, so it tells that a reply was merged, not
  // that a given field is known.
  attr->attrs_valid = 1;
}

// Checks come before the first write to *sattr, so a refused request leaves the caller's message
// exactly as it was. A mask of 0 is accepted and gives an empty message.
int BuildSetattrMsg(const FileAttr& attr, SetattrMsg* sattr) {
  const uint32_t m = attr.set_mask;
  // A "no value" would reach the server as a real id or mode (0xffffffff).
  if ((m & kSetUid) && attr.uid == kNoId) return ErrInvalid;
  if ((m & kSetGid) && attr.gid == kNoId) return ErrInvalid;
  if ((m & kSetMode) && attr.mode == kNoMode) return ErrInvalid;
  // Converted into locals first: with a good mtime and an atime that does not fit, nothing has
  // been written when the call fails.
  FileTimeMsg mtime, atime;
  if ((m & kSetMtime) && !FileTimeFromMs(attr.mtime, &mtime)) return ErrInvalid;
  if ((m & kSetAtime) && !FileTimeFromMs(attr.atime, &atime)) return ErrInvalid;

  sattr->Clear();
  if (m & kSetUid) sattr->set_uid(attr.uid);
  if (m & kSetGid) sattr->set_gid(attr.gid);
  if (m & kSetMtime) *sattr->mutable_mtime() = mtime;
  if (m & kSetAtime) *sattr->mutable_atime() = atime;
  if (m & kSetMode) sattr->set_mode(static_cast<uint32_t>(attr.mode));
  if (m & kSetCompress) sattr->set_compress(attr.compress != 0);
  if (m & kSetChunkSize) sattr->set_chunksize(attr.chunksize);
  if (m & kSetTruncate) sattr->set_filesize(0);
  if (m & kSetCompressionType) sattr->set_compression_type(attr.compression_type);
  // Independent of kSetMtime: with both bits set, the message carries the explicit time and this
  // flag together.
  if (m & kSetServerMtime) sattr->set_use_server_mtime(true);
  if (m & kSetServerCtime) sattr->set_use_server_ctime(true);
  if (m & kSetWireEncrypt) sattr->set_wire_encrypt(attr.wire_encrypt != 0);
  return 0;
}

}  // namespace fs
}  // namespace vorn
