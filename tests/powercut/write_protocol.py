"""The write protocol read from an strace log (strace -f -y): every file the
hub renames into place was synced after its last write, every folder a hub's
rename or new folder changed is synced afterwards, and a marker is written
only once everything under its folder is synced. Violations are given as
texts; only the hub's own processes are held to it (its children's syncs,
initdb's among them, count for the markers)."""

import os
import re

LINE = re.compile(r"^(\d+)\s+(.*)$")
CALL = re.compile(r"^(\w+)\((.*)\)\s+=\s+(-?\d+|\?)")
FD_PATH = re.compile(r"^-?\d+<(.*)>$")
# A marker's name, the folder beside it that it vouches for, and the step a
# step record must name to vouch for it (None: any content): the unpacked
# tree, the cluster, a backup's parts, and what a restore or an upgrade built
# before its record lets the exchange go ahead.
MARKERS = {".payload": (".", None), "zorvin-cluster-made": (".", None),
           "manifest.json": (".", None), "verification.json": (".", None),
           "restore.json": ("restore.new", "exchanging"),
           "pg-upgrade.json": ("pg.upgrading", "exchanging")}
# Records whose written text the check reads for their step.
STEP_RECORDS = tuple(name for name, (_, step) in MARKERS.items() if step)
WRITES = ("write", "pwrite64", "writev", "pwritev", "pwritev2", "ftruncate")
SYNCS = ("fsync", "fdatasync")
RENAMES = ("rename", "renameat", "renameat2")


def arguments(text):
    """Top-level comma-separated arguments, quotes and brackets respected."""
    out, depth, quoted, current, escape = [], 0, False, "", False
    for ch in text:
        if escape:
            current += ch
            escape = False
            continue
        if ch == "\\" and quoted:
            current += ch
            escape = True
            continue
        if ch == '"':
            quoted = not quoted
        elif not quoted and ch in "[{(":
            depth += 1
        elif not quoted and ch in "]})":
            depth -= 1
        if ch == "," and depth == 0 and not quoted:
            out.append(current.strip())
            current = ""
        else:
            current += ch
    if current.strip():
        out.append(current.strip())
    return out


def unquote(text):
    text = text.strip()
    if text.endswith("..."):
        text = text[:-3]
    return text[1:-1] if text.startswith('"') and text.endswith('"') else text


def fd_path(text):
    found = FD_PATH.match(text.strip())
    return found.group(1) if found else None


def at_path(dirfd, name, cwd):
    """The absolute path of a name given beside a folder's descriptor (or
    AT_FDCWD: the process's working folder)."""
    name = unquote(name)
    if name.startswith("/"):
        return os.path.normpath(name)
    base = fd_path(dirfd) or cwd
    return os.path.normpath(os.path.join(base, name))


def calls(log_text):
    """(pid, name, args, result) of every finished call, resumed ones joined."""
    pending = {}
    for raw in log_text.splitlines():
        found = LINE.match(raw)
        if not found:
            continue
        pid, rest = int(found.group(1)), found.group(2)
        if rest.endswith("<unfinished ...>"):
            pending[pid] = rest[: -len("<unfinished ...>")].rstrip()
            continue
        resumed = re.match(r"^<\.\.\. (\w+) resumed>(.*)$", rest)
        if resumed:
            rest = pending.pop(pid, resumed.group(1) + "(") + resumed.group(2)
        call = CALL.match(rest)
        if call:
            yield pid, call.group(1), arguments(call.group(2)), call.group(3)


def vouched_folder(target, content):
    """The folder that a marker renamed into place at target vouches for,
    given what was written to it; None when it vouches for nothing."""
    folder, step = MARKERS.get(os.path.basename(target), (None, None))
    if folder is None or (step and f'\\"step\\":\\"{step}\\"' not in content):
        return None
    return os.path.normpath(os.path.join(os.path.dirname(target), folder))


def violations(log_text, hub_programs, first_cwd=None):
    """The breaches of the protocol in the log, by processes that run one of
    hub_programs (paths of the executables); first_cwd is the working folder
    the traced program started in (this process's by default)."""
    hub_pids, dirty, unsynced_folders, found, contents = set(), {}, {}, [], {}
    cwds = {}
    hub_names = {os.path.basename(p) for p in hub_programs}

    def clean_under(folder):
        prefix = folder.rstrip("/") + "/"
        problems = [f"{path} not synced" for path, is_dirty in dirty.items()
                    if is_dirty and path.startswith(prefix)]
        problems += [f"folder {path} not synced" for path in unsynced_folders
                     if path == folder or path.startswith(prefix)]
        return problems

    for pid, name, args, result in calls(log_text):
        cwd = cwds.setdefault(pid, first_cwd or os.getcwd()) if not cwds else cwds.get(pid, "/")

        def path_at(dirfd, text):
            return at_path(dirfd, text, cwd)

        def plain(text):
            return at_path("AT_FDCWD", text, cwd)

        if name == "chdir" and result == "0":
            cwds[pid] = plain(args[0])
            continue
        if name == "fchdir" and result == "0":
            cwds[pid] = fd_path(args[0]) or cwd
            continue
        if name in ("clone", "clone3", "fork", "vfork") and result.isdigit():
            cwds[int(result)] = cwd
        if name == "execve":
            program = unquote(args[0])
            if result == "0" or result == "?":
                (hub_pids.add if os.path.basename(program) in hub_names else hub_pids.discard)(pid)
            continue
        if name in ("clone", "clone3", "fork", "vfork") and pid in hub_pids and result.isdigit():
            hub_pids.add(int(result))
            continue
        if result.startswith("-"):
            continue
        if name in ("openat", "open", "creat"):
            path = path_at(args[0], args[1]) if name == "openat" else plain(args[0])
            flags = args[2] if name == "openat" else (args[1] if len(args) > 1 else "")
            if name == "creat" or "O_TRUNC" in flags or "O_CREAT" in flags:
                if "O_DIRECTORY" not in flags:
                    dirty[path] = dirty.get(path, False) or "O_TRUNC" in flags or "O_CREAT" in flags
        elif name in WRITES:
            path = fd_path(args[0])
            if path:
                dirty[path] = True
                if name == "write" and any(r in os.path.basename(path) for r in STEP_RECORDS):
                    contents[path] = contents.get(path, "") + args[1]
        elif name == "syncfs":
            # Everything written on the file system (the tests keep to one).
            dirty = {path: False for path in dirty}
            unsynced_folders.clear()
        elif name in SYNCS:
            path = fd_path(args[0])
            if path:
                dirty[path] = False
                unsynced_folders.pop(path, None)
        elif name in ("unlink", "unlinkat", "rmdir"):
            path = path_at(args[0], args[1]) if name == "unlinkat" else plain(args[0])
            dirty.pop(path, None)
        elif name in ("mkdir", "mkdirat") and pid in hub_pids:
            path = path_at(args[0], args[1]) if name == "mkdirat" else plain(args[0])
            unsynced_folders[os.path.dirname(path)] = f"mkdir {path}"
        elif name in RENAMES:
            if name == "rename":
                source, target = plain(args[0]), plain(args[1])
            else:
                source, target = path_at(args[0], args[1]), path_at(args[2], args[3])
            exchange = name == "renameat2" and "RENAME_EXCHANGE" in args[-1]
            if pid in hub_pids:
                for moved in (source, target) if exchange else (source,):
                    if dirty.get(moved):
                        found.append(f"{moved} renamed into place before it was synced")
                folder = vouched_folder(target, contents.get(source, ""))
                if folder:
                    for problem in clean_under(folder):
                        found.append(f"marker {target} written while {problem}")
                for folder in {os.path.dirname(source), os.path.dirname(target)}:
                    unsynced_folders[folder] = f"rename {source} {target}"
            if exchange:
                dirty[source], dirty[target] = dirty.get(target, False), dirty.get(source, False)
            else:
                dirty[target] = dirty.pop(source, False)
                if source in contents:
                    contents[target] = contents.pop(source)
    for folder, what in unsynced_folders.items():
        found.append(f"folder {folder} never synced after {what}")
    return found
