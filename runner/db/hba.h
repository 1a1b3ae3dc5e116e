// The cluster's client authentication files. The cluster is never open: the
// sealed rules demand the database secret from every connection, and the one
// other state, used only to give `postgres` a new secret, lets in nobody but
// the operating-system user the hub runs as, over the local socket.
#pragma once

#include <string>

#include "base/result.h"
#include "core/layout.h"

namespace zorvin {

// The rules in force whenever the hub is not re-keying the cluster.
inline constexpr const char* SEALED_RULES =
    "# Only this computer can reach the clinic database.\n"
    "local all all scram-sha-256\n"
    "host all all 127.0.0.1/32 scram-sha-256\n"
    "host all all ::1/128 scram-sha-256\n";

// Writes the sealed rules to the cluster's "pg_hba.conf" (0600). The server
// reads them on its next start or reload. Errors: writePrivateFile's.
Status writeSealedRules(const layout& l);

// Runs "pg_ctl reload" on the cluster. Error: "reload pg_hba: %w".
Status reloadRules(const layout& l);

// What openToHubUser changed, for closeToHubUser to put back.
struct hubOpening {
  std::string savedIdent;
};

// Lets `postgres` in without a password over the local socket for the hub's
// own operating-system user only (peer authentication through a user name
// map), everything else still sealed, and reloads. On a failure after the
// first change the sealed rules are back in force before the error returns.
// Errors: "unusable user name %q", writePrivateFile's, "reload pg_hba: %w".
Result<hubOpening> openToHubUser(const layout& l);

// Writes the sealed rules, restores the user name map and reloads. Errors as
// writeSealedRules and reloadRules.
Status closeToHubUser(const layout& l, const hubOpening& opening);

}  // namespace zorvin
