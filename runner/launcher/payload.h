// The payload appended to the executable: a ZIP archive followed by a
// 40-byte trailer (the archive's start as 8 little-endian bytes, then the
// 32-byte payload identifier written by the tool that appends it).
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace zorvin {

inline constexpr int64_t PAYLOAD_TRAILER_SIZE = 40;
inline constexpr size_t PAYLOAD_ID_SIZE = 32;
// The version directory is named after this many leading identifier bytes.
inline constexpr size_t PAYLOAD_ID_NAME_BYTES = 6;

using payloadIdentifier = std::array<unsigned char, PAYLOAD_ID_SIZE>;

// What openPayload found. When found, `fd` is the executable opened read-only
// and the object closes it when destroyed unless close() ran first.
class payload {
 public:
  payload() = default;
  payload(int fd, std::string path, int64_t offset, int64_t length, const payloadIdentifier& id);
  ~payload();
  payload(payload&& other) noexcept;
  payload& operator=(payload&& other) noexcept;
  payload(const payload&) = delete;
  payload& operator=(const payload&) = delete;

  bool found() const { return found_; }
  const std::string& path() const { return path_; }
  // The open executable: the extraction reads through it, never by the path,
  // which may name another file by then.
  int fd() const { return fd_; }
  int64_t offset() const { return offset_; }
  int64_t length() const { return length_; }
  const payloadIdentifier& identifier() const { return identifier_; }
  // Closes the executable file; later calls do nothing.
  void close();

 private:
  int fd_ = -1;
  bool found_ = false;
  std::string path_;
  int64_t offset_ = 0;
  int64_t length_ = 0;
  payloadIdentifier identifier_{};
};

// Applies the trailer's validity rules in order (file readable and sized, at
// least 40 bytes, trailer read whole, 0 < offset < size - 40, "PK" at the
// offset) and gives the payload, or one whose found() is false.
payload openPayload(const std::string& executablePath);

}  // namespace zorvin
