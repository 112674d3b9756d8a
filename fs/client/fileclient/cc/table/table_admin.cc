/*
 * Opens and closes tables and carries out their administration: creating them, changing families
 * and attributes, and listing, splitting, packing and merging tablets. Opening goes from a path to
 * a fid and its attributes, then to a referenced inode whose schema cache is filled before the
 * caller gets it; that reference goes back through CloseTable or ReleaseTable. Most of the other
 * calls take a fid, build one request with credentials, send it through CallTable, trace the
 * outcome and return 0 or the error code. A pre-split table takes several requests, whose order
 * matters.
 */
#include "fs/client/fileclient/cc/table/table_admin.h"

#include <cstring>
#include <string>

#include "fs/client/fileclient/cc/core/calldiscipline.h"
#include "fs/client/fileclient/cc/core/credentials.h"
#include "fs/client/fileclient/cc/core/inode.h"
#include "fs/client/fileclient/cc/core/nscall.h"
#include "fs/client/fileclient/cc/table/schema_cache.h"
#include "fs/client/fileclient/cc/table/table_rpc.h"
#include "fs/client/fileclient/cc/core/vrnclient.h"
#include "fs/client/fileclient/cc/table/table_state.h"
#include "fs/common/errors.h"
#include "fs/common/gtrace.h"
#include "fs/proto/fileserver.pb.h"

VORN_TRACE_FILE(vorn::fs::FileId::ClientTable, vorn::fs::TraceModule::Client);

namespace vorn {
namespace fs {

namespace {

using ull = unsigned long long;
using ll = long long;

// A fid as the three numbers the traces print.
struct F {
  // Widened to unsigned long long so that the fields match %llu in the trace formats whatever
  // their width in the message.
  ull c, i, u;
  explicit F(const FidMsg& f) : c(f.cid()), i(f.cinum()), u(f.uniq()) {}
};

// Holds the printable key inside the object, so it must outlive each trace that reads buf.
// ToPrintable is given the 64 bytes as its limit.
struct Printable {
  char buf[64];
  explicit Printable(const KeyBuf& k) { ToPrintable(k.data(), k.size(), buf, sizeof(buf)); }
};

// Credentials for an object made for userName (null: the calling thread).
// A named user must resolve and be one the caller may act as: otherwise
// the new object would belong to whoever the caller names.
int CredsForOwner(VrnClient* client, const char* userName, CredentialsMsg* creds,
                  SetattrMsg* attrs) {
  // A null user skips both checks. For a named one the order decides the error: a name that
  // doesn't resolve gives ErrInvalid, and only a resolved uid is tested for the right to act as
  // it.
  if (userName != nullptr) {
    uint32_t uid = 0;
    if (GetUid(userName, &uid) != 0) return ErrInvalid;
    const ImpersonationRights rights{client->NeedsImpersonationCheck(),
                                     client->ImpersonationEnabled()};
    if (!UserValidForOperation(rights, uid, userName)) return ErrImpersonationDenied;
  }
  // Any failure to fill the credentials comes out as ErrInvalid. Both checks are done by now, so a
  // refused name never reaches the request.
  return AddCredentials(creds, userName, attrs) == 0 ? 0 : ErrInvalid;
}

// The part that both ways of creating a table share. Credentials are left to CredsForOwner, which
// is given the same attrs message that receives the mode here.
void FillCreate(const char* name, const FidMsg& parent, uint32_t mode, const TableAttr& attr,
                const TableAces& aces, TableCreateRequest* req) {
  *req->mutable_parent_fid() = parent;
  req->set_name(name);
  *req->mutable_table_attr() = attr;
  *req->mutable_table_aces() = aces;
  req->mutable_attrs()->set_mode(mode);
}

// LookupFid of walkPath then, when the walk brought no attributes,
// Getattr; a 116 or 2 from Getattr forgets that fid and walks once more.
// *walkFailed tells the walk's failure from Getattr's. *ticket (may be
// null): the inode table's, taken before the walk that *attr comes from.
int LookupWithAttrs(VrnClient* client, const char* walkPath, std::string* trail, FidMsg* fid,
                    FileAttr* attr, bool* walkFailed, ChangeTicket* ticket = nullptr) {
  // The loop has no bound of its own, but only round 0 can continue, so there are at most two
  // walks. If Getattr answers 116 in both rounds, the second 116 goes to the caller.
  for (int round = 0;; round++) {
    *attr = FileAttr();
    // Taken anew in each round and before the walk: a ticket taken after it could hide a change
    // that this client made while the walk was under way.
    if (ticket != nullptr) *ticket = client->inodeTable()->Ticket();
    int rc = client->LookupFid(walkPath, nullptr, trail, fid, true, nullptr, attr, nullptr);
    if (rc != 0) {
      *walkFailed = true;
      return rc;
    }
    // A walk that brought attributes saves the Getattr. Success leaves *walkFailed unwritten, so
    // callers may read it only after an error.
    if (attr->attrs_valid) return 0;
    rc = client->Getattr(*fid, attr, nullptr);
    if (rc == 0) return 0;
    if ((rc == ErrStale || rc == ErrNoEntry) && round == 0) {
      // Without this the second walk could come back with the same dead fid.
      client->ForgetFailedFid(walkPath, *fid);
      continue;
    }
    *walkFailed = false;
    return rc;
  }
}

}  // namespace

// Returns an inode with a reference that the caller must give back, or null with the reason in
// *err. The type is checked before the reference is taken, so the earlier failures have nothing to
// undo; once RefForOpen has succeeded, each failing way out has to release.
Inode* OpenTable(VrnClient* client, const char* path, std::string* trail, int* err) {
  VORN_TRACE(TraceLevel::Debug, "-- Enter OpenTable -- path %s", path);
  // Called on each open, before it is known whether the open will succeed, so it has to bear being
  // called repeatedly.
  StartPeriodicFlusher(client);
  FidMsg fid;
  FileAttr attr;
  bool walkFailed = false;
  // The walk writes to a local, since the caller's trail may be null and is to change only for a
  // path that leads to another cluster.
  std::string trailPath;
  ChangeTicket attrTicket;
  int rc = LookupWithAttrs(client, path, &trailPath, &fid, &attr, &walkFailed, &attrTicket);
  if (rc != 0) {
    // Copied out for the traces of all three failure cases below.
    const F f(fid);
    if (!walkFailed) {
      VORN_TRACE(TraceLevel::Error,
                 "OpenTable failed for path %s, Gettatr failed error %s(%lld) for fid "
                 "%llu.%llu.%llu",
                 path, ErrorString(rc), static_cast<ll>(rc), f.c, f.i, f.u);
    } else if (rc == ErrCrossCluster) {
      VORN_TRACE(TraceLevel::Debug,
                 "OpenTable failed for path %s, LookupFid error %s(%lld) for fid %llu.%llu.%llu",
                 path, ErrorString(rc), static_cast<ll>(rc), f.c, f.i, f.u);
      // The only outcome that hands out a trail. The caller still gets null and ErrCrossCluster,
      // and can go on from the trail.
      if (trail != nullptr) *trail = trailPath;
    } else {
      VORN_TRACE(TraceLevel::Error,
                 "OpenTable failed for path %s, LookupFid error %s(%lld) for fid %llu.%llu.%llu",
                 path, ErrorString(rc), static_cast<ll>(rc), f.c, f.i, f.u);
    }
    *err = rc;
    return nullptr;
  }
  if (!attr.IsTable()) {
    const F f(fid);
    VORN_TRACE(TraceLevel::Error,
               "OpenTable failed for file %s, attempt to open a %s for fid "
               "%llu.%llu.%llu",
               path, FileTypeName(attr.filetype), f.c, f.i, f.u);
    *err = ErrInvalid;
    return nullptr;
  }
  // Has to come before UpdateSchema gives the inode state of its own; otherwise the inode could
  // leave the inode table with nothing to drop its tablets and schema.
  InstallTableStateHook();
  // The inode's name is the table's path in every later trace (cut to fit).
  // A change of the table by this client since the walk wins over the
  // walk's attributes, which the held inode would show to every later call.
  Inode* table = client->RefForOpen(fid, &attr, path, attrTicket, err);
  // *err is not set here: RefForOpen was given it and is relied on to have filled it.
  if (table == nullptr) return nullptr;
  try {
    // The inode may be one that is already open and has a schema; then a listing that is not newer
    // leaves that cache alone.
    rc = UpdateSchema(table, client);
  } catch (...) {
    // The reference goes back before the failure goes up: nobody else
    // holds this pointer.
    ReleaseTable(client, table);
    throw;
  }
  // A failed listing fails the open, even when the inode still holds a usable schema from an
  // earlier open.
  if (rc != 0) {
    const F f(table->primaryFid());
    VORN_TRACE(TraceLevel::Error,
               "Failed to retrieve columnfamily information for table name=%s,            fid = "
               "%llu.%llu.%llu, error = %lld",
               table->path(), f.c, f.i, f.u, static_cast<ll>(rc));
    // Comes after the trace, which reads the path from the inode; once the reference is gone the
    // inode may be recycled.
    ReleaseTable(client, table);
    *err = rc;
    return nullptr;
  }
  VORN_TRACE(TraceLevel::Debug, "-- Exit OpenTable -- %s, allocated inode %p", path,
             static_cast<void*>(table));
  *err = 0;
  return table;
}

// Returns what Close reports, where ReleaseTable drops it. A null table counts as closed and gives
// 0. The pointer must not be used afterwards, as the reference is gone.
int CloseTable(VrnClient* client, Inode* table) {
  return table != nullptr ? client->Close(table, kAnyPutOwner) : 0;
}

void ReleaseTable(VrnClient* client, Inode* table) {
  // A close that put nothing has nothing to report; others' rows and
  // failures are not its own.
  if (table != nullptr) client->Close(table, kNoPutOwner);
}

// Resolves the directory part of a path to its fid and attributes. A path without a slash gives
// ErrInvalid and leaves both outputs untouched. No ticket is passed, since no inode is taken from
// the attributes here.
int GetParentFid(VrnClient* client, const char* path, FidMsg* fid, FileAttr* attr) {
  VORN_TRACE(TraceLevel::Debug, "-- GetParentFid  %s", path);
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr) {
    VORN_TRACE(TraceLevel::Error, "GetParentFid failed for path %s, no parent directory", path);
    return ErrInvalid;
  }
  // The + 1 keeps the slash: "/a/t" has its last slash at index 2 and gives the three characters
  // "/a/", and "/t" gives "/" where cutting before the slash would leave an empty path. The path
  // must end in the table's name, as one that ends in a slash comes back whole.
  const std::string parent(path, static_cast<size_t>(slash - path) + 1);
  bool walkFailed = false;
  // Needed for the walk only. A parent in another cluster is reported to the caller as the bare
  // error, without the trail.
  std::string trail;
  const int rc = LookupWithAttrs(client, parent.c_str(), &trail, fid, attr, &walkFailed);
  if (rc != 0) {
    const F f(*fid);
    if (walkFailed) {
      VORN_TRACE(TraceLevel::Error,
                 "GetParentFid failed for path %s, LookupFid error %s(%lld) for fid "
                 "%llu.%llu.%llu",
                 path, ErrorString(rc), static_cast<ll>(rc), f.c, f.i, f.u);
    } else {
      VORN_TRACE(TraceLevel::Error,
                 "GetParentFid failed for path %s, Gettatr failed error %s(%lld)for fid "
                 "%llu.%llu.%llu",
                 path, ErrorString(rc), static_cast<ll>(rc), f.c, f.i, f.u);
    }
  }
  return rc;
}

// Creates a table with a single request, sent with the parent's fid because the table has none
// yet. *out is written on success only.
int CreateTable(VrnClient* client, const char* name, const FidMsg& parent, const char* userName,
                uint32_t mode, const TableAttr& attr, const TableAces& aces, FidMsg* out) {
  const F p(parent);
  VORN_TRACE(TraceLevel::Debug, "-- Enter CreateTable -- table %s, pfid %llu.%llu.%llu", name, p.c,
             p.i, p.u);
  TableCreateRequest req;
  FillCreate(name, parent, mode, attr, aces, &req);
  // Must follow FillCreate, which sets up the attrs it is handed. When it fails nothing is sent,
  // and its code takes the same trace and return as a refusal by the service.
  int rc = CredsForOwner(client, userName, req.mutable_creds(), req.mutable_attrs());
  TableCreateResponse resp;
  if (rc == 0) rc = CallTable(client, TableCreateProc, parent, true, req, &resp);
  if (rc == 0) {
    *out = resp.table_fid();
  } else {
    VORN_TRACE(TraceLevel::Error,
               "CreateTable failed for table %s, error %s(%lld) for fid "
               "%llu.%llu.%llu",
               name, ErrorString(rc), static_cast<ll>(rc), p.c, p.i, p.u);
  }
  VORN_TRACE(TraceLevel::Debug,
             "-- Exit CreateTable -- table %s, pfid %llu.%llu.%llu, error = %lld", name, p.c, p.i,
             p.u, static_cast<ll>(rc));
  return rc;
}

// Builds n + 1 tablets from n split keys, then links the table into its parent. With the keys b
// and m, the create request makes the tablet that ends at b, and two craft requests make b to m
// and m to the end of the table. A failure at one step skips the steps after it, because each of
// them tests rc.
int CreatePreSplitTable(VrnClient* client, const char* name, const FidMsg& parent,
                        const char* userName, uint32_t mode, const TableAttr& attr,
                        const TableAces& aces, const KeyBuf* keys, int32_t n, FidMsg* out) {
  const F p(parent);
  VORN_TRACE(TraceLevel::Debug, "-- Enter CreatePreSplitTable -- table %s, pfid %llu.%llu.%llu",
             name, p.c, p.i, p.u);
  int rc = 0;
  // Zero keys are allowed, with or without an array: the table then gets its first tablet only,
  // and is linked like the others.
  if (n < 0 || (n > 0 && keys == nullptr)) rc = ErrInvalid;
  // The keys must rise strictly. Two equal ones would ask for a tablet that starts and ends at the
  // same key. The whole array is checked before the first request, so a bad order creates nothing.
  for (int32_t i = 1; rc == 0 && i < n; i++) {
    if (keys[i].cmp(keys[i - 1]) <= 0) {
      VORN_TRACE(TraceLevel::Error,
                 "CreatePreSplitTable name %s, pfid %llu.%llu.%llu splitKeys not sorted, key at "
                 "idx %lld <= key at idx %lld",
                 name, p.c, p.i, p.u, static_cast<ll>(i), static_cast<ll>(i - 1));
      rc = ErrInvalid;
    }
  }
  TableCreateRequest req;
  TableCreateResponse resp;
  if (rc == 0) {
    FillCreate(name, parent, mode, attr, aces, &req);
    req.set_presplit(true);
    // The first split key is where the first tablet ends; with no keys the field stays unset.
    if (n > 0) req.set_split_key(keys[0].data(), keys[0].size());
    rc = CredsForOwner(client, userName, req.mutable_creds(), req.mutable_attrs());
    if (rc == 0) rc = CallTable(client, TableCreateProc, parent, true, req, &resp);
    if (rc != 0) {
      VORN_TRACE(TraceLevel::Error, "CreateTable failed name %s, pfid %llu.%llu.%llu, error = %lld",
                 name, p.c, p.i, p.u, static_cast<ll>(rc));
    }
  }
  // One request serves every split key: only the range and the previous
  // tablet's container change.
  TabletCraftRequest craft;
  // Takes over the credentials checked for the create, so the tablets and later the link are made
  // as the same user as the table.
  if (rc == 0) {
    *craft.mutable_table_fid() = resp.table_fid();
    *craft.mutable_creds() = req.creds();
  }
  // After a failed create this reads an empty reply, but then the loop below does not run and the
  // value goes unused.
  uint32_t prevCid = resp.tablet_fid().cid();
  // Tablet j starts at keys[j] and ends at keys[j + 1], so neighbours share a boundary and leave
  // no gap.
  for (int32_t j = 0; rc == 0 && j < n; j++) {
    craft.set_start_key(keys[j].data(), keys[j].size());
    if (j + 1 < n) {
      craft.set_end_key(keys[j + 1].data(), keys[j + 1].size());
    } else {
      // The request is reused, so the end key of the round before is still in it. With two keys,
      // round 0 sets the end to keys[1], and round 1 starts at keys[1]: without the clear the last
      // tablet would be an empty range and not reach the end of the table.
      craft.clear_end_key();
    }
    craft.set_prev_tablet_cid(prevCid);
    VORN_TRACE(TraceLevel::Debug, "Creating tablet for split %lld", static_cast<ll>(j));
    TabletCraftResponse cresp;
    rc = CallTable(client, TabletCraftProc, parent, true, craft, &cresp);
    if (rc != 0) {
      VORN_TRACE(TraceLevel::Error,
                 "CreateTablet failed name %s, pfid %llu.%llu.%llu, error = %lld", name, p.c, p.i,
                 p.u, static_cast<ll>(rc));
      break;
    }
    // Each request names the container of the tablet just before it, which is why the tablets are
    // made one after the other in key order.
    prevCid = cresp.tablet_fid().cid();
  }
  if (rc == 0) {
    // The link comes last, so the name is not connected to the table until all its tablets have
    // been made. It goes through CallNamespace, as it changes the directory and not the table.
    DirConnectRequest link;
    *link.mutable_parent_fid() = parent;
    *link.mutable_child_fid() = resp.table_fid();
    link.set_name(name);
    *link.mutable_creds() = craft.creds();
    DirConnectResponse lresp;
    rc = CallNamespace(client, DirConnectProc, "DirConnect", parent, true, link, &lresp);
    if (rc != 0) {
      VORN_TRACE(TraceLevel::Error,
                 "DirConnect failed for table %s, pfid %llu.%llu.%llu, error = %lld", name, p.c,
                 p.i, p.u, static_cast<ll>(rc));
    }
  }
  // Only a table that is complete and linked is reported to the caller.
  if (rc == 0) *out = resp.table_fid();
  VORN_TRACE(TraceLevel::Debug,
             "-- Exit CreatePreSplitTable -- table %s, pfid %llu.%llu.%llu, error = %lld", name,
             p.c, p.i, p.u, static_cast<ll>(rc));
  return rc;
}

// --- Column families, attributes, schema refresh.

int CreateColumnFamily(VrnClient* client, const FidMsg& table, const char* name,
                       const ColumnFamilyAttr& attr) {
  const F t(table);
  VORN_TRACE(TraceLevel::Debug, "-- Enter CreateColumnFamily -- cfname %s, table %llu.%llu.%llu",
             name, t.c, t.i, t.u);
  ColumnFamilyCreateRequest req;
  *req.mutable_table_fid() = table;
  *req.mutable_schema_family() = attr.schema_family();
  // attr may carry a different name or none. The argument is written over both copies, here and in
  // the family's attributes, so the request can't contradict itself.
  req.mutable_schema_family()->set_name(name);
  *req.mutable_family_attr() = attr;
  req.mutable_family_attr()->mutable_schema_family()->set_name(name);
  // A null user stands for the calling thread. Unlike the creation of a table, the family calls
  // have no named owner to act for, and no attributes to fill.
  AddCredentials(req.mutable_creds(), nullptr, nullptr);
  ColumnFamilyCreateResponse resp;
  int rc = CallTable(client, ColumnFamilyCreateProc, table, true, req, &resp);
  // This code means the table already has as many families as it may. The caller sees ErrInvalid,
  // as for other bad arguments, and only the trace tells the limit.
  if (rc == ErrTooBig) {
    VORN_TRACE(TraceLevel::Error,
               "ColumnFamilyCreate failed for column family %s, number of column families exceeds "
               "the maximum supported value (%lld) for fid %llu.%llu.%llu",
               name, static_cast<ll>(kMaxColumnFamilies), t.c, t.i, t.u);
    rc = ErrInvalid;
  } else if (rc != 0) {
    VORN_TRACE(TraceLevel::Error,
               "ColumnFamilyCreate failed for column family %s, error %s(%lld) for fid "
               "%llu.%llu.%llu",
               name, ErrorString(rc), static_cast<ll>(rc), t.c, t.i, t.u);
  } else {
    VORN_TRACE(TraceLevel::Debug, "ColumnFamilyCreate: cfname %s, success", name);
  }
  VORN_TRACE(TraceLevel::Debug, "-- Exit CreateColumnFamily -- cfname %s, table %llu.%llu.%llu",
             name, t.c, t.i, t.u);
  return rc;
}

int ModifyColumnFamily(VrnClient* client, const FidMsg& table, const char* name,
                       const ColumnFamilyAttr& attr) {
  const F t(table);
  VORN_TRACE(TraceLevel::Debug, "-- Enter ModifyColumnFamily -- cfname %s, table %llu.%llu.%llu",
             name, t.c, t.i, t.u);
  ColumnFamilyModifyRequest req;
  *req.mutable_table_fid() = table;
  // Says which family to change. The schema family from attr travels as it is, while
  // CreateColumnFamily writes the name over it, so the two names may differ here.
  req.set_name(name);
  *req.mutable_schema_family() = attr.schema_family();
  *req.mutable_family_attr() = attr;
  AddCredentials(req.mutable_creds(), nullptr, nullptr);
  ColumnFamilyModifyResponse resp;
  const int rc = CallTable(client, ColumnFamilyModifyProc, table, true, req, &resp);
  if (rc != 0) {
    VORN_TRACE(TraceLevel::Error,
               "ColumnFamilyModify failed for column family %s, error %s(%lld) for fid "
               "%llu.%llu.%llu",
               name, ErrorString(rc), static_cast<ll>(rc), t.c, t.i, t.u);
  } else {
    VORN_TRACE(TraceLevel::Debug, "ColumnFamilyModify: cfname %s, success", name);
  }
  VORN_TRACE(TraceLevel::Debug, "-- Exit ModifyColumnFamily -- cfname %s, table %llu.%llu.%llu",
             name, t.c, t.i, t.u);
  return rc;
}

// Works from the fid alone and has no inode at hand, so it updates no schema cache itself; an open
// table learns of the change from a later refresh.
int DeleteColumnFamily(VrnClient* client, const FidMsg& table, const char* name) {
  const F t(table);
  VORN_TRACE(TraceLevel::Debug, "-- Enter DeleteColumnFamily name %s, table %llu.%llu.%llu", name,
             t.c, t.i, t.u);
  ColumnFamilyDeleteRequest req;
  *req.mutable_table_fid() = table;
  req.set_name(name);
  AddCredentials(req.mutable_creds(), nullptr, nullptr);
  ColumnFamilyDeleteResponse resp;
  const int rc = CallTable(client, ColumnFamilyDeleteProc, table, true, req, &resp);
  if (rc != 0) {
    VORN_TRACE(TraceLevel::Error,
               "ColumnFamilyDelete failed for name %s, error %s(%lld) for fid %llu.%llu.%llu", name,
               ErrorString(rc), static_cast<ll>(rc), t.c, t.i, t.u);
  } else {
    VORN_TRACE(TraceLevel::Debug, "ColumnFamilyDelete: Column %s, success", name);
  }
  return rc;
}

// Gives back the schema version that the change produced, written only on success; SchemaRefresh
// carries such a version to a tablet. When both lists in aces are empty the field is left out of
// the request, which the receiver can tell from a field that is present but empty.
int ModifyTableAttr(VrnClient* client, const FidMsg& table, const TableAttr& attr,
                    const TableAces& aces, uint64_t* version) {
  const F t(table);
  VORN_TRACE(TraceLevel::Debug, "-- Enter ModifyTableAttr -- table %llu.%llu.%llu", t.c, t.i, t.u);
  AttrModifyRequest req;
  *req.mutable_table_attr() = attr;
  *req.mutable_table_fid() = table;
  // Expressions travel only when there are some to set.
  if (aces.aces_size() > 0 || aces.aces_2_size() > 0) {
    *req.mutable_table_aces() = aces;
  }
  AddCredentials(req.mutable_creds(), nullptr, nullptr);
  AttrModifyResponse resp;
  const int rc = CallTable(client, AttrModifyProc, table, true, req, &resp);
  if (rc != 0) {
    VORN_TRACE(TraceLevel::Error, "ModifyTableAttr failed, error %s(%lld) for fid %llu.%llu.%llu",
               ErrorString(rc), static_cast<ll>(rc), t.c, t.i, t.u);
  } else {
    *version = resp.schema_version();
    VORN_TRACE(TraceLevel::Debug, "ModifyTableAttr success");
  }
  VORN_TRACE(TraceLevel::Debug, "-- Exit ModifyTableAttr -- table %llu.%llu.%llu", t.c, t.i, t.u);
  return rc;
}

// The reply goes straight into the caller's message, which should be read only when this returns
// 0.
int GetTableAttr(VrnClient* client, const FidMsg& table, GetTableSchemaResponse* resp) {
  const F t(table);
  VORN_TRACE(TraceLevel::Debug, "-- Enter GetTableAttr -- table %llu.%llu.%llu", t.c, t.i, t.u);
  GetTableSchemaRequest req;
  *req.mutable_table_fid() = table;
  AddCredentials(req.mutable_creds(), nullptr, nullptr);
  req.set_flag_3(false);
  req.set_flag_4(true);
  req.set_flag_5(true);
  const int rc = CallTable(client, GetTableSchemaProc, table, false, req, resp);
  if (rc != 0) {
    VORN_TRACE(TraceLevel::Error,
               "GetTableAttr failed for table error %s(%lld) for fid %llu.%llu.%llu",
               ErrorString(rc), static_cast<ll>(rc), t.c, t.i, t.u);
  } else {
    VORN_TRACE(TraceLevel::Debug, "GetTableAttr: success");
  }
  VORN_TRACE(TraceLevel::Debug, "-- Exit GetTableAttr -- table %llu.%llu.%llu", t.c, t.i, t.u);
  return rc;
}

// Tells a single tablet about a version. RefreshSchemaOnAllTablets is the walk that covers a whole
// table.
int SchemaRefresh(VrnClient* client, const FidMsg& tablet, uint64_t version) {
  return SchemaRefreshRPC(client, tablet, version);
}

// --- Tablets.

int GetTablets(VrnClient* client, Inode* table, const KeyBuf& start, int32_t maxTablets,
               TabletLookupResponse* resp) {
  // Unlike its neighbours this needs the open table, not just a fid. To page through a table, pass
  // the end key of the last tablet as the next start. maxTablets is sent as unsigned, so it must
  // not be negative: -1 would turn into 4294967295.
  const F t(table->primaryFid());
  const Printable key(start);
  VORN_TRACE(TraceLevel::Debug,
             " -- Enter GetTablets RPC key=[%s], table name=%s, table fid = %llu.%llu.%llu",
             key.buf, table->path(), t.c, t.i, t.u);
  // The listing traces its own failure.
  const int rc = ListTabletsRPC(client, table, start, static_cast<uint32_t>(maxTablets), resp);
  VORN_TRACE(TraceLevel::Debug,
             " -- Exit GetTablets RPC key=[%s], table name=%s, table fid = %llu.%llu.%llu, error "
             "= %lld",
             key.buf, table->path(), t.c, t.i, t.u, static_cast<ll>(rc));
  return rc;
}

// Asks for a split of one tablet. With ignoreTooSmall set, a tablet too small to split counts as a
// success, so 0 does not prove that a split took place.
int SplitTableRegion(VrnClient* client, const FidMsg& tablet, bool ignoreTooSmall) {
  const F t(tablet);
  VORN_TRACE(TraceLevel::Debug, "-- Enter SplitTableRegion -- region %llu.%llu.%llu", t.c, t.i,
             t.u);
  TabletSplitRequest req;
  *req.mutable_tablet_fid() = tablet;
  AddCredentials(req.mutable_creds(), nullptr, nullptr);
  TabletSplitResponse resp;
  int rc = CallTable(client, TabletSplitProc, tablet, true, req, &resp);
  // ErrInvalid alone is not enough, since it can have other causes; the reply must also say that
  // the region is too small. This reads the reply after a failed call, so CallTable has to fill it
  // even when the status is an error.
  if (rc == ErrInvalid && ignoreTooSmall && resp.has_region_too_small() &&
      resp.region_too_small()) {
    VORN_TRACE(TraceLevel::Debug,
               "SplitTableRegion failed because region is too small for region %llu.%llu.%llu. "
               "Ignoring the error as caller passed flag to ignore region too small error.",
               t.c, t.i, t.u);
    rc = 0;
  } else if (rc != 0) {
    VORN_TRACE(TraceLevel::Error,
               "SplitTableRegion failed with error %s(%lld) for region %llu.%llu.%llu",
               ErrorString(rc), static_cast<ll>(rc), t.c, t.i, t.u);
  } else {
    VORN_TRACE(TraceLevel::Debug, "SplitTableRegion success");
  }
  VORN_TRACE(TraceLevel::Debug, "-- Exit SplitTableRegion -- region %llu.%llu.%llu", t.c, t.i, t.u);
  return rc;
}

int PackTableRegion(VrnClient* client, const FidMsg& tablet, int32_t type) {
  const F t(tablet);
  VORN_TRACE(TraceLevel::Debug, "-- Enter PackTableRegion -- region %llu.%llu.%llu", t.c, t.i, t.u);
  int rc = 0;
  // The type arrives as a plain number, and the cast below would let one outside the enum into the
  // request. A bad one sends nothing and is traced like a refusal by the service.
  if (!ForcedCompactionType_IsValid(type)) {
    rc = ErrInvalid;
  } else {
    TabletCompactRequest req;
    req.set_compaction_type(static_cast<ForcedCompactionType>(type));
    *req.mutable_tablet_fid() = tablet;
    AddCredentials(req.mutable_creds(), nullptr, nullptr);
    TabletCompactResponse resp;
    rc = CallTable(client, TabletCompactProc, tablet, true, req, &resp);
  }
  if (rc != 0) {
    VORN_TRACE(TraceLevel::Error,
               "PackTableRegion failed with error %s(%lld) for region %llu.%llu.%llu",
               ErrorString(rc), static_cast<ll>(rc), t.c, t.i, t.u);
  } else {
    VORN_TRACE(TraceLevel::Debug, "PackTableRegion success");
  }
  VORN_TRACE(TraceLevel::Debug, "-- Exit PackTableRegion -- region %llu.%llu.%llu", t.c, t.i, t.u);
  return rc;
}

// The request names one tablet and no partner or key range, so the choice of what it is merged
// with is not made here.
int MergeTableRegion(VrnClient* client, const FidMsg& tablet) {
  const F t(tablet);
  VORN_TRACE(TraceLevel::Debug, "-- Enter MergeTableRegion -- region %llu.%llu.%llu", t.c, t.i,
             t.u);
  TabletMergeRequest req;
  *req.mutable_tablet_fid() = tablet;
  AddCredentials(req.mutable_creds(), nullptr, nullptr);
  TabletMergeResponse resp;
  const int rc = CallTable(client, TabletMergeProc, tablet, true, req, &resp);
  if (rc != 0) {
    VORN_TRACE(TraceLevel::Error,
               "MergeTableRegion failed with error %s(%lld) for region %llu.%llu.%llu",
               ErrorString(rc), static_cast<ll>(rc), t.c, t.i, t.u);
  } else {
    VORN_TRACE(TraceLevel::Debug, "MergeTableRegion success");
  }
  VORN_TRACE(TraceLevel::Debug, "-- Exit MergeTableRegion -- region %llu.%llu.%llu", t.c, t.i, t.u);
  return rc;
}

// Fills the caller's reply with one tablet's figures; they count only when the result is 0.
int TabletStat(VrnClient* client, const FidMsg& tablet, TabletStatResponse* resp) {
  const F t(tablet);
  VORN_TRACE(TraceLevel::Debug, "-- Enter TabletStat -- table %llu.%llu.%llu", t.c, t.i, t.u);
  TabletStatRequest req;
  *req.mutable_tablet_fid() = tablet;
  AddCredentials(req.mutable_creds(), nullptr, nullptr);
  const int rc = CallTable(client, TabletStatProc, tablet, true, req, resp);
  if (rc != 0) {
    VORN_TRACE(TraceLevel::Error, "TabletStat failed, error %s(%lld), tablet %llu.%llu.%llu",
               ErrorString(rc), static_cast<ll>(rc), t.c, t.i, t.u);
  } else {
    VORN_TRACE(TraceLevel::Debug, "TabletStat: success");
  }
  VORN_TRACE(TraceLevel::Debug, "-- Exit TabletStat -- table %llu.%llu.%llu", t.c, t.i, t.u);
  return rc;
}

}  // namespace fs
}  // namespace vorn
