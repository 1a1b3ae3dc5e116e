// PostgREST: its configuration file, rewritten from the hub's state on every
// start, and the supervised service on the PostgREST port.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/result.h"
#include "core/layout.h"

namespace zorvin {

inline constexpr std::chrono::seconds POSTGREST_START_LIMIT{15};

// The text in double quotes, with a backslash before every double quote and
// backslash and control characters written as escapes.
std::string quotedConfigValue(std::string_view text);

// The eight lines of "postgrest.conf" for the database URI, the JSON Web Key
// text (already trimmed) and the PostgREST port.
std::string postgrestConfig(const std::string& dbURI, const std::string& jwk, int restPort);

// Writes D/"postgrest.conf" (0600 when created) from sealedSecret and
// D/"jwt.pub.jwk", then starts the layout's postgrest on it and waits at most
// 15 s for the PostgREST port. Errors: the read error of "jwt.pub.jwk" (nothing
// written), the write error, startService's.
Status startPostgREST(int pgPort, int restPort, const layout& l);

}  // namespace zorvin
