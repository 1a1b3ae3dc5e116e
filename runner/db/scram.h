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
// with standard base64 parts (RFC 5802, RFC 7677). The password is used as
// given: SASLprep leaves the hub's ASCII secrets unchanged. Errors:
// "scram: <reason>".
Result<std::string> scramVerifier(std::string_view password, std::span<const std::uint8_t> salt);

// scramVerifier with 16 fresh random salt bytes; also "random source: <reason>".
Result<std::string> newScramVerifier(std::string_view password);

}  // namespace zorvin
