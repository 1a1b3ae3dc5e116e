// The clinic's cloud settings for the API backend: from the backend's own
// ".env" file when it can be read, else from the hub's environment.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "core/layout.h"

namespace zorvin {

struct cloudSettings {
  std::string url;      // the cloud URL, possibly empty
  std::string anonKey;  // the anonymous key, possibly empty

  bool operator==(const cloudSettings&) const = default;
};

// The NAME=value lines of a ".env" text: each line trimmed; empty lines, lines
// starting with "#" and lines without "=" skipped; split at the first "=";
// name and value trimmed, then every quote character (" or ') stripped from
// both ends of the value. A later line wins. No other syntax.
std::map<std::string, std::string> parseDotEnv(std::string_view text);

// From B/".env" (B: the layout's backend) when it can be read:
// NEXT_PUBLIC_SUPABASE_URL, and the first non-empty of SUPABASE_ANON_KEY,
// NEXT_PUBLIC_SUPABASE_PUBLISHABLE_DEFAULT_KEY, NEXT_PUBLIC_SUPABASE_ANON_KEY.
// Otherwise "ZORVIN_CLOUD_SUPABASE_URL" and "ZORVIN_CLOUD_ANON_KEY" of the
// hub's environment. Missing names give empty texts; cannot fail.
cloudSettings cloudFromEnv(const layout& l);

}  // namespace zorvin
