"""The clinic application's API backend: sign-in, the desk's calls about this
computer, and the file store. Run by uvicorn as app.main:app behind the hub's
front door, which strips "/api" from the paths it forwards here."""

import functools
import logging

import psycopg
from starlette.applications import Starlette
from starlette.concurrency import run_in_threadpool
from starlette.middleware import Middleware
from starlette.middleware.cors import CORSMiddleware
from starlette.requests import Request
from starlette.responses import FileResponse, JSONResponse
from starlette.routing import Route

from . import accounts, floor
from .config import Settings, from_environment
from .db import Database
from .storage import FileStore, StorageError
from .tokens import Signer, TokenError

log = logging.getLogger("zorvin.backend")

NO_STORE = {"Cache-Control": "no-store"}


class Refused(Exception):
    """Ends a request with a JSON error answer."""

    def __init__(self, status: int, msg: str, error: str = ""):
        super().__init__(msg)
        self.status = status
        self.msg = msg
        self.error = error or msg


def _answer(payload, status: int = 200) -> JSONResponse:
    return JSONResponse(payload, status_code=status, headers=NO_STORE)


class Backend:
    def __init__(self, settings: Settings):
        self.settings = settings
        self.db = Database(settings.db_dsn)
        self.files = FileStore(settings.files_dir)

    @functools.cached_property
    def signer(self) -> Signer:
        try:
            return Signer.from_file(self.settings.jwt_private_key_file)
        except (OSError, ValueError) as error:
            log.error("signing key %s: %s", self.settings.jwt_private_key_file, error)
            raise Refused(500, "The signing key is not available", "signing_key") from error

    async def run(self, work, *args):
        """Runs blocking database work in one transaction, off the event loop."""

        def inside():
            with self.db.transaction() as connection:
                return work(connection, *args)

        return await run_in_threadpool(inside)

    def claims(self, request: Request) -> dict:
        header = request.headers.get("authorization", "")
        scheme, _, token = header.partition(" ")
        if scheme.lower() != "bearer" or not token.strip():
            raise Refused(401, "This endpoint requires a Bearer token", "no_authorization")
        try:
            return self.signer.verify(token.strip())
        except TokenError as error:
            raise Refused(401, f"invalid JWT: {error}", "bad_jwt") from error

    async def member(self, request: Request) -> tuple[dict, dict]:
        """The signed-in, approved account and its clinic membership."""
        claims = self.claims(request)

        def look_up(db):
            status = db.execute(
                "SELECT access_status FROM public.profiles WHERE id = %s", (claims["sub"],)
            ).fetchone()
            return status, accounts.membership(db, claims["sub"])

        status, place = await self.run(look_up)
        if status is None or status["access_status"] != "approved":
            raise Refused(403, "This account is not approved", "not_approved")
        if place is None:
            raise Refused(403, "This account belongs to no clinic", "no_clinic")
        return claims, place


def client_address(request: Request) -> str:
    """The browser's address: the front door appends it to X-Forwarded-For as
    the last entry; earlier entries come from the client and are not trusted."""
    forwarded = request.headers.get("x-forwarded-for", "")
    if forwarded.strip():
        return forwarded.split(",")[-1].strip()
    return request.client.host if request.client else ""


async def root(request: Request):
    return _answer({"name": "zorvin clinic api", "version": request.app.state.backend.settings.app_version})


async def health(request: Request):
    return _answer({"status": "ok", "version": request.app.state.backend.settings.app_version})


async def hub_config(request: Request):
    return _answer({"anon_key": request.app.state.backend.settings.cloud_anon_key})


async def token(request: Request):
    backend = request.app.state.backend
    grant = request.query_params.get("grant_type", "")
    try:
        body = await request.json()
    except ValueError:
        body = None
    if not isinstance(body, dict):
        return _answer({"error": "invalid_request", "error_description": "The body must be a JSON object"}, 400)
    try:
        if grant == "password":
            email, password = body.get("email"), body.get("password")
            if not isinstance(email, str) or not isinstance(password, str) or not email.strip() or not password:
                raise accounts.SignInError("invalid_request", "An e-mail address and a password are required")
            session = await backend.run(accounts.password_grant, backend.signer, email.strip(), password)
        elif grant == "refresh_token":
            refresh = body.get("refresh_token")
            if not isinstance(refresh, str) or not refresh:
                raise accounts.SignInError("invalid_request", "A refresh token is required")
            session = await backend.run(accounts.refresh_grant, backend.signer, refresh)
        else:
            raise accounts.SignInError("unsupported_grant_type", "Unsupported grant type")
    except accounts.SignInError as refused:
        return _answer({"error": refused.error, "error_description": refused.description, "msg": refused.description}, 400)
    return _answer(session)


async def bootstrap(request: Request):
    backend = request.app.state.backend
    claims = backend.claims(request)
    address = client_address(request)

    def look_up(db):
        answer = accounts.bootstrap(db, claims["sub"])
        if answer and answer["clinic"] and answer["access_status"] == "approved":
            floor.seen(db, claims["sub"], answer["clinic"]["id"], address)
        return answer

    answer = await backend.run(look_up)
    if answer is None:
        raise Refused(401, "The account no longer exists", "user_not_found")
    return _answer(answer)


async def hub_role(request: Request):
    return _answer(await request.app.state.backend.run(floor.role))


async def hub_status(request: Request):
    return _answer(await request.app.state.backend.run(floor.sync_status))


async def hub_floor(request: Request):
    backend = request.app.state.backend
    claims, place = await backend.member(request)
    address = client_address(request)
    clinic_id = str(place["clinic_id"])

    def look_up(db):
        floor.seen(db, claims["sub"], clinic_id, address)
        return floor.floor(db, clinic_id)

    return _answer(await backend.run(look_up))


async def hub_move(request: Request):
    backend = request.app.state.backend
    _, place = await backend.member(request)
    if not (place["owner"] or place["is_managing_doctor"]):
        raise Refused(403, "Only the managing doctor can move the clinic", "not_managing")
    try:
        body = await request.json()
    except ValueError:
        body = None
    offer_id = body.get("offer_id") if isinstance(body, dict) else None
    if not isinstance(offer_id, str) or not offer_id:
        raise Refused(400, "offer_id is required", "invalid_request")
    try:
        await backend.run(floor.move, str(place["clinic_id"]), offer_id)
    except floor.MoveError as error:
        raise Refused(error.status, error.message) from error
    return _answer({"ok": True})


async def hub_sync(request: Request):
    backend = request.app.state.backend

    def synchronise(db):
        # A clinic that keeps its data on this computer has nothing to
        # exchange; exchanging with the cloud is the cloud service's part,
        # which this application does not include.
        error = None if floor.clinics_in_cloud(db) == 0 else "cloud sync is not available in this application"
        floor.record_sync(db, error)
        return error

    error = await backend.run(synchronise)
    if error:
        raise Refused(502, error, "sync_failed")
    return _answer({"ok": True})


def _object_key(request: Request) -> tuple[str, str]:
    return request.path_params["bucket"], request.path_params["path"]


async def storage_object(request: Request):
    backend = request.app.state.backend
    backend.claims(request)
    bucket, path = _object_key(request)
    try:
        if request.method in ("GET", "HEAD"):
            target, media_type = backend.files.open(bucket, path)
            return FileResponse(target, media_type=media_type, headers=NO_STORE)
        if request.method == "DELETE":
            backend.files.remove(bucket, path)
            return _answer({"message": "Successfully deleted"})
        overwrite = request.method == "PUT" or request.headers.get("x-upsert", "").lower() == "true"
        key = await backend.files.save(bucket, path, request.stream(), overwrite)
        return _answer({"Key": key})
    except StorageError as error:
        return _answer({"statusCode": str(error.status), "error": error.error, "message": error.message}, error.status)


async def refused(request: Request, error: Refused):
    return _answer({"msg": error.msg, "error": error.error, "error_description": error.msg}, error.status)


async def database_failed(request: Request, error: psycopg.Error):
    log.error("database: %s", error)
    if isinstance(error, psycopg.OperationalError):
        return _answer({"msg": "The clinic database is not reachable", "error": "database_unavailable"}, 503)
    return _answer({"msg": "The clinic database refused the request", "error": "database_error"}, 500)


def create_app(settings: Settings) -> Starlette:
    routes = [
        Route("/", root),
        Route("/health", health),
        Route("/auth/v1/hub-config", hub_config),
        Route("/auth/v1/token", token, methods=["POST"]),
        Route("/auth/bootstrap", bootstrap),
        Route("/hub/role", hub_role),
        Route("/hub/status", hub_status),
        Route("/hub/floor", hub_floor),
        Route("/hub/computer/move", hub_move, methods=["POST"]),
        Route("/hub/sync", hub_sync, methods=["POST"]),
        Route(
            "/storage/v1/object/{bucket}/{path:path}",
            storage_object,
            methods=["GET", "HEAD", "POST", "PUT", "DELETE"],
        ),
    ]
    middleware = [
        Middleware(
            CORSMiddleware,
            allow_origins=list(settings.cors_origins),
            allow_methods=["*"],
            allow_headers=["*"],
            allow_credentials=True,
        )
    ]
    application = Starlette(
        routes=routes,
        middleware=middleware,
        exception_handlers={Refused: refused, psycopg.Error: database_failed},
    )
    application.state.backend = Backend(settings)
    return application


app = create_app(from_environment())
