// Prepares a payload's version directory as a launch does, for the power-cut
// tests: "complete" when its marker vouches for it already, else it is
// unpacked again and marked ("unpacked").
#include <cstdio>

#include "launcher/extract.h"
#include "launcher/launch.h"
#include "launcher/payload.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: unpack-version EXECUTABLE VERSION_DIR\n");
    return 2;
  }
  zorvin::payload source = zorvin::openPayload(argv[1]);
  if (!source.found()) {
    std::fprintf(stderr, "%s: no payload\n", argv[1]);
    return 1;
  }
  if (zorvin::versionComplete(argv[2], source.identifier())) {
    std::printf("complete\n");
    return 0;
  }
  zorvin::Status status = zorvin::unpackVersion(source, zorvin::openPayloadArchive(source), argv[2],
                                                [](int64_t, int64_t) {});
  if (!status) {
    std::fprintf(stderr, "%s\n", status.error().text.c_str());
    return 1;
  }
  std::printf("unpacked\n");
  return 0;
}
