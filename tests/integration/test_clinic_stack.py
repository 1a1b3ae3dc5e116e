"""The three services on a real PostgreSQL 15, brought up by the stage harness
with the same stages as the start sequence (keys, database, trust, schema,
sealing, PostgREST, API, web), with the sample clinic application: the
configuration PostgREST gets, the PostgREST stand-in, the backend's sign-in
and desk calls, its file store, and the web frontend."""

import base64
import json
import os
import stat
import subprocess
import sys
import time

import psycopg
import pytest
from psycopg.rows import dict_row
from cryptography.hazmat.primitives.asymmetric import ec

from conftest import as_hub_user, free_port, remove_tree, temp_dir
from services_support import (
    SAMPLE_APP,
    Harness,
    cookie_pieces,
    hub_ports,
    make_tree,
    request,
    request_json,
    seed_clinic,
    session_cookie,
)

# The sample backend's own modules sign test tokens; nothing is cached beside them.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(SAMPLE_APP, "backend"))
from app import accounts as app_accounts  # noqa: E402
from app.tokens import Signer  # noqa: E402

STAGES = ["keys", "postgres", "localauth", "schema", "seal", "postgrest", "api", "web"]
DOCTOR = "doctor@clinic.test"
STAFF = "staff@clinic.test"
CLINIC = "عيادة الاختبار"


class Stack:
    def __init__(self, root, ports, harness):
        self.root = root
        self.data = os.path.join(root, "data")
        self.ports = ports
        self.harness = harness
        self.api = f"http://127.0.0.1:{ports['ZORVIN_API_PORT']}"
        self.rest = f"http://127.0.0.1:{ports['ZORVIN_REST_PORT']}"
        self.web = f"http://127.0.0.1:{ports['ZORVIN_WEB_PORT']}"
        self.secret = self.read("db.key")
        self.passwords = {}

    def read(self, name):
        with open(os.path.join(self.data, name), encoding="utf-8") as f:
            return f.read()

    def db(self):
        return psycopg.connect(
            host="127.0.0.1", port=self.ports["ZORVIN_PG_PORT"], user="postgres",
            password=self.secret, dbname="zorvin", autocommit=True, row_factory=dict_row,
        )

    def sign_in(self, email, password=None):
        return request_json(
            f"{self.api}/auth/v1/token?grant_type=password", "POST",
            {"email": email, "password": self.passwords[email] if password is None else password},
        )

    def token(self, email):
        status, session = self.sign_in(email)
        assert status == 200, session
        return session["access_token"]

    def signer(self):
        return Signer.from_file(os.path.join(self.data, "jwt.pem"))


@pytest.fixture(scope="module")
def stack():
    root = temp_dir("zorvin-stack-")
    make_tree(root)
    ports = hub_ports()
    harness = Harness(os.path.join(root, "tree"), os.path.join(root, "data"), STAGES, env=ports)
    try:
        outcome = harness.wait_ready()
        assert outcome == "ready", harness.log()
        running = Stack(root, ports, harness)
        running.passwords = seed_clinic(ports["ZORVIN_PG_PORT"], running.secret, CLINIC, DOCTOR, STAFF)
        yield running
    finally:
        code = harness.stop()
        pid_file = os.path.join(root, "data", "pg", "postmaster.pid")
        left = os.path.exists(pid_file)
        remove_tree(root)
    assert code == 0
    assert not left


def bearer(token):
    return {"Authorization": f"Bearer {token}"}


def test_postgrest_configuration_byte_for_byte(stack):
    jwk = stack.read("jwt.pub.jwk").strip()
    escaped = jwk.replace("\\", "\\\\").replace('"', '\\"')
    expected = (
        f'db-uri = "postgresql://authenticator:{stack.secret}@127.0.0.1:{stack.ports["ZORVIN_PG_PORT"]}/zorvin"\n'
        'db-schemas = "public"\n'
        'db-anon-role = "anon"\n'
        'db-extra-search-path = "public, extensions"\n'
        f'jwt-secret = "{escaped}"\n'
        'jwt-aud = "authenticated"\n'
        'server-host = "127.0.0.1"\n'
        f'server-port = {stack.ports["ZORVIN_REST_PORT"]}\n'
    )
    with open(os.path.join(stack.data, "postgrest.conf"), "rb") as conf:
        assert conf.read() == expected.encode("utf-8")
    assert stat.S_IMODE(os.stat(os.path.join(stack.data, "postgrest.conf")).st_mode) == 0o600
    assert jwk.startswith('{"alg":"ES256"') and '\\"' in escaped


def test_standin_reads_rows_as_the_tokens_role(stack):
    status, body = request_json(f"{stack.rest}/clinics")
    assert (status, body["code"], body["message"]) == (401, "42501", "permission denied for table clinics")

    for email in (DOCTOR, STAFF):
        status, rows = request_json(f"{stack.rest}/clinics?select=name", headers=bearer(stack.token(email)))
        assert (status, rows) == (200, [{"name": CLINIC}])

    token = stack.token(DOCTOR)
    status, rows = request_json(f"{stack.rest}/clinics", headers=bearer(token))
    assert status == 200 and len(rows) == 1 and rows[0]["data_mode"] == "clinic_only"
    clinic_id = rows[0]["id"]
    status, rows = request_json(f"{stack.rest}/clinics?select=id,name&id=eq.{clinic_id}", headers=bearer(token))
    assert rows == [{"id": clinic_id, "name": CLINIC}]
    status, rows = request_json(f"{stack.rest}/clinics?name=eq.other", headers=bearer(token))
    assert (status, rows) == (200, [])


def test_standin_errors(stack):
    own = stack.signer()
    stranger = Signer(ec.generate_private_key(ec.SECP256R1()))
    now = time.time()
    claims = {"aud": "authenticated", "role": "authenticated", "sub": "00000000-0000-0000-0000-000000000000",
              "exp": int(now) + 60}
    cases = [
        ("/clinics", stranger.sign(claims), 401, "PGRST301", "JWSError JWSInvalidSignature"),
        ("/clinics", own.sign(dict(claims, aud="other")), 401, "PGRST303", "JWT not in audience"),
        ("/clinics", own.sign(dict(claims, exp=int(now) - 1)), 401, "PGRST303", "JWT expired"),
        ("/clinics", "not-a-token", 401, "PGRST301", "JWSError (CompactDecodeError Invalid number of parts)"),
        ("/nothing", own.sign(claims), 404, "PGRST205", "Could not find the table 'public.nothing' in the schema cache"),
        ("/clinics?name=gt.a", own.sign(claims), 400, "PGRST100", '"failed to parse filter (gt.a)"'),
        ("/clinics?id=eq.not-a-uuid", own.sign(claims), 400, "22P02", 'invalid input syntax for type uuid: "not-a-uuid"'),
    ]
    for path, token, status, code, message in cases:
        got, body = request_json(stack.rest + path, headers=bearer(token))
        assert (got, body["code"], body["message"]) == (status, code, message), path
    got, body = request_json(stack.rest + "/clinics", method="POST", body={})
    assert (got, body["code"]) == (405, "PGRST117")


def test_standin_logs_in_with_the_sealed_password(stack):
    with open(os.path.join(stack.data, "postgrest.conf"), encoding="utf-8") as conf:
        text = conf.read()
    wrong = text.replace(stack.secret, "0" * 48).replace(
        f"server-port = {stack.ports['ZORVIN_REST_PORT']}", f"server-port = {free_port()}")
    path = os.path.join(stack.root, "wrong.conf")
    with open(path, "w", encoding="utf-8") as conf:
        conf.write(wrong)
    os.chmod(path, 0o644)
    result = subprocess.run(as_hub_user([os.path.join(SAMPLE_APP, "bin", "postgrest"), path]),
                            capture_output=True, text=True, timeout=30)
    assert result.returncode == 1
    assert 'password authentication failed for user "authenticator"' in result.stderr


def test_sign_in(stack):
    for email, password in ((DOCTOR, "wrong"), ("nobody@clinic.test", "x")):
        status, body = stack.sign_in(email, password)
        assert (status, body) == (400, {"error": "invalid_grant", "error_description": "Invalid login credentials",
                                        "msg": "Invalid login credentials"})
    status, body = request_json(f"{stack.api}/auth/v1/token?grant_type=password", "POST", {"email": DOCTOR})
    assert (status, body["error"]) == (400, "invalid_request")

    status, session = stack.sign_in("  " + DOCTOR.upper() + " ", stack.passwords[DOCTOR])
    assert status == 200
    assert session["user"]["email"] == DOCTOR and session["token_type"] == "bearer"
    header, payload, _ = session["access_token"].split(".")
    decode = lambda part: json.loads(base64.urlsafe_b64decode(part + "=" * (-len(part) % 4)))  # noqa: E731
    assert decode(header)["alg"] == "ES256"
    assert decode(payload)["aud"] == "authenticated" and decode(payload)["role"] == "authenticated"

    refresh = f"{stack.api}/auth/v1/token?grant_type=refresh_token"
    status, renewed = request_json(refresh, "POST", {"refresh_token": session["refresh_token"]})
    assert status == 200 and renewed["refresh_token"] != session["refresh_token"]
    status, body = request_json(refresh, "POST", {"refresh_token": session["refresh_token"]})
    assert (status, body["error_description"]) == (400, "Invalid Refresh Token")


def test_bootstrap(stack):
    status, body = request_json(f"{stack.api}/auth/bootstrap")
    assert (status, body["msg"]) == (401, "This endpoint requires a Bearer token")

    status, doctor = request_json(f"{stack.api}/auth/bootstrap", headers=bearer(stack.token(DOCTOR)))
    assert status == 200
    assert doctor["user"]["email"] == DOCTOR and doctor["access_status"] == "approved"
    assert doctor["clinic"]["name"] == CLINIC and doctor["home_clinic_id"] == doctor["clinic"]["id"]
    assert doctor["staff_me"]["is_managing_doctor"] is True and doctor["staff_me"]["role"] == "doctor"
    assert doctor["staff_me"]["clinic_id"] == doctor["clinic"]["id"] and doctor["branding"] is None

    status, staff = request_json(f"{stack.api}/auth/bootstrap", headers=bearer(stack.token(STAFF)))
    assert staff["staff_me"]["is_managing_doctor"] is False and staff["staff_me"]["role"] == "nurse"
    assert staff["clinic"]["id"] == doctor["clinic"]["id"]

    with stack.db() as db:
        pending = app_accounts.create_account(db, "pending@clinic.test", "pw-pending", "x")
        db.execute("UPDATE public.profiles SET access_status = 'pending' WHERE id = %s", (pending,))
        db.execute("UPDATE public.clinics SET brand = 'korel' WHERE id = %s", (doctor["clinic"]["id"],))
    try:
        pending_token = stack.sign_in("pending@clinic.test", "pw-pending")[1]["access_token"]
        status, body = request_json(f"{stack.api}/auth/bootstrap", headers=bearer(pending_token))
        assert (body["access_status"], body["clinic"]) == ("pending", None)
        status, body = request_json(f"{stack.api}/auth/bootstrap", headers=bearer(stack.token(DOCTOR)))
        assert body["branding"]["primary_color"] == "#2e5e96"
    finally:
        with stack.db() as db:
            db.execute("UPDATE public.clinics SET brand = 'zorvin'")


def test_role_status_and_sync(stack):
    status, role = request_json(f"{stack.api}/hub/role")
    assert status == 200 and role["role"] == "main" and role["title"] == "الكمبيوتر الرئيسي" and role["computer_name"]
    status, link = request_json(f"{stack.api}/hub/status")
    assert status == 200 and set(link) == {"sync_status", "sync_error", "pending", "last_pulled_at"}
    status, body = request_json(f"{stack.api}/hub/sync", "POST")
    assert (status, body) == (200, {"ok": True})
    status, link = request_json(f"{stack.api}/hub/status")
    assert (link["sync_status"], link["sync_error"], link["pending"]) == ("ok", None, 0)
    assert link["last_pulled_at"]


def test_floor_and_hand_over(stack):
    doctor, staff = stack.token(DOCTOR), stack.token(STAFF)
    status, body = request_json(f"{stack.api}/hub/floor")
    assert status == 401
    status, floor = request_json(f"{stack.api}/hub/floor", headers=dict(bearer(staff), **{"X-Forwarded-For": "10.9.8.7"}))
    assert status == 200 and floor["main"] is True and floor["backups"] == [] and floor["backups_offline"] is False
    assert {"name": "موظف العيادة", "email": STAFF, "role": "nurse", "here": False, "address": "10.9.8.7"} in floor["devices"]

    move = f"{stack.api}/hub/computer/move"
    assert request_json(move, "POST", {"offer_id": "x"}, bearer(staff))[0] == 403
    assert request_json(move, "POST", {"offer_id": "00000000-0000-0000-0000-000000000000"}, bearer(doctor))[0] == 404
    with stack.db() as db:
        clinic = db.execute("SELECT id, user_id FROM public.clinics").fetchone()
        offer = db.execute(
            "INSERT INTO public.devices (clinic_id, name, kind, registered_by) VALUES (%s, 'reception-pc', 'hub', %s)"
            " RETURNING id::text AS id", (clinic["id"], clinic["user_id"])).fetchone()["id"]
    try:
        status, floor = request_json(f"{stack.api}/hub/floor", headers=bearer(doctor))
        assert floor["backups"] == [{"id": offer, "computer_name": "reception-pc", "full_name": "الطبيب المسؤول"}]
        assert any(d["email"] == DOCTOR and d["here"] for d in floor["devices"])
        assert request_json(move, "POST", {"offer_id": offer}, bearer(doctor)) == (200, {"ok": True})
        assert request_json(f"{stack.api}/hub/role")[1]["title"] == "كمبيوتر احتياطي"
        status, floor = request_json(f"{stack.api}/hub/floor", headers=bearer(doctor))
        assert floor["main"] is False
        assert request_json(move, "POST", {"offer_id": offer}, bearer(doctor))[0] == 409
    finally:
        with stack.db() as db:
            db.execute("DELETE FROM public.hub_settings WHERE key = 'computer'")
            db.execute("DELETE FROM public.devices WHERE kind = 'hub'")


def test_file_store(stack):
    token = stack.token(STAFF)
    url = f"{stack.api}/storage/v1/object/records/patients/1/scan.pdf"
    assert request(url, "POST", b"%PDF-1", {})[0] == 401
    assert request_json(url, "POST", b"%PDF-1", bearer(token)) == (200, {"Key": "records/patients/1/scan.pdf"})
    assert request(url, "POST", b"again", bearer(token))[0] == 409
    assert request(url, "POST", b"%PDF-2", dict(bearer(token), **{"x-upsert": "true"}))[0] == 200
    status, headers, payload = request(url, headers=bearer(token))
    assert (status, headers["Content-Type"], payload) == (200, "application/pdf", b"%PDF-2")
    files = os.path.join(stack.data, "files")
    assert stat.S_IMODE(os.stat(files).st_mode) == 0o700
    assert stat.S_IMODE(os.stat(os.path.join(files, "records", "patients", "1", "scan.pdf")).st_mode) == 0o600
    for bad in ("records/%2e%2e/%2e%2e/db.key", "records/a/%2e%2e/%2e%2e/%2e%2e/db.key", "records/a//b"):
        status, body = request_json(f"{stack.api}/storage/v1/object/{bad}", headers=bearer(token))
        assert (status, body["error"]) == (400, "invalid_key"), bad
    assert request_json(url, "DELETE", None, bearer(token)) == (200, {"message": "Successfully deleted"})
    assert request_json(url, headers=bearer(token))[0] == 404


def test_backend_answers_health_and_config(stack):
    assert request_json(f"{stack.api}/health") == (200, {"status": "ok", "version": "2026.11.30.1"})
    assert request_json(f"{stack.api}/auth/v1/hub-config") == (200, {"anon_key": ""})


def test_frontend_pages(stack):
    status, headers, page = request(f"{stack.web}/login")
    assert status == 200 and headers["Content-Type"] == "text/html; charset=utf-8"
    assert b'<html lang="ar" dir="rtl">' in page and "كلمة المرور".encode() in page
    status, headers, _ = request(f"{stack.web}/dashboard/")
    assert (status, headers["Location"]) == (302, "/login")

    _, session = stack.sign_in(DOCTOR)
    cookie = session_cookie(session)
    status, _, page = request(f"{stack.web}/dashboard/x/my-clinic", headers={"Cookie": f"zorvin-auth={cookie}"})
    assert status == 200 and DOCTOR.encode() in page and "عيادتي".encode() in page

    # A session too long for one cookie comes in numbered pieces.
    long_session = dict(session, user=dict(session["user"], padding="x" * 4000))
    encoded = session_cookie(long_session)
    pieces = cookie_pieces(encoded, 3180)
    assert len(pieces) > 1
    cookies = "; ".join(f"zorvin-auth.{i}={piece}" for i, piece in enumerate(pieces))
    status, _, page = request(f"{stack.web}/dashboard", headers={"Cookie": "other=1; " + cookies})
    assert status == 200 and DOCTOR.encode() in page

    status, headers, image = request(f"{stack.web}/brands/korel-mark.jpg")
    assert (status, headers["Content-Type"], image[:3]) == (200, "image/jpeg", b"\xff\xd8\xff")
    status, _, page = request(f"{stack.web}/no/such/page")
    assert status == 404 and "الصفحة غير موجودة".encode() in page
