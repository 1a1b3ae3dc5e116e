// The libcurl easy handle that every HTTP request of the hub starts from: the
// launcher's questions to a running hub, the ops events and the updater.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <initializer_list>
#include <memory>

namespace zorvin {

struct curlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

using curlHandle = std::unique_ptr<CURL, curlDeleter>;
using curlHeaders = std::unique_ptr<curl_slist, curlDeleter>;

// A new handle with libcurl initialised once for the process, no signals (a
// time-out must not raise SIGALRM in a process with many threads), the total
// time limit for the whole request and only http and https spoken. Null when
// libcurl cannot make one.
curlHandle newCurlHandle(std::chrono::milliseconds totalLimit);

// The header lines as a list for CURLOPT_HTTPHEADER; null when one cannot be
// added.
curlHeaders curlHeaderList(std::initializer_list<const char*> lines);

}  // namespace zorvin
