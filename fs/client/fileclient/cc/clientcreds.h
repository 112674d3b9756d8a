// The credentials a client request carries for the calling thread.
#ifndef VORN_FS_CLIENT_FILECLIENT_CC_CLIENTCREDS_H_
#define VORN_FS_CLIENT_FILECLIENT_CC_CLIENTCREDS_H_

#include "fs/proto/security.pb.h"

namespace vorn {
namespace fs {

// Fills *creds with the calling thread's identity (its own user record, or
// the process's defaults): the CLDB requests of the client core.
void FillRequestCreds(CredentialsMsg* creds);

}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_CLIENT_FILECLIENT_CC_CLIENTCREDS_H_
