"""The backend's settings: only the environment the hub gives it."""

import os
from dataclasses import dataclass


@dataclass(frozen=True)
class Settings:
    db_dsn: str
    jwt_private_key_file: str
    files_dir: str
    cloud_supabase_url: str
    cloud_anon_key: str
    cloud_api_url: str
    app_version: str
    hub_host: str
    hub_port: str
    cors_origins: tuple[str, ...]


def from_environment(environ=os.environ) -> Settings:
    get = lambda name: environ.get(name, "")  # noqa: E731
    origins = tuple(origin.strip() for origin in get("CORS_ORIGINS").split(",") if origin.strip())
    return Settings(
        db_dsn=get("ZORVIN_DB_DSN"),
        jwt_private_key_file=get("ZORVIN_JWT_PRIVATE_KEY_FILE"),
        files_dir=get("ZORVIN_FILES_DIR"),
        cloud_supabase_url=get("ZORVIN_CLOUD_SUPABASE_URL"),
        cloud_anon_key=get("ZORVIN_CLOUD_ANON_KEY"),
        cloud_api_url=get("ZORVIN_CLOUD_API_URL"),
        app_version=get("ZORVIN_APP_VERSION"),
        hub_host=get("ZORVIN_HUB_HOST"),
        hub_port=get("ZORVIN_HUB_PORT"),
        cors_origins=origins,
    )
