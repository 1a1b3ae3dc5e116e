// Local login and sealing: the hub can always log in to its own cluster with
// the database secret, and every connection needs that secret.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/layout.h"
#include "core/supervision_rules.h"

namespace zorvin {

// How long the hub waits for the server to take in reloaded rules while it
// re-keys the cluster, and how often it tries to log in meanwhile.
inline constexpr std::chrono::seconds RULES_RELOAD_LIMIT{3};
inline constexpr std::chrono::milliseconds RULES_RELOAD_POLL{50};

// Runs the SQL as `postgres` on the clinic database "zorvin" with psql, in
// one transaction, stopping at the first error. The SQL reaches psql on
// standard input, never on its command line; PGPASSWORD is set only for a
// non-empty password. Output goes to childOutput. Errors: the run's
// ("exit status N"), "psql: statement too long".
Status psqlExec(int port, const std::string& password, const std::string& sql, const layout& l);

// True when `postgres` can log in over TCP to the maintenance database with
// the password (none when empty) and "SELECT 1" prints 1.
bool loginProbe(int port, const std::string& password, const layout& l);

// True when `postgres` logs in with sealedSecret and "SELECT 1" answers, all
// within the limit; a server that does not answer in time counts as no.
bool databaseAnswers(int port, const layout& l, std::chrono::milliseconds limit);

// The same check, telling a server that refused the login for want of a
// free connection slot, or gave up on it while authenticating others
// (checkAnswer::busy: it lives, and killing it would only lose the clinic's
// sessions), and one that is starting or recovering (starting), from one
// that did not answer within the limit or refused otherwise (silent).
checkAnswer databaseCheck(int port, const layout& l, std::chrono::milliseconds limit);

// What PostgreSQL says while it starts or recovers from a crash
// (checkAnswer::starting).
inline constexpr std::string_view SERVER_STARTING_TEXTS[] = {
    "the database system is starting up",
    "the database system is in recovery mode",
    "the database system is not yet accepting connections",
};

// What PostgreSQL says when it is too busy to let one more login in.
inline constexpr std::string_view SERVER_BUSY_TEXTS[] = {
    "too many clients already",
    "remaining connection slots are reserved",
    "canceling authentication due to timeout",
};

// Whether a failed login's message is one of SERVER_BUSY_TEXTS.
bool serverTooBusy(std::string_view said);

// What a failed login's message tells of the server: busy
// (SERVER_BUSY_TEXTS), starting (SERVER_STARTING_TEXTS), else silent.
checkAnswer refusedLoginAnswer(std::string_view said);

// Makes sure the hub can log in with the secret. Only when the server rejects
// the password itself (the secret was lost, or the cluster sealed otherwise)
// is `postgres` given the secret: the rules then let in the hub's own
// operating-system user alone, over the local socket, and are sealed again
// before this returns, whatever happens. Errors: dbSecret's, "cannot log in
// to local postgres: <psql's message>" for every other failed login (too many
// clients, a server that is starting, no server), openToHubUser's and
// closeToHubUser's, "could not authenticate to local postgres after unlocking
// pg_hba.conf".
Status ensureLocalAuth(int port, const layout& l);

// Told the superusers other than `postgres` that can log in, in name order.
using superuserReport = std::function<void(const std::vector<std::string>& names)>;

// Sets sealedSecret; hands the superusers other than `postgres` that can log
// in, when there are any, to reportSuperusers; gives `postgres` and
// `authenticator` the secret as their password (as SCRAM verifiers computed
// here) where their stored verifier does not accept it, and keeps the
// verifiers they then hold in VERIFIER_RECORD_FILE (a stored verifier that
// record vouches for is taken as accepting it without computing it again);
// writes the sealed rules, reloads them and approves pending profiles that own
// or staff a clinic. Errors: dbSecret's, takeRoleCensus's, the verifier's,
// psqlExec's, the write error of the rules (the record's is only logged).
Status sealDatabase(int port, const layout& l, const superuserReport& reportSuperusers);

}  // namespace zorvin
