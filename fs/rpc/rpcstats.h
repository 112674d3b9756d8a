// Counters of the transport (written by the RPC thread, read anywhere).
#ifndef VORN_FS_RPC_RPCSTATS_H_
#define VORN_FS_RPC_RPCSTATS_H_

#include <atomic>
#include <cstdint>

namespace vorn {
namespace fs {

struct RpcStats {
  // Requests handed to the transmitter.
  std::atomic<uint64_t> requestsSent{0};
  // Bytes of request packets built.
  std::atomic<uint64_t> bytesBuilt{0};
};

extern RpcStats g_RpcStats;

}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_RPC_RPCSTATS_H_
