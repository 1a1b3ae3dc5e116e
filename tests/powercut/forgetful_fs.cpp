// A file system in memory that forgets, at a cut, whatever was not synced:
// the fault model of a power cut on a journaled file system whose data is not
// journaled (ext4's default, APFS alike). A file's data counts once that file
// is synced; the folders' entries (new names, renames, removals) count once
// anything is synced, as one journal commit takes every change of names made
// before it; modes, owners and times go with the names. Whether a rename's own
// folder was synced is the write-protocol check's to see (test_protocol.py).
//
//     zorvin-forgetful-fs MOUNTPOINT CONTROL
//
// mounts the file system (for every user, so the hub's own can use it) and
// serves it until it is unmounted. CONTROL is a file it reads then: "cut" gives
// back the synced state only; "cut SEED" also keeps, chosen by the seed, some of
// the writes that were not synced (a legal order of write-back: one file's data
// on the drive before another's); "stop" ends. After a cut it mounts again, and
// writes "mounted N" to CONTROL once it serves (N counts the mounts).
//
// libfuse 3, because it passes rename's flags through: the update's exchange
// of two bundles (RENAME_EXCHANGE) runs here as on a disk.
#define FUSE_USE_VERSION 31

#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr unsigned BLOCK = 4096;
constexpr fsblkcnt_t TOTAL_BLOCKS = 1u << 22;
constexpr fsblkcnt_t FREE_BLOCKS = 1u << 21;
constexpr fsfilcnt_t TOTAL_FILES = 1u << 20;
constexpr fsfilcnt_t FREE_FILES = 1u << 19;
constexpr unsigned long NAME_LIMIT = 255;
constexpr mode_t PERMISSION_BITS = 07777;
constexpr double KEEP_CHANCE = 0.5;

struct node;
using nodePtr = std::shared_ptr<node>;
using folderEntries = std::map<std::string, nodePtr>;

struct node {
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  timespec access{}, modification{}, change{};
  nlink_t links = 1;
  std::string data, durableData;         // a regular file's
  // The part of data written since the last sync: a sync copies only it,
  // which keeps a database's syncs of its large log files cheap.
  size_t dirtyFrom = SIZE_MAX, dirtyTo = 0;
  folderEntries entries, durableEntries;  // a folder's
  std::string target;                     // a symbolic link's

  bool isDir() const { return S_ISDIR(mode); }

  void markDirty(size_t from, size_t to) {
    dirtyFrom = std::min(dirtyFrom, from);
    dirtyTo = std::max(dirtyTo, to);
  }

  void resize(size_t size) {
    if (size > data.size()) markDirty(data.size(), size);
    data.resize(size, '\0');
  }

  void sync() {
    durableData.resize(data.size(), '\0');
    size_t to = std::min(dirtyTo, data.size());
    if (dirtyFrom < to) durableData.replace(dirtyFrom, to - dirtyFrom, data, dirtyFrom, to - dirtyFrom);
    dirtyFrom = SIZE_MAX;
    dirtyTo = 0;
  }

  // After a cut: what the drive holds, and nothing written since.
  void forget() {
    data = durableData;
    dirtyFrom = SIZE_MAX;
    dirtyTo = 0;
  }
};

timespec now() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return t;
}

nodePtr makeNode(mode_t mode, uid_t uid, gid_t gid) {
  auto made = std::make_shared<node>();
  made->mode = mode;
  made->uid = uid;
  made->gid = gid;
  made->access = made->modification = made->change = now();
  return made;
}

struct fileSystem {
  nodePtr root = makeNode(S_IFDIR | 0755, 0, 0);
  std::map<uint64_t, nodePtr> handles;
  uint64_t nextHandle = 1;
  // Folders whose entries changed since the last journal commit.
  std::map<node*, nodePtr> changed;
};

fileSystem fs;

// -- the cut -----------------------------------------------------------------

// Everything the drive would have after a power cut now; with a seed, each
// file's and folder's unsynced state is kept or lost by chance.
void cut(std::optional<uint64_t> seed) {
  std::mt19937_64 chance(seed.value_or(0));
  std::uniform_real_distribution<double> draw(0.0, 1.0);
  auto keepsUnsynced = [&] { return seed && draw(chance) < KEEP_CHANCE; };
  std::vector<node*> todo{fs.root.get()};
  std::set<node*> seen;
  while (!todo.empty()) {
    node* n = todo.back();
    todo.pop_back();
    if (!seen.insert(n).second) continue;
    if (n->isDir()) {
      if (keepsUnsynced()) n->durableEntries = n->entries;
      n->entries = n->durableEntries;
      for (auto& [name, child] : n->entries) todo.push_back(child.get());
    } else if (S_ISREG(n->mode)) {
      if (keepsUnsynced()) n->sync();
      n->forget();
    }
  }
  fs.handles.clear();
  fs.changed.clear();
}

// A journal commit: every folder's entries as they are now.
void commitNames() {
  for (auto& [raw, folder] : fs.changed) folder->durableEntries = folder->entries;
  fs.changed.clear();
}

void changing(const nodePtr& folder) { fs.changed[folder.get()] = folder; }

// -- paths and handles -------------------------------------------------------

// The node at the path, or an errno.
struct found {
  nodePtr n;
  int error = 0;
};

found lookup(const char* path) {
  nodePtr n = fs.root;
  std::istringstream parts(path ? path : "");
  for (std::string part; std::getline(parts, part, '/');) {
    if (part.empty()) continue;
    if (!n->isDir()) return {nullptr, ENOTDIR};
    auto entry = n->entries.find(part);
    if (entry == n->entries.end()) return {nullptr, ENOENT};
    n = entry->second;
  }
  return {n, 0};
}

struct place {
  nodePtr parent;
  std::string name;
  int error = 0;
};

place parentOf(const char* path) {
  std::string whole(path);
  while (whole.size() > 1 && whole.back() == '/') whole.pop_back();
  auto slash = whole.rfind('/');
  std::string head = slash == 0 ? "/" : whole.substr(0, slash);
  found parent = lookup(head.c_str());
  if (parent.error) return {nullptr, "", parent.error};
  if (!parent.n->isDir()) return {nullptr, "", ENOTDIR};
  return {parent.n, whole.substr(slash + 1)};
}

found nodeOf(const char* path, const fuse_file_info* fi) {
  if (fi) {
    auto handle = fs.handles.find(fi->fh);
    if (handle != fs.handles.end()) return {handle->second, 0};
  }
  if (!path) return {nullptr, EBADF};
  return lookup(path);
}

uint64_t newHandle(const nodePtr& n) {
  uint64_t fh = fs.nextHandle++;
  fs.handles[fh] = n;
  return fh;
}

nodePtr newNode(mode_t mode) {
  const fuse_context* context = fuse_get_context();
  return makeNode(mode, context->uid, context->gid);
}

// -- operations --------------------------------------------------------------

void* fsInit(fuse_conn_info*, fuse_config* config) {
  config->use_ino = 0;
  config->attr_timeout = 0;
  config->entry_timeout = 0;
  config->negative_timeout = 0;
  // An unlinked open file is gone from its folder at once (no hidden name
  // that a cut could keep), and is reached through its handle.
  config->hard_remove = 1;
  config->nullpath_ok = 1;
  return nullptr;
}

int fsGetattr(const char* path, struct stat* st, fuse_file_info* fi) {
  found f = nodeOf(path, fi);
  if (f.error) return -f.error;
  const node& n = *f.n;
  std::memset(st, 0, sizeof *st);
  off_t size = S_ISREG(n.mode) ? static_cast<off_t>(n.data.size())
               : S_ISLNK(n.mode) ? static_cast<off_t>(n.target.size())
                                 : BLOCK;
  st->st_mode = n.mode;
  st->st_uid = n.uid;
  st->st_gid = n.gid;
  st->st_nlink = n.links + (n.isDir() ? n.entries.size() : 0);
  st->st_size = size;
  st->st_blocks = (size + 511) / 512;
  st->st_blksize = BLOCK;
  st->st_atim = n.access;
  st->st_mtim = n.modification;
  st->st_ctim = n.change;
  return 0;
}

int fsReaddir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info* fi,
              fuse_readdir_flags) {
  found f = nodeOf(path, fi);
  if (f.error) return -f.error;
  fill(buffer, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  fill(buffer, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  for (const auto& [name, child] : f.n->entries) {
    fill(buffer, name.c_str(), nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  }
  return 0;
}

int fsOpendir(const char* path, fuse_file_info* fi) {
  found f = lookup(path);
  if (f.error) return -f.error;
  fi->fh = newHandle(f.n);
  return 0;
}

int fsRelease(const char*, fuse_file_info* fi) {
  fs.handles.erase(fi->fh);
  return 0;
}

int fsFsyncdir(const char*, int, fuse_file_info*) {
  commitNames();
  return 0;
}

int fsMkdir(const char* path, mode_t mode) {
  place p = parentOf(path);
  if (p.error) return -p.error;
  if (p.parent->entries.count(p.name)) return -EEXIST;
  p.parent->entries[p.name] = newNode(S_IFDIR | (mode & PERMISSION_BITS));
  changing(p.parent);
  return 0;
}

int fsRmdir(const char* path) {
  place p = parentOf(path);
  if (p.error) return -p.error;
  auto entry = p.parent->entries.find(p.name);
  if (entry == p.parent->entries.end()) return -ENOENT;
  if (!entry->second->isDir()) return -ENOTDIR;
  if (!entry->second->entries.empty()) return -ENOTEMPTY;
  p.parent->entries.erase(entry);
  changing(p.parent);
  return 0;
}

int fsCreate(const char* path, mode_t mode, fuse_file_info* fi) {
  place p = parentOf(path);
  if (p.error) return -p.error;
  nodePtr& slot = p.parent->entries[p.name];
  if (!slot) {
    slot = newNode(S_IFREG | (mode & PERMISSION_BITS));
    changing(p.parent);
  }
  fi->fh = newHandle(slot);
  return 0;
}

// Sockets and pipes (a database server's socket in the data directory): a
// name like a new file's, with no data.
int fsMknod(const char* path, mode_t mode, dev_t) {
  place p = parentOf(path);
  if (p.error) return -p.error;
  if (p.parent->entries.count(p.name)) return -EEXIST;
  if (!S_ISSOCK(mode) && !S_ISFIFO(mode) && !S_ISREG(mode)) return -EPERM;
  p.parent->entries[p.name] = newNode(mode);
  changing(p.parent);
  return 0;
}

int fsOpen(const char* path, fuse_file_info* fi) {
  found f = lookup(path);
  if (f.error) return -f.error;
  if (fi->flags & O_TRUNC) f.n->resize(0);
  fi->fh = newHandle(f.n);
  return 0;
}

int fsRead(const char* path, char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
  found f = nodeOf(path, fi);
  if (f.error) return -f.error;
  const std::string& data = f.n->data;
  if (static_cast<size_t>(offset) >= data.size()) return 0;
  size_t count = std::min(size, data.size() - offset);
  std::memcpy(buffer, data.data() + offset, count);
  return static_cast<int>(count);
}

int fsWrite(const char* path, const char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
  found f = nodeOf(path, fi);
  if (f.error) return -f.error;
  size_t end = static_cast<size_t>(offset) + size;
  if (f.n->data.size() < end) f.n->resize(end);
  f.n->data.replace(offset, size, buffer, size);
  f.n->markDirty(offset, end);
  f.n->modification = f.n->change = now();
  return static_cast<int>(size);
}

int fsTruncate(const char* path, off_t length, fuse_file_info* fi) {
  found f = nodeOf(path, fi);
  if (f.error) return -f.error;
  f.n->resize(length);
  return 0;
}

int fsFsync(const char* path, int, fuse_file_info* fi) {
  found f = nodeOf(path, fi);
  if (f.error) return -f.error;
  f.n->sync();
  commitNames();
  return 0;
}

int fsFlush(const char*, fuse_file_info*) { return 0; }

int fsUnlink(const char* path) {
  place p = parentOf(path);
  if (p.error) return -p.error;
  auto entry = p.parent->entries.find(p.name);
  if (entry == p.parent->entries.end()) return -ENOENT;
  if (entry->second->isDir()) return -EISDIR;
  entry->second->links -= 1;
  p.parent->entries.erase(entry);
  changing(p.parent);
  return 0;
}

int fsRename(const char* from, const char* to, unsigned int flags) {
  if (flags & ~(RENAME_NOREPLACE | RENAME_EXCHANGE)) return -EINVAL;
  if ((flags & RENAME_NOREPLACE) && (flags & RENAME_EXCHANGE)) return -EINVAL;
  place source = parentOf(from);
  if (source.error) return -source.error;
  place target = parentOf(to);
  if (target.error) return -target.error;
  auto moving = source.parent->entries.find(source.name);
  if (moving == source.parent->entries.end()) return -ENOENT;
  nodePtr moved = moving->second;
  auto there = target.parent->entries.find(target.name);
  nodePtr replaced = there == target.parent->entries.end() ? nullptr : there->second;
  if (flags & RENAME_EXCHANGE) {
    if (!replaced) return -ENOENT;
    source.parent->entries[source.name] = replaced;
    target.parent->entries[target.name] = moved;
  } else {
    if (replaced && (flags & RENAME_NOREPLACE)) return -EEXIST;
    if (replaced == moved) return 0;
    if (replaced && replaced->isDir() && !moved->isDir()) return -EISDIR;
    if (replaced && !replaced->isDir() && moved->isDir()) return -ENOTDIR;
    if (replaced && replaced->isDir() && !replaced->entries.empty()) return -ENOTEMPTY;
    source.parent->entries.erase(source.name);
    target.parent->entries[target.name] = moved;
  }
  changing(source.parent);
  changing(target.parent);
  return 0;
}

int fsLink(const char* existing, const char* path) {
  found f = lookup(existing);
  if (f.error) return -f.error;
  place p = parentOf(path);
  if (p.error) return -p.error;
  if (p.parent->entries.count(p.name)) return -EEXIST;
  p.parent->entries[p.name] = f.n;
  f.n->links += 1;
  changing(p.parent);
  return 0;
}

int fsSymlink(const char* target, const char* path) {
  place p = parentOf(path);
  if (p.error) return -p.error;
  if (p.parent->entries.count(p.name)) return -EEXIST;
  nodePtr link = newNode(S_IFLNK | 0777);
  link->target = target;
  p.parent->entries[p.name] = link;
  changing(p.parent);
  return 0;
}

int fsReadlink(const char* path, char* buffer, size_t size) {
  found f = lookup(path);
  if (f.error) return -f.error;
  if (size == 0) return -EINVAL;
  size_t count = std::min(size - 1, f.n->target.size());
  std::memcpy(buffer, f.n->target.data(), count);
  buffer[count] = '\0';
  return 0;
}

int fsChmod(const char* path, mode_t mode, fuse_file_info* fi) {
  found f = nodeOf(path, fi);
  if (f.error) return -f.error;
  f.n->mode = (f.n->mode & ~PERMISSION_BITS) | (mode & PERMISSION_BITS);
  f.n->change = now();
  return 0;
}

int fsChown(const char* path, uid_t uid, gid_t gid, fuse_file_info* fi) {
  found f = nodeOf(path, fi);
  if (f.error) return -f.error;
  if (uid != static_cast<uid_t>(-1)) f.n->uid = uid;
  if (gid != static_cast<gid_t>(-1)) f.n->gid = gid;
  f.n->change = now();
  return 0;
}

void setTime(timespec* field, const timespec& given) {
  if (given.tv_nsec == UTIME_OMIT) return;
  *field = given.tv_nsec == UTIME_NOW ? now() : given;
}

int fsUtimens(const char* path, const timespec times[2], fuse_file_info* fi) {
  found f = nodeOf(path, fi);
  if (f.error) return -f.error;
  setTime(&f.n->access, times[0]);
  setTime(&f.n->modification, times[1]);
  f.n->change = now();
  return 0;
}

int fsAccess(const char* path, int) {
  found f = lookup(path);
  return f.error ? -f.error : 0;
}

int fsStatfs(const char*, struct statvfs* st) {
  std::memset(st, 0, sizeof *st);
  st->f_bsize = BLOCK;
  st->f_frsize = BLOCK;
  st->f_blocks = TOTAL_BLOCKS;
  st->f_bfree = FREE_BLOCKS;
  st->f_bavail = FREE_BLOCKS;
  st->f_files = TOTAL_FILES;
  st->f_ffree = FREE_FILES;
  st->f_namemax = NAME_LIMIT;
  return 0;
}

fuse_operations operations() {
  fuse_operations ops{};
  ops.init = fsInit;
  ops.getattr = fsGetattr;
  ops.readdir = fsReaddir;
  ops.opendir = fsOpendir;
  ops.releasedir = fsRelease;
  ops.fsyncdir = fsFsyncdir;
  ops.mkdir = fsMkdir;
  ops.rmdir = fsRmdir;
  ops.create = fsCreate;
  ops.mknod = fsMknod;
  ops.open = fsOpen;
  ops.release = fsRelease;
  ops.read = fsRead;
  ops.write = fsWrite;
  ops.truncate = fsTruncate;
  ops.fsync = fsFsync;
  ops.flush = fsFlush;
  ops.unlink = fsUnlink;
  ops.rename = fsRename;
  ops.link = fsLink;
  ops.symlink = fsSymlink;
  ops.readlink = fsReadlink;
  ops.chmod = fsChmod;
  ops.chown = fsChown;
  ops.utimens = fsUtimens;
  ops.access = fsAccess;
  ops.statfs = fsStatfs;
  return ops;
}

// -- mounting ----------------------------------------------------------------

// Serves one mount until something unmounts it; false when it cannot mount.
bool serveOnce(const char* program, const std::string& mountpoint, const std::string& control,
               int count) {
  fuse_args args = FUSE_ARGS_INIT(0, nullptr);
  fuse_opt_add_arg(&args, program);
  fuse_opt_add_arg(&args, "-o");
  fuse_opt_add_arg(&args, "allow_other,default_permissions");
  fuse_operations ops = operations();
  fuse* served = fuse_new(&args, &ops, sizeof ops, nullptr);
  fuse_opt_free_args(&args);
  if (!served) return false;
  if (fuse_mount(served, mountpoint.c_str()) != 0) {
    fuse_destroy(served);
    return false;
  }
  // Requests wait in the kernel until the loop below reads them.
  std::ofstream(control) << "mounted " << count << "\n";
  fuse_loop(served);
  fuse_unmount(served);
  fuse_destroy(served);
  return true;
}

std::vector<std::string> wordsOf(const std::string& path) {
  std::ifstream in(path);
  return {std::istream_iterator<std::string>(in), std::istream_iterator<std::string>()};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: zorvin-forgetful-fs MOUNTPOINT CONTROL\n";
    return 2;
  }
  for (int count = 1;; ++count) {
    if (!serveOnce(argv[0], argv[1], argv[2], count)) return 1;
    std::vector<std::string> words = wordsOf(argv[2]);
    std::string said;
    for (const auto& word : words) said += " " + word;
    std::cerr << "unmounted after mount " << count << ":" << said << std::endl;
    if (words.empty() || words[0] != "cut") return 0;
    cut(words.size() > 1 ? std::optional<uint64_t>(std::stoull(words[1])) : std::nullopt);
  }
}
