// The few cryptographic primitives the database setup needs, on OpenSSL:
// secure random bytes and the text encodings of binary values.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zorvin {

using Bytes = std::vector<std::uint8_t>;

// `count` bytes from the operating system's secure random source, or
// "random source: <reason>".
Result<Bytes> randomBytes(size_t count);

// Standard base64 with padding (RFC 4648 section 4).
std::string base64(std::span<const std::uint8_t> bytes);

// The bytes of standard base64 text with padding; none when the text is not
// that.
std::optional<Bytes> base64Decode(std::string_view text);

// base64url without padding (RFC 4648 section 5).
std::string base64url(std::span<const std::uint8_t> bytes);

// Sets OpenSSL up for this process; to be called before its first use. Its
// error texts are left unloaded: loading them fills a table of every library's
// reasons, from code spread over most of libcrypto, for texts that only a
// failure needs. An error then reads as its code (see opensslError).
void setUpOpenSSL();

// The context followed by OpenSSL's oldest queued error reason, or by its code
// ("error:1C800064", which `openssl errstr` explains) when the texts are not
// loaded, or by "failed"; with the queue emptied.
Error opensslError(std::string_view context);

}  // namespace zorvin
