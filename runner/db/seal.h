// Local trust and sealing: the hub can always log in to its own cluster, and
// once the clinic schema is in place every connection needs the database
// secret.
#pragma once

#include <chrono>
#include <string>

#include "base/result.h"
#include "core/layout.h"

namespace zorvin {

using namespace std::chrono_literals;

// The pause after reloading the temporary trust rules, so that the server has
// read them before the next login.
inline constexpr auto TRUST_RELOAD_PAUSE = 250ms;

// Runs the SQL as `postgres` on the clinic database "zorvin" with psql, in
// one transaction, stopping at the first error. The SQL reaches psql on
// standard input, never on its command line; PGPASSWORD is set only for a
// non-empty password. Output goes to childOutput. Errors: the run's
// ("exit status N"), "psql: statement too long".
Status psqlExec(int port, const std::string& password, const std::string& sql, const layout& l);

// True when `postgres` can log in to the maintenance database with the
// password (none when empty) and "SELECT 1" prints 1.
bool loginProbe(int port, const std::string& password, const layout& l);

// True when `postgres` logs in with sealedSecret and "SELECT 1" answers, all
// within the limit; a server that does not answer in time counts as no.
bool databaseAnswers(int port, const layout& l, std::chrono::milliseconds limit);

// Makes sure the hub can log in: with the secret, without a password, or else
// after writing the temporary trust rules and reloading. Errors: dbSecret's,
// the write error, "reload pg_hba: %w", "could not authenticate to local
// postgres after unlocking pg_hba.conf".
Status ensureLocalAuth(int port, const layout& l);

// Sets sealedSecret; on an open cluster gives `postgres` and `authenticator`
// the secret as their password (as SCRAM verifiers computed here); writes the
// sealed rules, reloads them and approves pending profiles that own or staff
// a clinic. Errors: dbSecret's, the verifier's, psqlExec's, the write error.
Status sealDatabase(int port, const layout& l);

}  // namespace zorvin
