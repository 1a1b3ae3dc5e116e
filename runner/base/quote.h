// Quoting texts for messages.
#pragma once

#include <string>
#include <string_view>

namespace zorvin {

// The text in double quotes with escapes, the way Go's %q prints it:
// backslash escapes for quotes, backslashes and control characters, \xNN for
// bytes that are not UTF-8, \uNNNN for characters that do not print.
std::string quotedText(std::string_view text);

}  // namespace zorvin
