// The report of superusers that the clinic's database should not have: the
// log names each, and the vendor learns of them through one ops event.
#pragma once

#include <string>
#include <vector>

#include "core/layout.h"

namespace zorvin {

// Writes one log line per superuser and sends one "unexpected_superuser" ops
// event naming them all (to ZORVIN_CLOUD_API_URL; an undelivered one is kept in
// "pending-ops.jsonl" of the data directory). Nothing for an empty list.
// Roles are never dropped: the clinic's schema may make its own.
void reportOtherSuperusers(const std::vector<std::string>& names, const layout& hubLayout);

}  // namespace zorvin
