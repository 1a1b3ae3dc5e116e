#include "base/curl_library.h"

#include <gtest/gtest.h>

#include "base/curl_handle.h"
#include "base/files.h"

namespace zorvin {
namespace {

using namespace std::chrono_literals;

bool libcurlMapped() {
  Result<std::string> maps = readFile("/proc/self/maps");
  EXPECT_TRUE(maps) << maps.error().text;
  return maps && maps->find("/libcurl.so") != std::string::npos;
}

// The hub links no libcurl: a process that never asks for a handle never maps
// it (nor the libraries it needs), and the first handle loads it.
TEST(CurlLibrary, LoadedByTheFirstHandleOnly) {
  EXPECT_FALSE(libcurlMapped());
  Result<curlHandle> handle = newCurlHandle(1s);
  ASSERT_TRUE(handle) << handle.error().text;
  EXPECT_NE(handle->get(), nullptr);
  EXPECT_TRUE(libcurlMapped());
}

}  // namespace
}  // namespace zorvin
