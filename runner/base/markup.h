// Escaping text for XML and HTML documents.
#pragma once

#include <string>
#include <string_view>

namespace zorvin {

// The text with "&", "<" and ">" written as entities, and also both quotes
// when it goes inside an attribute value.
std::string escapeMarkup(std::string_view text, bool forAttribute);

}  // namespace zorvin
