// The error classes of the alert unit: the engine's own (BAD_PARAMS,
// NOT_FOUND), so RPC clients see the usual codes.
#pragma once

#include "core/engine/errors.h"
