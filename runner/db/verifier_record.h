// The role verifiers the hub last found or set for the database secret, kept
// so that a start whose secret file and roles are unchanged need not compute
// a verifier again (which is what brings OpenSSL's algorithms into memory).
//
// A verifier is not the secret, and the record is only a shortcut for "the
// hub itself set, or checked, this verifier against the secret file as it was
// then". A changed secret file or a changed stored verifier always leads to
// the full check. A tampered record can at worst make the hub take a role for
// holding the secret when the server holds exactly the verifier the record
// names.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "base/result.h"

namespace zorvin {

// Kept beside "db.key" in the data directory, 0600.
inline constexpr const char* VERIFIER_RECORD_FILE = "db.key.verifiers";

// What stat tells apart between two versions of a file.
struct fileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modifiedNs = 0;
  std::int64_t changedNs = 0;
  bool operator==(const fileIdentity&) const = default;
};

// The file's identity; none when it cannot be stat'ed.
std::optional<fileIdentity> identityOf(const std::string& path);

struct verifierRecord {
  fileIdentity secretFile;                       // the secret file the verifiers belong to
  std::map<std::string, std::string> verifiers;  // role -> its stored verifier
};

// The record at the path; none when it is missing or cannot be read as one.
std::optional<verifierRecord> readVerifierRecord(const std::string& path);

// Writes the record, 0600. Errors: writePrivateFile's.
Status writeVerifierRecord(const std::string& path, const verifierRecord& record);

// True when the record vouches for the role's stored verifier: it was made
// from the secret file as it is now and names that very verifier for the role.
// Anything else calls for the full check.
bool recordVouches(const std::optional<verifierRecord>& record,
                   const std::optional<fileIdentity>& secretFile, const std::string& role,
                   const std::string& stored);

}  // namespace zorvin
