// Hand-built ZIP archives for the launcher's tests: every field that the
// extraction reads (name, creator system, external attributes, CRC) is set by
// the test, including values no well-behaved archiver would write.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zorvin::testing {

inline constexpr uint8_t ZIP_SYSTEM_MSDOS = 0;
inline constexpr uint8_t ZIP_SYSTEM_UNIX = 3;
inline constexpr uint8_t ZIP_SYSTEM_ACORN = 13;

struct zipFixtureEntry {
  std::string name;
  std::string data;
  uint8_t system = ZIP_SYSTEM_UNIX;
  // For Unix the full mode (type and permission bits), shifted into the upper
  // half on writing; for other systems the attribute word as it is.
  uint32_t attributes = 0100644;
  bool deflate = false;
  std::optional<uint32_t> crc;   // a wrong CRC-32 to store instead of the right one
  std::optional<uint32_t> size;  // a wrong uncompressed size to store
  // Stored bytes to write instead of the data (deflated when `deflate`): a
  // damaged entry, its CRC-32 and size still the data's.
  std::optional<std::string> stored;
};

inline zipFixtureEntry unixDir(std::string name) {
  return {.name = std::move(name), .attributes = 040755};
}

namespace detail {

inline void put16(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>((v >> 8) & 0xff));
}
inline void put32(std::string& out, uint32_t v) {
  put16(out, v & 0xffff);
  put16(out, v >> 16);
}

inline std::string rawDeflate(const std::string& data) {
  z_stream stream{};
  deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&stream, data.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

}  // namespace detail

// The bytes of a ZIP archive holding the entries in order.
inline std::string buildZip(const std::vector<zipFixtureEntry>& entries) {
  using detail::put16;
  using detail::put32;
  std::string archive;
  std::string central;
  for (const auto& entry : entries) {
    const uint32_t offset = static_cast<uint32_t>(archive.size());
    const std::string stored =
        entry.stored.value_or(entry.deflate ? detail::rawDeflate(entry.data) : entry.data);
    const uint32_t crc = entry.crc.value_or(
        static_cast<uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(entry.data.data()),
                                      static_cast<uInt>(entry.data.size()))));
    const uint32_t size = entry.size.value_or(static_cast<uint32_t>(entry.data.size()));
    const uint32_t method = entry.deflate ? 8 : 0;
    const uint32_t external =
        entry.system == ZIP_SYSTEM_UNIX ? entry.attributes << 16 : entry.attributes;
    auto common = [&](std::string& out) {
      put16(out, 20);  // version needed
      put16(out, 0);   // flags
      put16(out, method);
      put16(out, 0);     // time
      put16(out, 0x21);  // date: 1980-01-01
      put32(out, crc);
      put32(out, static_cast<uint32_t>(stored.size()));
      put32(out, size);
      put16(out, static_cast<uint32_t>(entry.name.size()));
      put16(out, 0);  // extra length
    };
    put32(archive, 0x04034b50);
    common(archive);
    archive += entry.name;
    archive += stored;

    put32(central, 0x02014b50);
    put16(central, (static_cast<uint32_t>(entry.system) << 8) | 20);
    common(central);
    put16(central, 0);  // comment length
    put16(central, 0);  // disk
    put16(central, 0);  // internal attributes
    put32(central, external);
    put32(central, offset);
    central += entry.name;
  }
  const uint32_t centralOffset = static_cast<uint32_t>(archive.size());
  archive += central;
  put32(archive, 0x06054b50);
  put16(archive, 0);
  put16(archive, 0);
  put16(archive, static_cast<uint32_t>(entries.size()));
  put16(archive, static_cast<uint32_t>(entries.size()));
  put32(archive, static_cast<uint32_t>(central.size()));
  put32(archive, centralOffset);
  put16(archive, 0);
  return archive;
}

// A program followed by the payload and its trailer: the payload's start as 8
// little-endian bytes, then the 32 identifier bytes.
inline std::string withTrailer(const std::string& program, const std::string& payloadBytes,
                               int64_t offset, const std::string& identifier) {
  std::string out = program + payloadBytes;
  uint64_t value = static_cast<uint64_t>(offset);
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
  out += identifier;
  return out;
}

inline std::string appendPayload(const std::string& program, const std::string& payloadBytes,
                                 const std::string& identifier = std::string(32, '\x5a')) {
  return withTrailer(program, payloadBytes, static_cast<int64_t>(program.size()), identifier);
}

}  // namespace zorvin::testing
