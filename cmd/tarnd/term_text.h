// Text from the network or the user made safe to print on a terminal.
#pragma once

#include <string>
#include <string_view>

namespace tarnd::cli {

// `text` with every control character (U+0000–U+001F, U+007F–U+009F) and
// every bidirectional embedding, override or isolate (U+202A–U+202E,
// U+2066–U+2069) replaced by "?", so a host name cannot move the cursor,
// recolour the screen or reorder what follows it. Bytes that are not valid
// UTF-8 become U+FFFD.
std::string termText(std::string_view text);

}  // namespace tarnd::cli
