// The vendor's signature on an update archive: Ed25519 over the archive's
// bytes, checked with the public key this build was made with.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace zorvin {

// Checks the standard base64 signature of the file with the build's update
// key. A build without a key refuses every archive.
Status verifyArchive(const std::string& path, std::string_view signature);

// verifyArchive with the given key (standard base64 of its 32 raw bytes).
// Errors: "this build has no update key", "the update key is not valid",
// "the feed gave no signature", "the signature is not 64 bytes of base64",
// "the signature does not match the archive", "open %s: %s", "read %s: %s".
Status verifyArchiveWith(const std::string& path, std::string_view signature,
                         std::string_view publicKey);

}  // namespace zorvin
