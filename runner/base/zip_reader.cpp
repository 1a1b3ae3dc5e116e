#include "base/zip_reader.h"

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include "base/files.h"

namespace zorvin {
namespace {

constexpr size_t COPY_BUFFER_SIZE = 256 * 1024;

std::string zipErrorText(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

// Copies the entry's data into fd. The reader checks the CRC-32 at the end of
// the data; the size is checked here, because the reader takes the length of
// a deflated entry from the stream itself.
Status copyEntry(zip_file_t* data, const std::string& name, uint64_t size, int fd,
                 const std::string& target) {
  thread_local std::vector<char> buffer(COPY_BUFFER_SIZE);
  uint64_t copied = 0;
  for (;;) {
    zip_int64_t n = zip_fread(data, buffer.data(), buffer.size());
    if (n < 0) return makeError("read " + name + ": " + zip_file_strerror(data));
    if (n == 0 && copied != size)
      return makeError("read " + name + ": " + zipErrorText(ZIP_ER_INCONS));
    if (n == 0) return success();
    copied += static_cast<uint64_t>(n);
    if (!writeAll(fd, std::string_view(buffer.data(), static_cast<size_t>(n)))) {
      return makeError(errnoText("write", target, errno));
    }
  }
}

}  // namespace

Result<std::unique_ptr<zipReader>> zipReader::open(const std::string& path, int64_t offset,
                                                   int64_t length) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source =
      zip_source_file_create(path.c_str(), static_cast<zip_uint64_t>(offset), length, &error);
  zip_t* archive = source ? zip_open_from_source(source, ZIP_RDONLY, &error) : nullptr;
  if (archive == nullptr) {
    if (source) zip_source_free(source);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return makeError(text);
  }
  zip_error_fini(&error);
  return std::unique_ptr<zipReader>(new zipReader(archive));
}

zipReader::~zipReader() {
  zip_discard(archive_);
}

int64_t zipReader::entryCount() const {
  return zip_get_num_entries(archive_, 0);
}

std::string zipReader::name(uint64_t index) const {
  const char* name = zip_get_name(archive_, index, ZIP_FL_ENC_RAW);
  return name ? name : "";
}

std::optional<zipAttributes> zipReader::attributes(uint64_t index) const {
  zipAttributes found;
  if (zip_file_get_external_attributes(archive_, index, 0, &found.system, &found.attributes) != 0) {
    return std::nullopt;
  }
  return found;
}

Result<std::optional<uint64_t>> zipReader::declaredSize(uint64_t index) const {
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(archive_, index, 0, &stat) != 0) {
    return makeError(std::string("read entry size: ") + zip_strerror(archive_));
  }
  if ((stat.valid & ZIP_STAT_SIZE) == 0) return std::optional<uint64_t>();
  return std::optional<uint64_t>(stat.size);
}

Status zipReader::copyToFile(uint64_t index, const std::string& target, mode_t mode) {
  std::string entryName = name(index);
  zip_stat_t stat;
  zip_file_t* data = zip_stat_index(archive_, index, 0, &stat) == 0
                         ? zip_fopen_index(archive_, index, 0)
                         : nullptr;
  if (data == nullptr) return makeError("read " + entryName + ": " + zip_strerror(archive_));
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) {
    std::string text = errnoText("open", target, errno);
    zip_fclose(data);
    return makeError(text);
  }
  Status copied = copyEntry(data, entryName, stat.size, fd, target);
  int closeResult = ::close(fd);
  int closeErrno = errno;
  zip_fclose(data);
  if (!copied) return copied;
  if (closeResult != 0) return makeError(errnoText("close", target, closeErrno));
  return success();
}

}  // namespace zorvin
