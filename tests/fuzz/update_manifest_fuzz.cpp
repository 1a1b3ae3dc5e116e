// libFuzzer target: a feed's answer read as a manifest, the platform's
// download and signature chosen from it and the download resolved against a
// feed URL, all from the input (feed URL, then the body).
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_input.h"
#include "update/feeds.h"
#include "update/manifest.h"

namespace {

constexpr std::string_view PLATFORMS[] = {"darwin/arm64", "darwin/amd64", "windows/amd64",
                                          "linux/amd64", ""};

bool blankAtEnds(std::string_view text) {
  constexpr std::string_view ASCII_SPACE = " \t\n\v\f\r";
  return !text.empty() && (ASCII_SPACE.find(text.front()) != std::string_view::npos ||
                           ASCII_SPACE.find(text.back()) != std::string_view::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using zorvin::fuzz::require;
  auto texts = zorvin::fuzz::takeTexts(data, size, 2);
  const std::string& feedURL = texts[0];
  auto manifest = zorvin::readManifest(texts[1]);
  if (!manifest) {
    require(!manifest.error().text.empty(), "a refused manifest says why");
    return 0;
  }
  for (std::string_view platform : PLATFORMS) {
    std::string file = manifest->fileFor(platform);
    std::string signature = manifest->signatureFor(platform);
    require(!blankAtEnds(signature), "the signature is trimmed");
    std::string url = zorvin::resolveUpdateFile(feedURL, file);
    require(url.empty() || url.find("://") != std::string::npos,
            "a resolved download is an absolute URL");
  }
  // The entry alone, whatever the manifest held.
  std::string url = zorvin::resolveUpdateFile(feedURL, texts[1]);
  require(url.empty() || url.find("://") != std::string::npos,
          "a resolved entry is an absolute URL");
  return 0;
}
