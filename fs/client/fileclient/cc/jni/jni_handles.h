// Handles Java holds for native objects (clients, open files, scanners,
// arenas, loaders): numbers that are never handed out twice while the
// process lives, so a stale handle never names an object made after it,
// whatever address that object got.
//
// Each handle counts the native calls in progress on it. A close marks the
// handle closed, so that later calls are refused at once, and the object is
// destroyed by the close when no call is in it, else by the last call to
// leave: a Java thread that closes a client under another thread's read
// never frees memory that read still uses.
//
// Threads: any; a table locks itself and calls the destroy function with no
// lock held. Statically allocated tables need no set-up.
#ifndef VORN_FS_CLIENT_FILECLIENT_CC_JNI_HANDLES_H_
#define VORN_FS_CLIENT_FILECLIENT_CC_JNI_HANDLES_H_

#include <jni.h>

#include <cstddef>
#include <unordered_map>
#include <vector>

#include "fs/common/port/mutex.h"

namespace vorn {
namespace fs {
namespace jni {

class HandleTable {
 public:
  // Destroys an object whose handle is closed and idle; null: the table only
  // forgets it (its owner frees it some other way).
  using DestroyFn = void (*)(void* obj);

  explicit constexpr HandleTable(DestroyFn destroy = nullptr) noexcept : destroy_(destroy) {}
  HandleTable(const HandleTable&) = delete;
  HandleTable& operator=(const HandleTable&) = delete;

  // A new handle for obj, owned by `owner` (another handle, or 0). Never 0,
  // always positive, never equal to any handle of any table before it.
  jlong Add(void* obj, jlong owner = 0);
  // The object of a live handle (of that owner, unless owner is 0), with one
  // more call in progress; null for a closed, unknown or foreign handle.
  void* Pin(jlong h, jlong owner = 0);
  // Ends a call Pin began; the last call of a closed handle destroys it.
  // True when the handle was still open as the call left: false tells the
  // call that a close came while it ran, so that what it made of the
  // object must not reach Java.
  bool Unpin(jlong h);
  // Closes a live handle (of that owner, unless 0): false for any other.
  // The object is destroyed now, or by the last call still in it.
  bool Close(jlong h, jlong owner = 0);
  // Closes a live handle and waits until no call is in it; the object is
  // then the caller's (not destroyed). Null for any other handle.
  void* CloseAndTake(jlong h, jlong owner = 0);
  // Closes every live handle of owner, as Close does; their numbers into
  // *closed when it is given. Allocates nothing without `closed`, and
  // throws (bad_alloc) only before it closed any.
  void CloseOwnedBy(jlong owner, std::vector<jlong>* closed = nullptr);
  // Closes every live handle of owner and waits until no call is in any of
  // them, as CloseAndTake does; their objects are then the caller's.
  // Throws (bad_alloc) only before it closed any.
  std::vector<void*> TakeOwnedBy(jlong owner);
  // The same, one object a call and without allocating: closes every live
  // handle of owner, then waits until no call is in one of them and hands
  // its object to the caller. Null once none is left.
  void* TakeNextOwnedBy(jlong owner);
  // Whether h is live (of that owner, unless 0).
  bool Contains(jlong h, jlong owner = 0);
  // Live handles.
  size_t Size();

 private:
  struct Entry {
    void* obj;
    jlong owner;
    int calls;
    bool closed;
    bool taken;  // CloseAndTake waits for it: nothing is destroyed
    bool swept;  // closed by TakeNextOwnedBy, whose next call takes it
  };
  using Map = std::unordered_map<jlong, Entry>;
  // The map, made by the first Add: only Add allocates it, so that a close
  // or a look-up in a table never used cannot fail. REQUIRES mu_.
  Map* Live();
  // The entry of a live handle (of that owner, unless 0), or end().
  // REQUIRES mu_ and a map.
  Map::iterator FindLive(jlong h, jlong owner);
  // Handles of owner not closed. REQUIRES mu_ and a map.
  size_t CountOpenOf(jlong owner) const;
  void Destroy(void* obj) const {
    if (destroy_ != nullptr && obj != nullptr) destroy_(obj);
  }

  DestroyFn destroy_;
  port::Mutex mu_;
  port::CondVar idle_;
  // Made on first use, never freed: handles may be used until the process
  // ends.
  Map* live_ = nullptr;
};

// One native call on a handle: pins it for the holder's lifetime.
template <typename T>
class Pinned {
 public:
  Pinned(HandleTable* table, jlong h, jlong owner = 0)
      : table_(table), h_(h), obj_(static_cast<T*>(table->Pin(h, owner))) {}
  ~Pinned() { Leave(); }
  Pinned(const Pinned&) = delete;
  Pinned& operator=(const Pinned&) = delete;

  T* get() const { return obj_; }
  jlong handle() const { return obj_ != nullptr ? h_ : 0; }
  // Ends the call before the holder goes: true when no close came while it
  // ran (the object may be gone once this returns false). get() is null
  // afterwards.
  bool Leave() {
    if (obj_ == nullptr) return false;
    obj_ = nullptr;
    return table_->Unpin(h_);
  }

 private:
  HandleTable* table_;
  jlong h_;
  T* obj_;
};

}  // namespace jni
}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_CLIENT_FILECLIENT_CC_JNI_HANDLES_H_
