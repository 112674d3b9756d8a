// What the table benchmarks share: the mini cluster's table made by plain
// requests, row keys and cell encoding, and the raw get and scan requests
// their baselines send. (bench_opentable.h makes a table through the
// client's table administration.)
#ifndef VORN_BENCH_BENCH_TABLES_H_
#define VORN_BENCH_BENCH_TABLES_H_

#include <sys/uio.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "fs/client/fileclient/cc/core/credentials.h"
#include "fs/client/fileclient/cc/core/inode.h"
#include "fs/client/fileclient/cc/table/schema_cache.h"
#include "fs/client/fileclient/cc/table/table_rpc.h"
#include "fs/client/fileclient/cc/core/vrnclient.h"
#include "fs/proto/dbserver.pb.h"
#include "fs/proto/row_checksum.h"
#include "fs/rpc/rpccaller.h"
#include "testing/minicluster/layout.h"

namespace vorn {
namespace bench {

// A MutationWriter sink: appends the bytes to the std::string at `arg`.
inline void AppendTo(void* arg, const void* bytes, uint64_t n) {
  static_cast<std::string*>(arg)->append(static_cast<const char*>(bytes), n);
}

// "row" and `i` in seven digits: keys that sort as their numbers.
inline std::string RowKey(int i) {
  char b[16];
  std::snprintf(b, sizeof(b), "row%07d", i);
  return b;
}

// Appends row `key`, its cells `cells` all of family `family`, to a put
// request: the row's bytes to *payload and its index to *req. The index.
inline fs::CompressedRow* AddPutRow(fs::PutRequest* req, std::string* payload,
                                    const std::string& key, const std::string& cells,
                                    int32_t family) {
  const size_t at = payload->size();
  *payload += key;
  *payload += cells;
  fs::CompressedRow* row = req->add_rows();
  row->set_key_length(static_cast<uint32_t>(key.size()));
  row->set_length(static_cast<uint32_t>(payload->size() - at));
  row->set_checksum(fs::RowChecksumOf(payload->data() + at, payload->size() - at));
  fs::FamilyValueIndex* f = row->add_families();
  f->set_family_id(family);
  f->set_length(static_cast<uint32_t>(cells.size()));
  return row;
}

// The mini cluster's root directory.
inline fs::FidMsg RootFid(fs::VrnClient* c) {
  fs::FidMsg root;
  root.set_cid(c->rootCid());
  root.set_cinum(minicluster::kRootCinum);
  root.set_uniq(minicluster::kRootUniq);
  return root;
}

// Calls `proc` of the table program on the root container's master; true
// when the call and the reply's status are 0.
template <typename Req, typename Resp>
bool RootTableCall(fs::VrnClient* c, uint16_t proc, const Req& req, Resp* resp) {
  int32_t index;
  fs::RpcBinding* b = c->cidCache()->GetBinding(c->rootCid(), true, &index);
  return b != nullptr && c->caller()->Call(b, fs::kTableProg, proc, req, resp) == 0 &&
         resp->status() == 0;
}

// Creates table `name` in the root directory with family "cf" by plain
// requests (and marks it for bulk loads with `bulkload`), and enters it in
// the client's inode table as "/<name>"; null on failure. The caller asks
// for the family id and the tablet.
inline fs::Inode* MakeTableByRequests(fs::VrnClient* c, const std::string& name, bool bulkload) {
  fs::TableCreateRequest cr;
  cr.mutable_parent_fid()->set_cid(c->rootCid());
  cr.mutable_parent_fid()->set_cinum(minicluster::kRootCinum);
  cr.mutable_parent_fid()->set_uniq(minicluster::kRootUniq);
  cr.set_name(name);
  fs::AddCredentials(cr.mutable_creds(), nullptr, nullptr);
  fs::TableCreateResponse cresp;
  if (!RootTableCall(c, fs::TableCreateProc, cr, &cresp)) return nullptr;
  fs::FileAttr a;
  a.filetype = fs::FTKvstore;
  a.filesubtype = fs::FSTTable;
  fs::Inode* t = c->inodeTable()->upd(cresp.table_fid(), &a, nullptr, true, false, false,
                                      ("/" + name).c_str());
  if (t == nullptr) return nullptr;
  fs::ColumnFamilyCreateRequest fr;
  *fr.mutable_table_fid() = cresp.table_fid();
  fr.mutable_schema_family()->set_name("cf");
  fs::AddCredentials(fr.mutable_creds(), nullptr, nullptr);
  fs::ColumnFamilyCreateResponse fresp;
  if (!RootTableCall(c, fs::ColumnFamilyCreateProc, fr, &fresp)) return nullptr;
  if (bulkload) {
    fs::AttrModifyRequest ar;
    *ar.mutable_table_fid() = cresp.table_fid();
    ar.mutable_table_attr()->set_bulkload(true);
    fs::AddCredentials(ar.mutable_creds(), nullptr, nullptr);
    fs::AttrModifyResponse aresp;
    if (!RootTableCall(c, fs::AttrModifyProc, ar, &aresp)) return nullptr;
  }
  return t;
}

// Sends `req` with the transport's synchronous call, the reply's bulk bytes
// landing in buf[0, n): the baselines' raw request. The call's result.
template <typename Req, typename Resp>
int RawCall(fs::RpcBinding* b, uint16_t proc, const Req& req, Resp* resp, char* buf, size_t n) {
  struct iovec iov = {buf, n};
  fs::RpcBulk bulk;
  bulk.outCount = 1;
  bulk.out = &iov;
  return fs::SyncRpcCaller::Instance()->Call(b, fs::kTableProg, proc, req, resp, bulk);
}

// The rows of the whole tablet `tablet` by plain scan requests through
// `b`, following next_start_row, the replies into buf[0, n); -1 when a
// request fails.
inline int64_t RawScanAll(fs::RpcBinding* b, const fs::FidMsg& tablet, char* buf, size_t n) {
  fs::ScanRequest req;
  *req.mutable_tablet_fid() = tablet;
  req.set_buffer_size(131072);
  fs::AddCredentials(req.mutable_creds(), nullptr, nullptr);
  int64_t rows = 0;
  for (bool more = true; more;) {
    fs::ScanResponse resp;
    if (RawCall(b, fs::ScanProc, req, &resp, buf, n) != 0 || resp.status() != 0) return -1;
    rows += resp.rows_size();
    more = resp.has_next_start_row();
    if (more) req.set_start_row(resp.next_start_row());
  }
  return rows;
}

}  // namespace bench
}  // namespace vorn

#endif  // VORN_BENCH_BENCH_TABLES_H_
