/*
 * Recycles work areas through one linked free list per queue and manages the packet storage of
 * each, inline for small sizes and on the heap above them. The lists have no lock, so Get and Put
 * must run on the thread of the queue they name. The on-heap flags decide what gets freed, so they
 * must change together with the pointers.
 */
#include "fs/rpc/rpcworkarea.h"

#include <cassert>
#include <cstdlib>

namespace vorn {
namespace fs {

namespace {
// Touched only by each queue's own thread.
RpcWorkArea* g_FreeWorkAreas[GlobalDispatch::CpuQ_Max];
}  // namespace

RpcWorkArea::RpcWorkArea() { Reset(); }

RpcWorkArea::~RpcWorkArea() { ReleaseBuffers(); }

void RpcWorkArea::Reset() {
  hdrOnHeap_ = false;
  iovOnHeap_ = false;
  encryptMsg_ = true;
}

RpcWorkArea* RpcWorkArea::Get(int cpuQ) {
  assert(cpuQ < GlobalDispatch::CpuQ_Max && "cpuQ < GlobalDispatch::CpuQ_Max");
  RpcWorkArea* wa = g_FreeWorkAreas[cpuQ];
  if (wa == nullptr) return new RpcWorkArea();
  g_FreeWorkAreas[cpuQ] = wa->next;
  wa->next = nullptr;
  return wa;
}

int RpcWorkArea::Put(RpcWorkArea* wa, int cpuQ) {
  wa->ReleaseBuffers();
  assert(cpuQ < GlobalDispatch::CpuQ_Max && "cpuQ < GlobalDispatch::CpuQ_Max");
  wa->hdrBuf = nullptr;
  // The same link serves the transmit and wait queues, so the work area must be off those before
  // it comes back.
  wa->next = g_FreeWorkAreas[cpuQ];
  g_FreeWorkAreas[cpuQ] = wa;
  return cpuQ;
}

uint8_t* RpcWorkArea::AllocHeaderBuffer(size_t n) {
  // The old contents are not carried over, and pointers from an earlier call become invalid.
  if (hdrOnHeap_) free(hdrBuf);
  if (n <= kInlineHeader) {
    hdrBuf = inlineHdr_;
    hdrOnHeap_ = false;
  } else {
    hdrBuf = static_cast<uint8_t*>(malloc(n));
    hdrOnHeap_ = hdrBuf != nullptr;
  }
  return hdrBuf;
}

bool RpcWorkArea::AllocIovs(int n) {
  if (iovOnHeap_) {
    free(outIov);
    free(savedIov);
  }
  if (n < kInlineIov + 1) {
    outIov = inlineIov_;
    savedIov = inlineSaved_;
    iovOnHeap_ = false;
  } else {
    outIov = static_cast<struct iovec*>(malloc(sizeof(struct iovec) * n));
    savedIov = static_cast<struct iovec*>(malloc(sizeof(struct iovec) * n));
    if (outIov == nullptr || savedIov == nullptr) {
      // One of the two allocations may have succeeded; free ignores the null one. The inline
      // arrays then leave valid pointers, but with room for only kInlineIov vectors.
      free(outIov);
      free(savedIov);
      outIov = inlineIov_;
      savedIov = inlineSaved_;
      iovOnHeap_ = false;
      return false;
    }
    iovOnHeap_ = true;
  }
  return true;
}

void RpcWorkArea::ReleaseBuffers() {
  if (hdrOnHeap_) {
    free(hdrBuf);
    hdrBuf = nullptr;
    hdrOnHeap_ = false;
  }
  if (iovOnHeap_) {
    free(outIov);
    free(savedIov);
    outIov = savedIov = nullptr;
    iovOnHeap_ = false;
  }
}

}  // namespace fs
}  // namespace vorn
