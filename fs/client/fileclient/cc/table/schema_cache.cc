/*
 * Keeps a table's column families cached on its inode, as serialized bytes and as families
 * findable by name or by id. A refresh asks the table service for the listing, builds a complete
 * replacement with no lock held, then swaps it in under the table lock if its version is still
 * newer. Readers take the same lock and hand out copies, since a later swap frees the families
 * they looked at. Look-ups by name or id try the cache first and refresh once on a miss.
 */
#include "fs/client/fileclient/cc/table/schema_cache.h"

#include <cstring>
#include <memory>
#include <utility>

#include "fs/client/fileclient/cc/core/calldiscipline.h"
#include "fs/client/fileclient/cc/core/credentials.h"
#include "fs/client/fileclient/cc/core/inode.h"
#include "fs/client/fileclient/cc/table/table_rpc.h"
#include "fs/client/fileclient/cc/core/vrnclient.h"
#include "fs/client/fileclient/cc/table/table_state.h"
#include "fs/common/gtrace.h"
#include "fs/proto/murmur_hash.h"

VORN_TRACE_FILE(vorn::fs::FileId::ClientTable, vorn::fs::TraceModule::Client);

namespace vorn {
namespace fs {

namespace {

using ull = unsigned long long;
using ll = long long;

constexpr uint64_t kNameHashSeed = 2147483647;

// The string hash of the client's name caches.
uint64_t NameHash(const char* s) {
  uint64_t h = MurmurHash64A(s, std::strlen(s), kNameHashSeed);
  // The low byte of h is folded into the top byte and then cleared: h = 0x1234 gives
  // 0x3400000000001200.
  uint64_t r = (h << 56) ^ (h & ~uint64_t{0xff});
  // Zero is never returned: h = 0x0500000000000005 cancels itself out above and becomes 1.
  return r == 0 ? 1 : r;
}

bool NameEqual(const char* a, const char* b) { return std::strcmp(a, b) == 0; }
// Going through uint32_t keeps a negative id from being sign-extended: -1 hashes to 4294967295.
uint64_t IdHash(int32_t id) { return static_cast<uint64_t>(static_cast<uint32_t>(id)); }
bool IdEqual(int32_t a, int32_t b) { return a == b; }

// Under the table lock.
const SchemaFamily* ById(Inode* t, int32_t id) {
  // The map is null until a listing with at least one family is installed, so a miss and an empty
  // cache look alike. The pointer is good only while the lock is held.
  return TableState(t)->cfById_ ? TableState(t)->cfById_->Lookup(id) : nullptr;
}

const SchemaFamily* ByName(Inode* t, const char* name) {
  return TableState(t)->cfByName_ ? TableState(t)->cfByName_->Lookup(name) : nullptr;
}

// A whole schema cache, built before it is installed: a listing that an
// allocation fails in leaves the table's cache as it was, never half of it.
struct SchemaParts {
  std::unique_ptr<uint8_t[]> bytes;
  uint64_t len = 0;
  std::unique_ptr<SchemaFamilyByName> byName;
  std::unique_ptr<SchemaFamilyById> byId;
  std::unique_ptr<SchemaFamily[]> families;
  int32_t numFamilies = 0;
};

template <typename Owner, typename T>
void SwapOwned(Owner* owner, T** slot) noexcept {
  // The release has to come first: it leaves the owner empty, so the reset deletes nothing and
  // merely adopts the slot's old pointer.
  T* p = owner->release();
  owner->reset(*slot);
  *slot = p;
}

// Swaps the table's schema with `parts`; nothing in it allocates, so it
// cannot stop half way. Under the table lock.
void SwapSchema(TableInodeState* s, SchemaParts* parts) noexcept {
  // The table state holds raw pointers, so ownership changes hands here: afterwards `parts` owns
  // the former schema and its destructor frees it.
  SwapOwned(&parts->bytes, &s->schemaBytes_);
  SwapOwned(&parts->byName, &s->cfByName_);
  SwapOwned(&parts->byId, &s->cfById_);
  SwapOwned(&parts->families, &s->families_);
  // The lengths must move with their arrays: FamilyIds walks families_ up to numFamilies_, and
  // GetSchema copies schemaLen_ bytes.
  std::swap(parts->len, s->schemaLen_);
  std::swap(parts->numFamilies, s->numFamilies_);
}

// The cache a listing gives: its serialization and, when it has families,
// the families and both maps into them.
void BuildSchema(Inode* t, const ColumnFamilyScanResponse& resp, SchemaParts* parts) {
  const int32_t n = resp.family_attrs_size();
  VORN_TRACE(TraceLevel::Debug, "UpdateSchema: table %s, numCfs = %lld", t->path(),
             static_cast<ll>(n));
  const std::string bytes = resp.SerializePartialAsString();
  // An empty serialization still gets a one-byte array, but its length stays 0, which GetSchema
  // and CopySchema answer with an empty string.
  parts->bytes.reset(new uint8_t[bytes.size() > 0 ? bytes.size() : 1]);
  std::memcpy(parts->bytes.get(), bytes.data(), bytes.size());
  parts->len = bytes.size();
  // Without families both maps stay null, which ById and ByName allow for.
  if (n <= 0) return;
  parts->byName.reset(new SchemaFamilyByName(n));
  parts->byId.reset(new SchemaFamilyById(n));
  parts->families.reset(new SchemaFamily[n]);
  parts->numFamilies = n;
  for (int32_t i = 0; i < n; i++) {
    SchemaFamily* f = &parts->families[i];
    f->CopyFrom(resp.family_attrs(i).schema_family());
    VORN_TRACE(TraceLevel::Debug, "UpdateSchema: Table %s, adding cf = %s and id = %lld",
               t->path(), f->name().c_str(), static_cast<ll>(f->id()));
    // The key is the name inside the new family, not the one in `resp`, which is gone once
    // UpdateSchema returns; the copy above must therefore come first.
    parts->byName->Insert(f->name().c_str(), f);
    parts->byId->Insert(f->id(), f);
  }
}

// Whether a listing of `version` would replace the cache. Under the table
// lock.
bool Newer(Inode* t, uint64_t version) {
  // An invalid cache gives way to any version, a valid one only to a higher one: with 5 cached, a
  // listing of 5 is dropped and one of 6 installed.
  return !TableState(t)->schemaValid_ || TableState(t)->schemaVersion_ < version;
}

}  // namespace

SchemaFamilyByName::SchemaFamilyByName(uint32_t buckets)
    : HashTable<const char*, SchemaFamily>(buckets, &NameHash, &NameEqual) {}
SchemaFamilyById::SchemaFamilyById(uint32_t buckets)
    : HashTable<int32_t, SchemaFamily>(buckets, &IdHash, &IdEqual) {}

void InstallTableStateHook() { SetClearTableStateHook(&ClearTableState); }

int ListColumnFamily(VrnClient* client, const FidMsg& tableFid, bool flag,
                     ColumnFamilyScanResponse* resp) {
  VORN_TRACE(TraceLevel::Debug, "-- Enter ListColumnFamily -- table %llu.%llu.%llu",
             static_cast<ull>(tableFid.cid()), static_cast<ull>(tableFid.cinum()),
             static_cast<ull>(tableFid.uniq()));
  ColumnFamilyScanRequest req;
  req.mutable_table_fid()->CopyFrom(tableFid);
  AddCredentials(req.mutable_creds(), nullptr, nullptr);
  req.set_flag_3(flag);
  int status = CallTable(client, ColumnFamilyScanProc, tableFid, true, req, resp);
  if (status != 0) {
    VORN_TRACE(TraceLevel::Error, "ColumnFamilyScan failed, error %s(%lld)", ErrorString(status),
               static_cast<ll>(status));
  } else {
    VORN_TRACE(TraceLevel::Debug, "ColumnFamilyScan: success");
    // A reply may carry its families only in schema_families. They are copied into family_attrs,
    // the one list BuildSchema reads, and so become part of the cached bytes too.
    if (resp->family_attrs_size() == 0) {
      for (const SchemaFamily& f : resp->schema_families()) {
        resp->add_family_attrs()->mutable_schema_family()->CopyFrom(f);
      }
    }
  }
  VORN_TRACE(TraceLevel::Debug, "-- Exit ListColumnFamily -- table %llu.%llu.%llu",
             static_cast<ull>(tableFid.cid()), static_cast<ull>(tableFid.cinum()),
             static_cast<ull>(tableFid.uniq()));
  return status;
}

uint64_t SchemaVersion(Inode* t) {
  port::MutexLock l(TableLock(t));
  return TableState(t)->schemaVersion_;
}

int UpdateSchema(Inode* t, VrnClient* client) {
  // Used for the traces only; whether to install is decided by Newer under the lock.
  const uint64_t cached = SchemaVersion(t);
  ColumnFamilyScanResponse resp;
  int status = ListColumnFamily(client, t->primaryFid(), false, &resp);
  VORN_TRACE(TraceLevel::Debug,
             "UpdateSchema: table %s, schema version from rpc = %llu, on inode = %llu", t->path(),
             static_cast<ull>(resp.schema_version()), static_cast<ull>(cached));
  if (status != 0) {
    const FidMsg& f = t->primaryFid();
    VORN_TRACE(TraceLevel::Error,
               "Failed to get recent schema for table %s, fid = %llu.%llu.%llu, schemaVersion = "
               "%lld, error = %lld",
               t->path(), static_cast<ull>(f.cid()), static_cast<ull>(f.cinum()),
               static_cast<ull>(f.uniq()), static_cast<ll>(cached), static_cast<ll>(status));
    return status;
  }
  InstallTableStateHook();
  {
    port::MutexLock l(TableLock(t));
    // Spares building a schema that would be thrown away; 0 here means the cache is already as new
    // as the reply.
    if (!Newer(t, resp.schema_version())) return 0;
  }
  // Built with no lock held; what a throw leaves of it frees itself.
  SchemaParts parts;
  BuildSchema(t, resp, &parts);
  {
    port::MutexLock l(TableLock(t));
    // Asked again because the lock was free during the build: if another thread has installed
    // version 8 meanwhile, this listing of version 7 must not replace it.
    if (!Newer(t, resp.schema_version())) return 0;
    SwapSchema(TableState(t), &parts);
    // Version and flag change under the same lock as the swap, so no reader holding it sees new
    // families with an old version.
    TableState(t)->schemaVersion_ = resp.schema_version();
    TableState(t)->schemaValid_ = 1;
  }
  // The old schema goes here, after the lock.
  return 0;
}

void ClearTableState(Inode* t) {
  // An inode the table client never used has nothing to drop.
  if (t->tableState() == nullptr) return;
  ClearTablets(t);
  // Must be declared before the lock, as locals are destroyed in reverse order.
  SchemaParts none;  // takes the schema, freed after the lock
  port::MutexLock l(TableLock(t));
  SwapSchema(TableState(t), &none);
  TableState(t)->schemaValid_ = 0;
  // With flag and version reset, the next listing is installed whatever its version, even one
  // lower than before.
  TableState(t)->schemaVersion_ = 0;
}

void FamilyIds(Inode* t, std::vector<int32_t>* out) {
  port::MutexLock l(TableLock(t));
  out->clear();
  for (int32_t i = 0; i < TableState(t)->numFamilies_; i++) out->push_back(TableState(t)->families_[i].id());
}

int FindSchemaFamily(Inode* t, int32_t id, SchemaFamily* out) {
  port::MutexLock l(TableLock(t));
  const SchemaFamily* f = ById(t, id);
  if (f == nullptr) return ErrNoEntry;
  // Copied while locked, because a refresh may free the cached family as soon as the lock is
  // released.
  out->CopyFrom(*f);
  return 0;
}

std::string GetSchema(Inode* t, uint64_t callerVersion) {
  port::MutexLock l(TableLock(t));
  // Empty also tells the caller that its version is current: with 7 cached, a caller at 7 gets
  // nothing and one at 6 gets the bytes.
  if (!TableState(t)->schemaValid_ || callerVersion >= TableState(t)->schemaVersion_ || TableState(t)->schemaLen_ == 0) return "";
  return std::string(reinterpret_cast<const char*>(TableState(t)->schemaBytes_), TableState(t)->schemaLen_);
}

std::string CopySchema(Inode* t, VrnClient* client) {
  // The status is not looked at: when the listing fails, the schema already cached is returned, or
  // an empty string if there is none.
  UpdateSchema(t, client);
  port::MutexLock l(TableLock(t));
  if (TableState(t)->schemaLen_ == 0) return "";
  return std::string(reinterpret_cast<const char*>(TableState(t)->schemaBytes_), TableState(t)->schemaLen_);
}

int GetColumnFamilyId(Inode* t, VrnClient* client, const char* name, int32_t* id) {
  *id = 0;
  if (name == nullptr) return ErrNoEntry;
  for (int round = 0; round < 2; round++) {
    // Runs before the lock is taken, since UpdateSchema takes the table lock itself. An unknown
    // name costs one listing per call.
    if (round == 1) UpdateSchema(t, client);
    port::MutexLock l(TableLock(t));
    const SchemaFamily* f = ByName(t, name);
    if (f != nullptr) {
      *id = f->id();
      return 0;
    }
  }
  return ErrNoEntry;
}

bool GetColumnFamilyName(Inode* t, VrnClient* client, int32_t id, std::string* name) {
  // Same two rounds as GetColumnFamilyId; on false, `name` is left as the caller had it.
  for (int round = 0; round < 2; round++) {
    if (round == 1) UpdateSchema(t, client);
    port::MutexLock l(TableLock(t));
    const SchemaFamily* f = ById(t, id);
    if (f != nullptr) {
      *name = f->name();
      return true;
    }
  }
  return false;
}

std::string PermissionDeniedString(Inode* t, const char* user, int32_t code,
                                   const AccessResponse* resp) {
  // Without a response only the code can be described; with one, `code` is ignored and the text
  // says 13.
  if (resp == nullptr) return std::string(ErrorString(code)) + "(" + std::to_string(code) + ")";
  SchemaFamily f;
  // Only the cache is consulted, with no refresh, so a family it lacks is printed with an empty
  // name.
  if (FindSchemaFamily(t, resp->family_id(), &f) != 0) f.Clear();
  // READ also stands for any action other than WRITE and APPEND.
  const char* action = "READ";
  if (resp->action() == AccessResponse::WRITE) action = "WRITE";
  if (resp->action() == AccessResponse::APPEND) action = "APPEND";
  // The qualifier is binary: printed escaped and bounded.
  char q[64] = "";
  if (resp->has_qualifier())
    ToPrintable(resp->qualifier().data(), resp->qualifier().size(), q, sizeof(q));
  if (resp->has_qualifier() && resp->qualifier().empty()) q[0] = '\0';
  // For example: Permission denied(13), action=WRITE, user=u, family=cf:q.
  return std::string("Permission denied(13), action=") + action +
         ", user=" + (user != nullptr ? user : "") + ", family=" + f.name() + ":" + q;
}

}  // namespace fs
}  // namespace vorn
