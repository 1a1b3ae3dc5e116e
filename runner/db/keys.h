// The signing key of the clinic application's access tokens: one P-256 key
// pair per data directory, created on the first start and never changed.
#pragma once

#include <openssl/types.h>

#include <string>

#include "base/result.h"

namespace zorvin {

// Keeps the key pair of the data directory whole: a "jwt.pem" that holds a
// P-256 private key is kept, and "jwt.pub.pem" (PKIX, 0644) and "jwt.pub.jwk"
// (0644) are written from it where they differ; otherwise (missing, empty or
// damaged, the last two logged) a new key is made and written durably, the
// private key (PKCS #8, 0600) before its public halves. Errors: "generate
// key: <reason>", "encode key: <reason>", the write errors.
Status ensureKey(const std::string& dataDir);

// The public half of a P-256 key as a compact JSON Web Key: "alg", "crv",
// "kid", "kty", "use", "x", "y" in this order, each coordinate as 32 bytes in
// base64url without padding. Error: "encode key: <reason>".
Result<std::string> publicJWK(const EVP_PKEY* key);

}  // namespace zorvin
