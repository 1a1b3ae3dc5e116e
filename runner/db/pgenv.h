// The environment of every PostgreSQL program the hub runs, and the base of
// PostgREST's and the API backend's.
#pragma once

#include "base/envlist.h"
#include "core/layout.h"

namespace zorvin {

// The hub's environment with the PostgreSQL programs (and the layout's Python)
// first on the search path and the PostgreSQL libraries on both library paths.
EnvList pgEnv(const layout& l);

// pgEnv followed by "PGPASSWORD=" and the password; an empty password adds no
// entry at all, so that psql sees none.
EnvList pgEnvWithPassword(const layout& l, const std::string& password);

}  // namespace zorvin
