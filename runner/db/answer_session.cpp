#include "db/answer_session.h"

#include <poll.h>

#include <array>
#include <cerrno>
#include <string>

#include "db/libpq_library.h"
#include "db/seal.h"
#include "db/secret.h"

namespace zorvin {
namespace {

constexpr const char* LOOPBACK = "127.0.0.1";

// Waits until the socket is ready for `events`; false when the deadline
// passes first or there is no socket to wait for.
bool waitFor(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  if (fd < 0) return false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd watched{.fd = fd, .events = events, .revents = 0};
    int ready = ::poll(&watched, 1, static_cast<int>(left.count()));
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return false;
  }
}

}  // namespace

answerSession::~answerSession() {
  drop();
}

void answerSession::drop() {
  if (connection_ == nullptr) return;
  (*loadLibpq(layout_.pgLib)).finish(connection_);
  connection_ = nullptr;
}

bool answerSession::logIn(clock::time_point deadline, std::string& failure) {
  const pqLibrary& pq = *loadLibpq(layout_.pgLib);
  std::string port = std::to_string(port_);
  // Given here, none of these comes from the hub's PG* environment. Neither
  // encryption is offered: the server listens on loopback only.
  const std::array<const char*, 9> names{"host",     "port",       "user",
                                         "dbname",   "password",   "sslmode",
                                         "gssencmode", "application_name", nullptr};
  const std::array<const char*, 9> values{LOOPBACK,  port.c_str(),        "postgres",
                                          "postgres", sealedSecret().c_str(), "disable",
                                          "disable",  ANSWER_SESSION_NAME,   nullptr};
  connection_ = pq.connectStartParams(names.data(), values.data(), 0);
  if (connection_ == nullptr) {
    failure = "out of memory";
    return false;
  }
  // Before the first poll, libpq waits as if told to write.
  PostgresPollingStatusType state =
      pq.status(connection_) == CONNECTION_BAD ? PGRES_POLLING_FAILED : PGRES_POLLING_WRITING;
  for (;;) {
    if (state == PGRES_POLLING_OK) return true;
    if (state == PGRES_POLLING_FAILED) break;
    short events = state == PGRES_POLLING_READING ? POLLIN : POLLOUT;
    if (!waitFor(pq.socket(connection_), events, deadline)) {
      failure = "timed out";
      drop();
      return false;
    }
    state = pq.connectPoll(connection_);
  }
  failure = pq.errorMessage(connection_);
  drop();
  return false;
}

answerSession::asked answerSession::selectOne(clock::time_point deadline) {
  const pqLibrary& pq = *loadLibpq(layout_.pgLib);
  if (pq.sendQuery(connection_, "SELECT 1") == 0) return asked::failed;
  while (pq.isBusy(connection_) != 0) {
    if (!waitFor(pq.socket(connection_), POLLIN, deadline)) return asked::timedOut;
    if (pq.consumeInput(connection_) == 0) return asked::failed;
  }
  bool one = false;
  bool first = true;
  // Every result is taken, so that the session is ready for the next check.
  while (PGresult* result = pq.getResult(connection_)) {
    if (first) {
      one = pq.resultStatus(result) == PGRES_TUPLES_OK && pq.ntuples(result) == 1 &&
            std::string_view(pq.getvalue(result, 0, 0)) == "1";
      first = false;
    }
    pq.clear(result);
  }
  return one ? asked::answered : asked::failed;
}

checkAnswer answerSession::check(std::chrono::milliseconds limit) {
  if (!loadLibpq(layout_.pgLib)) return databaseCheck(port_, layout_, limit);
  std::lock_guard lock(mutex_);
  auto deadline = clock::now() + limit;
  if (connection_ != nullptr) {
    asked kept = selectOne(deadline);
    if (kept == asked::answered) return checkAnswer::answered;
    drop();
    // A server that took the question and said nothing in time is hung.
    if (kept == asked::timedOut) return checkAnswer::silent;
  }
  std::string failure;
  if (!logIn(deadline, failure)) {
    return refusedLoginAnswer(failure);
  }
  if (selectOne(deadline) == asked::answered) return checkAnswer::answered;
  drop();
  return checkAnswer::silent;
}

}  // namespace zorvin
