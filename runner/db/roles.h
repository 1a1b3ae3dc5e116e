// What the sealing step needs to know of the cluster's login roles: whether
// the hub's two roles already hold the database secret, and which other
// superusers can log in.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/result.h"
#include "core/layout.h"

namespace zorvin {

// The roles that get the database secret as their password.
inline constexpr const char* SECRET_ROLES[] = {"postgres", "authenticator"};

struct roleCensus {
  // The stored password of each of SECRET_ROLES that exists ("" for none).
  std::map<std::string, std::string> storedPasswords;
  // Superusers other than `postgres` that can log in, in name order.
  std::vector<std::string> otherSuperusers;
};

// Reads the census as `postgres` with the secret over TCP. Errors: the psql
// run's ("exit status N"), "role census: <reason>" for output it cannot read.
Result<roleCensus> takeRoleCensus(int port, const std::string& secret, const layout& l);

// The census as the census query prints it (one JSON object).
Result<roleCensus> parseRoleCensus(const std::string& output);

}  // namespace zorvin
