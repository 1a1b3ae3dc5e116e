// Scrub: the text with database passwords masked and every line that names a
// password, secret, API key or authorization value removed, before it leaves
// the computer.
#pragma once

#include <string>
#include <string_view>

namespace zorvin::opsreport {

// Replaces the password of every postgres:// or postgresql:// URL by "***",
// then drops every line (pieces between "\n") in which one of the words
// password, secret, apikey, api_key, api-key, authorization or bearer, in any
// letter case, is followed by optional white space and "=" or ":". The other
// lines stay as they were, "\r" included.
std::string Scrub(std::string_view text);

}  // namespace zorvin::opsreport
