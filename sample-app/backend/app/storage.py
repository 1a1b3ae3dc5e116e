"""The clinic's file store under ZORVIN_FILES_DIR, with the object paths of the
cloud's storage API: /storage/v1/object/<bucket>/<path>."""

import mimetypes
import os
import tempfile

# Created on first use; only the backend's own user may read the clinic's files.
DIRECTORY_MODE = 0o700
FILE_MODE = 0o600
CHUNK_BYTES = 64 * 1024


class StorageError(Exception):
    def __init__(self, status: int, error: str, message: str):
        super().__init__(message)
        self.status = status
        self.error = error
        self.message = message


def _make_private_dirs(path: str) -> None:
    """Creates the directory and its missing parents, each new one owner-only
    whatever the umask."""
    if os.path.isdir(path):
        return
    _make_private_dirs(os.path.dirname(path))
    try:
        os.mkdir(path, DIRECTORY_MODE)
    except FileExistsError:
        return
    os.chmod(path, DIRECTORY_MODE)


def _components(bucket: str, path: str) -> list[str]:
    parts = [bucket] + path.split("/")
    for part in parts:
        if part in ("", ".", "..") or "\x00" in part or "\\" in part:
            raise StorageError(400, "invalid_key", "Invalid object key")
    return parts


class FileStore:
    def __init__(self, root: str):
        self._root = root

    def _target(self, bucket: str, path: str) -> str:
        if not self._root:
            raise StorageError(503, "not_configured", "The file store is not configured")
        target = os.path.join(self._root, *_components(bucket, path))
        # A link inside the store must not lead out of it.
        root = os.path.realpath(self._root)
        if os.path.commonpath([root, os.path.realpath(target)]) != root:
            raise StorageError(400, "invalid_key", "Invalid object key")
        return target

    async def save(self, bucket: str, path: str, chunks, overwrite: bool) -> str:
        target = self._target(bucket, path)
        if os.path.isdir(target):
            raise StorageError(400, "invalid_key", "Invalid object key")
        if os.path.exists(target) and not overwrite:
            raise StorageError(409, "Duplicate", "The resource already exists")
        _make_private_dirs(os.path.dirname(target))
        # Written beside the target and renamed, so a reader never sees half a file.
        fd, partial = tempfile.mkstemp(dir=os.path.dirname(target), prefix=".upload-")
        try:
            with os.fdopen(fd, "wb") as out:
                async for chunk in chunks:
                    out.write(chunk)
            os.chmod(partial, FILE_MODE)
            os.replace(partial, target)
        except BaseException:
            os.unlink(partial)
            raise
        return f"{bucket}/{path}"

    def open(self, bucket: str, path: str) -> tuple[str, str]:
        """The file's path and its media type."""
        target = self._target(bucket, path)
        if not os.path.isfile(target):
            raise StorageError(404, "not_found", "Object not found")
        media_type = mimetypes.guess_type(target)[0] or "application/octet-stream"
        return target, media_type

    def remove(self, bucket: str, path: str) -> None:
        target = self._target(bucket, path)
        if not os.path.isfile(target):
            raise StorageError(404, "not_found", "Object not found")
        os.unlink(target)
