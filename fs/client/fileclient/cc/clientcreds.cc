#include "fs/client/fileclient/cc/clientcreds.h"

#include "fs/client/fileclient/cc/credentials.h"

namespace vorn {
namespace fs {

void FillRequestCreds(CredentialsMsg* creds) {
  // Without a user name this never fails: the thread's record or the
  // defaults always exist.
  AddCredentials(creds, nullptr, nullptr);
}

}  // namespace fs
}  // namespace vorn
