// The vendor's signature on an update: Ed25519 over a statement that binds the
// offered version, the platform and the archive's SHA-256, checked with the
// public key this program trusts.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace zorvin {

// The first line of every statement; a new statement format gets a new text.
inline constexpr std::string_view UPDATE_STATEMENT_CONTEXT = "zorvin-update-v2";

// The key this program trusts (standard base64 of the 32 raw Ed25519 bytes):
// the build setting ZORVIN_UPDATE_PUBLIC_KEY unless the program chose another
// with trustUpdateKey; empty in a build that may not update.
std::string trustedUpdateKey();

// Makes the program trust the given key instead of the build's. Only test
// programs call it, before any installation: their archives are signed with
// the test key, which the shipped program never holds.
void trustUpdateKey(std::string publicKey);

// The platform's download member, which the statement names: "darwin/amd64"
// gives "darwin_amd64".
std::string platformMember(std::string_view platform);

// What the vendor signs: the context, the version exactly as the manifest
// gives it, the platform member and the lowercase hex SHA-256 of the archive,
// each followed by a line feed.
std::string updateStatement(std::string_view version, std::string_view platformMember,
                            std::string_view archiveSHA256);

// The lowercase hex SHA-256 of the file. Errors: "open %s: %s", "read %s: %s".
Result<std::string> fileSHA256(const std::string& path);

// What an installation is about to put in place.
struct signedArchive {
  std::string path;
  std::string version;
  std::string platform;   // as UPDATE_PLATFORM writes it
  std::string signature;  // standard base64, white space allowed
};

// Checks the archive's signature for this build's platform with the trusted key.
Status verifyArchive(const std::string& path, std::string_view version, std::string_view signature);

// Checks the signature over the archive's statement with the given key.
// Errors: "this build has no update key", "the update key is not valid",
// "the feed gave no signature", "the signature is not 64 bytes of base64",
// "the signature does not match this version, platform and archive", or
// fileSHA256's.
Status verifyArchiveWith(const signedArchive& archive, std::string_view publicKey);

}  // namespace zorvin
