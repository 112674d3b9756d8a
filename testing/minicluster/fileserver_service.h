// Program 28 of a mini-cluster file server: each procedure parses its
// request, calls the state model and builds its reply.
//
// Procedures that change cluster-wide records (volume mount 85 and unmount
// 86, volume snapshot 67) reach the CLDB through a CldbLink and may block;
// every other procedure only touches this server's state. Reads of a file
// marked for wire encryption that arrive over a secure binding are answered
// with an encrypted payload and its key; writes that carry a key are
// decrypted. Thread-safe: any
// number of calls may be served at once (the state locks itself).
#ifndef VORN_TESTING_MINICLUSTER_FILESERVER_SERVICE_H_
#define VORN_TESTING_MINICLUSTER_FILESERVER_SERVICE_H_

#include <atomic>
#include <cstdint>
#include <string>

#include "fs/common/port/mutex.h"
#include "fs/proto/fileserver.pb.h"
#include "testing/minicluster/call_router.h"
#include "testing/minicluster/cldb_state.h"
#include "testing/minicluster/fileserver_state.h"

namespace vorn {
namespace minicluster {

// The file server's way to the CLDB's records. Implementations: calls of
// the CLDB's control program (separate processes), or a CldbState directly
// (tests in one process).
class CldbLink {
 public:
  virtual ~CldbLink() = default;
  virtual int Mount(const std::string& volume, const Fid& mount_point, const std::string& path) = 0;
  virtual int Unmount(const std::string& volume) = 0;
  virtual int SnapshotCreate(uint32_t volume_id, const std::string& name, uint64_t verifier,
                             SnapshotRecord* out) = 0;
  virtual int SnapshotFinish(int32_t id) = 0;
};

// A CldbLink straight to a CldbState in the same process.
class DirectCldbLink : public CldbLink {
 public:
  explicit DirectCldbLink(CldbState* cldb) : cldb_(cldb) {}
  int Mount(const std::string& volume, const Fid& mp, const std::string& path) override {
    return cldb_->Mount(volume, mp, path);
  }
  int Unmount(const std::string& volume) override { return cldb_->Unmount(volume); }
  int SnapshotCreate(uint32_t volume_id, const std::string& name, uint64_t verifier,
                     SnapshotRecord* out) override {
    return cldb_->SnapshotCreate(volume_id, name, verifier, out);
  }
  int SnapshotFinish(int32_t id) override { return cldb_->SnapshotFinish(id); }

 private:
  CldbState* cldb_;
};

// Behaviour switches that tests set through the control program.
struct FileServerOptions {
  std::string root_volume = "vorn.cluster.root";
  uint32_t readdir_max_entries = 0;     // entries per listing reply; 0: only dir_count limits
  uint32_t kv_scan_batch = 100;         // entries per scan reply
  bool compress_reads = true;           // compress whole pages of compressed files in read replies
  bool allocate_sends_location = true;  // AllocateFid answers with the chunk container's location
  bool snapshots_stay_incomplete = false;  // a snapshot create never completes
  bool setattr_omits_attr = false;         // setattr succeeds without the attributes asked for
  bool create_omits_attr = false;          // a create succeeds without the new file's attributes
  // Unusable chunk-fid answers, for clients' checks: GetFidMap lists this
  // many fids more than asked for (made-up ones); AllocateFid names a chunk
  // in container 0.
  uint32_t fidmap_extra_fids = 0;
  bool allocate_zero_cid = false;
  // The status of a scan reply with more to give (28: a full reply).
  int32_t kv_scan_more_status = 0;
  // A scan reply with more names the request's own start key again.
  bool kv_scan_stuck = false;
};

// This server as the CLDB lists it.
struct ServerIdentity {
  uint32_t index = 0;
  uint32_t ip = 0;
  uint16_t port = 0;
  std::string topology;
};

class FileServerService : public Service {
 public:
  // The caller keeps ownership of state and cldb (which may be null: the
  // three CLDB-bound procedures then answer kIo).
  FileServerService(FileServerState* state, CldbLink* cldb, const ServerIdentity& self);
  FileServerService(const FileServerService&) = delete;
  FileServerService& operator=(const FileServerService&) = delete;

  bool Serve(const CallInput& in, CallOutput* out) override;
  bool MayBlock(uint32_t procedure) const override;
  bool MovesFileData(uint32_t procedure, const std::string& request,
                     size_t bulk_len) const override;
  // Write requests lose their payload key.
  void Redact(uint32_t procedure, std::string* request) const override;
  bool RequestOffset(uint32_t procedure, const std::string& request,
                     uint64_t* offset) const override;

  // Options are read once per call; changes apply to later calls.
  FileServerOptions options() const;
  void set_options(const FileServerOptions& o);
  void set_identity(const ServerIdentity& self);
  ServerIdentity identity() const;

 private:
  static void FillLocation(const ServerIdentity& self, uint32_t cid, fs::cldb::ContainerInfo* info);

  FileServerState* state_;
  CldbLink* cldb_;
  mutable port::Mutex options_mu_;  // guards self_ and options_
  ServerIdentity self_;
  FileServerOptions options_;
};

}  // namespace minicluster
}  // namespace vorn

#endif  // VORN_TESTING_MINICLUSTER_FILESERVER_SERVICE_H_
