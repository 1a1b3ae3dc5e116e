// Version texts as update feeds and the hub write them: numbers separated by
// dots or hyphens, compared number by number.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace zorvin {

// The numbers of a version text, trimmed of white space and split at every
// "." and "-" (empty fields dropped); none when a field is not a decimal
// integer in the signed 64-bit range (a leading "+" is allowed). An empty or
// blank text gives an empty list.
std::optional<std::vector<int64_t>> versionParts(std::string_view version);

// True when a has parts and, compared position by position (a missing
// position counting as 0), its number is the larger at the first difference.
bool newerVersion(std::string_view a, std::string_view b);

// True when both texts are versions with at least one number and neither is
// newer: "2026.12" and "2026.12.0" are the same version.
bool sameVersion(std::string_view a, std::string_view b);

}  // namespace zorvin
