"""Connections to the clinic database, with the DSN the hub gives the backend
(the superuser `postgres`: the backend enforces who may see what itself)."""

import contextlib

import psycopg
from psycopg.rows import dict_row

# A request must not hang on a database that does not answer.
CONNECT_TIMEOUT_SECONDS = 5


class Database:
    def __init__(self, dsn: str):
        self._dsn = dsn

    @contextlib.contextmanager
    def transaction(self):
        """A connection inside one transaction, committed when the block ends
        without an error."""
        with psycopg.connect(
            self._dsn, connect_timeout=CONNECT_TIMEOUT_SECONDS, row_factory=dict_row
        ) as connection:
            with connection.transaction():
                yield connection
