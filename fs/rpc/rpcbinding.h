// Bindings and connections.
//
// An RpcBinding is this process's handle of one peer RPC endpoint: up to
// five IPv4 addresses of the peer, its port, the listen port this process
// advertises to it, whether calls over it are authenticated, and one
// RpcConnection (one TCP connection) per address. Bindings are shared and
// long-lived: everyone asking for the same endpoint gets the same record,
// and records are pooled, never freed; only anonymous bindings (made for an
// accepted connection of a peer that advertised nothing usable) are
// retired.
//
// Bindings, connections, their queues and the socket table belong to the
// RPC thread (CpuQ_Rpc). Other threads only create and look up bindings
// (CreateBinding, under the binding-table lock) and hand work over through
// the dispatch queue (SendRequest, SendReply, ReadReplyData queue their
// work area to the RPC thread).
#ifndef VORN_FS_RPC_RPCBINDING_H_
#define VORN_FS_RPC_RPCBINDING_H_

#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "fs/common/port/mutex.h"
#include "fs/rpc/dispatch.h"
#include "fs/rpc/rpcworkarea.h"

namespace google {
namespace protobuf {
class MessageLite;
}  // namespace protobuf
}  // namespace google

namespace vorn {
namespace fs {

class Key;
class RpcBinding;
class RpcCallContext;
class RpcHeader;
class Ticket;
struct RpcBindingSecurity;

// address << 32 | port: how a binding is named in logs and to callers.
using IpPort = uint64_t;

// A FIFO of work areas linked through their `next`.
struct WorkAreaQueue {
  RpcWorkArea* head = nullptr;
  RpcWorkArea* tail = nullptr;

  bool Empty() const { return head == nullptr; }
  void Append(RpcWorkArea* w);
  void Push(RpcWorkArea* w);  // at the front
  RpcWorkArea* Pop();
  // Unlinks w; false when it is not on the queue.
  bool Remove(RpcWorkArea* w);
  // Takes the whole chain; the queue is empty afterwards.
  RpcWorkArea* TakeAll();
};

class RpcConnection {
 public:
  enum State : uint8_t {
    Idle = 0,
    Connecting = 1,
    Connected = 2,
    ConnectFailed = 3,
    Removed = 5,  // closed by the administrator: never connected again
    Authenticating = 6,
  };

  RpcConnection() = default;
  RpcConnection(const RpcConnection&) = delete;
  RpcConnection& operator=(const RpcConnection&) = delete;

  RpcBinding* binding() const { return binding_; }
  uint32_t ip() const { return ip_; }
  int sock() const { return sock_; }
  State state() const { return connectState_; }
  uint32_t connId() const { return connId_; }

  // The select loop saw the socket writable (connect finished or a write
  // may go on).
  void OnWritable();
  // A non-blocking connect finished.
  void OnConnected();
  // Writes as much of `wa`'s packet as the socket takes: 0 done, 1 would
  // block, negative: hard error (the connection was closed).
  int Write(RpcWorkArea* wa);
  // Closes the connection with error e and settles its binding: the packet
  // being written is re-sent elsewhere, replies being read fail.
  void Close(int e, bool hashLockHeld = false);
  // Ends data-read mode: the socket is read again.
  void LeaveDataReadMode();
  // A secure connection completed its authentication (security layer).
  void AuthenticationDone();

  // Table links and state; RPC thread.
  uint32_t ip_ = 0;
  State connectState_ = Idle;
  bool readDataMode_ = false;
  bool writePending_ = false;
  bool spareFlag_ = false;
  bool outgoing_ = false;
  // On the server's list of connections to write at the end of the turn.
  bool flushQueued_ = false;
  bool keyed_ = false;
  bool peerConnIdRecorded_ = false;
  uint32_t connId_ = 0;
  uint32_t peerConnId_ = 0;
  uint64_t seqCounter_ = 0;
  uint64_t highestSeqRecd_ = 0;
  int sock_ = -1;
  RpcWorkArea* xmitQ_ = nullptr;
  RpcCallContext* callContext_ = nullptr;
  RpcWorkArea* getdataWA_ = nullptr;
  RpcBinding* binding_ = nullptr;
  RpcConnection* sockNext_ = nullptr;
  RpcConnection* outNext_ = nullptr;

 private:
  friend class RpcBinding;
  int PrepareRequest(RpcWorkArea* wa);
  // Writes xmitQ_ together with the packets queued behind it on the
  // binding, as many as one sendmsg takes; returns as Write. A packet cut
  // off by a short write becomes xmitQ_; those not reached go back to the
  // front of the binding's queue.
  int WriteGathered();
  // A sendmsg that failed with errno e: 1 when the socket is full (the
  // write is resumed when it drains), else the connection is closed and
  // -e returned.
  int SendFailed(int e);
  // Whether `w` may follow the packet being written in the same sendmsg,
  // with `room` vectors left.
  bool CanGather(const RpcWorkArea* w, int room) const;
  // The end of a packet's write: the reply completes, the request waits
  // for its reply.
  void FinishWrite(RpcWorkArea* wa);
  void WriteOne(RpcWorkArea* wa);
  void DoneWriting();
};

class RpcBinding {
 public:
  enum State : uint8_t {
    Idle = 0,
    Connecting = 1,
    Connected = 2,
    Failing = 3,
    Removed = 4,
    Authenticating = 6,
    Loopback = 7,  // the server's own endpoint: calls are delivered in-process
  };
  static constexpr int kMaxIps = 5;

  RpcBinding() = default;
  RpcBinding(const RpcBinding&) = delete;
  RpcBinding& operator=(const RpcBinding&) = delete;

  // --- any thread

  // Queues a request on this binding. `proc` bit 15 marks the call
  // do-not-time-out. `timeout` is in seconds (ticks). On a failing or
  // removed binding both callbacks get 134 at once. Else the work area is
  // filled and handed to the RPC thread; `done` runs once with the final
  // status on the caller's queue (the RPC thread for a thread without one).
  void SendRequest(uint16_t prog, uint16_t proc, const google::protobuf::MessageLite* req,
                   int iovcnt, struct iovec* iov, int timeout, google::protobuf::MessageLite* resp,
                   DispatchFn sent, DispatchFn done, void* arg, RpcWorkArea* wa);
  // Answers a received request: `reply` (may be null) then the vectors as
  // bulk data (a single vector without a message is the reply's message
  // part). `done` runs once with 0 or an error when the reply was written
  // or dropped; the message and buffers must stay valid until then.
  void SendReply(RpcCallContext* ctx, const google::protobuf::MessageLite* reply, int iovcnt,
                 struct iovec* iov, DispatchFn done, void* arg, RpcWorkArea* wa);
  // Refuses a received request as not served (RejectProgUnavailable).
  // Any thread.
  void RejectCall(RpcCallContext* ctx);
  // Reads the bulk data of a received message (a request's, by its
  // program; a reply's, by its caller) into the vectors, which are cut to
  // the bytes that came. `done` runs with 0 or an error. More bulk bytes
  // than the vectors hold fail the read with 7 (E2BIG); the data is dropped
  // and the connection goes on. Whatever the result, a request's context
  // stays its program's, which then answers it once as always (SendReply,
  // RejectCall or ReleaseCallContext); a reply's context ends with the read.
  void ReadReplyData(RpcCallContext* ctx, int iovcnt, struct iovec* iov, DispatchFn done, void* arg,
                     RpcWorkArea* wa);
  // Gives up a received message: its unread bulk data is dropped and the
  // context freed. A program that answers does not call this. Any thread.
  void ReleaseCallContext(RpcCallContext* ctx);

  // address << 32 | port, the address computed once (GetLowestIp).
  IpPort GetIpPort();
  uint32_t GetLowestIp() const;

  bool IsConnected() const { return connectState_ == Connected; }
  bool IsLocal() const { return isLocal_; }
  bool IsSecure() const { return secure_; }
  uint32_t epoch() const { return epoch_; }
  // The record's use: a new number each time the pool hands the record
  // out, never the same for two uses while the process lives.
  uint64_t use() const { return use_; }
  uint16_t port() const { return port_; }
  uint16_t listenPort() const { return listenPort_; }
  int numIps() const { return numIps_; }
  uint32_t ip(int i) const { return peer_[i].ip_; }
  State state() const { return connectState_; }
  int keyType() const { return keyType_; }
  const char* clusterName() const { return clusterName_; }
  // Calls on this binding never time out; when a connection closes, the
  // calls waiting on it fail at once.
  void SetNoTimeout(bool on) { noTimeout_ = on; }
  void SetAllowImpersonation(bool on) { impersonation_ = on; }

  // --- RPC thread

  void QueueRequest(RpcWorkArea* wa);
  void Submit(RpcWorkArea* wa);
  void Transmit(RpcWorkArea* wa, bool front);
  // Starts writing the packets queued on the binding, on `c` when it is
  // free or else on another free connection (the server's end-of-turn
  // flush).
  void StartQueuedWrites(RpcConnection* c);
  void ConnectionUp(RpcConnection* c);
  void CloseAllConnections(int e);
  // Fails everything queued on the binding with e.
  void Close(int e, bool hashLockHeld = false);
  void Retire(bool hashLockHeld = false);
  void Reject(RpcCallContext* ctx, uint16_t reason, bool encrypt);

  // --- tickets and session keys (rpcsessionkeys.cc; RPC thread)

  // The current session key, or null.
  const Key* GetSessionKey() const;
  // The pending key of a rotation when there is one, else the previous key
  // kept after the last rotation; null when neither.
  const Key* GetAlternateSessionKey() const;
  // The user key of the binding's own ticket, or null.
  const Key* GetTicketUserKey() const;
  // Installs a session key: the first one sets the rotation due 3300 ticks
  // later; a different one replaces the current key (which is kept until
  // the next rotation); the same one changes nothing.
  void SetSessionKey(const Key& k);
  // Whether this side should offer a new session key now (Connected, due
  // tick reached); creates the pending key when there is none.
  bool RotationDue();
  // Switches to the pending key (nothing without one): the current key
  // becomes the previous one, the version goes up by one and the next
  // rotation is due 3300 ticks later.
  void RotateSessionKey();
  // Takes a key offered by the peer at `version`: refused below the
  // binding's own version or when it equals the pending key. Returns
  // whether the pending key was set.
  bool OfferSessionKey(const Key& k, uint32_t version);
  // The last connection closed: forgets the peer ticket and the pending
  // key, resets the version and hands the other keys to the retired list
  // (freed 900 ticks later).
  void RetireSessionKeys();
  // Keeps a copy of the ticket the peer authenticated with.
  void SetPeerTicket(const Ticket& t);
  // The peer's ticket, or null.
  const Ticket* PeerTicket() const;
  uint32_t SessionKeyVersion() const;
  uint64_t RotationDueTick() const;
  // The handshake succeeded: every Authenticating connection becomes
  // Connected and the binding comes up.
  void AuthenticationComplete();

  // Builds a packet into wa (preamble, ticket, header, body, data). Returns
  // its length on the wire or a negative error.
  int64_t BuildPacket(RpcWorkArea* wa, bool isRequest, bool doNotTimeout, bool isAuthRequest,
                      bool includeSessionKey, int keyChoice, uint16_t prog, uint16_t proc,
                      uint32_t callId, uint32_t epoch, uint64_t seq, uint32_t connId,
                      const google::protobuf::MessageLite* msg, int iovcnt, struct iovec* iov,
                      bool* expired);

  // --- record (RPC thread unless noted)
  // Read by GetIpPort on any thread while the RPC thread connects.
  std::atomic<uint32_t> cachedIp_{0};
  uint32_t epoch_ = 0;
  uint32_t connCounter_ = 0;
  uint16_t port_ = 0;
  uint16_t listenPort_ = 0;
  std::atomic<uint8_t> ipsConnected_{0};
  State connectState_ = Idle;
  bool onc_ = false;
  uint8_t rrCursor_ = 0;
  uint8_t numIps_ = 0;
  bool anonymous_ = false;
  bool noTimeout_ = false;
  bool impersonation_ = false;
  bool secure_ = false;
  bool isLocal_ = false;
  // Reserved for the container-location cache of the client core.
  uint16_t cacheSlot_ = 0;
  uint32_t natIp_ = 0;
  int32_t callIdCounter_ = 0;
  RpcConnection peer_[kMaxIps];
  WorkAreaQueue waitQ_;
  RpcBinding* link_ = nullptr;
  WorkAreaQueue xmitQ_;
  int32_t keyType_ = 1;
  char* clusterName_ = nullptr;
  // Tickets and session keys, kept by the security layer.
  RpcBindingSecurity* security_ = nullptr;
  // Set while the binding is in the pool's in-use registry.
  bool inUse_ = false;
  uint64_t use_ = 0;  // written under the pool's mutex
  // Native calls holding this use (HoldBindingUse); under the pool's mutex.
  int holds_ = 0;

 private:
  friend class RpcConnection;
  void StartConnect(RpcWorkArea* wa);
  void TransmitReply(RpcWorkArea* wa);
  void QueueReply(RpcCallContext* ctx, const google::protobuf::MessageLite* reply, int iovcnt,
                  struct iovec* iov, DispatchFn done, void* arg, RpcWorkArea* wa);
  void DoReadReplyData(RpcWorkArea* wa);
  void OnConnectionUp(RpcConnection* c, uint32_t epoch);
  static void QueueRequestStep(void* arg, int32_t);
  static void TransmitReplyStep(void* arg, int32_t);
  static void ReadReplyDataStep(void* arg, int32_t);
  static void ReleaseCallContextStep(void* arg, int32_t);
  static void ConnectionUpStep(void* arg, int32_t);
};

// The lock of the outgoing-connection table (and of binding updates made
// outside the RPC thread).
extern port::Mutex g_BindingHashMutex;

// Finds or creates the binding of an endpoint. Any thread. Addresses are
// host order; at most 5 are kept. An existing binding found through one of
// the addresses is returned; when the request differs from it (more
// addresses, another key type or cluster name) it is brought up to date on
// the RPC thread. Null when one of the addresses is already bound under
// another cluster's name.
RpcBinding* CreateBinding(int n, const uint32_t* ips, uint16_t port, uint16_t listenPort,
                          uint32_t natIp, bool anonymous, const char* clusterName, int keyType,
                          bool secureForced);
// The binding owning an outgoing connection to ip whose port, listen port
// and NAT address are equal, or null. Caller holds g_BindingHashMutex.
RpcBinding* FindBinding(uint32_t ip, uint16_t port, uint32_t natIp, uint16_t listenPort,
                        const char* clusterName);
// A new anonymous binding around an accepted socket. RPC thread. Returns
// its connection.
RpcConnection* CreateAnonymousBinding(int sock, uint32_t peerIp, uint16_t listenPort);
// Attaches an accepted socket to a binding of the calling peer, found
// through the first request's header. An existing binding is joined only
// when it already lists the peer's real address; an incoming header never
// adds addresses to a binding. RPC thread. Null when no binding fits.
RpcConnection* MatchIncomingConnection(const RpcHeader& hdr, int sock, uint16_t listenPort,
                                       int keyType);
// The connection of a socket, or null. RPC thread.
RpcConnection* FindConnectionBySocket(int sock);
void InsertConnectionBySocket(RpcConnection* c);
// Every connection that has a socket, bucket by bucket. RPC thread.
void CollectSocketConnections(std::vector<RpcConnection*>* out);
void RemoveConnectionBySocket(RpcConnection* c);
// Returns retired bindings older than 900 s to the pool. RPC thread.
void FreeRetiredBindings(uint64_t nowSecs);
// The next value of the process-wide epoch counter (never 0 or 1).
uint32_t NextEpoch();
// Sets the counter's start value (the server does, from the time of day).
void SetEpochCounter(uint32_t value);
// Whether `b` is a binding record handed out by the pool (not a stray
// pointer). Any thread.
bool IsBindingValid(const RpcBinding* b);
// Whether `b` is such a record and still in the use that numbered `use`.
bool IsBindingInUse(const RpcBinding* b, uint64_t use);
// Holds `b` in the use numbered `use`: true, and until UnholdBinding the
// record is not given back to the pool (a retired record stays retired
// until its last hold goes, so the release cannot wait on a caller that
// waits for the RPC thread); false, holding nothing, when `b` is in no
// such use. Any thread.
bool HoldBindingUse(RpcBinding* b, uint64_t use);
void UnholdBinding(RpcBinding* b);

// One connection as the admin listing reports it.
struct RpcConnectionInfoRec {
  const RpcBinding* binding;
  uint32_t ip;
  uint16_t port;
  int sock;
  int connState;
  bool outgoing;
  bool anon;
  bool onc;
  bool writePending;
  bool spareFlag;
};
// Every connection (filter 0) or every connection of the bindings that have
// a connection to `filterIp`. RPC thread.
void QueryBindings(uint32_t filterIp, std::vector<RpcConnectionInfoRec>* out);
// Closes every connection to ip with 107 and marks it never to be
// connected again. RPC thread. Returns 0 when one was found, else 2.
int CloseConnectionsToIp(uint32_t ip);

// Creates the transport's slabs on the RPC thread.
void SetupRpcSlabs();

}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_RPC_RPCBINDING_H_
