// The database secret: one generated password per data directory, kept in
// "db.key", and the copy the running start sequence hands to later services.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace zorvin {

// The secret's file in the data directory.
inline constexpr const char* DB_SECRET_FILE = "db.key";

// Random bytes behind a new secret; it is written as twice as many hex digits.
inline constexpr size_t DB_SECRET_BYTES = 24;

// The trimmed content of D/"db.key" when it is not blank; otherwise a new
// secret of 48 lowercase hex digits, written there (0600 when created) without
// a line end. Errors: "random source: <reason>", the write error.
Result<std::string> dbSecret(const std::string& dataDir);

// The secret that the last sealDatabase of this start sequence set; empty
// before. Read by the services started after it.
const std::string& sealedSecret();
void setSealedSecret(std::string secret);

// "postgresql://<role>:<sealedSecret>@127.0.0.1:<port>/zorvin" with the secret
// percent-encoded, so that whatever "db.key" holds cannot change where the
// connection goes.
std::string clinicDatabaseURI(std::string_view role, int port);

}  // namespace zorvin
