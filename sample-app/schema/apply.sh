#!/usr/bin/env bash
# Creates the clinic database "zorvin" with its roles and base tables. The hub
# runs this once, when public.clinics is missing, with the connection in
# PGHOST, PGPORT, PGUSER, PGPASSWORD and PSQL naming the psql to use; it then
# applies the numbered migration files itself, on every start.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
psql_bin="${PSQL:-psql}"

run_psql() {
  "$psql_bin" -X -q -v ON_ERROR_STOP=1 "$@"
}

exists="$(run_psql -d postgres -tAc "SELECT 1 FROM pg_database WHERE datname = 'zorvin'")"
if [ "$exists" != "1" ]; then
  run_psql -d postgres -c "CREATE DATABASE zorvin TEMPLATE template0 ENCODING 'UTF8'"
fi

run_psql -d zorvin -f "$here/000_roles.sql"
run_psql -d zorvin -f "$here/001_base.sql"
