// The pages the natives of com/vorn/fs/jni/Page hand out.
#include "fs/client/fileclient/cc/jni_pages.h"

#include "fs/client/fileclient/cc/jni_common.h"
#include "fs/client/fileclient/cc/pagepool.h"
#include "fs/common/errors.h"

namespace vorn {
namespace fs {
namespace jni {
namespace {

// Java gets page addresses from TakeJavaPage, which records each here, and GiveBackJavaPage
// accepts only an address found here; null or an unrecorded one returns ErrInvalid.
HandleRegistry g_JavaPages;

}  // namespace

void* TakeJavaPage(bool fromPool) {
  void* page = nullptr;
  if (fromPool) {
    g_PagePool.Lock();
    page = g_PagePool.GetPage();
    g_PagePool.Unlock();
  }
  if (page == nullptr) page = AllocatePage();
  if (page != nullptr) g_JavaPages.Add(page);
  return page;
}

int GiveBackJavaPage(void* page) {
  if (page == nullptr || !g_JavaPages.Take(page)) return ErrInvalid;
  // The pool is asked again because a request for a pool page falls back to AllocatePage when
  // GetPage yields null.
  if (g_PagePool.Holds(page)) {
    g_PagePool.Lock();
    g_PagePool.PutPage(page);
    g_PagePool.Unlock();
  } else {
    FreePage(page);
  }
  return 0;
}

}  // namespace jni
}  // namespace fs
}  // namespace vorn
