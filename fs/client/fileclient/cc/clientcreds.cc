#include "fs/client/fileclient/cc/clientcreds.h"

#include <unistd.h>

namespace vorn {
namespace fs {

void FillRequestCreds(CredentialsMsg* creds) {
  creds->Clear();
  creds->set_uid(static_cast<uint32_t>(geteuid()));
  creds->add_gids(static_cast<uint32_t>(getegid()));
}

}  // namespace fs
}  // namespace vorn
