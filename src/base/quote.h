// Quote: a string as a double-quoted literal with backslash escapes, the way
// messages show user input ("unknown command \"x\""). Printable UTF-8 stays as
// it is; control characters, invalid bytes and the line separators become
// escapes, so a quoted text is always one safe line.
#pragma once

#include <string>
#include <string_view>

namespace tarnd {

std::string Quote(std::string_view s);

}  // namespace tarnd
