"""Creates a clinic with its managing doctor and one staff member, each with a
generated password that is printed once and stored only as a hash.

    ZORVIN_DB_DSN=... python -m app.seed --clinic NAME --doctor EMAIL --staff EMAIL

Does nothing when the doctor's account already exists."""

import argparse
import os
import secrets
import sys

from . import accounts
from .db import Database

PASSWORD_BYTES = 12
STAFF_ROLE = "nurse"


def seed(db, clinic: str, doctor: tuple[str, str], staff: tuple[str, str]) -> dict | None:
    """The created accounts with their passwords, or None when the doctor
    exists already."""
    exists = db.execute("SELECT 1 FROM auth.accounts WHERE lower(email) = lower(%s)", (doctor[0],)).fetchone()
    if exists:
        return None
    created = {}
    doctor_password = secrets.token_urlsafe(PASSWORD_BYTES)
    doctor_id = accounts.create_account(db, doctor[0], doctor_password, doctor[1])
    clinic_id = db.execute(
        "INSERT INTO public.clinics (user_id, name) VALUES (%s, %s) RETURNING id", (doctor_id, clinic)
    ).fetchone()["id"]
    db.execute(
        "INSERT INTO public.clinic_staff (clinic_id, user_id, role, is_managing_doctor)"
        " VALUES (%s, %s, 'doctor', true)",
        (clinic_id, doctor_id),
    )
    created[doctor[0]] = doctor_password
    staff_password = secrets.token_urlsafe(PASSWORD_BYTES)
    staff_id = accounts.create_account(db, staff[0], staff_password, staff[1], created_via="clinic")
    db.execute(
        "INSERT INTO public.clinic_staff (clinic_id, user_id, role, invited_by, invited_at)"
        " VALUES (%s, %s, %s, %s, now())",
        (clinic_id, staff_id, STAFF_ROLE, doctor_id),
    )
    created[staff[0]] = staff_password
    return created


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(prog="python -m app.seed", description=__doc__.splitlines()[0])
    parser.add_argument("--clinic", required=True)
    parser.add_argument("--doctor", required=True, help="the managing doctor's e-mail")
    parser.add_argument("--doctor-name", default="الطبيب المسؤول")
    parser.add_argument("--staff", required=True, help="the staff member's e-mail")
    parser.add_argument("--staff-name", default="موظف العيادة")
    args = parser.parse_args(argv)
    dsn = os.environ.get("ZORVIN_DB_DSN", "")
    if not dsn:
        print("seed: ZORVIN_DB_DSN is not set", file=sys.stderr)
        return 1
    with Database(dsn).transaction() as db:
        created = seed(db, args.clinic, (args.doctor, args.doctor_name), (args.staff, args.staff_name))
    if created is None:
        print(f"The clinic of {args.doctor} exists already; its passwords were shown when it was created.")
        return 0
    print(f"Created the clinic {args.clinic!r}. Passwords are shown only this once:")
    for email, password in created.items():
        print(f"  {email}  {password}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
