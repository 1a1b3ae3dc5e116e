// The signing key of the clinic application's access tokens: one P-256 key
// pair per data directory, created on the first start and never changed.
#pragma once

#include <openssl/types.h>

#include <string>

#include "base/result.h"

namespace zorvin {

// Creates "jwt.pem" (PKCS #8, 0600), "jwt.pub.pem" (PKIX, 0644) and
// "jwt.pub.jwk" (0644) in the data directory unless "jwt.pem" exists in any
// form. Errors: "generate key: <reason>", "encode key: <reason>", the write
// errors.
Status ensureKey(const std::string& dataDir);

// The public half of a P-256 key as a compact JSON Web Key: "alg", "crv",
// "kid", "kty", "use", "x", "y" in this order, each coordinate as 32 bytes in
// base64url without padding. Error: "encode key: <reason>".
Result<std::string> publicJWK(const EVP_PKEY* key);

}  // namespace zorvin
