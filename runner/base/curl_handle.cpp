#include "base/curl_handle.h"

#include <mutex>

namespace zorvin {

curlHandle newCurlHandle(std::chrono::milliseconds totalLimit) {
  static std::once_flag curlReady;
  std::call_once(curlReady, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  curlHandle handle(curl_easy_init());
  if (!handle) return handle;
  CURL* h = handle.get();
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(totalLimit.count()));
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  return handle;
}

curlHeaders curlHeaderList(std::initializer_list<const char*> lines) {
  curlHeaders list;
  for (const char* line : lines) {
    curl_slist* longer = curl_slist_append(list.get(), line);
    if (longer == nullptr) return nullptr;
    list.release();
    list.reset(longer);
  }
  return list;
}

}  // namespace zorvin
