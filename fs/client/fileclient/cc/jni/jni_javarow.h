// A row put from Java: the put buffers hold it like any BufferedRow until
// their flush encodes it from the VornPut it references.
//
// The row keeps a global reference to its VornPut from creation on.
// Encoding drops it for every type but asynchronous puts (1), which keep
// it until their completion has run; Release, and failing that the
// destructor on a thread attached to the virtual machine, drops whatever
// is left, so a row that was refused or never encoded holds nothing.
#ifndef VORN_FS_CLIENT_FILECLIENT_CC_JNI_JAVAROW_H_
#define VORN_FS_CLIENT_FILECLIENT_CC_JNI_JAVAROW_H_

#include <jni.h>

#include <cstdint>

#include "fs/client/fileclient/cc/table/putbuffer.h"

namespace vorn {
namespace fs {

class Inode;

namespace jni {

class JavaRow final : public BufferedRow {
 public:
  // A global reference to `put` (a VornPut) and a copy of the key, for a
  // row of `table` (null: none named). ok() is false when the reference
  // could not be made.
  JavaRow(JNIEnv* env, jobject put, const void* key, uint64_t keyLength, int32_t putType,
          const Inode* table = nullptr);
  ~JavaRow() override;

  bool ok() const { return put_ != nullptr; }

  // env is the flushing worker's JNIEnv*; null (no virtual machine) fails
  // the row with ErrIo.
  int Encode(void* env, MutationWriter* writer, const uint64_t* bytesCopied,
             CompressedRow* row) override;
  // Links the VornPuts of this row and `next` (another JavaRow) through
  // VornPut.next.
  void Chain(void* env, BufferedRow* next) override;
  // VornPut.status and done(), with the row's table as this thread's
  // completing table while done() runs.
  void Done(void* env, int result) override;
  void Release(void* env) override;

  // Global references held by JavaRows of the process.
  static int64_t LiveReferences();

 private:
  void DropReference(JNIEnv* env);

  jobject put_ = nullptr;  // global reference
  const Inode* table_;
};

// The table whose put completion (a done()) runs on this thread, or null.
// Its close must not run here: it would wait for the flush that runs the
// completion, and for the put call that waits for that flush.
const Inode* TableCompletingOnThisThread();

}  // namespace jni
}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_CLIENT_FILECLIENT_CC_JNI_JAVAROW_H_
