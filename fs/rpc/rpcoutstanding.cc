/*
 * Hashes waiting calls into buckets of singly linked lists threaded through the work areas' own
 * outNext, so adding and removing allocate nothing. There is no lock: every function relies on
 * running on the RPC thread. A linked entry's callId and epoch must not change, because they
 * choose the bucket in which it is looked for.
 */
#include "fs/rpc/rpcoutstanding.h"

#include "fs/rpc/rpcworkarea.h"

namespace vorn {
namespace fs {

namespace {

RpcWorkArea* g_Outstanding[kOutstandingBuckets];
int g_OutstandingCount = 0;

int Bucket(uint32_t callId, uint32_t epoch) {
  // Call id 600 in epoch 3 gives 603 % 513, bucket 90.
  return static_cast<int>((uint64_t{callId} + epoch) % kOutstandingBuckets);
}

// Unlinks every entry for which pred holds; returns them as a chain.
template <class Pred>
RpcWorkArea* TakeIf(Pred pred) {
  RpcWorkArea* chain = nullptr;
  RpcWorkArea** tail = &chain;
  for (RpcWorkArea*& head : g_Outstanding) {
    RpcWorkArea** p = &head;
    while (*p != nullptr) {
      RpcWorkArea* w = *p;
      // After an unlink p stays put, because *p already names the next entry; only a kept entry
      // moves it on. Appending at tail keeps the order in which entries were met.
      if (pred(w)) {
        *p = w->outNext;
        w->outNext = nullptr;
        *tail = w;
        tail = &w->outNext;
        g_OutstandingCount--;
      } else {
        p = &w->outNext;
      }
    }
  }
  return chain;
}

}  // namespace

void InsertOutstanding(RpcWorkArea* w) {
  RpcWorkArea*& head = g_Outstanding[Bucket(static_cast<uint32_t>(w->callId), w->epoch)];
  w->outNext = head;
  head = w;
  g_OutstandingCount++;
}

RpcWorkArea* RemoveOutstanding(uint32_t callId, uint32_t epoch) {
  for (RpcWorkArea** p = &g_Outstanding[Bucket(callId, epoch)]; *p != nullptr; p = &(*p)->outNext) {
    RpcWorkArea* w = *p;
    if (static_cast<uint32_t>(w->callId) == callId && w->epoch == epoch) {
      *p = w->outNext;
      w->outNext = nullptr;
      g_OutstandingCount--;
      return w;
    }
  }
  return nullptr;
}

bool RemoveOutstandingEntry(RpcWorkArea* w) {
  for (RpcWorkArea** p = &g_Outstanding[Bucket(static_cast<uint32_t>(w->callId), w->epoch)];
       *p != nullptr; p = &(*p)->outNext) {
    // Compares the pointer, not the key, so another entry with the same id and epoch is left
    // alone.
    if (*p == w) {
      *p = w->outNext;
      w->outNext = nullptr;
      g_OutstandingCount--;
      return true;
    }
  }
  return false;
}

RpcWorkArea* TakeOutstandingOfBinding(const RpcBinding* b) {
  return TakeIf([b](RpcWorkArea* w) { return w->binding == b; });
}

RpcWorkArea* TakeOutstandingOfConnection(const RpcConnection* c) {
  // Entries of this connection in another timer state stay in the table.
  return TakeIf(
      [c](RpcWorkArea* w) { return w->conn == c && w->timerState == RpcWorkArea::TimerWaitReply; });
}

int OutstandingCount() { return g_OutstandingCount; }

}  // namespace fs
}  // namespace vorn
