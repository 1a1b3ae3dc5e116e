/*
 * Wraps OpenSSL's random generator and block base64 coder in the hub's own types. The URL form
 * rewrites the standard encoder's text, while decoding takes the padded standard form. How a
 * random source failure reads depends on whether setUpOpenSSL ran before OpenSSL loaded its error
 * texts.
 */
#include "db/crypto.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <cstdio>

namespace zorvin {
namespace {

// OpenSSL's own form of an error code.
std::string codeText(unsigned long code) {
  char text[32];
  std::snprintf(text, sizeof text, "error:%08lX", code);
  return text;
}

}  // namespace

Result<Bytes> randomBytes(size_t count) {
  Bytes bytes(count);
  // RAND_bytes takes an int, so a larger count must fail before the cast.
  if (count > INT_MAX || RAND_bytes(bytes.data(), static_cast<int>(count)) != 1) {
    return opensslError("random source");
  }
  return bytes;
}

std::string base64(std::span<const std::uint8_t> bytes) {
  // Four characters for each started group of three: 4 bytes give 8. EVP_EncodeBlock's closing NUL
  // lands on the string's own terminator.
  std::string text(4 * ((bytes.size() + 2) / 3), '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(),
                                static_cast<int>(bytes.size()));
  text.resize(static_cast<size_t>(written));
  return text;
}

std::optional<Bytes> base64Decode(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0 || text.size() > INT_MAX) return std::nullopt;
  Bytes bytes(text.size() / 4 * 3);
  int written = EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (written < 0) return std::nullopt;
  // EVP_DecodeBlock counts the padding as zero bytes.
  size_t padding = text.size() - text.find_last_not_of('=') - 1;
  // Also refuses "====", where find_last_not_of gives npos and the subtraction wraps round to 4.
  if (padding > 2) return std::nullopt;
  // "TQ==" decodes to 3 bytes, less 2 of padding: 1 byte.
  bytes.resize(static_cast<size_t>(written) - padding);
  return bytes;
}

std::string base64url(std::span<const std::uint8_t> bytes) {
  std::string text = base64(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return text;
}

void setUpOpenSSL() {
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS, nullptr);
}

Error opensslError(std::string_view context) {
  unsigned long code = ERR_get_error();
  std::string reason = "failed";
  if (code != 0) {
    const char* text = ERR_reason_error_string(code);
    reason = text != nullptr ? text : codeText(code);
  }
  // Errors left queued would be reported as the reason of a later failure.
  ERR_clear_error();
  return makeError(std::string(context) + ": " + reason);
}

}  // namespace zorvin
