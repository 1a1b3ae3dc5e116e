// The update manifest that a feed serves, and the choice of the download and
// its signature for a platform.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zorvin {

// The platform this build updates itself for: operating system and processor.
inline constexpr std::string_view UPDATE_PLATFORM = "darwin/amd64";

// The JSON object of a feed. Every member is a string; the *Ed25519 members
// hold the standard base64 of the Ed25519 signature of that platform's
// archive, whichever member named the download.
struct updateManifest {
  std::string Version;              // "version"
  std::string DarwinArm64;          // "darwin_arm64"
  std::string DarwinAmd64;          // "darwin_amd64"
  std::string WindowsAmd64;         // "windows_amd64"
  std::string Windows;              // "windows"
  std::string MacArm;               // "mac_arm64"
  std::string MacIntel;             // "mac_intel"
  std::string DarwinArm64Ed25519;   // "darwin_arm64_ed25519"
  std::string DarwinAmd64Ed25519;   // "darwin_amd64_ed25519"
  std::string WindowsAmd64Ed25519;  // "windows_amd64_ed25519"

  // The platform's download entry: firstSet of its two members and its fixed
  // archive name; empty for a platform without downloads.
  std::string fileFor(std::string_view platform) const;
  // The platform's signature member, trimmed; empty when absent.
  std::string signatureFor(std::string_view platform) const;
};

// Reads the first JSON value of the body as a manifest; what follows it is
// ignored. Member names match without regard to letter case, unknown members
// are ignored, a null or missing member is empty. Errors: "not a JSON object",
// "member %q is not a string", or the JSON reader's text.
Result<updateManifest> readManifest(std::string_view body);

// The first text that is not blank, trimmed; empty when all are blank.
std::string firstSet(const std::vector<std::string>& candidates);

}  // namespace zorvin
