// When a service last answered a real request that the front door passed to
// it. A busy clinic's traffic already tells that a service answers: the
// supervision takes a recent answer for its check's, so that such a service
// gets no check request of its own (and its log no check lines).
#pragma once

#include <atomic>
#include <chrono>
#include <limits>
#include <optional>

#include "core/supervision_rules.h"

namespace zorvin {

// A newer answer than the one noted less than this ago is not noted again:
// every request of a burst would otherwise write the same shared word.
inline constexpr std::chrono::milliseconds ANSWER_NOTE_GRAIN{100};

class answerRecord {
 public:
  // Notes an answer now; cheap enough for every request, on any thread.
  void noteAnswer();
  // When an answer was last noted; none before the first.
  std::optional<supervisionClock::time_point> lastAnswer() const;

 private:
  static constexpr supervisionClock::rep NONE = std::numeric_limits<supervisionClock::rep>::min();
  std::atomic<supervisionClock::rep> last_{NONE};
};

// The records of the three services behind the front door.
struct upstreamAnswers {
  answerRecord api;
  answerRecord web;
  answerRecord rest;
};

}  // namespace zorvin
