"""Sign-in accounts (auth.accounts), their sessions, and what an account may
see of its clinic."""

import datetime
import hashlib
import secrets
import time

from . import passwords
from .tokens import LIFETIME_SECONDS, Signer

REFRESH_TOKEN_BYTES = 32
REFRESH_LIFETIME = datetime.timedelta(days=30)

# The colours of the Korel brand; other clinics use the application's own.
KOREL_BRANDING = {
    "name": "korel",
    "primary_color": "#2e5e96",
    "secondary_color": "#cdb992",
    "sidebar_color": "#0a2b4c",
    "logo_url": "/brands/korel-mark.jpg",
}


class SignInError(Exception):
    """A refused sign-in: wrong credentials, a disabled account, a used token."""

    def __init__(self, error: str, description: str):
        super().__init__(description)
        self.error = error
        self.description = description


def _refresh_hash(token: str) -> str:
    return hashlib.sha256(token.encode("utf-8")).hexdigest()


def _session(db, signer: Signer, account: dict) -> dict:
    """A new access token and refresh token for the account, as the session
    object that clients keep whole."""
    now = time.time()
    access_token, claims = signer.issue(str(account["id"]), account["email"], now=now)
    refresh_token = secrets.token_urlsafe(REFRESH_TOKEN_BYTES)
    db.execute(
        "INSERT INTO auth.refresh_tokens (account_id, token_hash, expires_at) VALUES (%s, %s, now() + %s)",
        (account["id"], _refresh_hash(refresh_token), REFRESH_LIFETIME),
    )
    db.execute("UPDATE auth.accounts SET last_sign_in_at = now() WHERE id = %s", (account["id"],))
    return {
        "access_token": access_token,
        "token_type": "bearer",
        "expires_in": LIFETIME_SECONDS,
        "expires_at": claims["exp"],
        "refresh_token": refresh_token,
        "user": {"id": str(account["id"]), "email": account["email"], "aud": claims["aud"], "role": claims["role"]},
    }


def password_grant(db, signer: Signer, email: str, password: str) -> dict:
    account = db.execute(
        "SELECT id, email, password_hash, disabled_at FROM auth.accounts WHERE lower(email) = lower(%s)",
        (email,),
    ).fetchone()
    matches = passwords.verify_password(password, account["password_hash"] if account else None)
    if not matches or account["disabled_at"] is not None:
        raise SignInError("invalid_grant", "Invalid login credentials")
    return _session(db, signer, account)


def refresh_grant(db, signer: Signer, refresh_token: str) -> dict:
    """A new session for an unused, unexpired refresh token, which is used up."""
    account = db.execute(
        "UPDATE auth.refresh_tokens t SET revoked_at = now() FROM auth.accounts a"
        " WHERE t.token_hash = %s AND t.revoked_at IS NULL AND t.expires_at > now()"
        "   AND a.id = t.account_id AND a.disabled_at IS NULL"
        " RETURNING a.id, a.email",
        (_refresh_hash(refresh_token),),
    ).fetchone()
    if account is None:
        raise SignInError("invalid_grant", "Invalid Refresh Token")
    return _session(db, signer, account)


def create_account(db, email: str, password: str, full_name: str, created_via: str = "signup") -> str:
    """A confirmed, approved account with its profile; gives its id."""
    row = db.execute(
        "INSERT INTO auth.accounts (email, password_hash, email_confirmed, created_via)"
        " VALUES (%s, %s, true, %s) RETURNING id",
        (email, passwords.hash_password(password), created_via),
    ).fetchone()
    db.execute(
        "INSERT INTO public.profiles (id, full_name, access_status) VALUES (%s, %s, 'approved')",
        (row["id"], full_name),
    )
    return str(row["id"])


def membership(db, account_id: str) -> dict | None:
    """The account's home clinic and its place there: the clinic it owns, else
    the first clinic where it is active staff. None without a clinic."""
    return db.execute(
        "SELECT c.id AS clinic_id, c.name AS clinic_name, c.brand, c.data_mode,"
        "       (c.user_id = p.id) AS owner,"
        "       s.id AS staff_id, s.role, s.is_managing_doctor"
        " FROM public.profiles p"
        " JOIN public.clinics c ON c.user_id = p.id"
        "   OR c.id IN (SELECT clinic_id FROM public.clinic_staff WHERE user_id = p.id AND active)"
        " LEFT JOIN public.clinic_staff s ON s.clinic_id = c.id AND s.user_id = p.id AND s.active"
        " WHERE p.id = %s"
        " ORDER BY (c.user_id = p.id) DESC, c.created_at, c.id"
        " LIMIT 1",
        (account_id,),
    ).fetchone()


def bootstrap(db, account_id: str) -> dict:
    """Who the account is and where it works, as the clinic screens and the
    desk need it right after sign-in."""
    person = db.execute(
        "SELECT a.id, a.email, p.full_name, coalesce(p.access_status, 'pending') AS access_status"
        " FROM auth.accounts a LEFT JOIN public.profiles p ON p.id = a.id WHERE a.id = %s",
        (account_id,),
    ).fetchone()
    if person is None:
        return None
    place = membership(db, account_id)
    answer = {
        "user": {"id": str(person["id"]), "email": person["email"]},
        "access_status": person["access_status"],
        "clinic": None,
        "staff_me": None,
        "home_clinic_id": None,
        "branding": None,
    }
    if place is None:
        return answer
    clinic_id = str(place["clinic_id"])
    answer["clinic"] = {
        "id": clinic_id,
        "name": place["clinic_name"],
        "brand": place["brand"],
        "data_mode": place["data_mode"],
    }
    answer["home_clinic_id"] = clinic_id
    if place["staff_id"] is not None:
        answer["staff_me"] = {
            "id": str(place["staff_id"]),
            "clinic_id": clinic_id,
            "full_name": person["full_name"],
            "role": place["role"],
            "is_managing_doctor": place["is_managing_doctor"],
        }
    if place["brand"] == "korel":
        answer["branding"] = dict(KOREL_BRANDING)
    return answer
