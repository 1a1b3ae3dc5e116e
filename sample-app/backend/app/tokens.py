"""Access tokens: compact JWS with ES256, signed with the P-256 key whose
PKCS #8 PEM file the hub names in ZORVIN_JWT_PRIVATE_KEY_FILE. PostgREST
verifies the same tokens with the public half, so the audience and the claims
follow what it expects ("aud", "role", "sub", "exp")."""

import base64
import json
import time

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import (
    decode_dss_signature,
    encode_dss_signature,
)

AUDIENCE = "authenticated"
ROLE = "authenticated"
KEY_ID = "zorvin-hub"
LIFETIME_SECONDS = 3600
# An ES256 signature is r and s, each 32 bytes big-endian, side by side.
COORDINATE_BYTES = 32


class TokenError(Exception):
    """A token that is malformed, badly signed, expired or for someone else."""


def b64url(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def b64url_decode(text: str) -> bytes:
    try:
        return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))
    except (ValueError, TypeError) as error:
        raise TokenError("malformed token") from error


def _segment(data: dict) -> str:
    return b64url(json.dumps(data, separators=(",", ":"), sort_keys=True).encode("utf-8"))


class Signer:
    """Signs and verifies the clinic's access tokens."""

    def __init__(self, private_key: ec.EllipticCurvePrivateKey):
        if not isinstance(private_key, ec.EllipticCurvePrivateKey) or not isinstance(
            private_key.curve, ec.SECP256R1
        ):
            raise ValueError("the signing key is not a P-256 key")
        self._key = private_key
        self._public = private_key.public_key()

    @classmethod
    def from_file(cls, path: str) -> "Signer":
        with open(path, "rb") as key_file:
            key = serialization.load_pem_private_key(key_file.read(), password=None)
        return cls(key)

    def issue(self, subject: str, email: str, now: float | None = None) -> tuple[str, dict]:
        """A token for the account and its claims."""
        issued = int(time.time() if now is None else now)
        claims = {
            "aud": AUDIENCE,
            "email": email,
            "exp": issued + LIFETIME_SECONDS,
            "iat": issued,
            "role": ROLE,
            "sub": subject,
        }
        return self.sign(claims), claims

    def sign(self, claims: dict) -> str:
        signing_input = _segment({"alg": "ES256", "kid": KEY_ID, "typ": "JWT"}) + "." + _segment(claims)
        der = self._key.sign(signing_input.encode("ascii"), ec.ECDSA(hashes.SHA256()))
        r, s = decode_dss_signature(der)
        raw = r.to_bytes(COORDINATE_BYTES, "big") + s.to_bytes(COORDINATE_BYTES, "big")
        return signing_input + "." + b64url(raw)

    def verify(self, token: str, now: float | None = None) -> dict:
        """The claims of a token this key signed for the clinic, still valid."""
        parts = token.split(".")
        if len(parts) != 3:
            raise TokenError("malformed token")
        try:
            header = json.loads(b64url_decode(parts[0]))
            claims = json.loads(b64url_decode(parts[1]))
        except ValueError as error:
            raise TokenError("malformed token") from error
        if not isinstance(header, dict) or header.get("alg") != "ES256" or not isinstance(claims, dict):
            raise TokenError("unsupported token")
        raw = b64url_decode(parts[2])
        if len(raw) != 2 * COORDINATE_BYTES:
            raise TokenError("bad signature")
        der = encode_dss_signature(
            int.from_bytes(raw[:COORDINATE_BYTES], "big"), int.from_bytes(raw[COORDINATE_BYTES:], "big")
        )
        try:
            self._public.verify(der, (parts[0] + "." + parts[1]).encode("ascii"), ec.ECDSA(hashes.SHA256()))
        except InvalidSignature as error:
            raise TokenError("bad signature") from error
        current = time.time() if now is None else now
        expires = claims.get("exp")
        if not isinstance(expires, (int, float)) or expires <= current:
            raise TokenError("token expired")
        audience = claims.get("aud")
        audiences = audience if isinstance(audience, list) else [audience]
        if AUDIENCE not in audiences:
            raise TokenError("token is not for this clinic")
        if not isinstance(claims.get("sub"), str):
            raise TokenError("token names no account")
        return claims
