// libFuzzer target: version texts split into their numbers and compared.
#include <cstdint>
#include <string>

#include "fuzz_input.h"
#include "update/version.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using zorvin::fuzz::require;
  auto texts = zorvin::fuzz::takeTexts(data, size, 2);
  const std::string& a = texts[0];
  const std::string& b = texts[1];
  auto partsA = zorvin::versionParts(a);
  bool aNewer = zorvin::newerVersion(a, b);
  bool bNewer = zorvin::newerVersion(b, a);
  // The pair is asked in both orders, so a comparison that contradicts itself shows. Equal
  // versions give false twice, which passes.
  require(!(aNewer && bNewer), "two versions are not each newer than the other");
  require(!zorvin::newerVersion(a, a), "a version is not newer than itself");
  // A text that yields no parts must lose even against a proper version. The opposite answer,
  // bNewer, is left open here.
  if (!partsA || partsA->empty()) require(!aNewer, "a version without numbers is never newer");
  if (partsA) {
    for (int64_t part : *partsA) require(part >= 0, "a version number is not negative");
  }
  return 0;
}
