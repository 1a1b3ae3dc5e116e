/*
 * Builds request handles and header lists through the shared libcurl function table, loading it on
 * first use. Both come back in owning pointers that free them through the same table.
 */
#include "base/curl_handle.h"

namespace zorvin {

Result<curlHandle> newCurlHandle(std::chrono::milliseconds totalLimit) {
  const Result<curlLibrary>& loaded = loadLibcurl();
  if (!loaded) return loaded.error();
  const curlLibrary& curl = *loaded;
  curlHandle handle(curl.easy_init());
  if (!handle) return makeError("libcurl cannot make a handle");
  CURL* h = handle.get();
  curl.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl.easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(totalLimit.count()));
  curl.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  return handle;
}

curlHeaders curlHeaderList(std::initializer_list<const char*> lines) {
  if (!loadLibcurl()) return nullptr;
  curlHeaders list;
  for (const char* line : lines) {
    curl_slist* longer = libcurl().slist_append(list.get(), line);
    if (longer == nullptr) return nullptr;
    // Append gives back the head of the list, the same pointer once the list has a line; without
    // the release, reset would free the nodes just extended.
    list.release();
    list.reset(longer);
  }
  return list;
}

}  // namespace zorvin
