"""Salted password hashes with the standard library's scrypt.

Stored form: "scrypt$<n>$<r>$<p>$<salt, base64>$<hash, base64>", so that the
cost can be raised later without invalidating older hashes."""

import base64
import hashlib
import hmac
import secrets

SCHEME = "scrypt"
COST_N = 2**14
BLOCK_R = 8
PARALLEL_P = 1
SALT_BYTES = 16
HASH_BYTES = 32
# scrypt needs 128 * n * r bytes; leave room above that for the larger costs
# an older hash may carry.
MAX_MEMORY = 64 * 1024 * 1024

# Checked against when the account does not exist, so that an unknown e-mail
# costs the same time as a wrong password.
_DUMMY_HASH = None


def _derive(password: str, salt: bytes, n: int, r: int, p: int) -> bytes:
    return hashlib.scrypt(
        password.encode("utf-8"), salt=salt, n=n, r=r, p=p, maxmem=MAX_MEMORY, dklen=HASH_BYTES
    )


def hash_password(password: str) -> str:
    salt = secrets.token_bytes(SALT_BYTES)
    digest = _derive(password, salt, COST_N, BLOCK_R, PARALLEL_P)
    encode = lambda data: base64.b64encode(data).decode("ascii")  # noqa: E731
    return f"{SCHEME}${COST_N}${BLOCK_R}${PARALLEL_P}${encode(salt)}${encode(digest)}"


def verify_password(password: str, stored: str | None) -> bool:
    """Whether the password matches the stored hash; a missing or malformed
    hash never matches, after the same work as a real check."""
    global _DUMMY_HASH
    if stored is None:
        if _DUMMY_HASH is None:
            _DUMMY_HASH = hash_password(secrets.token_hex(16))
        verify_password(password, _DUMMY_HASH)
        return False
    try:
        scheme, n, r, p, salt, digest = stored.split("$")
        if scheme != SCHEME:
            return False
        expected = base64.b64decode(digest, validate=True)
        actual = _derive(password, base64.b64decode(salt, validate=True), int(n), int(r), int(p))
    except (ValueError, TypeError):
        return False
    return hmac.compare_digest(actual, expected)
