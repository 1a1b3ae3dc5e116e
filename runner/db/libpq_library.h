// libpq, loaded when the hub first keeps a session with its database server
// rather than linked: only a running hub's answer checks use it, and the
// library comes from the installation tree's PostgreSQL where it has one.
#pragma once

#include <libpq-fe.h>

#include <string>

#include "base/result.h"

namespace zorvin {

// The libpq functions the hub calls, each under its libpq name without the
// "PQ" prefix.
struct pqLibrary {
  decltype(&PQconnectStartParams) connectStartParams;
  decltype(&PQconnectPoll) connectPoll;
  decltype(&PQstatus) status;
  decltype(&PQsocket) socket;
  decltype(&PQerrorMessage) errorMessage;
  decltype(&PQsendQuery) sendQuery;
  decltype(&PQconsumeInput) consumeInput;
  decltype(&PQisBusy) isBusy;
  decltype(&PQgetResult) getResult;
  decltype(&PQresultStatus) resultStatus;
  decltype(&PQntuples) ntuples;
  decltype(&PQgetvalue) getvalue;
  decltype(&PQclear) clear;
  decltype(&PQfinish) finish;
};

// Loads libpq at the first call, from libraryDir (the tree's PostgreSQL
// libraries) or else by its soname, once for the process; later calls give
// the same outcome. The error names the library and why it could not be
// used; it is also logged, once.
const Result<pqLibrary>& loadLibpq(const std::string& libraryDir);

}  // namespace zorvin
