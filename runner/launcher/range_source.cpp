/*
 * Lets libzip read an archive that lies inside a larger file. openZipRange allocates a rangeState
 * and gives it to libzip, which then drives rangeCallback with commands to open, read, seek and
 * finally free it. Each archive has its own position and error, and the descriptor's file offset
 * is neither used nor moved. Nothing here closes the descriptor.
 */
#include "launcher/range_source.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

namespace zorvin {
namespace {

struct rangeState {
  int fd;
  int64_t start;
  int64_t length;
  int64_t position = 0;
  zip_error_t error{};
};

zip_int64_t readAt(rangeState& range, void* data, zip_uint64_t wanted) {
  // With length 100 and position 90, a request for 64 bytes is cut to 10, and the next one gives
  // 0, the end of the data. The position moves only after the loop, so a failed read leaves it
  // unchanged.
  auto left = static_cast<zip_uint64_t>(range.length - range.position);
  size_t size = static_cast<size_t>(std::min(wanted, left));
  auto* out = static_cast<char*>(data);
  size_t got = 0;
  while (got < size) {
    ssize_t n = ::pread(range.fd, out + got, size - got,
                        static_cast<off_t>(range.start + range.position + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      zip_error_set(&range.error, ZIP_ER_READ, errno);
      return -1;
    }
    if (n == 0) break;  // the file became shorter than the range
    got += static_cast<size_t>(n);
  }
  range.position += static_cast<int64_t>(got);
  return static_cast<zip_int64_t>(got);
}

zip_int64_t rangeCallback(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command) {
  auto& range = *static_cast<rangeState*>(state);
  switch (command) {
    case ZIP_SOURCE_OPEN:
      range.position = 0;
      return 0;
    case ZIP_SOURCE_READ:
      return readAt(range, data, length);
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
      // The state came from new in openZipRange and ends here, so this must be the last use of it.
      delete &range;
      return 0;
    case ZIP_SOURCE_SEEK: {
      // Refuses a target outside 0 to length, which keeps the subtraction in readAt from going
      // negative.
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
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                            ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
                                            ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_SUPPORTS,
                                            -1);
    default:
      zip_error_set(&range.error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

}  // namespace

Result<zip_t*> openZipRange(int fd, int64_t offset, int64_t length) {
  zip_error_t error;
  zip_error_init(&error);
  auto* state = new rangeState{.fd = fd, .start = offset, .length = length};
  zip_error_init(&state->error);
  zip_source_t* source = zip_source_function_create(rangeCallback, state, &error);
  // Without a source libzip never took the state, so no free command will come and it is deleted
  // here.
  if (source == nullptr) {
    zip_error_fini(&state->error);
    delete state;
  }
  zip_t* archive = source ? zip_open_from_source(source, ZIP_RDONLY, &error) : nullptr;
  if (archive == nullptr) {
    // A failed open leaves the source with the caller. Freeing it sends ZIP_SOURCE_FREE, which
    // deletes the state; deleting that here as well would free it twice.
    if (source) zip_source_free(source);
    // Copied first, because the message may belong to the error that is cleared next.
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return makeError("zip: " + text);
  }
  zip_error_fini(&error);
  return archive;
}

}  // namespace zorvin
