/*
 * Turns version texts into lists of integers and orders two lists at the first position where they
 * differ. Both comparisons rest on versionParts; a text without usable numbers is never newer than
 * another and never the same version as one.
 */
#include "update/version.h"

#include <algorithm>
#include <charconv>

#include "base/text.h"

namespace zorvin {
namespace {

bool isSeparator(char c) {
  return c == '.' || c == '-';
}

std::optional<int64_t> decimalField(std::string_view field) {
  // front() needs a non-empty field, which versionParts ensures by skipping separators first.
  if (field.front() == '+') field.remove_prefix(1);
  // from_chars would take a sign of its own; only the one "+" is allowed.
  if (field.empty() || field.front() < '0' || field.front() > '9') return std::nullopt;
  int64_t value = 0;
  auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value);
  // Overflow sets error, while "12a" stops before the "a"; both are refused.
  if (error != std::errc() || end != field.data() + field.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::vector<int64_t>> versionParts(std::string_view version) {
  std::string_view text = trimSpace(version);
  std::vector<int64_t> parts;
  size_t pos = 0;
  while (pos < text.size()) {
    if (isSeparator(text[pos])) {
      ++pos;
      continue;
    }
    size_t end = pos;
    while (end < text.size() && !isSeparator(text[end])) ++end;
    auto value = decimalField(text.substr(pos, end - pos));
    if (!value) return std::nullopt;
    parts.push_back(*value);
    pos = end;
  }
  return parts;
}

bool newerVersion(std::string_view a, std::string_view b) {
  auto left = versionParts(a);
  if (!left || left->empty()) return false;
  // An unreadable b counts as all zeros, so "1" is newer than "dev" but "0" is not.
  std::vector<int64_t> right = versionParts(b).value_or(std::vector<int64_t>{});
  size_t positions = std::max(left->size(), right.size());
  for (size_t i = 0; i < positions; ++i) {
    int64_t x = i < left->size() ? (*left)[i] : 0;
    int64_t y = i < right.size() ? right[i] : 0;
    if (x != y) return x > y;
  }
  return false;
}

bool sameVersion(std::string_view a, std::string_view b) {
  auto isVersion = [](std::string_view text) {
    auto parts = versionParts(text);
    return parts && !parts->empty();
  };
  return isVersion(a) && isVersion(b) && !newerVersion(a, b) && !newerVersion(b, a);
}

}  // namespace zorvin
