// Signs test archives with the test update key, as the vendor's tool does.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <string>

#include "support/temp_tree.h"

namespace zorvin::testing {

inline std::string testKeyPath() {
  return std::string(UPDATE_FIXTURES) + "/test-key.pem";
}

// The test key's public half as the build setting holds it.
inline std::string testPublicKey() {
  std::string text = readFile(std::string(UPDATE_FIXTURES) + "/test-key.pub");
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

inline std::string base64(const std::string& bytes) {
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  text.resize(static_cast<size_t>(n));
  return text;
}

// The base64 Ed25519 signature of the bytes with the test key; empty on failure.
inline std::string signWithTestKey(const std::string& message) {
  FILE* file = std::fopen(testKeyPath().c_str(), "r");
  if (file == nullptr) return "";
  EVP_PKEY* key = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
  std::fclose(file);
  if (key == nullptr) return "";
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  std::string signature(64, '\0');
  size_t size = signature.size();
  bool ok =
      EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key) == 1 &&
      EVP_DigestSign(context, reinterpret_cast<unsigned char*>(signature.data()), &size,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(context);
  EVP_PKEY_free(key);
  return ok ? base64(signature.substr(0, size)) : "";
}

}  // namespace zorvin::testing
