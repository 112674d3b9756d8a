/*
 * Gives a key its own bytes, from an arena or malloc, and releases the malloc ones.
 */
#include "fs/server/db/keybuf.h"

#include <cstdlib>
#include <new>

#include "fs/server/db/ldb/arena.h"

namespace vorn {
namespace fs {

void KeyBuf::Copy(const KeyBuf& src, Arena* arena) {
  if (src.size_ == 0) {
    data_ = nullptr;
    size_ = 0;
    return;
  }
  char* bytes;
  if (arena != nullptr) {
    bytes = arena->Allocate(src.size_);
  } else {
    bytes = static_cast<char*>(std::malloc(src.size_));
    if (bytes == nullptr) throw std::bad_alloc();
  }
  // The members change only after this read of src, so copying a key onto itself works.
  std::memcpy(bytes, src.data_, src.size_);
  data_ = bytes;
  size_ = src.size_;
}

void KeyBuf::Free() {
  std::free(const_cast<char*>(data_));
  data_ = nullptr;
  size_ = 0;
}

}  // namespace fs
}  // namespace vorn
