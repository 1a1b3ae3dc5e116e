"""Adds the browser tests' accounts to a running demo clinic, with the sample
backend's own account functions: an account still pending approval in the
demo clinic, a staff member whose e-mail makes the signed-in session long,
and a managing doctor of a Korel clinic whose name holds markup.

Run from the backend folder with its Python and ZORVIN_DB_DSN set; reads a
JSON object on standard input:

    {"demo_doctor": EMAIL, "pending": [EMAIL, PASSWORD],
     "long": [EMAIL, PASSWORD], "korel": [EMAIL, PASSWORD, CLINIC NAME]}
"""

import json
import os
import sys

from app import accounts
from app.db import Database


def staff(db, clinic_id, account_id, role, managing=False):
    db.execute(
        "INSERT INTO public.clinic_staff (clinic_id, user_id, role, is_managing_doctor) VALUES (%s, %s, %s, %s)",
        (clinic_id, account_id, role, managing),
    )


def main():
    wanted = json.load(sys.stdin)
    with Database(os.environ["ZORVIN_DB_DSN"]).transaction() as db:
        demo = db.execute(
            "SELECT c.id FROM public.clinics c JOIN auth.accounts a ON a.id = c.user_id WHERE a.email = %s",
            (wanted["demo_doctor"],),
        ).fetchone()["id"]

        email, password = wanted["pending"]
        pending = accounts.create_account(db, email, password, "حساب بانتظار الموافقة", created_via="clinic")
        db.execute("UPDATE public.profiles SET access_status = 'pending' WHERE id = %s", (pending,))
        staff(db, demo, pending, "reception")

        email, password = wanted["long"]
        staff(db, demo, accounts.create_account(db, email, password, "حساب طويل", created_via="clinic"), "accountant")

        email, password, name = wanted["korel"]
        owner = accounts.create_account(db, email, password, "د. كريم")
        clinic = db.execute(
            "INSERT INTO public.clinics (user_id, name) VALUES (%s, %s) RETURNING id", (owner, name)
        ).fetchone()["id"]
        db.execute("UPDATE public.clinics SET brand = 'korel' WHERE id = %s", (clinic,))
        staff(db, clinic, owner, "doctor", managing=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
