#include "fs/rpc/java_bindings.h"

#include <atomic>
#include <unordered_map>

#include "fs/common/port/mutex.h"
#include "fs/rpc/rpcbinding.h"

namespace vorn {
namespace fs {

namespace {

// The bindings Java holds handles of: handle -> record and use, and each
// record's newest handle. Entries of a record's earlier use go when the
// record gets a handle for its next one, so the maps stay as large as the
// pool. Made on first use, never freed.
struct JavaBinding {
  RpcBinding* binding;
  uint64_t use;
};
port::Mutex g_JavaBindingsMutex;
int64_t g_LastBindingHandle = 0;                                    // guarded by the mutex
std::unordered_map<int64_t, JavaBinding>* g_JavaBindings = nullptr;  // guarded by the mutex
std::unordered_map<const RpcBinding*, int64_t>* g_HandleOfBinding = nullptr;

}  // namespace

int64_t JavaBindingHandle(RpcBinding* b) {
  if (b == nullptr) return 0;
  const uint64_t use = b->use();
  port::MutexLock l(&g_JavaBindingsMutex);
  if (g_JavaBindings == nullptr) {
    g_JavaBindings = new std::unordered_map<int64_t, JavaBinding>();
    g_HandleOfBinding = new std::unordered_map<const RpcBinding*, int64_t>();
  }
  auto it = g_HandleOfBinding->find(b);
  if (it != g_HandleOfBinding->end()) {
    auto known = g_JavaBindings->find(it->second);
    if (known != g_JavaBindings->end() && known->second.use == use) return it->second;
    if (known != g_JavaBindings->end()) g_JavaBindings->erase(known);
  }
  const int64_t h = ++g_LastBindingHandle;
  (*g_JavaBindings)[h] = JavaBinding{b, use};
  (*g_HandleOfBinding)[b] = h;
  return h;
}

namespace {

std::atomic<void (*)(RpcBinding*)> g_UseHook{nullptr};

// The record and use a handle was handed out for ({null, 0} for any other
// number).
JavaBinding Lookup(int64_t handle) {
  port::MutexLock l(&g_JavaBindingsMutex);
  if (g_JavaBindings == nullptr) return JavaBinding{nullptr, 0};
  auto it = g_JavaBindings->find(handle);
  return it == g_JavaBindings->end() ? JavaBinding{nullptr, 0} : it->second;
}

}  // namespace

RpcBinding* JavaBindingOf(int64_t handle) {
  JavaBinding jb = Lookup(handle);
  return IsBindingInUse(jb.binding, jb.use) ? jb.binding : nullptr;
}

JavaBindingUse::JavaBindingUse(int64_t handle) {
  JavaBinding jb = Lookup(handle);
  if (!HoldBindingUse(jb.binding, jb.use)) return;
  binding_ = jb.binding;
  void (*hook)(RpcBinding*) = g_UseHook.load(std::memory_order_acquire);
  if (hook == nullptr) return;
  try {
    hook(binding_);
  } catch (...) {
    // No destructor runs for an unfinished holder.
    UnholdBinding(binding_);
    throw;
  }
}

JavaBindingUse::~JavaBindingUse() {
  if (binding_ != nullptr) UnholdBinding(binding_);
}

void SetJavaBindingUseHookForTest(void (*hook)(RpcBinding* b)) {
  g_UseHook.store(hook, std::memory_order_release);
}

}  // namespace fs
}  // namespace vorn
