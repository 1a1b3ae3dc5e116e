// The libcurl easy handle that every HTTP request of the hub starts from: the
// launcher's questions to a running hub, the ops events and the updater.
#pragma once

#include <chrono>
#include <initializer_list>
#include <memory>

#include "base/curl_library.h"
#include "base/result.h"

namespace zorvin {

struct curlDeleter {
  void operator()(CURL* handle) const { libcurl().easy_cleanup(handle); }
  void operator()(curl_slist* list) const { libcurl().slist_free_all(list); }
};

using curlHandle = std::unique_ptr<CURL, curlDeleter>;
using curlHeaders = std::unique_ptr<curl_slist, curlDeleter>;

// A new handle with libcurl loaded once for the process, no signals (a
// time-out must not raise SIGALRM in a process with many threads), the total
// time limit for the whole request and only http and https spoken. The error
// says why libcurl cannot make one.
Result<curlHandle> newCurlHandle(std::chrono::milliseconds totalLimit);

// The header lines as a list for CURLOPT_HTTPHEADER; null when one cannot be
// added or libcurl cannot be loaded.
curlHeaders curlHeaderList(std::initializer_list<const char*> lines);

}  // namespace zorvin
