#include "base/whole_inflate.h"

#include <libdeflate.h>

namespace zorvin {

wholeInflater::~wholeInflater() {
  if (decompressor_ != nullptr) libdeflate_free_decompressor(decompressor_);
}

std::optional<std::string_view> wholeInflater::unpack(bool deflated, std::string_view stored,
                                                      uint64_t size, uint32_t crc) {
  std::string_view data = stored;
  if (deflated) {
    if (decompressor_ == nullptr) decompressor_ = libdeflate_alloc_decompressor();
    if (decompressor_ == nullptr) return std::nullopt;
    char* out = out_.reserve(static_cast<size_t>(size));
    // No actual-size argument: data that inflates to fewer bytes than `size`
    // fails as well as data that would give more.
    if (libdeflate_deflate_decompress(decompressor_, stored.data(), stored.size(), out,
                                      static_cast<size_t>(size), nullptr) != LIBDEFLATE_SUCCESS) {
      return std::nullopt;
    }
    data = std::string_view(out, static_cast<size_t>(size));
  }
  if (data.size() != size) return std::nullopt;
  if (libdeflate_crc32(0, data.data(), data.size()) != crc) return std::nullopt;
  return data;
}

}  // namespace zorvin
