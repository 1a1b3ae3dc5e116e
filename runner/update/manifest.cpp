/*
 * Turns a feed's JSON body into an updateManifest and answers which download and signature belong
 * to a platform. readManifest streams the body through a SAX reader: a top-level key picks a row
 * of MANIFEST_MEMBERS, and the value after it is stored through that row's member pointer. fileFor
 * and signatureFor later find the platform's row in PLATFORM_CHOICES and read the stored strings
 * through its pointers. Supporting another member or platform therefore means extending the
 * tables, not the parsing.
 */
#include "update/manifest.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "base/quote.h"
#include "base/text.h"

namespace zorvin {
namespace {

struct memberField {
  std::string_view name;
  std::string updateManifest::*field;
};

constexpr memberField MANIFEST_MEMBERS[] = {
    {"version", &updateManifest::Version},
    {"darwin_arm64", &updateManifest::DarwinArm64},
    {"darwin_amd64", &updateManifest::DarwinAmd64},
    {"windows_amd64", &updateManifest::WindowsAmd64},
    {"windows", &updateManifest::Windows},
    {"mac_arm64", &updateManifest::MacArm},
    {"mac_intel", &updateManifest::MacIntel},
    {"darwin_arm64_ed25519", &updateManifest::DarwinArm64Ed25519},
    {"darwin_amd64_ed25519", &updateManifest::DarwinAmd64Ed25519},
    {"windows_amd64_ed25519", &updateManifest::WindowsAmd64Ed25519},
};

// fileFor tries first, then second, then fixedName; signature is read on its own, whichever of the
// three won. For "darwin/arm64" with a blank "darwin_arm64" and "mac_arm64" set to " a.zip ", the
// download is "a.zip"; with both blank it is the fixed name.
struct platformChoice {
  std::string_view platform;
  std::string updateManifest::*first;
  std::string updateManifest::*second;
  std::string_view fixedName;
  std::string updateManifest::*signature;
};

constexpr platformChoice PLATFORM_CHOICES[] = {
    {"darwin/arm64", &updateManifest::DarwinArm64, &updateManifest::MacArm,
     "Zorvin-Mac-Apple-Silicon.zip", &updateManifest::DarwinArm64Ed25519},
    {"darwin/amd64", &updateManifest::DarwinAmd64, &updateManifest::MacIntel,
     "Zorvin-Mac-Intel.zip", &updateManifest::DarwinAmd64Ed25519},
    {"windows/amd64", &updateManifest::WindowsAmd64, &updateManifest::Windows, "Zorvin.exe",
     &updateManifest::WindowsAmd64Ed25519},
};

const platformChoice* choiceFor(std::string_view platform) {
  for (const auto& choice : PLATFORM_CHOICES) {
    if (choice.platform == platform) return &choice;
  }
  return nullptr;
}

using json = nlohmann::json;

// Reads the manifest's members in document order as the reader meets them,
// so that a later spelling of a member replaces an earlier one and only the
// first JSON value of the body is looked at.
class manifestReader : public nlohmann::json_sax<json> {
 public:
  updateManifest manifest;
  // Each callback that returns false has filled this first, because readManifest reports it
  // whenever the parse stops.
  std::string error;

  bool null() override { return value(valueKind::null); }
  bool boolean(bool) override { return value(valueKind::other); }
  bool number_integer(number_integer_t) override { return value(valueKind::other); }
  bool number_unsigned(number_unsigned_t) override { return value(valueKind::other); }
  bool number_float(number_float_t, const string_t&) override { return value(valueKind::other); }
  bool string(string_t& text) override { return value(valueKind::text, text); }
  bool binary(binary_t&) override { return value(valueKind::other); }

  // The outermost object skips value(), which at depth 0 would refuse it as not an object. A
  // nested one goes through it, so an object under a known member is an error and one under an
  // unknown member is entered and ignored.
  bool start_object(std::size_t) override { return enter(depth_ == 0 || value(valueKind::other)); }
  bool start_array(std::size_t) override { return enter(value(valueKind::other)); }
  bool end_object() override { return leave(); }
  bool end_array() override { return leave(); }

  bool key(string_t& name) override {
    // Keys inside nested objects must not choose a row: in {"x": {"version": "1"}} the inner key
    // arrives at depth 2 and the manifest's version stays empty.
    if (depth_ == 1) target_ = memberNamed(name);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error = e.what();
    return false;
  }

 private:
  enum class valueKind { null, text, other };

  int depth_ = 0;
  // The row chosen by the latest top-level key while its value is still to come; null for an
  // unknown name.
  const memberField* target_ = nullptr;

  static const memberField* memberNamed(std::string_view name) {
    for (const auto& member : MANIFEST_MEMBERS) {
      if (equalFold(member.name, name)) return &member;
    }
    return nullptr;
  }

  bool enter(bool accepted) {
    if (accepted) ++depth_;
    return accepted;
  }
  bool leave() {
    --depth_;
    target_ = nullptr;
    return true;
  }

  // The body itself must be an object or null; a known member's value must be
  // a string or null; anything deeper is not looked at.
  bool value(valueKind kind, const std::string& text = {}) {
    if (depth_ == 0) {
      if (kind == valueKind::null) return true;
      error = "not a JSON object";
      return false;
    }
    if (depth_ != 1 || target_ == nullptr) return true;
    const memberField* member = std::exchange(target_, nullptr);
    if (kind == valueKind::other) {
      error = "member " + quotedText(member->name) + " is not a string";
      return false;
    }
    // A null arrives with the default empty text, so it also clears an earlier spelling:
    // {"version": "1", "Version": null} ends with an empty version.
    manifest.*(member->field) = text;
    return true;
  }
};

}  // namespace

std::string updateManifest::fileFor(std::string_view platform) const {
  const platformChoice* choice = choiceFor(platform);
  if (choice == nullptr) return "";
  return firstSet(
      {this->*(choice->first), this->*(choice->second), std::string(choice->fixedName)});
}

std::string updateManifest::signatureFor(std::string_view platform) const {
  const platformChoice* choice = choiceFor(platform);
  if (choice == nullptr) return "";
  return std::string(trimSpace(this->*(choice->signature)));
}

Result<updateManifest> readManifest(std::string_view body) {
  manifestReader reader;
  bool ok = false;
  try {
    ok = json::sax_parse(body.begin(), body.end(), &reader, json::input_format_t::json,
                         /*strict=*/false);
  } catch (const std::exception& e) {
    return makeError(e.what());
  }
  // A manifest filled up to the error is dropped with the reader.
  if (!ok) return makeError(reader.error);
  return reader.manifest;
}

std::string firstSet(const std::vector<std::string>& candidates) {
  for (const auto& candidate : candidates) {
    std::string_view trimmed = trimSpace(candidate);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return "";
}

}  // namespace zorvin
