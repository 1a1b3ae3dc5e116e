// A buffer reused from one use to the next: it grows to the largest size
// asked of it (rounded up to whole huge pages when it is that large), and its
// bytes are left as they are (not cleared) when it grows.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>

namespace zorvin {

class scratchBuffer {
 public:
  // Room for `size` bytes, valid until the next call.
  char* reserve(size_t size);

 private:
  struct release {
    void operator()(char* bytes) const { std::free(bytes); }
  };
  std::unique_ptr<char, release> bytes_;
  size_t capacity_ = 0;
};

}  // namespace zorvin
