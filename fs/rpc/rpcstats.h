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
  // Writes of the loop's event counter (producers waking a sleeping loop).
  std::atomic<uint64_t> wakeWrites{0};
  // Gathered writes that carried more than one packet, and the packets
  // they carried.
  std::atomic<uint64_t> gatheredWrites{0};
  std::atomic<uint64_t> gatheredPackets{0};
  // Gathered writes that the socket cut short inside a packet.
  std::atomic<uint64_t> gatheredCuts{0};
  // Connections the receive path closed, and the last 16 of them as
  // (peer port << 32 | status).
  std::atomic<uint64_t> receiveCloses{0};
  std::atomic<uint64_t> recentCloses[16] = {};
  // Reads the receive path made of its sockets.
  std::atomic<uint64_t> socketReads{0};
  // Blocking callers asleep on their calls now (written by the callers).
  std::atomic<int> waitersAsleep{0};
  // Sleeping callers that a wake batch left to another caller to wake.
  std::atomic<uint64_t> chainedWakes{0};
  // Connections closed as they were accepted: beyond the accept limit, out
  // of descriptors, or with every place of the socket sets taken.
  std::atomic<uint64_t> refusedAccepts{0};

  // The status with which the connection from peer port `port` was closed
  // by the receive path, or -1 when it is not among the recent ones.
  int CloseStatusOfPeerPort(uint16_t port) const {
    for (const auto& e : recentCloses) {
      uint64_t v = e.load();
      if (v != 0 && (v >> 32) == port) return static_cast<int>(v & 0xffffffff);
    }
    return -1;
  }
};

extern RpcStats g_RpcStats;

}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_RPC_RPCSTATS_H_
