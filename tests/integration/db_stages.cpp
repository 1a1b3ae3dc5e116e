// Runs the database steps of the hub's start sequence on their own, in the
// order the run loop runs them, so that the integration tests can drive them
// against a real PostgreSQL: the key, the server, the local login, the clinic
// schema and the sealing.
//
// Usage: zorvin-db-stages PGDIR SCHEMA DATA PORT
// PGDIR holds bin, lib and share. Exit status 0 when every step succeeded,
// else 1 with "<step>: <error>" on standard error.
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "app/superuser_report.h"
#include "base/files.h"
#include "base/log.h"
#include "base/paths.h"
#include "core/layout.h"
#include "db/cluster.h"
#include "db/keys.h"
#include "db/schema.h"
#include "db/seal.h"

namespace {

using zorvin::Status;

constexpr mode_t DATA_DIR_MODE = 0700;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: zorvin-db-stages PGDIR SCHEMA DATA PORT\n");
    return 2;
  }
  std::string pg = argv[1];
  zorvin::layout l{.data = argv[3],
                   .pgBin = zorvin::joinPath({pg, "bin"}),
                   .pgLib = zorvin::joinPath({pg, "lib"}),
                   .pgShare = zorvin::joinPath({pg, "share"}),
                   .psql = zorvin::joinPath({pg, "bin", "psql"}),
                   .initdb = zorvin::joinPath({pg, "bin", "initdb"}),
                   .pgctl = zorvin::joinPath({pg, "bin", "pg_ctl"}),
                   .postgres = zorvin::joinPath({pg, "bin", "postgres"}),
                   .schema = argv[2]};
  int port = std::stoi(argv[4]);

  const std::pair<const char*, std::function<Status()>> steps[] = {
      {"data", [&] { return zorvin::makeDirs(l.data, DATA_DIR_MODE); }},
      {"ensureKey", [&] { return zorvin::ensureKey(l.data); }},
      {"startPostgres", [&] { return zorvin::startPostgres(port, l); }},
      {"ensureLocalAuth", [&] { return zorvin::ensureLocalAuth(port, l); }},
      {"ensureSchema", [&] { return zorvin::ensureSchema(port, l); }},
      {"sealDatabase",
       [&] {
         return zorvin::sealDatabase(port, l, [&](const std::vector<std::string>& names) {
           zorvin::reportOtherSuperusers(names, l);
         });
       }},
  };
  for (const auto& [name, step] : steps) {
    Status status = step();
    if (!status) {
      zorvin::logLine(std::string(name) + ": " + status.error().text);
      return 1;
    }
  }
  return 0;
}
