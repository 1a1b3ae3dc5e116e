/*
 * Writes files with mode 0600 and formats password file lines for libpq.
 */
#include "db/private_file.h"

#include "base/files.h"

namespace zorvin {

Status writePrivateFile(const std::string& path, const std::string& content) {
  return writeFile(path, content, PRIVATE_FILE_MODE);
}

std::string passwordFileLine(const std::string& user, const std::string& password) {
  // Unescaped, a colon would end the field early: user "a:b" becomes "a\:b".
  auto escaped = [](const std::string& text) {
    std::string out;
    for (char c : text) {
      if (c == ':' || c == '\\') out += '\\';
      out += c;
    }
    return out;
  };
  return "*:*:*:" + escaped(user) + ":" + escaped(password) + "\n";
}

}  // namespace zorvin
