// The table RPC frame: every request of the table client to the table
// service (program 35) goes through one of these calls. Each finds a server
// of the container of the fid it sends (the tablet's; the table's for a
// tablet look-up), sends, lets the client core's call discipline decide
// about another try, and traces slow calls.
//
// Servers: a tablet look-up asks the container's first listed server; puts
// always its master; the other calls the master first and, on a container
// whose entry carries the any-server mark, the first listed server once
// the master is unknown or a try failed.
//
// Results: 0; ErrNoServer when no server of the container is
// known; a transport error or a retryable status (3, 19, 119) after the
// tries ran out (11 on a soft mount once its 3 tries are spent); any other
// status of the service at once, among them 34 and 116 (the key is not in
// that tablet: callers invalidate their entry, look it up again and repeat,
// see CallOnTablet), 130 (bulk-load mode), 13, 22 and 27.
//
// A reply whose payload lengths do not add up, or whose payload arrives
// encrypted without this client knowing how to read it, fails the call
// with ErrIo (ErrNoMemory when a scan's buffer cannot grow to the reply,
// the caller's buffer then staying as it was); such bytes never reach a
// caller's buffer unchecked.
//
// Any thread except the RPC thread; no lock of the table client is held
// across a call. Request and response belong to the caller.
#ifndef VORN_FS_CLIENT_FILECLIENT_CC_TABLE_RPC_H_
#define VORN_FS_CLIENT_FILECLIENT_CC_TABLE_RPC_H_

#include <sys/uio.h>

#include <cstdint>
#include <functional>

#include "fs/proto/dbserver.pb.h"
#include "fs/server/db/keybuf.h"

namespace vorn {
namespace fs {

class Arena;
class Inode;
class TabletEntry;
class VrnClient;

constexpr uint16_t kTableProg = DBServer;
// How often CallOnTablet looks a key up again after the service answered
// that the tablet moved, before it gives up with the last such status.
constexpr int kMaxTabletRelookups = 16;

// 34 (the key is not in that tablet) or 116 (the tablet is gone).
bool IsTabletMoved(int status);

// Fills `te` with the tablet of `table` that holds `key` (its fid, bounds
// and table; with withPartitions its partition start keys). `te` stays as
// it was on failure; a reply without a tablet is ErrIo.
int LookupTablet(VrnClient* client, Inode* table, const KeyBuf& key, TabletEntry* te,
                 bool withPartitions);
// The partition start keys of the tablet `te`, in reply order.
int LookupPartitionRPC(VrnClient* client, Inode* table, TabletEntry* te);

// Row calls. Each sets the request's tablet fid; all but the put and the
// scan also its credentials (those come from their callers).
//
// The put's payload is sent from the caller's vectors as they are.
int DBPutRPC(VrnClient* client, Inode* table, const FidMsg& tablet, PutRequest* req,
             PutResponse* resp, int niov, const struct iovec* iov);
// The reply's rows land in *buf (heap, new[]; capacity *cap), grown when
// the reply needs more; *received is the payload's length.
int DBScanRPC(VrnClient* client, Inode* table, const FidMsg& tablet, ScanRequest* req,
              ScanResponse* resp, char** buf, uint64_t* cap, uint64_t* received);
// The reply's rows land in bytes from `arena`, described by *out.
int DBGetRPC(VrnClient* client, Inode* table, const FidMsg& tablet, GetRequest* req,
             GetResponse* resp, struct iovec* out, Arena* arena);
int DBIncrementRPC(VrnClient* client, Inode* table, const FidMsg& tablet, IncrementRequest* req,
                   IncrementResponse* resp);
int DBCheckAndPutRPC(VrnClient* client, Inode* table, const FidMsg& tablet, CheckAndPutRequest* req,
                     CheckAndPutResponse* resp);
int DBAppendRPC(VrnClient* client, Inode* table, const FidMsg& tablet, AppendRequest* req,
                AppendResponse* resp);
// Bulk-load imports: the loader fills every field of the request.
int ImportSegmentRPC(VrnClient* client, const FidMsg& tablet, const ImportSegmentRequest& req,
                     ImportSegmentResponse* resp);
int ImportBucketRPC(VrnClient* client, const FidMsg& tablet, const ImportBucketRequest& req,
                    ImportBucketResponse* resp);

// The frame for a table-administration call on the container of `fid`:
// the first try at the master when `master`, else at the first listed
// server. Resp is any reply of the service with a status (the table
// service's administration replies; defined for those in table_rpc.cc).
template <typename Resp>
int CallTable(VrnClient* client, uint16_t proc, const FidMsg& fid, bool master,
              const google::protobuf::MessageLite& req, Resp* resp);

// Runs `op` on the tablet of `key`: when it answers that the tablet moved,
// invalidates the entry, looks the key up again and repeats, at most
// kMaxTabletRelookups times. Returns op's last status or the look-up's.
int CallOnTablet(VrnClient* client, Inode* table, const KeyBuf& key,
                 const std::function<int(const TabletEntry&)>& op);

// --- Schema refresh after a change of the table's attributes.

// Tablets one listing asks for.
constexpr uint32_t kTabletListBatch = 50;

// Lists up to `max` tablets of `table` from the one holding `from`, at the
// first listed server of the table's container, into *resp. 0 or the
// call's error.
int ListTabletsRPC(VrnClient* client, Inode* table, const KeyBuf& from, uint32_t max,
                   TabletLookupResponse* resp);
// Tells one tablet to take up schema version `version`. 0 or the error.
int SchemaRefreshRPC(VrnClient* client, const FidMsg& tablet, uint64_t version);
// Walks every tablet of `table` in key order, listing kTabletListBatch at a
// time, and refreshes each to `version`. A failed refresh does not stop
// the walk; a failed listing, or one without tablets, ends it. Returns the
// number of tablets whose refresh succeeded; *failed (may be null) counts
// the others. Nothing is reported beyond the traces: the attribute change
// that called for the walk has already succeeded.
int RefreshSchemaOnAllTablets(VrnClient* client, Inode* table, uint64_t version, int* failed);

}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_CLIENT_FILECLIENT_CC_TABLE_RPC_H_
