#include "update/verify.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include "base/files.h"
#include "base/text.h"
#include "update/update_key.h"

namespace zorvin {
namespace {

constexpr size_t ED25519_KEY_BYTES = 32;
constexpr size_t ED25519_SIGNATURE_BYTES = 64;

struct keyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct digestDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
struct decodeDeleter {
  void operator()(EVP_ENCODE_CTX* context) const { EVP_ENCODE_CTX_free(context); }
};

// Standard base64 (white space allowed between groups); none when the text is
// not base64 or ends in an incomplete group.
std::optional<std::string> decodeBase64(std::string_view text) {
  std::unique_ptr<EVP_ENCODE_CTX, decodeDeleter> context(EVP_ENCODE_CTX_new());
  if (!context) return std::nullopt;
  std::string bytes(text.size() / 4 * 3 + 3, '\0');
  auto* out = reinterpret_cast<unsigned char*>(bytes.data());
  int written = 0;
  int rest = 0;
  EVP_DecodeInit(context.get());
  if (EVP_DecodeUpdate(context.get(), out, &written,
                       reinterpret_cast<const unsigned char*>(text.data()),
                       static_cast<int>(text.size())) < 0 ||
      EVP_DecodeFinal(context.get(), out + written, &rest) < 0) {
    return std::nullopt;
  }
  bytes.resize(static_cast<size_t>(written + rest));
  return bytes;
}

// The archive's bytes, mapped rather than read: Ed25519 signs the message in
// one piece, and an archive can be large.
class mappedFile {
 public:
  mappedFile() = default;
  ~mappedFile() {
    if (data_ != nullptr) ::munmap(data_, size_);
  }
  mappedFile(const mappedFile&) = delete;
  mappedFile& operator=(const mappedFile&) = delete;

  Status open(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return makeError(errnoText("open", path, errno));
    Status mapped = map(fd, path);
    ::close(fd);
    return mapped;
  }

  const unsigned char* data() const { return static_cast<const unsigned char*>(data_); }
  size_t size() const { return size_; }

 private:
  void* data_ = nullptr;
  size_t size_ = 0;

  Status map(int fd, const std::string& path) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return makeError(errnoText("read", path, errno));
    if (st.st_size == 0) return success();
    void* mapped = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (mapped == MAP_FAILED) return makeError(errnoText("read", path, errno));
    data_ = mapped;
    size_ = static_cast<size_t>(st.st_size);
    return success();
  }
};

Result<std::unique_ptr<EVP_PKEY, keyDeleter>> updateKey(std::string_view publicKey) {
  if (trimSpace(publicKey).empty()) return makeError("this build has no update key");
  auto raw = decodeBase64(publicKey);
  if (!raw || raw->size() != ED25519_KEY_BYTES) return makeError("the update key is not valid");
  std::unique_ptr<EVP_PKEY, keyDeleter> key(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(raw->data()), raw->size()));
  if (!key) return makeError("the update key is not valid");
  return key;
}

}  // namespace

Status verifyArchive(const std::string& path, std::string_view signature) {
  return verifyArchiveWith(path, signature, UPDATE_PUBLIC_KEY);
}

Status verifyArchiveWith(const std::string& path, std::string_view signature,
                         std::string_view publicKey) {
  auto key = updateKey(publicKey);
  if (!key) return key.error();
  if (trimSpace(signature).empty()) return makeError("the feed gave no signature");
  auto sig = decodeBase64(signature);
  if (!sig || sig->size() != ED25519_SIGNATURE_BYTES) {
    return makeError("the signature is not 64 bytes of base64");
  }
  mappedFile archive;
  if (auto opened = archive.open(path); !opened) return opened;
  std::unique_ptr<EVP_MD_CTX, digestDeleter> context(EVP_MD_CTX_new());
  static const unsigned char empty = 0;
  const unsigned char* message = archive.size() > 0 ? archive.data() : &empty;
  bool valid = context &&
               EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key->get()) == 1 &&
               EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(sig->data()),
                                sig->size(), message, archive.size()) == 1;
  if (!valid) return makeError("the signature does not match the archive");
  return success();
}

}  // namespace zorvin
