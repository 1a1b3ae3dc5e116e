// A small HTTP(S) client for feeds and archives: GET with a total time limit,
// redirects followed, only http and https spoken.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zorvin {

// The final answer's status: its code and the text of its status line
// ("404 Not Found"; the code alone when the line has no reason).
struct httpStatus {
  long code = 0;
  std::string text;
};

class httpClient {
 public:
  // Every request may take at most `totalLimit`, connection, redirects and
  // body included.
  explicit httpClient(std::chrono::milliseconds totalLimit);
  ~httpClient();
  httpClient(const httpClient&) = delete;
  httpClient& operator=(const httpClient&) = delete;

  // Ends every later transfer whose body is, or is announced to be, larger:
  // the error is then "the download is larger than %d bytes".
  void limitBody(std::uint64_t maxBytes);

  // GETs the URL. The body of a 200 answer is handed to `body` piece by piece
  // (an error from it ends the transfer and is returned as it is); any other
  // answer's body is not read. A transport failure gives "GET %s: %s".
  Result<httpStatus> get(const std::string& url,
                         const std::function<Status(std::string_view)>& body);

 private:
  struct handle;
  std::unique_ptr<handle> handle_;
};

}  // namespace zorvin
