// A buffer reused from one use to the next: it grows to the largest size
// asked of it (no more), and its bytes are left as they are (not cleared)
// when it grows.
#pragma once

#include <cstddef>
#include <memory>

namespace zorvin {

class scratchBuffer {
 public:
  // Room for `size` bytes, valid until the next call.
  char* reserve(size_t size);

 private:
  std::unique_ptr<char[]> bytes_;
  size_t capacity_ = 0;
};

}  // namespace zorvin
