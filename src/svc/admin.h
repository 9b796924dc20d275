// Administrator rights: the shared error that callers recognise by identity
// (it maps to exit code 77), and the check for them.
#pragma once

#include "base/error.h"

namespace tarnd::svc {

// "administrator rights are required"
extern const Error kErrAdminRequired;

// True when the effective user id is 0.
bool IsAdmin();

}  // namespace tarnd::svc
