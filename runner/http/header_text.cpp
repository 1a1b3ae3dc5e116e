/*
 * Turns a Beast request or response header into its wire text, appended to whatever the caller's
 * string already holds. Each overload writes its own start line, then both share the field loop,
 * which also adds the blank line that ends the header.
 */
#include "http/header_text.h"

namespace zorvin {
namespace {

constexpr std::string_view LINE_END = "\r\n";

// The version is major times ten plus minor: 11 is written as "HTTP/1.1".
void appendVersion(std::string& out, unsigned version) {
  out.append("HTTP/");
  out.push_back(static_cast<char>('0' + version / 10));
  out.push_back('.');
  out.push_back(static_cast<char>('0' + version % 10));
}

void appendFields(std::string& out, const http::fields& fields) {
  for (const auto& field : fields) {
    out.append(field.name_string()).append(": ").append(field.value()).append(LINE_END);
  }
  out.append(LINE_END);
}

}  // namespace

void appendHeaderText(std::string& out, const http::request_header<>& header) {
  out.append(header.method_string()).append(" ").append(header.target()).append(" ");
  appendVersion(out, header.version());
  out.append(LINE_END);
  appendFields(out, header);
}

void appendHeaderText(std::string& out, const http::response_header<>& header) {
  appendVersion(out, header.version());
  unsigned status = header.result_int();
  out.push_back(' ');
  // Digit by digit, 404 gives 404 / 100 % 10 = 4, 404 / 10 % 10 = 0 and 404 % 10 = 4.
  out.push_back(static_cast<char>('0' + status / 100 % 10));
  out.push_back(static_cast<char>('0' + status / 10 % 10));
  out.push_back(static_cast<char>('0' + status % 10));
  out.push_back(' ');
  out.append(header.reason()).append(LINE_END);
  appendFields(out, header);
}

}  // namespace zorvin
