"""The database steps of the start sequence against a real PostgreSQL 15 and
the sample clinic schema: first start, later starts, a lost secret, a server
that already runs, failing schema files, and the secret kept out of every
command line and of the server log."""

import json
import os
import re
import shutil
import stat
import subprocess

import pytest

from conftest import as_hub_user, free_port, give_to_hub_user, run_to_end

HERE = os.path.dirname(os.path.abspath(__file__))
MAKE_PG_TREE = os.path.join(HERE, "..", "support", "make-pg-tree")
SAMPLE_SCHEMA = os.path.join(HERE, "..", "..", "sample-app", "schema")

MIGRATIONS = [
    "002_hub.sql", "005_invoice_payments.sql", "006_medlab.sql", "007_doctor_certificates.sql",
    "008_doctor_approval.sql", "009_korel_skip_doctor_approval.sql", "010_patient_archive.sql",
    "011_staff_not_signup.sql", "012_clinic_only.sql", "013_medicine_library.sql",
    "014_invoice_item_services.sql", "015_doctor_service_prices.sql", "017_presence.sql",
    "003_sync.sql", "004_sync_capture.sql",
]

SEALED_RULES = (
    "# Only this computer can reach the clinic database.\n"
    "local all all scram-sha-256\n"
    "host all all 127.0.0.1/32 scram-sha-256\n"
    "host all all ::1/128 scram-sha-256\n"
)

FIRST_RUN_LINE = "applying the clinic schema (first run)"
UNLOCK_LINE = "unlocking unsealed local database for first-run setup"


def stages_binary():
    path = os.environ.get("ZORVIN_DB_STAGES_BIN")
    if not path:
        pytest.fail("ZORVIN_DB_STAGES_BIN is not set; run the tests through ctest")
    return path


class Clinic:
    """One data directory with its cluster, a recording PostgreSQL tree and a
    copy of the sample schema that a test may change."""

    def __init__(self, root):
        self.root = root
        self.pg = os.path.join(root, "pgsql")
        self.record = os.path.join(root, "calls")
        self.schema = os.path.join(root, "schema")
        self.data = os.path.join(root, "data")
        self.port = free_port()
        subprocess.run([MAKE_PG_TREE, self.pg, self.record], check=True)
        shutil.copytree(SAMPLE_SCHEMA, self.schema)
        give_to_hub_user(root)

    def start(self):
        """Runs the database steps as the hub would; the completed process."""
        env = {k: v for k, v in os.environ.items() if not k.startswith("PG")}
        env.pop("TMPDIR", None)
        argv = [stages_binary(), self.pg, self.schema, self.data, str(self.port)]
        return run_to_end(as_hub_user(argv), 120, env=env)

    def started(self):
        result = self.start()
        assert result.returncode == 0, result.stderr
        return result

    def stop(self):
        subprocess.run(as_hub_user([os.path.join(self.pg, "bin", "pg_ctl"), "-D",
                                    os.path.join(self.data, "pg"), "stop", "-m", "fast"]),
                       capture_output=True, timeout=60)

    def calls(self):
        """Every recorded run: the program name followed by its arguments."""
        with open(self.record, encoding="utf-8") as f:
            return [line.split("\x1f") for line in f.read().splitlines()]

    def forget_calls(self):
        open(self.record, "w").close()

    def file(self, *names):
        with open(os.path.join(self.data, *names), encoding="utf-8") as f:
            return f.read()

    def secret(self):
        return self.file("db.key")

    def psql(self, sql, user="postgres", password=None, db="zorvin"):
        env = {k: v for k, v in os.environ.items() if not k.startswith("PG")}
        if password is not None:
            env["PGPASSWORD"] = password
        argv = [os.path.join(self.pg, "bin", "psql"), "-X", "-w", "-h", "127.0.0.1", "-p",
                str(self.port), "-U", user, "-d", db, "-tAc", sql]
        return subprocess.run(as_hub_user(argv), env=env, capture_output=True, text=True,
                              timeout=60)

    def schema_dump(self):
        argv = [os.path.join(self.pg, "bin", "pg_dump"), "-s", "-h", "127.0.0.1", "-p",
                str(self.port), "-U", "postgres", "zorvin"]
        env = dict(os.environ, PGPASSWORD=self.secret())
        out = subprocess.run(as_hub_user(argv), env=env, capture_output=True, text=True,
                             check=True, timeout=60).stdout
        # pg_dump marks its output with a random key on these lines.
        return [line for line in out.splitlines() if not line.startswith(("\\restrict",
                                                                           "\\unrestrict"))]


@pytest.fixture
def clinic(hub_tmp):
    c = Clinic(hub_tmp)
    yield c
    c.stop()


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def migration_runs(output):
    """The migration files that the hub's psql went into, in order: it prints a
    line naming each before the file."""
    mark = "applying migration "
    return [line[len(mark):] for line in output.splitlines() if line.startswith(mark)]


def check_first_start(clinic):
    result = clinic.started()
    assert result.stderr.splitlines().count(FIRST_RUN_LINE) == 1

    assert mode(os.path.join(clinic.data, "pg")) == 0o700
    initdb = [c for c in clinic.calls() if c[0] == "initdb"]
    assert len(initdb) == 1 and "--locale=C" in initdb[0]

    secret = clinic.secret()
    assert re.fullmatch(r"[0-9a-f]{48}", secret)
    assert mode(os.path.join(clinic.data, "db.key")) == 0o600
    for name, expected in (("jwt.pem", 0o600), ("jwt.pub.pem", 0o644), ("jwt.pub.jwk", 0o644)):
        assert mode(os.path.join(clinic.data, name)) == expected, name
    jwk_text = clinic.file("jwt.pub.jwk")
    assert list(json.loads(jwk_text)) == ["alg", "crv", "kid", "kty", "use", "x", "y"]
    assert not jwk_text.endswith("\n")

    assert clinic.file("pg", "pg_hba.conf") == SEALED_RULES
    assert migration_runs(result.stdout) == MIGRATIONS

    assert clinic.psql("SELECT 1", password=secret).stdout == "1\n"
    assert clinic.psql("SELECT current_user", user="authenticator",
                       password=secret).stdout == "authenticator\n"
    refused = clinic.psql("SELECT 1")
    assert refused.returncode != 0
    assert "no password supplied" in refused.stderr


def check_running_server_is_only_reloaded(clinic):
    clinic.forget_calls()
    clinic.started()
    pg_ctl = [c[3:] for c in clinic.calls() if c[0] in ("pg_ctl", "initdb")]
    assert pg_ctl == [["status"], ["reload"]]


def check_later_start(clinic):
    secret = clinic.secret()
    keys = {name: clinic.file(name) for name in ("jwt.pem", "jwt.pub.pem", "jwt.pub.jwk")}
    seeded = clinic.psql(
        "INSERT INTO auth.accounts (id, email, password_hash) VALUES"
        " ('00000000-0000-0000-0000-00000000000a', 'owner@clinic.test', 'x'),"
        " ('00000000-0000-0000-0000-00000000000b', 'visitor@clinic.test', 'x');"
        "INSERT INTO public.profiles (id) VALUES"
        " ('00000000-0000-0000-0000-00000000000a'), ('00000000-0000-0000-0000-00000000000b');"
        "INSERT INTO public.clinics (user_id, name) VALUES"
        " ('00000000-0000-0000-0000-00000000000a', 'Clinic');", password=secret)
    assert seeded.returncode == 0, seeded.stderr
    before = clinic.schema_dump()

    clinic.stop()
    clinic.forget_calls()
    result = clinic.started()

    assert FIRST_RUN_LINE not in result.stderr
    assert migration_runs(result.stdout) == MIGRATIONS
    assert clinic.schema_dump() == before  # every migration left the database as it was
    assert {name: clinic.file(name) for name in keys} == keys
    assert clinic.secret() == secret
    statuses = clinic.psql("SELECT email, access_status FROM public.profiles"
                           " JOIN auth.accounts USING (id) ORDER BY email", password=secret)
    assert statuses.stdout == "owner@clinic.test|approved\nvisitor@clinic.test|pending\n"


def check_lost_secret_rekeys_the_cluster(clinic):
    old = clinic.secret()
    clinic.stop()
    os.remove(os.path.join(clinic.data, "db.key"))

    result = clinic.started()
    assert UNLOCK_LINE in result.stderr.splitlines()
    new = clinic.secret()
    assert new != old
    assert clinic.file("pg", "pg_hba.conf") == SEALED_RULES
    assert clinic.psql("SELECT 1", password=new).stdout == "1\n"
    assert clinic.psql("SELECT 1", password=old).returncode != 0

    clinic.stop()
    again = clinic.started()
    assert UNLOCK_LINE not in again.stderr


def test_clinic_database_from_first_start_on(clinic):
    # One cluster through the starts of its life: initdb takes seconds.
    check_first_start(clinic)
    check_running_server_is_only_reloaded(clinic)
    check_later_start(clinic)
    check_lost_secret_rekeys_the_cluster(clinic)


def test_secret_stays_out_of_command_lines_and_the_server_log(clinic):
    # A schema without the API's login role makes the password change fail.
    roles = os.path.join(clinic.schema, "000_roles.sql")
    with open(roles, encoding="utf-8") as f:
        text = f.read()
    text = text.replace("CREATE ROLE authenticator LOGIN NOINHERIT;", "NULL;")
    text = text.replace("GRANT anon TO authenticator;", "")
    text = text.replace("GRANT authenticated TO authenticator;", "")
    with open(roles, "w", encoding="utf-8") as f:
        f.write(text)

    result = clinic.start()
    assert result.returncode == 1
    assert result.stderr.splitlines()[-1] == "sealDatabase: exit status 3"

    secret = clinic.secret()
    calls = clinic.calls()
    assert any(c[0] == "psql" for c in calls)
    assert not [c for c in calls if any(secret in arg for arg in c)]
    log = clinic.file("postgres.log")
    assert 'role "authenticator" does not exist' in log
    assert secret not in log
    assert "SCRAM-SHA-256$" not in log


def test_failing_migration_stops_the_list_and_missing_ones_are_skipped(clinic):
    os.remove(os.path.join(clinic.schema, "009_korel_skip_doctor_approval.sql"))
    medlab = os.path.join(clinic.schema, "006_medlab.sql")
    shutil.move(medlab, medlab + ".good")
    with open(medlab, "w", encoding="utf-8") as f:
        f.write("SELECT 1 / 0;\n")
    give_to_hub_user(clinic.root)

    failed = clinic.start()
    assert failed.returncode == 1
    assert failed.stderr.splitlines()[-1] == "ensureSchema: 006_medlab.sql: exit status 3"
    assert migration_runs(failed.stdout) == MIGRATIONS[:3]

    shutil.move(medlab + ".good", medlab)
    started = clinic.started()
    assert migration_runs(started.stdout) == [
        name for name in MIGRATIONS if name != "009_korel_skip_doctor_approval.sql"]


def test_failing_initdb_reports_its_last_twenty_lines(clinic):
    initdb = os.path.join(clinic.pg, "bin", "initdb")
    with open(initdb, "w", encoding="utf-8") as f:
        f.write("#!/bin/sh\nfor i in $(seq 1 35); do echo \"initdb line $i\"; done\nexit 1\n")
    result = clinic.start()
    assert result.returncode == 1
    expected = "startPostgres: initdb: exit status 1: initdb line 16\n" + "\n".join(
        f"initdb line {i}" for i in range(17, 36)) + "\n"
    assert result.stderr == expected
    # The output also reached the children's output stream, whole.
    assert result.stdout == "".join(f"initdb line {i}\n" for i in range(1, 36))
