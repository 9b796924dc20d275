/*
 * Defines the shared administrator error and checks rights by effective user id.
 */
#include "svc/admin.h"

#include <unistd.h>

namespace tarnd::svc {

const Error kErrAdminRequired("administrator rights are required");

bool IsAdmin() { return geteuid() == 0; }

}  // namespace tarnd::svc
