/*
 * Searches a table from the front until an entry with a null name, which must end it, and returns
 * views of the stored bytes.
 */
#include "http/embedded_files.h"

namespace zorvin {

std::optional<std::string_view> embeddedFileBytes(std::string_view name) {
  for (const embeddedFile* file = embeddedFiles; file->name != nullptr; ++file) {
    if (name == file->name) {
      return std::string_view(reinterpret_cast<const char*>(file->bytes), file->size);
    }
  }
  return std::nullopt;
}

std::string_view deskPage() {
  return embeddedFileBytes("desk/desk.html").value_or("");
}

}  // namespace zorvin
