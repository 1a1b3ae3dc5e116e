// Writing files so that a power cut leaves either the old content or the new,
// never an empty or torn file: a temporary file in the same folder, made
// durable, renamed over the old one, the folder made durable.
//
// "Durable" means on the drive, not in the drive's cache: on macOS `fsync`
// leaves the data in the cache, so it takes `fcntl(F_FULLFSYNC)` there.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/result.h"

namespace zorvin {

// Makes the open file's data and size durable. Error: "sync <path>: <reason>".
Status syncDescriptor(int fd, const std::string& path);

// Makes the open file's data and size durable; the file is opened for it.
// Errors: "open %s: <reason>", "sync %s: <reason>".
Status syncPath(const std::string& path);

// Makes the folder's entries durable (a rename or a new file in it).
// Errors: "open %s: <reason>", "sync %s: <reason>".
Status syncDirectory(const std::string& dir);

// How a writer of many new files makes them durable: each as it is closed,
// or all at once afterwards by syncFileSystem.
enum class fileSync { eachFile, later };

// Whether one syncFileSystem makes every file and folder written on the
// path's file system durable: Linux's local file systems, whose syncfs waits
// for all of it; not a file system in user space or over the network, whose
// syncfs may return at once, nor macOS, which has none.
bool syncsWholeFileSystem(const std::string& path);

// Starts writing the open file's data to the drive without waiting for it,
// so that a later syncFileSystem finds less to wait for; nothing where the
// system has no such call.
void startWriteBack(int fd);

// Makes everything written on the path's file system durable (syncfs).
// Errors: "open %s: <reason>", "sync %s: <reason>".
Status syncFileSystem(const std::string& path);

// Makes the entries of every folder in the tree durable, the root's own entry
// in its parent last; the files in it are the writer's to sync as it closes
// them. Errors: "list %s: <reason>" and syncDirectory's.
Status syncFolders(const std::string& root);

// Makes every file and folder of a tree that another program wrote durable
// (a cluster a server ran on): one syncFileSystem where that is enough, else
// each file and then the folders. Errors: syncFileSystem's, "list %s:
// <reason>", "open %s: <reason>", "sync %s: <reason>".
Status syncTree(const std::string& root);

// Replaces the file's content durably: the file at `path` is at every moment
// either the old one or the new one with exactly `mode`. Nothing is left
// beside it on failure. Errors: "open %s: <reason>", "write %s: <reason>",
// "sync %s: <reason>", "rename %s: <reason>".
Status writeFileDurably(const std::string& path, std::string_view content, mode_t mode);

// Appends the bytes to the file (created with `mode` when missing) and makes
// them durable before returning. A cut can leave a torn last line, which the
// readers of appended files skip. Errors: "open %s: <reason>",
// "write %s: <reason>", "sync %s: <reason>".
Status appendDurably(const std::string& path, std::string_view content, mode_t mode);

// Renames and makes the rename durable (the folders of both names synced).
// Error: "rename %s: <reason>" and syncDirectory's.
Status renameDurably(const std::string& from, const std::string& to);

// Exchanges the two paths in one step (both must exist), so that neither is
// ever missing, and makes it durable. Error: "exchange %s %s: <reason>"
// (ENOTSUP where the system or the file system has no such exchange) and
// syncDirectory's.
Status exchangeDurably(const std::string& first, const std::string& second);

}  // namespace zorvin
