// RpcWorkArea: the state of one outgoing call, one reply, or one operation
// handed to the RPC queue, as it moves from queue to queue.
//
// A work area is owned by whoever filled it (a SyncCall, a program's reply,
// the transport's own rejects) until it is handed to the RPC thread; from
// then on only the RPC thread touches it until its completion callback
// runs, exactly once, on the queue that submitted it (srcCpuQid). Messages,
// vector arrays and the memory they describe stay the owner's and must stay
// valid until the completion.
#ifndef VORN_FS_RPC_RPCWORKAREA_H_
#define VORN_FS_RPC_RPCWORKAREA_H_

#include <sys/uio.h>

#include <cstdint>

#include "fs/rpc/dispatch.h"

namespace google {
namespace protobuf {
class MessageLite;
}  // namespace protobuf
}  // namespace google

namespace vorn {
namespace fs {

class RpcBinding;
class RpcCallContext;
class RpcConnection;

// Asked for the buffers of a reply's bulk data (message mode): may replace
// the response vectors through the two pointers.
using GetdataFn = void (*)(void* arg, int bytesRemaining, int* iovCount, struct iovec** iov);
// Handed the reply's message part (raw mode); the bytes are valid only
// during the call.
using JavaReplyFn = void (*)(int len, const char* bytes, void* arg);

class RpcWorkArea {
 public:
  // Data vectors of one packet stay below this count.
  static constexpr int TooManyIOV = 0x100000;
  static constexpr int kInlineHeader = 512;
  static constexpr int kInlineIov = 33;

  // Where the work area stands, as the time-out tick reads it.
  enum TimerState : uint8_t {
    TimerNone = 0,
    TimerQueued = 1,     // on a binding's wait or transmit queue
    TimerWriting = 2,    // being written (a connection's xmitQ_)
    TimerWaitReply = 3,  // written, waiting for the reply
    TimerReplied = 4,    // the reply came
    TimerGetdata = 5,    // receiving the reply's bulk data
  };

  RpcWorkArea();
  ~RpcWorkArea();
  RpcWorkArea(const RpcWorkArea&) = delete;
  RpcWorkArea& operator=(const RpcWorkArea&) = delete;

  // Forgets heap buffers' flags and asks for encryption; callers fill the
  // rest.
  void Reset();

  // Per-queue free lists without limit, for the transport's own replies.
  // Callers name their own queue (cpuQ < CpuQ_Max).
  static RpcWorkArea* Get(int cpuQ);
  static int Put(RpcWorkArea* wa, int cpuQ);

  // Packet storage: the header buffer (inline up to 512 bytes) and the
  // output vector arrays (inline below 34 vectors). Return the storage, or
  // null and false when memory is short.
  uint8_t* AllocHeaderBuffer(size_t n);
  bool AllocIovs(int n);
  // Frees the heap header buffer and vector arrays.
  void ReleaseBuffers();

  // Ends the work area: frees its packet buffers, takes it off the
  // time-out wheel and runs its completion callback with `status` on its
  // source queue. RPC thread only (see rpcreply.cc).
  void Complete(int status);

  // A call without a response message gets its reply's bytes raw.
  bool IsJavaCall() const { return recvMsg == nullptr; }

  // --- queueing
  DispatchItem item;
  int status = 0;
  RpcWorkArea* slabNext_ = nullptr;

  // --- identity of the call
  int32_t callId = 0;
  uint32_t epoch = 0;
  RpcCallContext* callContext =
      nullptr;                    // reply: the call it answers; request: the reply being read
  RpcWorkArea* peerWA = nullptr;  // calls within the process
  RpcBinding* binding = nullptr;
  RpcConnection* conn = nullptr;
  uint64_t seq = 0;
  uint16_t programId = 0;
  uint16_t procId = 0;
  uint32_t connId = 0;

  // --- messages (the owner's). A request sends sendMsg and parses its
  // reply into recvMsg; a reply sends sendMsg.
  const google::protobuf::MessageLite* sendMsg = nullptr;
  google::protobuf::MessageLite* recvMsg = nullptr;

  // --- callbacks
  DispatchFn sentFn = nullptr;
  DispatchFn doneFn = nullptr;
  void* cbArg = nullptr;

  // --- data vectors: sent after the message, or filled with bulk data
  int32_t iovlen = 0;
  struct iovec* iov = nullptr;
  int32_t iovIdx = 0;
  int32_t iovOffset = 0;
  // Bulk bytes of the reply still to be read.
  int32_t moreToRead = 0;

  GetdataFn getdataFn = nullptr;
  JavaReplyFn javaReplyFn = nullptr;
  void* recvArg = nullptr;

  // --- transmit state
  uint32_t pktLen = 0;
  uint64_t bytesLeft = 0;
  int32_t outIovLen = 0;
  struct iovec* outIov = nullptr;
  struct iovec* savedIov = nullptr;
  int32_t savedIovLen = 0;

  // Same-host shared memory is not used on this platform: always -1.
  int32_t shmId = -1;
  void* shmBase = nullptr;

  uint8_t* hdrBuf = nullptr;

  // --- flags
  bool firstVecSent_ = false;
  bool needsBuild_ = false;
  bool hdrOnHeap_ = false;
  bool isReply_ = false;
  bool onWheel_ = false;
  bool doNotTimeout_ = false;
  bool answeredWhileWriting_ = false;
  bool isAuthRequest_ = false;
  bool iovOnHeap_ = false;
  bool encryptMsg_ = true;
  // A call within the process whose request data the program reads: the
  // end of that read must not complete the caller.
  bool localDataPending_ = false;
  // A reply within the process whose data the caller reads: the end of the
  // caller's read frees the context and completes this reply.
  bool localReplyData_ = false;

  int srcCpuQid = 0;
  int32_t opArg = 0;
  void* opResult = nullptr;

  // Transmit queue, wait queue and free-list link.
  RpcWorkArea* next = nullptr;
  // Outstanding-call chain.
  RpcWorkArea* outNext = nullptr;
  // Time-out wheel.
  RpcWorkArea* wheelPrev = nullptr;
  RpcWorkArea* wheelNext = nullptr;
  uint64_t dueTick = 0;
  int32_t timeout = 0;
  uint8_t timerState = TimerNone;

 private:
  struct iovec inlineIov_[kInlineIov];
  struct iovec inlineSaved_[kInlineIov];
  uint8_t inlineHdr_[kInlineHeader];
};

}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_RPC_RPCWORKAREA_H_
