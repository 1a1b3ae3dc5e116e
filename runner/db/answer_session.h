// The hub's own session with its database server, kept open for the answer
// checks. A login takes one of the server's connection slots before the
// server knows who logs in, so logins that never finish (another user of the
// computer holding a hundred of them open, no password needed) can take
// every slot, the reserved ones included; a check that logged in anew each
// time would then find none. The kept session already holds its slot.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "core/layout.h"
#include "core/supervision_rules.h"

typedef struct pg_conn PGconn;

namespace zorvin {

// The name the session gives the server, so that it can be told apart in
// pg_stat_activity.
inline constexpr const char* ANSWER_SESSION_NAME = "zorvin-hub checks";

class answerSession {
 public:
  answerSession(int port, layout l) : port_(port), layout_(std::move(l)) {}
  ~answerSession();
  answerSession(const answerSession&) = delete;
  answerSession& operator=(const answerSession&) = delete;

  // Asks "SELECT 1" on the kept session, logging in as `postgres` with
  // sealedSecret first when there is none or the kept one has dropped, all
  // within the limit. A login refused for want of a slot, or cut while the
  // server authenticated others, is busy; one refused while the server starts
  // or recovers is starting; no answer in time, or any other failure, is
  // silent. Without libpq, each check logs in with psql
  // (databaseCheck).
  checkAnswer check(std::chrono::milliseconds limit);

 private:
  using clock = std::chrono::steady_clock;
  enum class asked { answered, failed, timedOut };

  bool logIn(clock::time_point deadline, std::string& failure);
  asked selectOne(clock::time_point deadline);
  void drop();

  const int port_;
  const layout layout_;
  std::mutex mutex_;  // a check abandoned by the supervision may still run
  PGconn* connection_ = nullptr;
};

}  // namespace zorvin
