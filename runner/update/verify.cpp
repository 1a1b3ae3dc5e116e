/*
 * Accepts an archive only if an Ed25519 signature holds over a statement rebuilt from the file's
 * own bytes. verifyArchive supplies the build's platform and the trusted key; verifyArchiveWith
 * then decodes key and signature, hashes the file, composes the statement and asks OpenSSL,
 * stopping with an error text at the first step that fails. The shared state is the key chosen at
 * run time, which is read and replaced under one mutex.
 */
#include "update/verify.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>

#include "base/files.h"
#include "base/hex.h"
#include "base/openssl_handle.h"
#include "base/text.h"
#include "update/manifest.h"
#include "update/update_key.h"

namespace zorvin {
namespace {

constexpr size_t ED25519_KEY_BYTES = 32;
constexpr size_t ED25519_SIGNATURE_BYTES = 64;
constexpr size_t READ_CHUNK = 1 << 16;

// Guards chosenKey, which is unset until trustUpdateKey runs; while it is unset, the build's key
// applies.
std::mutex trustedKeyLock;
std::optional<std::string> chosenKey;

// Standard base64 (white space allowed between groups); none when the text is
// not base64 or ends in an incomplete group.
std::optional<std::string> decodeBase64(std::string_view text) {
  opensslDecoder context(EVP_ENCODE_CTX_new());
  if (!context) return std::nullopt;
  // Room for three bytes per four characters, plus three: 44 characters reserve 36 bytes for a
  // 32-byte key, and 88 reserve 69 for a 64-byte signature. The resize below cuts the surplus by
  // the counts OpenSSL reports.
  std::string bytes(text.size() / 4 * 3 + 3, '\0');
  auto* out = reinterpret_cast<unsigned char*>(bytes.data());
  int written = 0;
  int rest = 0;
  EVP_DecodeInit(context.get());
  // Update returns 0, not 1, once it has met the padding, so only a negative result is a failure.
  if (EVP_DecodeUpdate(context.get(), out, &written,
                       reinterpret_cast<const unsigned char*>(text.data()),
                       static_cast<int>(text.size())) < 0 ||
      EVP_DecodeFinal(context.get(), out + written, &rest) < 0) {
    return std::nullopt;
  }
  bytes.resize(static_cast<size_t>(written + rest));
  return bytes;
}

// Feeds the whole file to the digest.
Status hashFile(int fd, const std::string& path, EVP_MD_CTX* context) {
  std::array<char, READ_CHUNK> buffer{};
  // A signal can interrupt read before it delivers anything, hence the repeat on EINTR. A result
  // of 0 is the end of the file, so an empty file succeeds with nothing fed in.
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return makeError(errnoText("read", path, errno));
    if (n == 0) return success();
    if (EVP_DigestUpdate(context, buffer.data(), static_cast<size_t>(n)) != 1) {
      return makeError("read " + path + ": cannot compute SHA-256");
    }
  }
}

Result<opensslKey> updateKey(std::string_view publicKey) {
  // A blank key gets its own error, apart from one that is malformed or of the wrong length.
  if (trimSpace(publicKey).empty()) return makeError("this build has no update key");
  auto raw = decodeBase64(publicKey);
  if (!raw || raw->size() != ED25519_KEY_BYTES) return makeError("the update key is not valid");
  opensslKey key(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(raw->data()), raw->size()));
  if (!key) return makeError("the update key is not valid");
  return key;
}

// Ed25519 hashes the message itself, so no digest type is passed and the message goes in whole.
// OpenSSL may answer 0 or a negative number; only 1 is a match, and a failed allocation counts as
// none.
bool signatureHolds(EVP_PKEY* key, const std::string& signature, const std::string& message) {
  opensslDigest context(EVP_MD_CTX_new());
  return context && EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key) == 1 &&
         EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

}  // namespace

std::string trustedUpdateKey() {
  std::lock_guard lock(trustedKeyLock);
  return chosenKey.value_or(UPDATE_PUBLIC_KEY);
}

// An empty text counts as chosen too: it replaces the build's key, and updateKey then reports that
// there is none.
void trustUpdateKey(std::string publicKey) {
  std::lock_guard lock(trustedKeyLock);
  chosenKey = std::move(publicKey);
}

std::string platformMember(std::string_view platform) {
  std::string member(platform);
  std::replace(member.begin(), member.end(), '/', '_');
  return member;
}

std::string updateStatement(std::string_view version, std::string_view platformMember,
                            std::string_view archiveSHA256) {
  std::string statement;
  for (std::string_view line : {UPDATE_STATEMENT_CONTEXT, version, platformMember, archiveSHA256}) {
    statement.append(line);
    statement += '\n';
  }
  return statement;
}

Result<std::string> fileSHA256(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return makeError(errnoText("open", path, errno));
  opensslDigest context(EVP_MD_CTX_new());
  // The outcome is kept instead of returned, so that the descriptor is closed on success and
  // failure alike.
  Status hashed = context && EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) == 1
                      ? hashFile(fd, path, context.get())
                      : Status(makeError("read " + path + ": cannot compute SHA-256"));
  ::close(fd);
  if (!hashed) return hashed.error();
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(context.get(), digest.data(), &size) != 1) {
    return makeError("read " + path + ": cannot compute SHA-256");
  }
  // SHA-256 fills 32 bytes of the larger buffer; the span stops there and gives 64 hex digits.
  return hexLower(std::span(digest.data(), size));
}

Status verifyArchive(const std::string& path, std::string_view version,
                     std::string_view signature) {
  return verifyArchiveWith(signedArchive{.path = path,
                                         .version = std::string(version),
                                         .platform = std::string(UPDATE_PLATFORM),
                                         .signature = std::string(signature)},
                           trustedUpdateKey());
}

Status verifyArchiveWith(const signedArchive& archive, std::string_view publicKey) {
  auto key = updateKey(publicKey);
  if (!key) return key.error();
  if (trimSpace(archive.signature).empty()) return makeError("the feed gave no signature");
  auto signature = decodeBase64(archive.signature);
  if (!signature || signature->size() != ED25519_SIGNATURE_BYTES) {
    return makeError("the signature is not 64 bytes of base64");
  }
  // The archive is read only once key and signature have the right form, so a malformed one is
  // reported without hashing a large file.
  auto digest = fileSHA256(archive.path);
  if (!digest) return digest.error();
  std::string statement =
      updateStatement(archive.version, platformMember(archive.platform), *digest);
  if (!signatureHolds(key->get(), *signature, statement)) {
    return makeError("the signature does not match this version, platform and archive");
  }
  return success();
}

}  // namespace zorvin
