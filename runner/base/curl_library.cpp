/*
 * Opens libcurl at run time, fills a table with its functions and initialises it. loadLibcurl
 * keeps the outcome, good or bad, in a static that libcurl() reads without a check, so a failed
 * load is not tried again and callers must have seen loadLibcurl succeed first.
 */
#include "base/curl_library.h"

#include "base/log.h"
#include "base/runtime_library.h"

namespace zorvin {
namespace {

// The shared library of Debian's libcurl4 (libcurl's soname since 7.16).
constexpr const char* LIBCURL_SONAME = "libcurl.so.4";

Result<curlLibrary> load() {
  auto library = runtimeLibrary::load(LIBCURL_SONAME);
  if (!library) return library.error();
  curlLibrary curl{};
  decltype(&curl_global_init) globalInit = nullptr;
  library->find(globalInit, "curl_global_init");
  library->find(curl.easy_init, "curl_easy_init");
  library->find(curl.easy_cleanup, "curl_easy_cleanup");
  library->find(curl.easy_setopt, "curl_easy_setopt");
  library->find(curl.easy_perform, "curl_easy_perform");
  library->find(curl.easy_getinfo, "curl_easy_getinfo");
  library->find(curl.easy_strerror, "curl_easy_strerror");
  library->find(curl.slist_append, "curl_slist_append");
  library->find(curl.slist_free_all, "curl_slist_free_all");
  library->find(curl.url, "curl_url");
  library->find(curl.url_cleanup, "curl_url_cleanup");
  library->find(curl.url_set, "curl_url_set");
  library->find(curl.url_get, "curl_url_get");
  library->find(curl.free, "curl_free");
  // Has to come before the call through globalInit, which starts out null and is of use only once
  // its name was found.
  if (Status found = library->found(); !found) return found.error();
  if (CURLcode rc = globalInit(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    return makeError(std::string("cannot load ") + LIBCURL_SONAME +
                     ": curl_global_init: " + curl.easy_strerror(rc));
  }
  return curl;
}

// Feed checks and ops events fail quietly; the log says once why they all do.
Result<curlLibrary> loadAndSayWhenNot() {
  Result<curlLibrary> loaded = load();
  if (!loaded) logLine(loaded.error().text);
  return loaded;
}

}  // namespace

const Result<curlLibrary>& loadLibcurl() {
  // A local static is initialised once even when several threads arrive together; the others wait,
  // so curl_global_init and the log line are not repeated.
  static const Result<curlLibrary> loaded = loadAndSayWhenNot();
  return loaded;
}

const curlLibrary& libcurl() {
  return *loadLibcurl();
}

}  // namespace zorvin
