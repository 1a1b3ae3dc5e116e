// SASLprep (RFC 4013), the normalisation that PostgreSQL's client library
// applies to a password before SCRAM, so that a verifier computed here matches
// what libpq sends for the same text.
#pragma once

#include <string>
#include <string_view>

namespace zorvin {

// The password as libpq prepares it: pure ASCII unchanged; otherwise
// non-ASCII spaces mapped to " ", characters mapped to nothing removed, NFKC,
// and the prohibited, unassigned and bidirectional checks. A text that cannot
// be prepared (not UTF-8, a prohibited character, nothing left) is used as
// its raw bytes, as libpq does; so is any non-ASCII text when ICU cannot be
// loaded (the log says so once).
std::string saslPrep(std::string_view password);

}  // namespace zorvin
