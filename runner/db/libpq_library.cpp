/*
 * Fills a table of libpq function pointers at run time and keeps the outcome for the life of the
 * process. The first loadLibpq call tries the given directory, then the bare soname, and resolves
 * the functions by name. Success and failure are both kept, so a failed load is not tried again.
 */
#include "db/libpq_library.h"

#include "base/log.h"
#include "base/paths.h"
#include "base/runtime_library.h"

namespace zorvin {
namespace {

// libpq's soname since PostgreSQL 8.3, on each system.
#ifdef __APPLE__
constexpr const char* LIBPQ_SONAME = "libpq.5.dylib";
#else
constexpr const char* LIBPQ_SONAME = "libpq.so.5";
#endif

// A failure in the given directory is dropped in favour of the second attempt, whose error is the
// one the caller sees.
Result<runtimeLibrary> openLibrary(const std::string& libraryDir) {
  if (!libraryDir.empty()) {
    auto inTree = runtimeLibrary::load(joinPath({libraryDir, LIBPQ_SONAME}));
    if (inTree) return inTree;
  }
  return runtimeLibrary::load(LIBPQ_SONAME);
}

Result<pqLibrary> load(const std::string& libraryDir) {
  auto library = openLibrary(libraryDir);
  if (!library) return library.error();
  pqLibrary pq{};
  library->find(pq.connectStartParams, "PQconnectStartParams");
  library->find(pq.connectPoll, "PQconnectPoll");
  library->find(pq.status, "PQstatus");
  library->find(pq.socket, "PQsocket");
  library->find(pq.errorMessage, "PQerrorMessage");
  library->find(pq.sendQuery, "PQsendQuery");
  library->find(pq.consumeInput, "PQconsumeInput");
  library->find(pq.isBusy, "PQisBusy");
  library->find(pq.getResult, "PQgetResult");
  library->find(pq.resultStatus, "PQresultStatus");
  library->find(pq.ntuples, "PQntuples");
  library->find(pq.getvalue, "PQgetvalue");
  library->find(pq.clear, "PQclear");
  library->find(pq.finish, "PQfinish");
  // The lookups above are not checked one by one; this single check keeps a table with a missing
  // function from reaching a caller.
  if (Status found = library->found(); !found) return found.error();
  return pq;
}

Result<pqLibrary> loadAndSayWhenNot(const std::string& libraryDir) {
  Result<pqLibrary> loaded = load(libraryDir);
  if (!loaded) logLine(loaded.error().text + "; the database checks log in anew each time");
  return loaded;
}

}  // namespace

// The static is initialised once even when threads race here, so the libraryDir of later calls has
// no effect.
const Result<pqLibrary>& loadLibpq(const std::string& libraryDir) {
  static const Result<pqLibrary> loaded = loadAndSayWhenNot(libraryDir);
  return loaded;
}

}  // namespace zorvin
