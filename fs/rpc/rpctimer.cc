/*
 * Keeps RPC work areas in linked lists hashed by due tick and completes with an error those whose
 * tick has passed. WheelInsert links an entry and stamps its dueTick, from which WheelRemove later
 * finds the same list. Each tick drains one list through HandleDue, which detaches the entry from
 * the queue or connection its timerState points to before completing it. The globals have no
 * locks, so all of this must stay on one thread.
 */
#include "fs/rpc/rpctimer.h"

#include <cassert>
#include <cstdio>

#include "fs/rpc/dispatch.h"
#include "fs/rpc/rpcbinding.h"
#include "fs/rpc/rpcerrors.h"
#include "fs/rpc/rpcoutstanding.h"
#include "fs/rpc/rpcwire.h"
#include "fs/rpc/rpcworkarea.h"

namespace vorn {
namespace fs {

namespace {

struct Slot {
  RpcWorkArea* head = nullptr;
  RpcWorkArea* tail = nullptr;
};

Slot g_Wheel[kWheelSlots];
uint64_t g_Tick = 0;
bool g_TickStarted = false;
DispatchItem g_TickItem;
RpcTickListener g_Listeners[4];
int g_NumListeners = 0;

void TimeOutCall(RpcWorkArea* w) { w->Complete(ErrRpcTimedOut); }

void HandleDue(RpcWorkArea* w) {
  RpcBinding* b = w->binding;
  switch (w->timerState) {
    case RpcWorkArea::TimerQueued: {
      // The removal stays outside the assert so that it also runs where NDEBUG drops asserts;
      // xmitQ_ is searched only when waitQ_ does not hold w.
      bool found = b->waitQ_.Remove(w) || b->xmitQ_.Remove(w);
      assert(found);
      (void)found;
      if (!w->isReply_) RemoveOutstandingEntry(w);
      TimeOutCall(w);
      break;
    }
    case RpcWorkArea::TimerWriting: {
      RpcConnection* c = w->conn;
      assert(c->xmitQ_ == w && "conn->xmitQ_ == rhead");
      // Cleared before completion, so that the connection no longer points at w once the call has
      // ended.
      c->xmitQ_ = nullptr;
      if (!w->isReply_) RemoveOutstandingEntry(w);
      TimeOutCall(w);
      // A packet cut off mid-write leaves the stream unusable.
      c->Close(ErrRpcTimedOut);
      break;
    }
    case RpcWorkArea::TimerWaitReply: {
      assert(!w->isReply_ && "! t->isReply_");
      RemoveOutstandingEntry(w);
      if (b->numIps_ > 1) {
        uint32_t ip = w->conn != nullptr ? w->conn->ip_ : 0;
        fprintf(stderr, "Timing out request %u.%u sent to %u.%u.%u.%u:%u\n", w->programId,
                w->procId, VORN_IP4(ip), b->port_);
        fprintf(stderr, "Other ips are:");
        for (int i = 0; i < b->numIps_; i++) {
          fprintf(stderr, " %u.%u.%u.%u:%u", VORN_IP4(b->peer_[i].ip_), b->port_);
        }
        fprintf(stderr, "\n");
      }
      TimeOutCall(w);
      break;
    }
    case RpcWorkArea::TimerGetdata: {
      RpcConnection* c = w->conn;
      assert(c->getdataWA_ == w && "conn->getdataWA_ == rhead");
      c->getdataWA_ = nullptr;
      if (!w->isReply_) RemoveOutstandingEntry(w);
      TimeOutCall(w);
      break;
    }
    default:
      assert(0);
  }
}

void RpcTickTimer(void*, int32_t) {
  RpcTickOnce();
  g_Dispatch.AddTimer(1000, &RpcTickTimer, nullptr, 0, nullptr, &g_TickItem);
}

}  // namespace

void StartRpcTick() {
  if (g_TickStarted) return;
  g_TickStarted = true;
  g_Dispatch.AddTimer(1000, &RpcTickTimer, nullptr, 0, nullptr, &g_TickItem);
}

uint64_t RpcTickCount() { return g_Tick; }

void RpcTickOnce() {
  Slot& s = g_Wheel[g_Tick % kWheelSlots];
  // Advanced before the drain, so that work queued with timeout 0 during a completion lands in the
  // next slot, not the one being emptied. The loop below needs each handled entry to leave this
  // slot.
  g_Tick++;
  while (s.tail != nullptr && s.tail->dueTick < g_Tick) HandleDue(s.tail);
  for (int i = 0; i < g_NumListeners; i++) g_Listeners[i](g_Tick);
}

void WheelInsert(RpcBinding* b, RpcWorkArea* w, bool doNotTimeout) {
  w->timerState = RpcWorkArea::TimerQueued;
  w->binding = b;
  if (doNotTimeout || b->noTimeout_ || w->onWheel_) return;
  w->onWheel_ = true;
  // With g_Tick at 298 and a timeout of 5, dueTick is 303 and the slot 3; the sixth tick from now
  // handles it. A negative timeout counts as 0.
  w->dueTick = g_Tick + static_cast<uint64_t>(w->timeout < 0 ? 0 : w->timeout);
  Slot& s = g_Wheel[w->dueTick % kWheelSlots];
  w->wheelPrev = nullptr;
  w->wheelNext = s.head;
  if (s.head != nullptr) {
    s.head->wheelPrev = w;
  } else {
    s.tail = w;
  }
  s.head = w;
}

void WheelRemove(RpcWorkArea* w) {
  if (!w->onWheel_) return;
  // dueTick must not change while w is linked, or the wrong slot's head or tail would be updated
  // here.
  Slot& s = g_Wheel[w->dueTick % kWheelSlots];
  if (w->wheelPrev != nullptr) {
    w->wheelPrev->wheelNext = w->wheelNext;
  } else {
    s.head = w->wheelNext;
  }
  if (w->wheelNext != nullptr) {
    w->wheelNext->wheelPrev = w->wheelPrev;
  } else {
    s.tail = w->wheelPrev;
  }
  w->wheelPrev = w->wheelNext = nullptr;
  w->onWheel_ = false;
}

void AddRpcTickListener(RpcTickListener fn) {
  assert(g_NumListeners < 4);
  g_Listeners[g_NumListeners++] = fn;
}

}  // namespace fs
}  // namespace vorn
