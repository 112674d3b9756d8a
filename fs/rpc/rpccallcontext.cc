#include "fs/rpc/rpccallcontext.h"

#include <cassert>
#include <cstdlib>

#include "fs/common/port/mutex.h"
#include "fs/rpc/rpcsecurity.h"

namespace vorn {
namespace fs {

namespace {
port::Mutex g_CallContextMutex;
RpcCallContext* g_FreeContexts = nullptr;
}  // namespace

RpcCallContext::RpcCallContext() { buf = inlineBuf_; }

void RpcCallContext::Reset() {
  isFree = false;
  decryptedWithSessionKey = false;
  securePreamble = false;
  secureKnown = false;
  isRequest = false;
  isAuthRequest = false;
  ticketRefused = false;
  encrypted = false;
  hasCallerCreds = false;
  impersonate = false;
  held = false;
  dataInMemory = false;
  dataOffset = 0;
  buf = inlineBuf_;
  bufOwned = false;
  bodyBuf = nullptr;
  bodyOwned = false;
  bytesRecd = 0;
  state = NewMessage;
  doNotTimeout = false;
  conn = nullptr;
  pairedWA = nullptr;
  program = nullptr;
  keyType = 1;
  sock = -1;
  moreToRead = 0;
  totalLen = 0;
  body = nullptr;
  bodyLen = 0;
  sockNext = nullptr;
  // A message answered before its header was read (a refused ticket) must
  // not carry the identity of the context's previous message.
  header.Clear();
  callId = 0;
  seq = 0;
  connId = 0;
  procId = 0;
  waitConnId = 0;
  hdrEpoch = 0;
  bindingEpoch = 0;
  ticketLen = 0;
  hdrLen = 0;
  reqLen = 0;
  hdrXor = 0;
  bodyXor = 0;
}

RpcCallContext* RpcCallContext::Alloc() {
  RpcCallContext* c = nullptr;
  {
    port::MutexLock l(&g_CallContextMutex);
    c = g_FreeContexts;
    if (c != nullptr) {
      assert(c->isFree && "a->isFree");
      g_FreeContexts = c->freeNext;
    }
  }
  if (c == nullptr) c = new RpcCallContext();
  c->Reset();
  return c;
}

namespace {

// Points *buf at the inline buffer for up to inlineLen bytes, else at a new
// heap buffer (freeing an owned one first). False when memory is short: the
// inline buffer is left in place.
bool TakeBuffer(uint32_t len, uint8_t* inlineBuf, uint32_t inlineLen, uint8_t** buf, bool* owned) {
  if (*owned) free(*buf);
  *buf = inlineBuf;
  *owned = false;
  if (len <= inlineLen) return true;
  uint8_t* p = static_cast<uint8_t*>(malloc(len));
  if (p == nullptr) return false;
  *buf = p;
  *owned = true;
  return true;
}

}  // namespace

void RpcCallContext::Free(RpcCallContext* c) {
  assert(c->isFree == false && "isFree == false");
  c->isFree = true;
  if (c->bufOwned) free(c->buf);
  c->buf = c->inlineBuf_;
  c->bufOwned = false;
  if (c->bodyOwned) free(c->bodyBuf);
  c->bodyBuf = nullptr;
  c->bodyOwned = false;
  if (c->security != nullptr) {
    RpcSecurityHooks* hooks = RpcSecurity();
    assert(hooks != nullptr);
    hooks->ClearCallSecurity(c->security);
  }
  port::MutexLock l(&g_CallContextMutex);
  c->freeNext = g_FreeContexts;
  g_FreeContexts = c;
}

bool RpcCallContext::AllocRequestBuffer(uint32_t len) {
  return TakeBuffer(len, inlineBuf_, kInlineBuffer, &buf, &bufOwned);
}

void RpcCallContext::FreeRequestBuffer() {
  if (bufOwned) free(buf);
  buf = inlineBuf_;
  bufOwned = false;
  bytesRecd = 0;
}

bool RpcCallContext::AllocBodyBuffer(uint32_t len) {
  return TakeBuffer(len, inlineBody_, kInlineBody, &bodyBuf, &bodyOwned);
}

}  // namespace fs
}  // namespace vorn
