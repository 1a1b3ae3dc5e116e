#include "db/saslprep.h"

#include <unicode/usprep.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

namespace zorvin {
namespace {

struct profileCloser {
  void operator()(UStringPrepProfile* profile) const { usprep_close(profile); }
};

bool isASCII(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::optional<std::u16string> toUTF16(std::string_view text) {
  UErrorCode error = U_ZERO_ERROR;
  int32_t length = 0;
  u_strFromUTF8(nullptr, 0, &length, text.data(), static_cast<int32_t>(text.size()), &error);
  if (error != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(error)) return std::nullopt;
  std::u16string out(static_cast<size_t>(length), u'\0');
  error = U_ZERO_ERROR;
  u_strFromUTF8(out.data(), length, nullptr, text.data(), static_cast<int32_t>(text.size()),
                &error);
  if (U_FAILURE(error)) return std::nullopt;
  return out;
}

std::optional<std::string> toUTF8(std::u16string_view text) {
  UErrorCode error = U_ZERO_ERROR;
  int32_t length = 0;
  u_strToUTF8(nullptr, 0, &length, text.data(), static_cast<int32_t>(text.size()), &error);
  if (error != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(error)) return std::nullopt;
  std::string out(static_cast<size_t>(length), '\0');
  error = U_ZERO_ERROR;
  u_strToUTF8(out.data(), length, nullptr, text.data(), static_cast<int32_t>(text.size()), &error);
  if (U_FAILURE(error)) return std::nullopt;
  return out;
}

// ICU's RFC 4013 profile: the mapping tables, NFKC and the checks, with
// unassigned code points refused as they are for stored strings.
std::optional<std::u16string> prepare(const std::u16string& text) {
  UErrorCode error = U_ZERO_ERROR;
  std::unique_ptr<UStringPrepProfile, profileCloser> profile(
      usprep_openByType(USPREP_RFC4013_SASLPREP, &error));
  if (U_FAILURE(error)) return std::nullopt;
  const auto* source = reinterpret_cast<const UChar*>(text.data());
  auto size = static_cast<int32_t>(text.size());
  int32_t length =
      usprep_prepare(profile.get(), source, size, nullptr, 0, USPREP_DEFAULT, nullptr, &error);
  if (error != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(error)) return std::nullopt;
  std::u16string out(static_cast<size_t>(length), u'\0');
  error = U_ZERO_ERROR;
  usprep_prepare(profile.get(), source, size, reinterpret_cast<UChar*>(out.data()), length,
                 USPREP_DEFAULT, nullptr, &error);
  if (U_FAILURE(error)) return std::nullopt;
  return out;
}

}  // namespace

std::string saslPrep(std::string_view password) {
  std::string raw(password);
  if (isASCII(password)) return raw;
  auto wide = toUTF16(password);
  if (!wide) return raw;
  auto prepared = prepare(*wide);
  // libpq refuses an empty result and falls back to the raw bytes.
  if (!prepared || prepared->empty()) return raw;
  return toUTF8(*prepared).value_or(raw);
}

}  // namespace zorvin
