// The files of the "desk" folder, stored in the executable at build time:
// the desk page, its images and fonts, the preparation page.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace zorvin {

struct embeddedFile {
  const char* name;  // "desk/<file name>"; null ends the table
  const unsigned char* bytes;
  std::size_t size;
};

// The table the build generates, ended by an entry with a null name.
extern const embeddedFile embeddedFiles[];

// The bytes of a stored file ("desk/icon.png"); none when it is not there.
std::optional<std::string_view> embeddedFileBytes(std::string_view name);

// The bytes of "desk/desk.html", empty when the build stored none.
std::string_view deskPage();

}  // namespace zorvin
