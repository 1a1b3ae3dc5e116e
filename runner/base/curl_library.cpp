#include "base/curl_library.h"

#include <dlfcn.h>

#include <string>

#include "base/log.h"

namespace zorvin {
namespace {

// The shared library of Debian's libcurl4 (libcurl's soname since 7.16).
constexpr const char* LIBCURL_SONAME = "libcurl.so.4";

// Looks the functions up one by one and remembers the first that is missing.
struct symbolFinder {
  void* library;
  std::string missing;

  template <typename Function>
  void operator()(Function& function, const char* name) {
    function = reinterpret_cast<Function>(::dlsym(library, name));
    if (function == nullptr && missing.empty()) missing = name;
  }
};

Result<curlLibrary> load() {
  const std::string context = std::string("cannot load ") + LIBCURL_SONAME;
  void* library = ::dlopen(LIBCURL_SONAME, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return makeError(context + ": " + ::dlerror());
  curlLibrary curl{};
  symbolFinder find{library, ""};
  decltype(&curl_global_init) globalInit = nullptr;
  find(globalInit, "curl_global_init");
  find(curl.easy_init, "curl_easy_init");
  find(curl.easy_cleanup, "curl_easy_cleanup");
  find(curl.easy_setopt, "curl_easy_setopt");
  find(curl.easy_perform, "curl_easy_perform");
  find(curl.easy_getinfo, "curl_easy_getinfo");
  find(curl.easy_strerror, "curl_easy_strerror");
  find(curl.slist_append, "curl_slist_append");
  find(curl.slist_free_all, "curl_slist_free_all");
  find(curl.url, "curl_url");
  find(curl.url_cleanup, "curl_url_cleanup");
  find(curl.url_set, "curl_url_set");
  find(curl.url_get, "curl_url_get");
  find(curl.free, "curl_free");
  if (!find.missing.empty()) {
    ::dlclose(library);
    return makeError(context + ": it has no " + find.missing);
  }
  if (CURLcode rc = globalInit(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    return makeError(context + ": curl_global_init: " + curl.easy_strerror(rc));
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
  static const Result<curlLibrary> loaded = loadAndSayWhenNot();
  return loaded;
}

const curlLibrary& libcurl() {
  return *loadLibcurl();
}

}  // namespace zorvin
