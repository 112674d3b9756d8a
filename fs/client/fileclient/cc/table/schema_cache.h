// The schema cache of an open table: its column families as the table
// service last listed them, with the schema version. Puts send the version,
// and refresh the cache when the service says the schema changed; the
// natives and the bulk loader translate family names and ids through it.
//
// All members live in the table's Inode and are guarded by its TableLock. The listing is sent with
// no lock held; only the replacement happens under the lock, and only with a newer version, so the
// version never goes back. Everything handed out is a copy made under the lock. Any thread except
// the RPC thread.
#ifndef VORN_FS_CLIENT_FILECLIENT_CC_SCHEMA_CACHE_H_
#define VORN_FS_CLIENT_FILECLIENT_CC_SCHEMA_CACHE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fs/client/fileclient/cc/core/inode.h"
#include "fs/client/fileclient/cc/table/tablet_cache.h"
#include "fs/common/hashtable.h"
#include "fs/proto/dbserver.pb.h"

namespace vorn {
namespace fs {

class VrnClient;

// The family maps a table inode points to; they point into its families_.
class SchemaFamilyByName : public HashTable<const char*, SchemaFamily> {
 public:
  explicit SchemaFamilyByName(uint32_t buckets);
};
class SchemaFamilyById : public HashTable<int32_t, SchemaFamily> {
 public:
  explicit SchemaFamilyById(uint32_t buckets);
};

// Lists the table's families (procedure 33) into *resp. `flag` goes into
// field 3 of the request (true from the Java listing). After a success, a
// reply with schema_families only gets one family_attrs entry per family,
// so that readers can always use family_attrs. 0 or the error.
int ListColumnFamily(VrnClient* client, const FidMsg& tableFid, bool flag,
                     ColumnFamilyScanResponse* resp);

// Refreshes the cache from a listing; a reply whose version is not newer
// than the cached one changes nothing. 0, or the listing's failure (the
// cache stays as it was). The new cache is built whole before it replaces
// the old, so an allocation that fails (std::bad_alloc, thrown on to the
// caller's boundary) leaves the old cache as it was too.
int UpdateSchema(Inode* table, VrnClient* client);

// Drops the table's cached tablets and its whole schema cache; the inode
// table calls it (through its hook) when the table's inode is recycled or
// invalidated.
void ClearTableState(Inode* table);
// Makes the inode table call ClearTableState. Done by every operation that
// gives a table inode state of its own, so it is in place before any such
// inode can leave the table.
void InstallTableStateHook();

// The ids of the cached families in listing order; empty without a schema.
void FamilyIds(Inode* table, std::vector<int32_t>* out);
// 0 and a copy, or ErrNoEntry (no such family, or no schema).
int FindSchemaFamily(Inode* table, int32_t id, SchemaFamily* out);
// The serialized listing when one is cached and `callerVersion` is older;
// else an empty string.
std::string GetSchema(Inode* table, uint64_t callerVersion);
// Refreshes (its result ignored), then the serialized listing.
std::string CopySchema(Inode* table, VrnClient* client);
// The id of a family name (a miss refreshes once). 0, or ErrNoEntry and id
// 0 for a null or unknown name.
int GetColumnFamilyId(Inode* table, VrnClient* client, const char* name, int32_t* id);
// The name of a family id (a miss refreshes once); false when unknown.
bool GetColumnFamilyName(Inode* table, VrnClient* client, int32_t id, std::string* name);
uint64_t SchemaVersion(Inode* table);

// The text of an access error for `user`: the error's text and code, or
// with an AccessResponse "Permission denied(13), action=..., user=...,
// family=<name>:<qualifier>" (the qualifier printable, the family's name
// from the cache, empty when unknown).
std::string PermissionDeniedString(Inode* table, const char* user, int32_t code,
                                   const AccessResponse* resp);

}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_CLIENT_FILECLIENT_CC_SCHEMA_CACHE_H_
