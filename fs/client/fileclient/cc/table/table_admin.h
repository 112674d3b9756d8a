// Tables as namespace objects and their administration: opening a table by
// path (the handle every table operation takes), creating tables (with one
// tablet, or divided at split keys from the start), changing and reading
// column families and table attributes, and the tablet calls of
// administrators (list, split, pack, merge, statistics).
//
// Every remote call goes through the table RPC frame (table_rpc.h) or, for
// the directory link of a pre-split table, the file server's namespace
// call; results are 0 or errno-style codes, ErrNoServer when no
// server of the container is known. The calls run on the caller's thread,
// hold no lock of their own and never touch the table's cached schema or
// tablets (UpdateSchema does that after a listing). Any thread except the
// RPC thread.
#ifndef VORN_FS_CLIENT_FILECLIENT_CC_TABLE_ADMIN_H_
#define VORN_FS_CLIENT_FILECLIENT_CC_TABLE_ADMIN_H_

#include <cstdint>
#include <string>

#include "fs/client/fileclient/cc/core/fileattr.h"
#include "fs/proto/dbserver.pb.h"
#include "fs/server/db/keybuf.h"

namespace vorn {
namespace fs {

class Inode;
class VrnClient;

// Most column families a table may have; the service answers 7 beyond it.
constexpr int kMaxColumnFamilies = 64;

// --- Open and create.

// The referenced table inode of `path` (from the cluster root) with its
// path and schema filled, or null with *err set: the look-up's error
// (ErrCrossCluster with the trail path in *trail), ErrInvalid for an object
// that is not a table, ErrTooManyOpen when the inode cannot take another
// reference, or the schema listing's error. A stale or vanished cached
// look-up (116 or 2 from Getattr) is retried once after the path's cache
// entry is dropped. Give the handle back with CloseTable, or ReleaseTable
// when it put no rows.
Inode* OpenTable(VrnClient* client, const char* path, std::string* trail, int* err);
// Gives back a handle from OpenTable after flushing the table's put
// buffers: 0 or the first flush error of rows put without a handle of
// their own (kAnyPutOwner). Null does nothing (0).
int CloseTable(VrnClient* client, Inode* table);
// Gives back a handle from OpenTable that put no rows: nothing is flushed
// and no failure taken, so rows other opens buffered (and their failures)
// stay theirs. Null does nothing.
void ReleaseTable(VrnClient* client, Inode* table);

// The directory a new object `path` is to be created in (the part up to
// its last '/') into *fid and *attr. ErrInvalid for a path without '/';
// else as OpenTable's look-up, with the same single retry.
int GetParentFid(VrnClient* client, const char* path, FidMsg* fid, FileAttr* attr);

// Creates table `name` in directory `parent` with one tablet, owned by
// userName (null: the calling thread's user) with `mode`. A named user
// that does not resolve is ErrInvalid, one the caller may not act as
// ErrImpersonationDenied; nothing is sent then. *out is set only on
// success.
int CreateTable(VrnClient* client, const char* name, const FidMsg& parent, const char* userName,
                uint32_t mode, const TableAttr& attr, const TableAces& aces, FidMsg* out);
// The same, divided at keys[0..n) (each must sort strictly after the one
// before, else ErrInvalid before anything is sent): the table with its
// first tablet up to keys[0], one tablet craft per key, each naming the
// container of the tablet before it, and then the directory link. Stops at
// the first failure and returns it; what was made stays. *out only when
// every step succeeded.
int CreatePreSplitTable(VrnClient* client, const char* name, const FidMsg& parent,
                        const char* userName, uint32_t mode, const TableAttr& attr,
                        const TableAces& aces, const KeyBuf* keys, int32_t n, FidMsg* out);

// --- Column families, attributes and schema refresh. Calls go to the
// container's master first, except GetTableAttr (its first listed server).

// The family name goes into both names the request carries; the 65th
// family (7 from the service) is ErrInvalid.
int CreateColumnFamily(VrnClient* client, const FidMsg& table, const char* name,
                       const ColumnFamilyAttr& attr);
// The name travels apart; the attributes go as given.
int ModifyColumnFamily(VrnClient* client, const FidMsg& table, const char* name,
                       const ColumnFamilyAttr& attr);
int DeleteColumnFamily(VrnClient* client, const FidMsg& table, const char* name);
// The expressions go only when one of their lists holds an entry. On
// success *version is the table's new schema version (untouched else).
int ModifyTableAttr(VrnClient* client, const FidMsg& table, const TableAttr& attr,
                    const TableAces& aces, uint64_t* version);
// *resp is usable only on success.
int GetTableAttr(VrnClient* client, const FidMsg& table, GetTableSchemaResponse* resp);
// Tells one tablet to bring its schema up to `version`.
int SchemaRefresh(VrnClient* client, const FidMsg& tablet, uint64_t version);

// --- Tablets. The listing asks the table container's first listed server;
// the others the tablet container's master first.

// Up to maxTablets tablets of the table from the one holding `start`
// (empty: the first) into *resp. The tablet cache is neither read nor
// filled.
int GetTablets(VrnClient* client, Inode* table, const KeyBuf& start, int32_t maxTablets,
               TabletLookupResponse* resp);
// With ignoreTooSmall a refusal because the tablet is too small counts as
// done (0).
int SplitTableRegion(VrnClient* client, const FidMsg& tablet, bool ignoreTooSmall);
// `type` is a ForcedCompactionType (0 to 5); anything else is ErrInvalid
// before sending.
int PackTableRegion(VrnClient* client, const FidMsg& tablet, int32_t type);
int MergeTableRegion(VrnClient* client, const FidMsg& tablet);
int TabletStat(VrnClient* client, const FidMsg& tablet, TabletStatResponse* resp);

}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_CLIENT_FILECLIENT_CC_TABLE_ADMIN_H_
