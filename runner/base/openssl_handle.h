// Owners of the OpenSSL objects the hub makes (signing keys, digests, base64
// decoding). Headers only: the folders that use them link libcrypto.
#pragma once

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>

#include <memory>

namespace zorvin {

struct opensslDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
  void operator()(EVP_ENCODE_CTX* context) const { EVP_ENCODE_CTX_free(context); }
  void operator()(BIO* bio) const { BIO_free(bio); }
  void operator()(BIGNUM* number) const { BN_free(number); }
};

using opensslKey = std::unique_ptr<EVP_PKEY, opensslDeleter>;
using opensslDigest = std::unique_ptr<EVP_MD_CTX, opensslDeleter>;
using opensslDecoder = std::unique_ptr<EVP_ENCODE_CTX, opensslDeleter>;
using opensslBIO = std::unique_ptr<BIO, opensslDeleter>;
using opensslNumber = std::unique_ptr<BIGNUM, opensslDeleter>;

}  // namespace zorvin
