// Unpacks the payload of a self-extracting hub into a directory with the
// launcher's own extraction, for bench/extract.
#include <cstdio>

#include "launcher/extract.h"
#include "launcher/payload.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: extract-payload EXECUTABLE TARGET\n");
    return 2;
  }
  zorvin::payload source = zorvin::openPayload(argv[1]);
  if (!source.found()) {
    std::fprintf(stderr, "%s: no payload\n", argv[1]);
    return 1;
  }
  zorvin::Status status = zorvin::extractPayload(source, argv[2], [](int64_t, int64_t) {});
  if (!status) {
    std::fprintf(stderr, "%s\n", status.error().text.c_str());
    return 1;
  }
  return 0;
}
