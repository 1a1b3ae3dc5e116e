"""A file system in memory that forgets, at a cut, whatever was not synced:
the fault model of a power cut on a journaled file system whose data is not
journaled (ext4's default, APFS alike). A file's data counts once that file
is synced; the folders' entries (new names, renames, removals) count once
anything is synced, as one journal commit takes every change of names made
before it; modes, owners and times go with the names. Whether a rename's own
folder was synced is the write-protocol check's to see (test_protocol.py).

    forgetful_fs.py MOUNTPOINT CONTROL

mounts the file system (for every user, so the hub's own can use it) and
serves it until it is unmounted. CONTROL is a file it reads then: "cut" gives
back the synced state only; "cut SEED" also keeps, chosen by the seed, some of
the writes that were not synced (a legal order of write-back: one file's data
on the drive before another's); "stop" ends. After a cut it mounts again, and
writes "mounted N" to CONTROL once it serves (N counts the mounts)."""

import errno
import os
import random
import stat
import sys
import threading
import time

import fusepy

BLOCK = 4096


class Node:
    def __init__(self, mode, uid, gid):
        now = time.time()
        self.mode = mode
        self.uid = uid
        self.gid = gid
        self.times = [now, now, now]  # access, modification, change
        self.links = 1
        self.data = bytearray()
        self.durable_data = b""
        self.entries = {}
        self.durable_entries = {}
        self.target = b""

    def is_dir(self):
        return stat.S_ISDIR(self.mode)


class ForgetfulFS(fusepy.Operations):
    def __init__(self):
        self.mutex = threading.RLock()
        self.root = Node(stat.S_IFDIR | 0o755, 0, 0)
        self.handles = {}
        self.next_handle = 1
        self.changed = {}  # folders whose entries changed since the last commit

    # -- the cut ---------------------------------------------------------
    def cut(self, seed=None):
        """Everything the drive would have after a power cut now."""
        chance = random.Random(seed) if seed is not None else None

        def keeps_unsynced():
            return chance is not None and chance.random() < 0.5

        with self.mutex:
            seen = set()
            todo = [self.root]
            while todo:
                node = todo.pop()
                if id(node) in seen:
                    continue
                seen.add(id(node))
                if node.is_dir():
                    if keeps_unsynced():
                        node.durable_entries = dict(node.entries)
                    node.entries = dict(node.durable_entries)
                    todo.extend(node.entries.values())
                elif stat.S_ISREG(node.mode):
                    if keeps_unsynced():
                        node.durable_data = bytes(node.data)
                    node.data = bytearray(node.durable_data)
            self.handles.clear()
            self.changed.clear()

    # -- paths and handles -----------------------------------------------
    def lookup(self, path):
        node = self.root
        for part in path.split("/"):
            if not part:
                continue
            if not node.is_dir():
                raise fusepy.FuseOSError(errno.ENOTDIR)
            node = node.entries.get(part)
            if node is None:
                raise fusepy.FuseOSError(errno.ENOENT)
        return node

    def parent_of(self, path):
        head, name = os.path.split(path.rstrip("/"))
        parent = self.lookup(head)
        if not parent.is_dir():
            raise fusepy.FuseOSError(errno.ENOTDIR)
        return parent, name

    def node_of(self, path, fh):
        if fh and fh in self.handles:
            return self.handles[fh]
        return self.lookup(path)

    def new_node(self, mode):
        uid, gid, _ = fusepy.fuse_get_context()
        return Node(mode, uid, gid)

    def handle(self, node):
        fh = self.next_handle
        self.next_handle += 1
        self.handles[fh] = node
        return fh

    # -- operations --------------------------------------------------------
    def getattr(self, path, fh=None):
        with self.mutex:
            node = self.node_of(path, fh)
            size = len(node.data) if stat.S_ISREG(node.mode) else (
                len(node.target) if stat.S_ISLNK(node.mode) else BLOCK)
            return {
                "st_mode": node.mode, "st_uid": node.uid, "st_gid": node.gid,
                "st_nlink": node.links + (len(node.entries) if node.is_dir() else 0),
                "st_size": size, "st_blocks": (size + 511) // 512, "st_blksize": BLOCK,
                "st_atime": node.times[0], "st_mtime": node.times[1], "st_ctime": node.times[2],
            }

    def readdir(self, path, fh):
        with self.mutex:
            return [".", ".."] + list(self.node_of(path, fh).entries)

    def opendir(self, path):
        with self.mutex:
            return self.handle(self.lookup(path))

    def releasedir(self, path, fh):
        with self.mutex:
            self.handles.pop(fh, None)

    def commit_names(self):
        """A journal commit: every folder's entries as they are now."""
        for node in self.changed.values():
            node.durable_entries = dict(node.entries)
        self.changed.clear()

    def changing(self, *folders):
        for folder in folders:
            self.changed[id(folder)] = folder

    def fsyncdir(self, path, datasync, fh):
        with self.mutex:
            self.commit_names()
        return 0

    def mkdir(self, path, mode):
        with self.mutex:
            parent, name = self.parent_of(path)
            if name in parent.entries:
                raise fusepy.FuseOSError(errno.EEXIST)
            parent.entries[name] = self.new_node(stat.S_IFDIR | (mode & 0o7777))
            self.changing(parent)

    def rmdir(self, path):
        with self.mutex:
            parent, name = self.parent_of(path)
            node = parent.entries.get(name)
            if node is None:
                raise fusepy.FuseOSError(errno.ENOENT)
            if node.entries:
                raise fusepy.FuseOSError(errno.ENOTEMPTY)
            del parent.entries[name]
            self.changing(parent)

    def create(self, path, mode, fi=None):
        with self.mutex:
            parent, name = self.parent_of(path)
            node = parent.entries.get(name)
            if node is None:
                node = self.new_node(stat.S_IFREG | (mode & 0o7777))
                parent.entries[name] = node
                self.changing(parent)
            return self.handle(node)

    def mknod(self, path, mode, dev):
        # A server's Unix socket (a backup's scratch cluster keeps its own
        # beside it): a name with a mode and no data.
        with self.mutex:
            parent, name = self.parent_of(path)
            if name in parent.entries:
                raise fusepy.FuseOSError(errno.EEXIST)
            parent.entries[name] = self.new_node(mode)
            self.changing(parent)

    def open(self, path, flags):
        with self.mutex:
            node = self.lookup(path)
            if flags & os.O_TRUNC:
                node.data = bytearray()
            return self.handle(node)

    def release(self, path, fh):
        with self.mutex:
            self.handles.pop(fh, None)

    def read(self, path, size, offset, fh):
        with self.mutex:
            return bytes(self.node_of(path, fh).data[offset:offset + size])

    def write(self, path, data, offset, fh):
        with self.mutex:
            node = self.node_of(path, fh)
            if offset > len(node.data):
                node.data.extend(b"\0" * (offset - len(node.data)))
            node.data[offset:offset + len(data)] = data
            node.times[1] = node.times[2] = time.time()
            return len(data)

    def truncate(self, path, length, fh=None):
        with self.mutex:
            node = self.node_of(path, fh)
            if length < len(node.data):
                del node.data[length:]
            else:
                node.data.extend(b"\0" * (length - len(node.data)))

    def fsync(self, path, datasync, fh):
        with self.mutex:
            node = self.node_of(path, fh)
            node.durable_data = bytes(node.data)
            self.commit_names()
        return 0

    def flush(self, path, fh):
        return 0

    def unlink(self, path):
        with self.mutex:
            parent, name = self.parent_of(path)
            node = parent.entries.pop(name, None)
            if node is None:
                raise fusepy.FuseOSError(errno.ENOENT)
            node.links -= 1
            self.changing(parent)

    def rename(self, old, new):
        with self.mutex:
            old_parent, old_name = self.parent_of(old)
            new_parent, new_name = self.parent_of(new)
            node = old_parent.entries.get(old_name)
            if node is None:
                raise fusepy.FuseOSError(errno.ENOENT)
            there = new_parent.entries.get(new_name)
            if there is not None and there.is_dir() and there.entries:
                raise fusepy.FuseOSError(errno.ENOTEMPTY)
            del old_parent.entries[old_name]
            new_parent.entries[new_name] = node
            self.changing(old_parent, new_parent)

    def link(self, target, source):
        with self.mutex:
            node = self.lookup(source)
            parent, name = self.parent_of(target)
            if name in parent.entries:
                raise fusepy.FuseOSError(errno.EEXIST)
            parent.entries[name] = node
            node.links += 1
            self.changing(parent)

    def symlink(self, target, source):
        with self.mutex:
            parent, name = self.parent_of(target)
            node = self.new_node(stat.S_IFLNK | 0o777)
            node.target = source.encode() if isinstance(source, str) else source
            parent.entries[name] = node
            self.changing(parent)

    def readlink(self, path):
        with self.mutex:
            return self.lookup(path).target.decode()

    def chmod(self, path, mode):
        with self.mutex:
            node = self.lookup(path)
            node.mode = (node.mode & ~0o7777) | (mode & 0o7777)

    def chown(self, path, uid, gid):
        with self.mutex:
            node = self.lookup(path)
            if uid != -1 and uid != 0xFFFFFFFF:
                node.uid = uid
            if gid != -1 and gid != 0xFFFFFFFF:
                node.gid = gid

    def utimens(self, path, times=None):
        with self.mutex:
            node = self.lookup(path)
            now = time.time()
            atime, mtime = times if times else (now, now)
            node.times[0], node.times[1] = atime, mtime

    def access(self, path, amode):
        with self.mutex:
            self.lookup(path)
        return 0

    def statfs(self, path):
        return {"f_bsize": BLOCK, "f_frsize": BLOCK, "f_blocks": 1 << 22, "f_bfree": 1 << 21,
                "f_bavail": 1 << 21, "f_files": 1 << 20, "f_ffree": 1 << 19, "f_namemax": 255}


def main():
    mountpoint, control = sys.argv[1], sys.argv[2]
    fs = ForgetfulFS()
    mounts = 0
    while True:
        mounts += 1
        count = mounts

        def announce():
            # Said once the kernel serves the mount (its root answers).
            while not os.path.ismount(mountpoint):
                time.sleep(0.01)
            with open(control, "w") as f:
                f.write(f"mounted {count}\n")

        threading.Thread(target=announce, daemon=True).start()
        fusepy.FUSE(fs, mountpoint, foreground=True, allow_other=True, default_permissions=True,
                    nothreads=True, use_ino=False, attr_timeout=0, entry_timeout=0,
                    negative_timeout=0)
        with open(control) as f:
            words = f.read().split()
        print(f"unmounted after mount {count}: {' '.join(words)}", file=sys.stderr, flush=True)
        if not words or words[0] != "cut":
            return
        fs.cut(int(words[1]) if len(words) > 1 else None)


if __name__ == "__main__":
    main()
