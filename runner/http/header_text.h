// A message header as it goes on the wire, written into one piece of memory,
// so that a header and the body bytes after it leave in one write.
#pragma once

#include <string>

#include "http/http.h"

namespace zorvin {

// Appends the start line, every field as stored and the empty line that ends
// the header: what Beast's serializer writes for the header.
void appendHeaderText(std::string& out, const http::request_header<>& header);
void appendHeaderText(std::string& out, const http::response_header<>& header);

}  // namespace zorvin
