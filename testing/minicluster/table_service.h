// Program 35 of a mini-cluster file server: the table service for the
// tables whose objects live in this server's containers.
//
// Procedures: put 1, scan 2, get 3, tablet statistics 7, schema refresh 17,
// table create 20, tablet look-up 21, table schema 22, attribute change 23,
// column-family create 30, modify 31, delete 32 and listing 33, partition
// start keys 107 (as the control program set them), tablet craft 102 (a
// pre-split table's further tablets), tablet split 101 (at the middle row;
// fewer than two rows: 22 with region_too_small), compaction 103 (recorded)
// and merge 104 (with the next tablet), the single-row increment 4,
// check-and-put 5 (its checksum checked over key and payload) and append 6,
// and bulk-load imports 106 and 108 (table_import.cc: each spill is read out
// of the file store with the mini cluster's own spill reader and its rows
// inserted). Requests
// and their bulk data are read with the mini cluster's own decoders
// (mutation_stream.h), never the client's.
//
// Payloads: a put's bulk data is its rows one after the other, each the key
// and then one mutation stream per family (lengths in its CompressedRow,
// with the row's XOR checksum; with the put_sorted option, rows out of
// ascending key order refuse the request with 22); a scan reply's is key and family streams
// per row; a get reply's is the family streams of each found row (its
// offset in the row's entry). A put that carries a key is decrypted; scan
// and get payloads of a table marked for wire encryption travel encrypted
// over secure bindings, with the key in the reply.
//
// Faults (call_router.h) the procedures act on besides the router's own:
// kRowStatus (put and get rows), kWrongCount (put acks, get rows, looked-up
// tablets, increment cells, appended values: `limit` of them, empty ones
// added when the table has fewer),
// kSchemaChanged (put, scan, get), kBadLength and kEncryptReply (scan, get);
// kRowStatus gives the spills of an import their statuses in order (77
// with `limit` 1 also names the spill's middle row as split key, with
// `limit` 2 its first row, a key that cannot divide it).
//
// Thread-safe: any number of calls may be served at once.
#ifndef VORN_TESTING_MINICLUSTER_TABLE_SERVICE_H_
#define VORN_TESTING_MINICLUSTER_TABLE_SERVICE_H_

#include <cstdint>
#include <string>

#include "fs/common/port/mutex.h"
#include "fs/proto/common.pb.h"
#include "testing/minicluster/call_router.h"
#include "testing/minicluster/fileserver_state.h"
#include "testing/minicluster/table_state.h"

namespace vorn {
namespace minicluster {

constexpr uint32_t kTableProgram = fs::DBServer;
// Most rows one get may ask for.
constexpr int kMaxGetRows = 100;
// Scan replies fill this much when the request names no buffer size.
constexpr uint32_t kDefaultScanBuffer = 65536;

// Behaviour switches that tests set through the control program.
struct TableServiceOptions {
  uint32_t scan_max_rows = 0;        // rows per scan reply; 0: only the buffer size limits
  bool cf_scan_schema_only = false;  // family listings carry schema_families only
  bool put_sorted = false;           // a put whose rows are out of key order fails with 22
};

class TableService : public Service {
 public:
  // The caller keeps ownership of fs (the namespace the table objects live
  // in) and tables.
  TableService(FileServerState* fs, TableState* tables);
  TableService(const TableService&) = delete;
  TableService& operator=(const TableService&) = delete;

  bool Serve(const CallInput& in, CallOutput* out) override;
  // Put requests lose their payload key.
  void Redact(uint32_t procedure, std::string* request) const override;

  TableServiceOptions options() const;
  void set_options(const TableServiceOptions& o);
  TableState* tables() { return tables_; }

 private:
  void Put(const CallInput& in, CallOutput* out);
  void Scan(const CallInput& in, CallOutput* out);
  void Get(const CallInput& in, CallOutput* out);
  void Create(const CallInput& in, CallOutput* out);
  void ImportSegment(const CallInput& in, CallOutput* out);
  void ImportBucket(const CallInput& in, CallOutput* out);
  // Reads spill file `spill` and inserts its rows into tablet `ti`: 0; 34
  // when its first row is not in the tablet; 77 with *splitKey (the
  // tablet's end) when its last row is beyond it; 22 for a spill that does
  // not read back or does not match first and last key.
  int32_t ImportSpill(const Caller& who, const TabletInfo& ti, const fs::FidMsg& spill,
                      const fs::SpillMapEntry* sent, const std::string& firstKey,
                      const std::string& lastKey, std::string* splitKey);
  // Whether reply payloads of table go encrypted on this call.
  bool EncryptReplies(const CallInput& in, const Fid& table) const;
  // The current schema version of table (0 when unknown); with the fault
  // kSchemaChanged in force it is raised first and *changed set.
  uint64_t SchemaVersion(const CallInput& in, const Fid& table, bool* changed);

  FileServerState* fs_;
  TableState* tables_;
  mutable port::Mutex mu_;  // guards options_
  TableServiceOptions options_;
};

}  // namespace minicluster
}  // namespace vorn

#endif  // VORN_TESTING_MINICLUSTER_TABLE_SERVICE_H_
