#include "update/download.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/files.h"
#include "update/http_client.h"
#include "update/temp_files.h"

namespace zorvin {
namespace {

// The archive's file, created when the first piece of a 200 answer arrives
// (or after an empty one), so that a refused download leaves nothing behind.
class archiveFile {
 public:
  explicit archiveFile(std::string_view suffix) : suffix_(suffix) {}
  ~archiveFile() {
    if (fd_ < 0) return;
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  archiveFile(const archiveFile&) = delete;
  archiveFile& operator=(const archiveFile&) = delete;

  Status write(std::string_view piece) {
    if (auto opened = open(); !opened) return opened;
    if (!writeAll(fd_, piece)) return makeError(errnoText("write", path_, errno));
    return success();
  }

  // Closes the file and keeps it; an error while closing is ignored.
  Result<std::string> keep() {
    if (auto opened = open(); !opened) return opened.error();
    ::close(fd_);
    fd_ = -1;
    return path_;
  }

 private:
  std::string_view suffix_;
  std::string path_;
  int fd_ = -1;

  Status open() {
    if (fd_ >= 0) return success();
    auto created = createTempFile(UPDATE_ARCHIVE_PREFIX, suffix_);
    if (!created) return created.error();
    path_ = created->path;
    fd_ = created->fd;
    return success();
  }
};

}  // namespace

Result<std::string> downloadUpdate(const std::string& url, std::string_view suffix,
                                   std::uint64_t maxBytes) {
  httpClient client(DOWNLOAD_LIMIT);
  client.limitBody(maxBytes);
  archiveFile file(suffix);
  auto status = client.get(url, [&file](std::string_view piece) { return file.write(piece); });
  if (!status) return status.error();
  if (status->code != 200) return makeError("update server returned " + status->text);
  return file.keep();
}

}  // namespace zorvin
