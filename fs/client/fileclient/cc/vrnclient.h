// VrnClient: one client of one cluster. It owns the container location
// cache and applies the retry discipline to every file-server request.
//
// Any thread, except the RPC thread. Requests run on the calling thread and
// sleep there between tries; no lock is held across a call or a sleep.
#ifndef VORN_FS_CLIENT_FILECLIENT_CC_VRNCLIENT_H_
#define VORN_FS_CLIENT_FILECLIENT_CC_VRNCLIENT_H_

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "fs/client/fileclient/cc/calldiscipline.h"
#include "fs/client/fileclient/cc/cidcache.h"
#include "fs/client/fileclient/cc/inode.h"
#include "fs/proto/common.pb.h"
#include "fs/rpc/rpccaller.h"

namespace vorn {
namespace fs {

class RpcBinding;

// File-server procedures whose rejection switches the client to older ones.
constexpr uint16_t kFileServerProg = 28;
constexpr uint16_t kProcSuRead = 122;
constexpr uint16_t kProcSuWrite = 123;
constexpr uint16_t kProcSuMkdir = 124;
constexpr uint16_t kProcSuSetattr = 125;
// A read or write path tries the newer procedures again after this many
// calls with them switched off.
constexpr int kSuRetryInterval = 8192;
// The result of a request for which no server of its container is known.
constexpr int kNoServerForCid = -2;

class VrnClient {
 public:
  // `caller` sends every call (the transport's when null); it must outlive
  // the client.
  VrnClient(const char* clusterName, RpcCaller* caller);
  ~VrnClient();
  VrnClient(const VrnClient&) = delete;
  VrnClient& operator=(const VrnClient&) = delete;

  // Connects: to the cluster's CLDBs (cid and ip both 0; cldbs in the form
  // ip << 32 | port), or to the one file server ip:port that serves
  // container cid. 0 or an error code. Called once, by CreateVrnClient.
  int Init(const uint64_t* cldbs, int count, uint32_t cid, uint32_t ip, uint16_t port,
           const char* hostname, void* creatorHandle, bool disableNameCache);

  CidCache* cidCache() { return &cidCache_; }
  itab* inodeTable() { return &itab_; }
  // Forgets the fid's inode unless somebody holds it.
  void InvalidateInode(const FidMsg& fid) { itab_.inval(fid, false); }
  // Forgets the fid's inode even while held; its holders keep an inode
  // that is no longer valid.
  void DropInode(const FidMsg& fid) { itab_.inval(fid, true); }
  uint32_t rootCid() const { return rootCid_.load(); }
  void SetRootCid(uint32_t cid);
  // Null for a client bound to one file server.
  const char* rootVolumeName() const { return hasRootVolume_ ? rootVolumeName_.c_str() : nullptr; }
  bool IsSecure() const { return secure_; }
  bool NeedsImpersonationCheck() const { return !secure_; }
  // Only a client of a secure cluster may act for other users.
  bool ImpersonationEnabled() const { return secure_; }
  const std::string& clusterPrefix() const { return clusterPrefix_; }
  const std::vector<uint64_t>& cldbList() const { return cldbList_; }
  void* creatorHandle() const { return creatorHandle_; }
  RpcCaller* caller() { return caller_; }
  const std::string& clusterName() const { return clusterName_; }

  // The try limit now: 10 on a hard mount, else 3.
  int TryLimit() { return cidCache_.IsHardMount() ? kHardMountTries : kSoftMountTries; }

  // Decides one try of a file-server request from its RPC result and the
  // reply's status (0 when the RPC failed). 0: done; otherwise the result
  // the operation ends with unless *tries is still below TryLimit(). May
  // sleep, remove servers, drop the container's entry or report the server
  // to the CLDB.
  int CheckRpcStatus(int rpcResult, int status, uint16_t prog, uint16_t proc, RpcBinding* binding,
                     int32_t serverIndex, const FidMsg& fid, bool isUpd, int* tries);

  // One request on the container of `fid`, tried as the discipline says.
  // Resp needs a status() accessor. 0, -2 without a server, or the last
  // result.
  template <typename Req, typename Resp>
  int CallFileServer(uint16_t prog, uint16_t proc, const FidMsg& fid, bool isUpd, const Req& req,
                     Resp* resp);

  // Called by the read and write paths before each call.
  void RetrySuReadWrite();
  bool SuReadWriteEnabled() const { return suReadWrite_.load(std::memory_order_relaxed); }
  bool SuMkdirSetattrEnabled() const { return suMkdirSetattr_.load(std::memory_order_relaxed); }

 private:
  std::string clusterName_;
  bool hasClusterName_ = false;
  std::string clusterPrefix_;     // "/vorn/<name>"
  std::string clusterDirPrefix_;  // "/vorn/<name>/"
  bool secure_ = false;
  bool hasRootVolume_ = false;
  std::string rootVolumeName_;
  std::vector<uint64_t> cldbList_;
  void* creatorHandle_ = nullptr;
  std::atomic<uint32_t> rootCid_{0};
  std::atomic<uint32_t> rootCidTime_{0};
  RpcCaller* caller_;
  CidCache cidCache_;
  itab itab_;
  // Read and written without a lock: a lost update only delays the switch.
  std::atomic<bool> suReadWrite_{true};
  std::atomic<bool> suMkdirSetattr_{true};
  std::atomic<int> suRetryCount_{0};
};

// A connected client, or null (the failure is traced). `caller` as for the
// constructor.
VrnClient* CreateVrnClient(const char* clusterName, const uint64_t* cldbs, int count, uint32_t cid,
                           uint32_t ip, uint16_t port, const char* hostname, void* creatorHandle,
                           bool disableNameCache, RpcCaller* caller = nullptr);
// Null does nothing.
void DestroyVrnClient(VrnClient* client);

// The process's own path prefixes.
constexpr char kPathPrefix[] = "/vorn/";
constexpr char kUriPrefix[] = "vornfs://";

template <typename Req, typename Resp>
int VrnClient::CallFileServer(uint16_t prog, uint16_t proc, const FidMsg& fid, bool isUpd,
                              const Req& req, Resp* resp) {
  int tries = 0;
  int result = 0;
  do {
    int32_t index = 0;
    RpcBinding* b = cidCache_.GetBinding(fid.cid(), isUpd, &index);
    if (!b) return kNoServerForCid;
    result = caller_->Call(b, prog, proc, req, resp);
    result = CheckRpcStatus(result, result ? 0 : resp->status(), prog, proc, b, index, fid, isUpd,
                            &tries);
    if (result == 0) return 0;
  } while (tries < TryLimit());
  return result;
}

}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_CLIENT_FILECLIENT_CC_VRNCLIENT_H_
