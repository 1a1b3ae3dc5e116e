#include "http/header_text.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace zorvin {
namespace {

// The header as the proxy has it: parsed from the wire by Beast.
template <bool isRequest>
http::header<isRequest> parsed(const std::string& wire) {
  http::parser<isRequest, http::empty_body> parser;
  parser.eager(false);
  beast::error_code error;
  parser.put(asio::buffer(wire), error);
  EXPECT_FALSE(error) << error.message() << " in " << wire;
  return parser.release().base();
}

// What Beast's own serializer writes for the same header.
template <bool isRequest>
std::string beastText(const http::header<isRequest>& header) {
  std::ostringstream out;
  out << header;
  return out.str();
}

template <bool isRequest>
void expectBeastsBytes(const std::string& wire) {
  auto header = parsed<isRequest>(wire);
  std::string text;
  appendHeaderText(text, header);
  EXPECT_EQ(text, beastText(header)) << wire;
}

TEST(HeaderText, WritesTheBytesBeastWouldWrite) {
  for (const char* wire : {
           "GET /a?b=1 HTTP/1.1\r\nHost: x\r\nX-Two: 1\r\nx-two: 2\r\n\r\n",
           "PURGE /cache HTTP/1.0\r\nCustom-Field:   spaced value\r\n\r\n",
           "POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
       }) {
    expectBeastsBytes<true>(wire);
  }
  for (const char* wire : {
           "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
           "HTTP/1.1 404 Not There\r\nA: 1\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\n\r\n",
           "HTTP/1.0 302 \r\nLocation: /login\r\n\r\n",  // no reason: Beast's standard one
           "HTTP/1.1 599 Odd\r\n\r\n",
       }) {
    expectBeastsBytes<false>(wire);
  }
}

}  // namespace
}  // namespace zorvin
