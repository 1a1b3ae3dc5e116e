#include "base/scratch_buffer.h"

#include <sys/mman.h>

#include <algorithm>
#include <new>

namespace zorvin {
namespace {

// A buffer of several MiB, touched for the first time, would take a page
// fault every 4 KiB; in huge pages it takes one every 2 MiB.
constexpr size_t HUGE_PAGE_SIZE = 2 * 1024 * 1024;

char* allocate(size_t size) {
  if (size < HUGE_PAGE_SIZE) return static_cast<char*>(std::malloc(size));
  void* bytes = std::aligned_alloc(HUGE_PAGE_SIZE, size);
#ifdef MADV_HUGEPAGE
  if (bytes != nullptr) ::madvise(bytes, size, MADV_HUGEPAGE);  // a hint; may be refused
#endif
  return static_cast<char*>(bytes);
}

}  // namespace

char* scratchBuffer::reserve(size_t size) {
  if (!bytes_ || size > capacity_) {
    size_t capacity = std::max(size, size_t{1});
    if (capacity >= HUGE_PAGE_SIZE)
      capacity = (capacity + HUGE_PAGE_SIZE - 1) / HUGE_PAGE_SIZE * HUGE_PAGE_SIZE;
    bytes_.reset();
    bytes_.reset(allocate(capacity));
    if (!bytes_) throw std::bad_alloc();
    capacity_ = capacity;
  }
  return bytes_.get();
}

}  // namespace zorvin
