#include "db/saslprep.h"

#include <unicode/usprep.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "base/log.h"
#include "base/runtime_library.h"

namespace zorvin {
namespace {

// ICU, loaded at the first password that is not plain ASCII rather than
// linked: the secrets the hub makes are hex digits, so most processes never
// need it, and linked it would be mapped and relocated at every start.
struct icuLibrary {
  decltype(&u_strFromUTF8) strFromUTF8;
  decltype(&u_strToUTF8) strToUTF8;
  decltype(&usprep_openByType) openByType;
  decltype(&usprep_prepare) prepare;
  decltype(&usprep_close) close;
};

// ICU's C functions carry its major version in their names, as its headers
// rename them: "usprep_prepare_72".
std::string icuName(const std::string& function) {
  return function + "_" + U_ICU_VERSION_SHORT;
}

Result<icuLibrary> loadICU() {
  auto library = runtimeLibrary::load(std::string("libicuuc.so.") + U_ICU_VERSION_SHORT);
  if (!library) return library.error();
  icuLibrary icu{};
  library->find(icu.strFromUTF8, icuName("u_strFromUTF8"));
  library->find(icu.strToUTF8, icuName("u_strToUTF8"));
  library->find(icu.openByType, icuName("usprep_openByType"));
  library->find(icu.prepare, icuName("usprep_prepare"));
  library->find(icu.close, icuName("usprep_close"));
  if (Status found = library->found(); !found) return found.error();
  return icu;
}

// Loaded once; without it a password is used as its raw bytes, and the log
// says why once.
const icuLibrary* icu() {
  static const Result<icuLibrary> loaded = [] {
    Result<icuLibrary> icu = loadICU();
    if (!icu) logLine("SASLprep: " + icu.error().text);
    return icu;
  }();
  return loaded ? &*loaded : nullptr;
}

struct profileCloser {
  void operator()(UStringPrepProfile* profile) const { icu()->close(profile); }
};

bool isASCII(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::optional<std::u16string> toUTF16(const icuLibrary& icu, std::string_view text) {
  UErrorCode error = U_ZERO_ERROR;
  int32_t length = 0;
  icu.strFromUTF8(nullptr, 0, &length, text.data(), static_cast<int32_t>(text.size()), &error);
  if (error != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(error)) return std::nullopt;
  std::u16string out(static_cast<size_t>(length), u'\0');
  error = U_ZERO_ERROR;
  icu.strFromUTF8(out.data(), length, nullptr, text.data(), static_cast<int32_t>(text.size()),
                  &error);
  if (U_FAILURE(error)) return std::nullopt;
  return out;
}

std::optional<std::string> toUTF8(const icuLibrary& icu, std::u16string_view text) {
  UErrorCode error = U_ZERO_ERROR;
  int32_t length = 0;
  icu.strToUTF8(nullptr, 0, &length, text.data(), static_cast<int32_t>(text.size()), &error);
  if (error != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(error)) return std::nullopt;
  std::string out(static_cast<size_t>(length), '\0');
  error = U_ZERO_ERROR;
  icu.strToUTF8(out.data(), length, nullptr, text.data(), static_cast<int32_t>(text.size()),
                &error);
  if (U_FAILURE(error)) return std::nullopt;
  return out;
}

// ICU's RFC 4013 profile: the mapping tables, NFKC and the checks, with
// unassigned code points refused as they are for stored strings.
std::optional<std::u16string> prepare(const icuLibrary& icu, const std::u16string& text) {
  UErrorCode error = U_ZERO_ERROR;
  std::unique_ptr<UStringPrepProfile, profileCloser> profile(
      icu.openByType(USPREP_RFC4013_SASLPREP, &error));
  if (U_FAILURE(error)) return std::nullopt;
  const auto* source = reinterpret_cast<const UChar*>(text.data());
  auto size = static_cast<int32_t>(text.size());
  int32_t length =
      icu.prepare(profile.get(), source, size, nullptr, 0, USPREP_DEFAULT, nullptr, &error);
  if (error != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(error)) return std::nullopt;
  std::u16string out(static_cast<size_t>(length), u'\0');
  error = U_ZERO_ERROR;
  icu.prepare(profile.get(), source, size, reinterpret_cast<UChar*>(out.data()), length,
              USPREP_DEFAULT, nullptr, &error);
  if (U_FAILURE(error)) return std::nullopt;
  return out;
}

}  // namespace

std::string saslPrep(std::string_view password) {
  std::string raw(password);
  if (isASCII(password)) return raw;
  const icuLibrary* library = icu();
  if (library == nullptr) return raw;
  auto wide = toUTF16(*library, password);
  if (!wide) return raw;
  auto prepared = prepare(*library, *wide);
  // libpq refuses an empty result and falls back to the raw bytes.
  if (!prepared || prepared->empty()) return raw;
  return toUTF8(*library, *prepared).value_or(raw);
}

}  // namespace zorvin
