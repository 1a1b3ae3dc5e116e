// SCRAM-SHA-256 password verifiers, computed by the hub so that the database
// secret itself never travels to the server.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "db/crypto.h"

namespace zorvin {

// PostgreSQL's stored form, "SCRAM-SHA-256$4096:<salt>$<StoredKey>:<ServerKey>"
// with standard base64 parts (RFC 5802, RFC 7677), of the password as
// saslPrep prepares it, as libpq does before it logs in. Errors:
// "scram: <reason>".
Result<std::string> scramVerifier(std::string_view password, std::span<const std::uint8_t> salt);

// scramVerifier with 16 fresh random salt bytes; also "random source: <reason>".
Result<std::string> newScramVerifier(std::string_view password);

// True when the stored verifier (PostgreSQL's form, any iteration count up to
// a million) accepts the password.
bool scramVerifierMatches(std::string_view stored, std::string_view password);

}  // namespace zorvin
