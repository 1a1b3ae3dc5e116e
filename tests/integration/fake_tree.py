"""An installation tree of stand-ins for tests of the hub's own behaviour:
PostgreSQL's programs are shell scripts that fail or do what a test says, so
the start sequence stops at the database stage without a real cluster."""

import os

FAILING_TOOL = "#!/bin/sh\nexit 1\n"


def write(path, content, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(content)
    os.chmod(path, mode)


def fake_installation(base, pg_ctl):
    """Builds base/root with the given pg_ctl script and base/data with an
    existing cluster marker; gives (root, data)."""
    root = os.path.join(base, "root")
    write(os.path.join(root, "pgsql", "bin", "pg_ctl"), pg_ctl, 0o755)
    for tool in ("initdb", "postgres", "psql"):
        write(os.path.join(root, "pgsql", "bin", tool), FAILING_TOOL, 0o755)
    write(os.path.join(root, "bin", "postgrest"), FAILING_TOOL, 0o755)
    for folder in ("pgsql/lib", "pgsql/share", "backend", "frontend", "schema"):
        os.makedirs(os.path.join(root, folder), exist_ok=True)
    data = os.path.join(base, "data")
    write(os.path.join(data, "pg", "PG_VERSION"), "15\n")
    write(os.path.join(data, "pg", "global", "pg_control"), "c" * 8192)
    write(os.path.join(data, "pg", "zorvin-cluster-made"), "")
    os.chmod(data, 0o700)
    return root, data
