#include "core/settings.h"

#include <charconv>
#include <string>

#include "base/envlist.h"

namespace zorvin {
namespace {

inline constexpr int DEFAULT_HUB_PORT = 8080;
inline constexpr int DEFAULT_PG_PORT = 54322;
inline constexpr int DEFAULT_API_PORT = 8210;
inline constexpr int DEFAULT_WEB_PORT = 3219;
inline constexpr int DEFAULT_REST_PORT = 3211;

}  // namespace

int envInt(const char* name, int fallback) {
  std::string text = envValue(name);
  const char* first = text.data();
  const char* last = text.data() + text.size();
  if (!text.empty() && text.front() == '+') ++first;  // from_chars takes "-" but not "+"
  int value = 0;
  auto [end, error] = std::from_chars(first, last, value);
  if (first == last || error != std::errc() || end != last) return fallback;
  return value;
}

hubPorts readPorts() {
  return {envInt("ZORVIN_HUB_PORT", DEFAULT_HUB_PORT), envInt("ZORVIN_PG_PORT", DEFAULT_PG_PORT),
          envInt("ZORVIN_API_PORT", DEFAULT_API_PORT), envInt("ZORVIN_WEB_PORT", DEFAULT_WEB_PORT),
          envInt("ZORVIN_REST_PORT", DEFAULT_REST_PORT)};
}

}  // namespace zorvin
