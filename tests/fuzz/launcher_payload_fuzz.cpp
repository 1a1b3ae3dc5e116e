// libFuzzer target: the payload trailer and the extraction of arbitrary
// bytes. The first input byte chooses whether the rest is taken as a whole
// executable (trailer included) or as a ZIP archive that gets a valid trailer,
// so that the archive reader and the name checks see most of the inputs.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "launcher/extract.h"
#include "launcher/payload.h"

namespace {

const std::string& workDir() {
  static const std::string dir = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "zorvin-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern;
  }();
  // Removed when the process ends normally, after the last input.
  static const bool removedAtExit = [] {
    return std::atexit([] { std::filesystem::remove_all(workDir()); }) == 0;
  }();
  (void)removedAtExit;
  return dir;
}

std::string withTrailer(const std::string& archive) {
  std::string out = "#!program\n" + archive;
  uint64_t offset = 10;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((offset >> (8 * i)) & 0xff));
  out += std::string(32, 'f');
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string bytes = data[0] & 1 ? withTrailer(rest) : rest;
  const std::string exe = workDir() + "/exe";
  std::ofstream(exe, std::ios::binary | std::ios::trunc) << bytes;
  zorvin::payload found = zorvin::openPayload(exe);
  if (found.found()) {
    const std::string target = workDir() + "/cache/Zorvin/v-ffffffffffff";
    zorvin::Status ignored = zorvin::extractPayload(found, target, [](int64_t, int64_t) {});
    (void)ignored;
    // Nothing may land beside the version directory.
    for (const auto& entry : std::filesystem::directory_iterator(workDir())) {
      std::string name = entry.path().filename();
      if (name != "exe" && name != "cache") std::abort();
    }
    std::filesystem::remove_all(workDir() + "/cache");
  }
  return 0;
}
