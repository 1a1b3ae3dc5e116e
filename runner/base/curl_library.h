// libcurl, loaded the first time the hub makes an HTTP request rather than
// linked into the program. libcurl brings some thirty libraries of its own
// (TLS stacks, LDAP, SSH, IDN, compressors) that every start of the program
// would otherwise map and relocate, while a short command never makes a
// request and a running hub makes its first one late or never.
#pragma once

#include <curl/curl.h>

#include "base/result.h"

namespace zorvin {

// The libcurl functions the hub calls, each under its libcurl name without
// the "curl_" prefix.
struct curlLibrary {
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_perform) easy_perform;
  decltype(&curl_easy_getinfo) easy_getinfo;
  decltype(&curl_easy_strerror) easy_strerror;
  decltype(&curl_slist_append) slist_append;
  decltype(&curl_slist_free_all) slist_free_all;
  decltype(&curl_url) url;
  decltype(&curl_url_cleanup) url_cleanup;
  decltype(&curl_url_set) url_set;
  decltype(&curl_url_get) url_get;
  decltype(&curl_free) free;
};

// Loads libcurl and initialises it (curl_global_init) at the first call,
// once for the process; later calls give the same outcome. The error names
// the library and says why it could not be used; it is also logged, once.
const Result<curlLibrary>& loadLibcurl();

// The loaded library's functions: only after loadLibcurl() succeeded, as it
// has for every handle, list and URL that came from them.
const curlLibrary& libcurl();

}  // namespace zorvin
