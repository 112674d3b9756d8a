#include "fs/client/fileclient/cc/jni/jni_handles.h"

#include <atomic>
#include <cstdint>
#include <vector>

namespace vorn {
namespace fs {
namespace jni {
namespace {

// One sequence for every table, so that a handle of one kind is never
// mistaken for one of another kind either.
std::atomic<uint64_t> g_Sequence{0};

// Handles spread over 62 bits (an odd multiplier is a bijection modulo
// 2^62), so that a made-up small number or an object's address is
// unlikely to name anything, and all of them are positive.
constexpr uint64_t kMask = (uint64_t{1} << 62) - 1;
constexpr uint64_t kSpread = 0x9e3779b97f4a7c15ull;

jlong NextHandle() {
  for (;;) {
    const uint64_t n = g_Sequence.fetch_add(1, std::memory_order_relaxed) + 1;
    const uint64_t h = (n * kSpread) & kMask;
    if (h != 0) return static_cast<jlong>(h);
  }
}

}  // namespace

HandleTable::Map* HandleTable::Live() {
  if (live_ == nullptr) live_ = new Map();
  return live_;
}

HandleTable::Map::iterator HandleTable::FindLive(jlong h, jlong owner) {
  auto it = h == 0 ? live_->end() : live_->find(h);
  if (it == live_->end() || it->second.closed || (owner != 0 && it->second.owner != owner)) {
    return live_->end();
  }
  return it;
}

jlong HandleTable::Add(void* obj, jlong owner) {
  const jlong h = NextHandle();
  port::MutexLock l(&mu_);
  (*Live())[h] = Entry{obj, owner, 0, false, false, false};
  return h;
}

void* HandleTable::Pin(jlong h, jlong owner) {
  port::MutexLock l(&mu_);
  if (live_ == nullptr) return nullptr;
  auto it = FindLive(h, owner);
  if (it == live_->end()) return nullptr;
  it->second.calls++;
  return it->second.obj;
}

bool HandleTable::Unpin(jlong h) {
  void* doomed = nullptr;
  {
    port::MutexLock l(&mu_);
    if (live_ == nullptr) return false;
    auto it = live_->find(h);
    if (it == live_->end()) return false;
    Entry& e = it->second;
    if (!e.closed) {
      --e.calls;
      return true;
    }
    if (--e.calls > 0) return false;
    if (e.taken) {
      idle_.Broadcast();
      return false;
    }
    doomed = e.obj;
    live_->erase(it);
  }
  Destroy(doomed);
  return false;
}

bool HandleTable::Close(jlong h, jlong owner) {
  void* doomed = nullptr;
  {
    port::MutexLock l(&mu_);
    if (live_ == nullptr) return false;
    auto it = FindLive(h, owner);
    if (it == live_->end()) return false;
    it->second.closed = true;
    if (it->second.calls > 0) return true;
    doomed = it->second.obj;
    live_->erase(it);
  }
  Destroy(doomed);
  return true;
}

void* HandleTable::CloseAndTake(jlong h, jlong owner) {
  port::MutexLock l(&mu_);
  if (live_ == nullptr) return nullptr;
  auto it = FindLive(h, owner);
  if (it == live_->end()) return nullptr;
  it->second.closed = true;
  it->second.taken = true;
  // The calls in progress end: a closing client's requests stop at their
  // next retry (VrnClient::BeginClose).
  while (it->second.calls > 0) {
    idle_.Wait(&mu_);
    it = live_->find(h);
  }
  void* obj = it->second.obj;
  live_->erase(it);
  return obj;
}

size_t HandleTable::CountOpenOf(jlong owner) const {
  size_t n = 0;
  for (const auto& kv : *live_) n += kv.second.owner == owner && !kv.second.closed ? 1 : 0;
  return n;
}

void HandleTable::CloseOwnedBy(jlong owner, std::vector<jlong>* closed) {
  {
    port::MutexLock l(&mu_);
    if (live_ == nullptr) return;
    // Room first: once one handle is closed nothing may fail.
    if (closed != nullptr) closed->reserve(closed->size() + CountOpenOf(owner));
    for (auto& kv : *live_) {
      Entry& e = kv.second;
      if (e.owner != owner || e.closed) continue;
      e.closed = true;
      if (closed != nullptr) closed->push_back(kv.first);
    }
  }
  // The idle ones go one at a time, each destroyed with no lock held: a
  // list of them would be an allocation after the handles closed. Only
  // these are closed, idle and not taken: a close or the last call to
  // leave erases its own at once.
  for (;;) {
    void* doomed = nullptr;
    {
      port::MutexLock l(&mu_);
      for (auto it = live_->begin(); it != live_->end(); ++it) {
        const Entry& e = it->second;
        if (e.owner != owner || !e.closed || e.taken || e.calls > 0) continue;
        doomed = e.obj;
        live_->erase(it);
        break;
      }
    }
    if (doomed == nullptr) return;
    Destroy(doomed);
  }
}

std::vector<void*> HandleTable::TakeOwnedBy(jlong owner) {
  std::vector<jlong> handles;
  std::vector<void*> taken;
  port::MutexLock l(&mu_);
  if (live_ == nullptr) return taken;
  // Room first: once one handle is closed nothing may fail.
  const size_t n = CountOpenOf(owner);
  handles.reserve(n);
  taken.reserve(n);
  for (auto& kv : *live_) {
    Entry& e = kv.second;
    if (e.owner != owner || e.closed) continue;
    e.closed = true;
    e.taken = true;
    handles.push_back(kv.first);
  }
  // As for CloseAndTake: each call in them ends at its next retry.
  for (jlong h : handles) {
    auto it = live_->find(h);
    while (it->second.calls > 0) {
      idle_.Wait(&mu_);
      it = live_->find(h);
    }
    taken.push_back(it->second.obj);
    live_->erase(it);
  }
  return taken;
}

void* HandleTable::TakeNextOwnedBy(jlong owner) {
  port::MutexLock l(&mu_);
  if (live_ == nullptr) return nullptr;
  // Every live handle of owner is closed at once and is this sweep's: a
  // handle closed by someone else (CloseAndTake) stays theirs.
  for (auto& kv : *live_) {
    Entry& e = kv.second;
    if (e.owner != owner || e.closed) continue;
    e.closed = true;
    e.taken = true;
    e.swept = true;
  }
  for (;;) {
    auto it = live_->begin();
    while (it != live_->end() && !(it->second.owner == owner && it->second.swept)) ++it;
    if (it == live_->end()) return nullptr;
    if (it->second.calls == 0) {
      void* obj = it->second.obj;
      live_->erase(it);
      return obj;
    }
    // As for CloseAndTake: the calls in it end at their next retry.
    idle_.Wait(&mu_);
  }
}

bool HandleTable::Contains(jlong h, jlong owner) {
  port::MutexLock l(&mu_);
  if (live_ == nullptr) return false;
  return FindLive(h, owner) != live_->end();
}

size_t HandleTable::Size() {
  port::MutexLock l(&mu_);
  size_t n = 0;
  if (live_ == nullptr) return n;
  for (const auto& kv : *live_) n += kv.second.closed ? 0 : 1;
  return n;
}

}  // namespace jni
}  // namespace fs
}  // namespace vorn
