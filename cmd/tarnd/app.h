// This program's application description: the service spec, the display
// name, the usage of the terminal commands and the commands themselves.
#pragma once

#include "engine/app.h"

namespace tarnd {

engine::App TarnlightApp();

}  // namespace tarnd
