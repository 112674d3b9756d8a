// RpcCallContext: one received message from its first byte until it is
// freed.
//
// The receive path (rpcreceive.cc) fills it on the RPC thread while it sits
// in the server's socket table. A request's context then belongs to its
// program until the program answers; a reply whose bulk data is still on
// the socket belongs to the waiting request until the data is read or
// dropped. Contexts are pooled on one process-wide free list and never
// returned to the heap.
#ifndef VORN_FS_RPC_RPCCALLCONTEXT_H_
#define VORN_FS_RPC_RPCCALLCONTEXT_H_

#include <cstdint>

#include "fs/rpc/dispatch.h"
#include "fs/rpc/rpcheader.pb.h"

namespace vorn {
namespace fs {

class RpcConnection;
class RpcProgram;
class RpcWorkArea;
struct RpcCallSecurity;

class RpcCallContext {
 public:
  // Receive states; the numbers are stored and tested by the binding layer.
  enum State {
    NewMessage = 0,
    ReadingPreamble = 1,
    PreambleRead = 2,
    ReadingMessage = 3,
    MessageRead = 4,
    ReadingHead = 5,
    HeadRead = 6,
    ReadingTicketAndHeader = 7,
    TicketAndHeaderRead = 8,
    ReadingBody = 9,
    BodyRead = 10,
    WaitingForDataRead = 12,
    InitiatedDataRead = 13,
    DataReadStarted = 14,
    DataReadProgress = 15,
    DiscardingData = 22,
    DataDiscarded = 23,
    CallFailed = 24,
    DiscardingRefused = 25,
    RefusedDiscarded = 26,
    RejectingRefused = 27,
  };

  static constexpr uint32_t kInlineBuffer = 1536;
  static constexpr uint32_t kInlineBody = 256;

  RpcCallContext(const RpcCallContext&) = delete;
  RpcCallContext& operator=(const RpcCallContext&) = delete;

  // A reset context from the pool (or a new one). Any thread.
  static RpcCallContext* Alloc();
  // Back to the pool: frees owned buffers and security state. Any thread.
  static void Free(RpcCallContext* ctx);

  // The receive buffer: the inline one up to 1536 bytes, else the heap.
  // False when memory is short (the inline buffer is left in place).
  bool AllocRequestBuffer(uint32_t len);
  // Frees an owned receive buffer; back to the inline one, bytesRecd 0.
  void FreeRequestBuffer();
  // The decrypted-body buffer: inline up to 256 bytes, else the heap.
  // False when memory is short (the inline buffer is left in place).
  bool AllocBodyBuffer(uint32_t len);

  // Whether the message's bulk data was read with it (whole message in
  // memory): it is then copied from `buf` at `dataOffset`.
  bool DataInMemory() const { return dataInMemory; }

  int state = NewMessage;
  int sock = -1;
  uint32_t bytesRecd = 0;
  // totalLen of the preamble; once parsed, the bytes after the preamble.
  uint32_t totalLen = 0;
  RpcProgram* program = nullptr;  // requests only
  RpcHeader header;
  uint8_t hdrXor = 0;
  uint8_t bodyXor = 0;
  uint16_t hdrLen = 0;
  uint32_t ticketLen = 0;
  // Bulk bytes not yet read (or dropped).
  uint32_t moreToRead = 0;
  uint16_t procId = 0;
  // The connection's id when the context started waiting for its data.
  uint32_t waitConnId = 0;
  uint32_t connId = 0;  // the header's conn_id (0 when absent)
  uint32_t callId = 0;
  uint32_t reqLen = 0;
  uint32_t bodyLen = 0;
  const char* body = nullptr;
  uint64_t seq = 0;
  // Requests: the receiving binding's epoch at arrival and the header's.
  // Replies: hdrEpoch is the header's.
  uint32_t bindingEpoch = 0;
  uint32_t hdrEpoch = 0;

  uint8_t* buf = nullptr;
  bool bufOwned = false;
  uint8_t* bodyBuf = nullptr;
  bool bodyOwned = false;
  // Whole message read at once: its bulk data starts at buf + dataOffset.
  bool dataInMemory = false;
  uint32_t dataOffset = 0;

  RpcConnection* conn = nullptr;
  RpcWorkArea* pairedWA = nullptr;  // calls within the process
  DispatchItem item;
  bool doNotTimeout = false;

  bool isFree = true;
  bool isRequest = false;
  bool isAuthRequest = false;
  bool ticketRefused = false;
  bool encrypted = false;
  bool hasCallerCreds = false;
  bool impersonate = false;
  bool decryptedWithSessionKey = false;
  bool securePreamble = false;
  bool secureKnown = false;  // securePreamble was decided for this message
  // A program or a waiting request holds the context (it is not freed when
  // its connection closes; it turns CallFailed instead).
  bool held = false;

  // 1, or the key type named by the message's ticket (3: another cluster).
  int keyType = 1;
  // The security layer's state of this message (ticket, credentials).
  RpcCallSecurity* security = nullptr;

  RpcCallContext* freeNext = nullptr;
  RpcCallContext* sockNext = nullptr;

 private:
  RpcCallContext();
  ~RpcCallContext() = delete;

  void Reset();

  uint8_t inlineBuf_[kInlineBuffer];
  uint8_t inlineBody_[kInlineBody];
};

}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_RPC_RPCCALLCONTEXT_H_
