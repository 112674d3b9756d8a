// RpcServer: the one RPC server of the process.
//
// The RPC thread builds it at RPC start and owns it for the life of the
// process: the listen sockets, the socket sets of its loop, the table of
// call contexts by socket, the registry of served programs, the process's
// own IPv4 addresses and the loop's wake-up. The loop is
// `for (;;) RunOnce(-1)`: a dispatch pass of CpuQ_Rpc, then one poll over
// every socket, handing each event on (accept, receive, write, close).
//
// Threads: everything is for the RPC thread (GetMyQid() == CpuQ_Rpc)
// except Wake, RegisterProgram before the server runs, and the read-only
// accessors of the address list.
#ifndef VORN_FS_RPC_RPCSERVER_H_
#define VORN_FS_RPC_RPCSERVER_H_

#include <atomic>
#include <cstdint>
#include <vector>

struct iovec;

#include "fs/common/port/mutex.h"
#include "fs/rpc/lookgate.h"
#include "fs/rpc/rpcprogram.h"
#include "fs/rpc/rpcsocket.h"

namespace vorn {
namespace fs {

class RpcBinding;
class RpcCallContext;
class RpcConnection;
class RpcWorkArea;

class RpcServer : public RpcProgram {
 public:
  static constexpr int kMaxListen = 4;
  static constexpr int kMaxLocalIps = 5;
  static constexpr int kMaxSubnets = 4;
  static constexpr int kContextBuckets = 513;
  static constexpr int kProgramBuckets = 11;

  // Builds the server (see rpcserver.cc for the order): trace level from
  // VORN_RPCTRACE, the secure flag for `clusterName` (may be null), the
  // subnet filter from VORN_SUBNETS, the local addresses, the epoch
  // counter. Becomes the process's server and CpuQ_Rpc's wake-up hook.
  // A server that could not get its descriptors (the loop's wake-up, the
  // spare) cannot run: Listen then fails with that error.
  RpcServer(bool selectThread, const char* clusterName);
  // Only a server whose listen failed at start is destroyed.
  ~RpcServer() override;

  // Registers a program on queue cpuQ (program 1 is refused by assertion).
  // Before the server runs, or on the RPC thread. Returns true.
  bool RegisterProgram(RpcProgram* prog, int cpuQ);
  // The registered program of that id, or null.
  RpcProgram* FindProgram(uint32_t programId) const;

  static bool TraceOn(uint32_t level);

  // Listens on port (0: the system chooses). Returns the port, or -7 with
  // four listen sockets open, or the negative socket error (of the
  // construction's descriptors first).
  int Listen(uint16_t port, bool useBoundPort);
  // The address (host byte order, 0: every address) that listen sockets are
  // bound to: g_RpcListenAddress at construction, or what is set before
  // the first Listen.
  uint32_t listenAddress() const { return listenIp_; }
  void SetListenAddress(uint32_t ip) { listenIp_ = ip; }
  uint16_t FirstListenPort() const { return listenPorts_[0]; }

  // Up to n local addresses outside 127/8, in list order.
  int GetLocalIps(uint32_t* out, int n) const;
  bool IsLocalIp(uint32_t ip) const;
  bool InSubnets(uint32_t ip) const;
  // Replaces the local address list (tests of address handling).
  void SetLocalIpsForTest(const std::vector<uint32_t>& ips);

  // Hands a received request to its program. RPC thread.
  int DispatchRequest(RpcCallContext* ctx, RpcConnection* conn);
  // The connection of the message's socket, attached to a binding of the
  // peer when it has none yet (null when no binding fits). RPC thread.
  RpcConnection* GetContextBinding(RpcCallContext* ctx, int s, uint16_t listenPort);

  // The RPC trace level (the low 14 bits of the trace word).
  static int GetTraceLevel();
  // Replaces the level with the low 14 bits of `level`; false (nothing
  // changed) for a negative level.
  static bool SetTraceLevel(int level);

  // --- the loop (rpcselect.cc)

  // Binds the thread to CpuQ_Rpc, sets up the slabs and the tick, and runs
  // the loop forever.
  [[noreturn]] void Run();
  // One turn of the loop: a dispatch pass, then one poll bounded by the
  // next timer, by `timeoutMs` (-1: no bound of its own) and by zero when
  // work is left; then the socket events. Packets queued by the pass or
  // by the events are written right after each. The thread must be
  // CpuQ_Rpc's.
  void RunOnce(int timeoutMs);
  // Interrupts the loop's wait from any thread. Costs a system call only
  // when the loop sleeps (or is about to): while it runs or looks for work
  // it checks its queues again before it sleeps. At most one wake-up is
  // written until the loop has woken.
  void Wake();

  // Writes of packets queued during a turn are gathered: the connection is
  // written once, after the dispatch pass or the socket events that queued
  // them (RPC thread).
  void FlushLater(RpcConnection* conn);
  // Returns whether any connection was due.
  bool FlushWrites();

  // Socket-set operations (RPC thread).
  void AddSocket(int sock);
  void RemoveSocket(int sock);
  void WatchConnect(int sock);
  void WatchConnected(int sock);
  void WatchRead(int sock);
  void UnwatchRead(int sock);
  void WatchWrite(int sock);
  void UnwatchWrite(int sock);
  int ListenSocketIndex(int sock) const;
  SocketSets* sets() { return &sets_; }

  // Accepted connections beyond AcceptLimit are closed at once. The limit
  // keeps a reserve of a quarter of the places (at least
  // kMinSocketReserve, at most kMaxSocketReserve) for outgoing connections
  // and the listen sockets; the places are the sets' capacity, or the
  // process's descriptor limit when that is lower.
  static constexpr int kMinSocketReserve = 64;
  static constexpr int kMaxSocketReserve = 1024;
  int AcceptLimit() const;
  // Replaces the limit (a negative value restores it); tests. RPC thread.
  void SetAcceptLimitForTest(int n) { acceptLimitForTest_ = n; }

  // Out of descriptors and without the spare that takes a connection off
  // the backlog, the listen sockets leave the read set for this long
  // (else the loop would wake for them every turn); then the spare is
  // opened again and they come back. RPC thread.
  static constexpr int kAcceptPauseMs = 200;
  void PauseAccepts();
  void ResumeAccepts();

  // --- the receive path (rpcreceive.cc)

  // Runs the receive state machine of socket s until a read would block,
  // a message waits for a reader, or an error closes the connection.
  // Returns 0, or -1 when the connection was closed.
  int ReceiveOnSocket(int s, uint16_t listenPort);
  // The poll found socket s readable: receives on it.
  void OnReadable(int s, uint16_t listenPort);
  RpcCallContext* GetSocketContext(int s);
  void DetachContext(RpcCallContext* ctx);
  // The socket's connection is closing: its context fails (when held) or
  // is freed.
  void DropSocketContext(int s);
  // Closes the connection (or the bare socket) of a receive error. -1.
  int CloseOnError(int s, RpcCallContext* ctx, int status);

  // Each socket's bytes read ahead of the message being cut: one read takes
  // what the socket holds (up to this much past what the current message
  // part needs), and the messages in it are cut from the buffer without
  // further reads. The part being read is always the first target of the
  // read, so bulk data of any size goes straight into its vectors; only
  // what follows it lands in the buffer.
  static constexpr uint32_t kRecvBufferBytes = 64 * 1024;
  // Spare buffers kept for reuse (a socket holds one only while bytes wait
  // in it, or during a receive pass).
  static constexpr size_t kSpareRecvBuffers = 8;
  // Bytes buffered for socket s (tests and diagnostics).
  uint32_t BufferedBytes(int s) const;

  bool secure() const { return secure_; }

  static constexpr int kDefaultSpinMicros = 50;
  // Most polls of one such look (a poll without waiting takes about a
  // microsecond).
  static constexpr int kMaxSpinPolls = 1000;

  // How long the loop keeps looking for work, after a turn that had socket
  // events, wrote packets or found queued work, before it sleeps in poll (microseconds, 0 .. 1000;
  // 0: it sleeps at once). The next message usually follows within microseconds, and a sleeping
  // loop costs a thread wake-up per message; an idle loop never spins. RPC thread.
  void SetSpinMicros(int us) { spinMicros_ = us < 0 ? 0 : us > 1000 ? 1000 : us; }
  // The loop looks only while at least this share (percent) of recent turns
  // after activity found work within the look's time (see LookGate; 0: it
  // always looks), counted apart for turns that only sent requests (their
  // replies take a peer's whole turn) and for all others. RPC thread.
  static constexpr int kDefaultSpinHitFloorPercent = LookGate::kDefaultFloorPercent;
  void SetSpinHitFloor(int percent) {
    lookGate_.SetFloorPercent(percent);
    replyGate_.SetFloorPercent(percent);
  }

 private:
  friend class RpcConnection;
  int OpenListenSocket(int index, uint16_t port);
  void AcceptOn(int listenSock);
  void HandleEvents();
  void InitLocalIps();
  static void WakeThunk(void* server);
  void TakeWakeUp();

  // Receive helpers.
  struct RecvBuffer {
    uint8_t* data = nullptr;
    uint32_t start = 0;
    uint32_t end = 0;
    // The socket's error (or the peer's close) met while bytes were still
    // owed to the part being read: reported on the next read.
    int pendingError = 0;
    // A read of this pass left the socket empty: the next read would only
    // find EAGAIN, so the machine waits for the poll instead.
    bool drained = false;
  };
  RecvBuffer* RecvBufferOf(int s);
  // Forgets the socket's buffered bytes (it closes, or is new).
  void DropRecvBuffer(int s);
  // Gives an emptied buffer back to the spares.
  void ReleaseRecvBuffer(RecvBuffer* rb);
  // Fills the n pieces from the buffer, then from the socket with one read
  // that also refills the buffer. Bytes placed (0: would block), or the
  // negative error (ErrPeerClosed for a close).
  int64_t RecvBuffered(int s, struct iovec* iov, int n);
  int RunReceive(int s, uint16_t listenPort);
  int ReadInto(int s, RpcCallContext* ctx, uint8_t* buf, uint32_t size, int next);
  int ReadIntoWorkArea(int s, RpcCallContext* ctx, RpcWorkArea* wa, uint32_t size, int next);
  int ReadDiscardChunk(int s, RpcCallContext* ctx, int next);
  bool CheckHeader(RpcCallContext* ctx, int s);
  bool CheckBody(RpcCallContext* ctx, int s, uint16_t listenPort);
  bool IsReplay(RpcCallContext* ctx);
  // The parts of one message (return: 1 go on, 0 wait, -1 closed).
  int OnPreamble(int s, RpcCallContext* ctx);
  int OnHead(int s, RpcCallContext* ctx, bool late);
  int OnBody(int s, RpcCallContext* ctx, uint16_t listenPort);
  int OnReply(int s, RpcCallContext* ctx, RpcConnection* conn, uint32_t mtr);
  int OnRefused(int s, RpcCallContext* ctx, uint16_t listenPort);
  int OnDataRead(int s, RpcCallContext* ctx);
  void FinishContext(RpcCallContext* ctx);

  int listenSocks_[kMaxListen];
  uint16_t listenPorts_[kMaxListen];
  int numListen_ = 0;
  SocketSets sets_;
  int scanPos_ = 0;
  std::vector<SocketSets::Event> events_;
  RpcCallContext* contexts_[kContextBuckets];
  // By socket; entries are never freed, so pointers to them stay valid
  // across nested receive passes.
  std::vector<RecvBuffer*> recvBufs_;
  std::vector<uint8_t*> spareRecvBufs_;
  RpcProgram* programs_[kProgramBuckets];
  uint32_t localIps_[kMaxLocalIps];
  uint32_t subnetPrefixes_[kMaxSubnets];
  uint8_t subnetShifts_[kMaxSubnets];
  // Guards the program registry.
  port::Mutex mu_;
  // The loop's state word. Producers write the event counter only when
  // they move it from asleep to woken; the loop sets asleep, then looks at
  // its queues once more, then waits, and sets awake when the wait ends.
  // Each side's store and the following load are kept in order by a full
  // fence, so one of the two always sees the other.
  enum : uint32_t { kLoopAwake = 0, kLoopAsleep = 1, kLoopWoken = 2 };
  std::atomic<uint32_t> loopState_{kLoopAwake};
  // Waits in poll; `limit` as for poll. Returns poll's result.
  int SleepInPoll(int limit);
  // Connections with packets queued during this turn.
  std::vector<RpcConnection*> flushList_;
  // The loop's wake-up: an event counter in the read set. (Peers may
  // still send the all-zero wake-up message on any connection.)
  int wakeFd_ = -1;
  // Given up for a moment when accept finds no descriptor left, so that
  // the connection can be taken off the backlog and closed.
  int spareFd_ = -1;
  // The errno of a descriptor the construction could not get, or 0.
  int initError_ = 0;
  int acceptLimitForTest_ = -1;
  bool acceptsPaused_ = false;
  uint32_t listenIp_ = 0;
  bool selectThread_ = false;
  int spinMicros_ = kDefaultSpinMicros;
  bool hadEvents_ = false;
  // Looks after a pass that only sent requests (the loop then waits for
  // their replies), and every other look.
  LookGate replyGate_;
  LookGate lookGate_;
  bool secure_ = false;
};

// The process's server, or null before RPC start.
RpcServer* TheRpcServer();
// The process-wide secure flag (the server's cluster is secure).
bool RpcProcessSecure();

}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_RPC_RPCSERVER_H_
