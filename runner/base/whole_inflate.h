// Unpacking a ZIP entry's data in one call: the stored bytes, deflated or kept
// as they are, become the whole entry in a buffer of the size the archive
// declares (libdeflate), checked against the declared CRC-32. For entries of
// a bounded size (zipReader::readWhole gives them); larger ones are streamed.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/scratch_buffer.h"

struct libdeflate_decompressor;

namespace zorvin {

class wholeInflater {
 public:
  wholeInflater() = default;
  ~wholeInflater();
  wholeInflater(const wholeInflater&) = delete;
  wholeInflater& operator=(const wholeInflater&) = delete;

  // The entry's data when `stored` (deflated when `deflated`, else the data
  // itself) gives exactly `size` bytes whose CRC-32 is `crc`; none when it
  // does not (invalid deflate data, another size, another CRC-32) or when the
  // decompressor cannot be had. The view is valid until the next call.
  std::optional<std::string_view> unpack(bool deflated, std::string_view stored, uint64_t size,
                                         uint32_t crc);

 private:
  libdeflate_decompressor* decompressor_ = nullptr;
  scratchBuffer out_;
};

}  // namespace zorvin
