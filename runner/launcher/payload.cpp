#include "launcher/payload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace zorvin {
namespace {

constexpr int64_t TRAILER_OFFSET_SIZE = 8;

// Loops because pread may give fewer bytes than asked. End of file counts as failure like a read
// error, so true means the whole buffer was filled.
bool readFullAt(int fd, unsigned char* buffer, size_t size, int64_t position) {
  while (size > 0) {
    ssize_t n = ::pread(fd, buffer, size, static_cast<off_t>(position));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffer += n;
    size -= static_cast<size_t>(n);
    position += n;
  }
  return true;
}

int64_t littleEndian64(const unsigned char* bytes) {
  uint64_t value = 0;
  // Goes from the last byte down, so bytes 0, 1 and six zeros give 256. A set top bit gives a
  // negative number, which openPayload refuses.
  for (int i = TRAILER_OFFSET_SIZE - 1; i >= 0; --i) value = (value << 8) | bytes[i];
  return static_cast<int64_t>(value);
}

}  // namespace

payload::payload(int fd, std::string path, int64_t offset, int64_t length,
                 const payloadIdentifier& id)
    : fd_(fd),
      found_(true),
      path_(std::move(path)),
      offset_(offset),
      length_(length),
      identifier_(id) {}

payload::~payload() {
  close();
}

payload::payload(payload&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      found_(other.found_),
      path_(std::move(other.path_)),
      offset_(other.offset_),
      length_(other.length_),
      identifier_(other.identifier_) {}

payload& payload::operator=(payload&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    found_ = other.found_;
    path_ = std::move(other.path_);
    offset_ = other.offset_;
    length_ = other.length_;
    identifier_ = other.identifier_;
  }
  return *this;
}

void payload::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

payload openPayload(const std::string& executablePath) {
  int fd = ::open(executablePath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size < PAYLOAD_TRAILER_SIZE) {
    ::close(fd);
    return {};
  }
  const int64_t size = st.st_size;
  unsigned char trailer[PAYLOAD_TRAILER_SIZE];
  if (!readFullAt(fd, trailer, sizeof trailer, size - PAYLOAD_TRAILER_SIZE)) {
    ::close(fd);
    return {};
  }
  const int64_t offset = littleEndian64(trailer);
  unsigned char magic[2];
  if (offset <= 0 || offset >= size - PAYLOAD_TRAILER_SIZE ||
      !readFullAt(fd, magic, sizeof magic, offset) || magic[0] != 'P' || magic[1] != 'K') {
    ::close(fd);
    return {};
  }
  payloadIdentifier id;
  std::memcpy(id.data(), trailer + TRAILER_OFFSET_SIZE, id.size());
  // A 1000-byte file with offset 600 gives a length of 1000 - 600 - 40 = 360.
  return payload(fd, executablePath, offset, size - offset - PAYLOAD_TRAILER_SIZE, id);
}

}  // namespace zorvin
