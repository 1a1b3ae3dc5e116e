#include "base/scratch_buffer.h"

#include <algorithm>

namespace zorvin {

char* scratchBuffer::reserve(size_t size) {
  if (!bytes_ || size > capacity_) {
    capacity_ = std::max(size, size_t{1});
    bytes_.reset(new char[capacity_]);
  }
  return bytes_.get();
}

}  // namespace zorvin
