#include "base/zip_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "base/durable_file.h"
#include "base/files.h"
#include "base/time_zone_pin.h"

namespace zorvin {
namespace {

constexpr size_t COPY_BUFFER_SIZE = 256 * 1024;
constexpr size_t READ_AHEAD_SIZE = 64 * 1024;
constexpr size_t COMPARE_PIECE_SIZE = 16 * 1024;
// Data unpacked whole goes to its file in writes of at most this size: the
// kernel fills a file's cache in pieces of about one write, and a write of
// several MiB takes fresh large pages that cost far more to fill than the
// same bytes in pieces of this size (measured: ten times more on a virtual
// machine).
constexpr size_t WRITE_PIECE_SIZE = 256 * 1024;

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

// Creates the file `target` with the mode (less the file-creation mask), has
// `fill` write it and, when asked, makes it durable before closing it:
// whoever vouches for an unpacked tree needs its files on the drive, and each
// worker syncing as it goes overlaps the syncs with the unpacking. Errors:
// fill's, "open <target>: %s", "sync <target>: %s", "close <target>: %s".
template <typename Fill>
Status writeNewFile(const std::string& target, mode_t mode, fileSync sync, const Fill& fill) {
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return makeError(errnoText("open", target, errno));
  Status filled = fill(fd);
  if (filled && sync == fileSync::eachFile) filled = syncDescriptor(fd, target);
  if (filled && sync == fileSync::later) startWriteBack(fd);
  int closeResult = ::close(fd);
  int closeErrno = errno;
  if (!filled) return filled;
  if (closeResult != 0) return makeError(errnoText("close", target, closeErrno));
  return success();
}

// A byte range of an open file as a libzip source. Every read is a pread at
// an absolute position, so readers on the same descriptor in several threads
// never move each other's position, and they read the file that was opened
// even after its path names another one. A read smaller than the read-ahead
// buffer fills the buffer from its position: libzip reads the central
// directory and each local header in pieces of a few bytes.
struct byteRange {
  int fd;
  int64_t start;
  int64_t length;
  int64_t position = 0;
  std::unique_ptr<char[]> ahead = std::make_unique<char[]>(READ_AHEAD_SIZE);
  int64_t aheadStart = 0;  // the range position of ahead[0]
  size_t aheadLength = 0;
  zip_error_t error{};
};

// Reads up to size bytes at the range position; fewer only where the file
// ends. -1, with the error set, when a read fails.
int64_t preadRange(byteRange& range, char* out, size_t size, int64_t at) {
  size_t got = 0;
  while (got < size) {
    ssize_t n = ::pread(range.fd, out + got, size - got,
                        static_cast<off_t>(range.start + at) + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      zip_error_set(&range.error, ZIP_ER_READ, errno);
      return -1;
    }
    if (n == 0) break;  // the file became shorter than the range
    got += static_cast<size_t>(n);
  }
  return static_cast<int64_t>(got);
}

zip_int64_t readRange(byteRange& range, void* data, zip_uint64_t wanted) {
  auto left = static_cast<zip_uint64_t>(range.length - range.position);
  auto size = static_cast<size_t>(std::min(wanted, left));
  auto* out = static_cast<char*>(data);
  size_t got = 0;
  while (got < size) {
    const int64_t at = range.position + static_cast<int64_t>(got);
    const int64_t inAhead = at - range.aheadStart;
    if (inAhead >= 0 && static_cast<size_t>(inAhead) < range.aheadLength) {
      size_t n = std::min(size - got, range.aheadLength - static_cast<size_t>(inAhead));
      std::memcpy(out + got, range.ahead.get() + inAhead, n);
      got += n;
      continue;
    }
    if (size - got >= READ_AHEAD_SIZE) {
      int64_t n = preadRange(range, out + got, size - got, at);
      if (n < 0) return -1;
      got += static_cast<size_t>(n);
      break;
    }
    int64_t n =
        preadRange(range, range.ahead.get(),
                   static_cast<size_t>(std::min<int64_t>(READ_AHEAD_SIZE, range.length - at)), at);
    if (n < 0) return -1;
    range.aheadStart = at;
    range.aheadLength = static_cast<size_t>(n);
    if (n == 0) break;
  }
  range.position += static_cast<int64_t>(got);
  return static_cast<zip_int64_t>(got);
}

zip_int64_t rangeCallback(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command) {
  auto& range = *static_cast<byteRange*>(state);
  switch (command) {
    case ZIP_SOURCE_OPEN:
      range.position = 0;
      return 0;
    case ZIP_SOURCE_READ:
      return readRange(range, data, length);
    case ZIP_SOURCE_CLOSE:
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* stat = static_cast<zip_stat_t*>(data);
      zip_stat_init(stat);
      stat->size = static_cast<zip_uint64_t>(range.length);
      stat->valid |= ZIP_STAT_SIZE;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&range.error, data, length);
    case ZIP_SOURCE_FREE:
      zip_error_fini(&range.error);
      delete &range;
      return 0;
    case ZIP_SOURCE_SEEK: {
      zip_int64_t position = zip_source_seek_compute_offset(
          static_cast<zip_uint64_t>(range.position), static_cast<zip_uint64_t>(range.length), data,
          length, &range.error);
      if (position < 0) return -1;
      range.position = position;
      return 0;
    }
    case ZIP_SOURCE_TELL:
      return range.position;
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(
          ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR,
          ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_SUPPORTS, -1);
    default:
      zip_error_set(&range.error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// The source reading bytes [offset, offset + length) of fd; it owns its
// state from then on. Null, with the error set, when libzip refuses it.
zip_source_t* newRangeSource(int fd, int64_t offset, int64_t length, zip_error_t* error) {
  auto* range = new byteRange{.fd = fd, .start = offset, .length = length};
  zip_error_init(&range->error);
  zip_source_t* source = zip_source_function_create(rangeCallback, range, error);
  if (source == nullptr) {
    zip_error_fini(&range->error);
    delete range;
  }
  return source;
}

}  // namespace

Result<std::unique_ptr<zipReader>> zipReader::open(int fd, int64_t offset, int64_t length) {
  if (length < 0) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return makeError(std::strerror(errno));
    length = std::max<int64_t>(0, st.st_size - offset);
  }
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = newRangeSource(fd, offset, length, &error);
  zip_t* archive = nullptr;
  if (source != nullptr) {
    // libzip converts every entry's time to local time as it reads the
    // central directory.
    timeZonePin pin;
    archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  }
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

Status zipReader::copyToFile(uint64_t index, const std::string& target, mode_t mode,
                             fileSync sync) {
  std::string entryName = name(index);
  zip_stat_t stat;
  zip_file_t* data = zip_stat_index(archive_, index, 0, &stat) == 0
                         ? zip_fopen_index(archive_, index, 0)
                         : nullptr;
  if (data == nullptr) return makeError("read " + entryName + ": " + zip_strerror(archive_));
  Status copied = writeNewFile(target, mode, sync, [&](int fd) {
    return copyEntry(data, entryName, stat.size, fd, target);
  });
  zip_fclose(data);
  return copied;
}

std::optional<wholeFacts> zipReader::wholeFactsOf(uint64_t index) const {
  constexpr zip_uint64_t needed = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_CRC |
                                  ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD;
  zip_stat_t stat;
  if (zip_stat_index(archive_, index, 0, &stat) != 0 || (stat.valid & needed) != needed ||
      stat.encryption_method != ZIP_EM_NONE ||
      (stat.comp_method != ZIP_CM_STORE && stat.comp_method != ZIP_CM_DEFLATE) ||
      stat.size > WHOLE_ENTRY_LIMIT || stat.comp_size > WHOLE_ENTRY_LIMIT) {
    return std::nullopt;
  }
  return wholeFacts{.storedSize = stat.comp_size,
                    .size = stat.size,
                    .crc = stat.crc,
                    .deflated = stat.comp_method == ZIP_CM_DEFLATE};
}

std::optional<std::string_view> zipReader::readWhole(uint64_t index, const wholeFacts& facts,
                                                     scratchBuffer& buffer) {
  zip_file_t* file = zip_fopen_index(archive_, index, ZIP_FL_COMPRESSED);
  if (file == nullptr) return std::nullopt;
  const auto size = static_cast<size_t>(facts.storedSize);
  char* stored = buffer.reserve(size);
  zip_int64_t got = zip_fread(file, stored, size);
  zip_fclose(file);
  if (got < 0 || static_cast<uint64_t>(got) != facts.storedSize) return std::nullopt;
  return std::string_view(stored, size);
}

bool zipReader::storedBytesAre(uint64_t index, const wholeFacts& facts, std::string_view expected) {
  if (facts.storedSize != expected.size()) return false;
  zip_file_t* file = zip_fopen_index(archive_, index, ZIP_FL_COMPRESSED);
  if (file == nullptr) return false;
  char piece[COMPARE_PIECE_SIZE];
  bool same = true;
  while (same && !expected.empty()) {
    zip_int64_t got = zip_fread(file, piece, std::min(sizeof piece, expected.size()));
    same = got > 0 && expected.starts_with(std::string_view(piece, static_cast<size_t>(got)));
    if (same) expected.remove_prefix(static_cast<size_t>(got));
  }
  zip_fclose(file);
  return same;
}

Status writeEntryFile(const std::string& target, mode_t mode, std::string_view data,
                      fileSync sync) {
  return writeNewFile(target, mode, sync, [&](int fd) -> Status {
    for (std::string_view rest = data; !rest.empty();
         rest.remove_prefix(std::min(rest.size(), WRITE_PIECE_SIZE))) {
      if (!writeAll(fd, rest.substr(0, WRITE_PIECE_SIZE))) {
        return makeError(errnoText("write", target, errno));
      }
    }
    return success();
  });
}

}  // namespace zorvin
