#include "core/answer_record.h"

namespace zorvin {

void answerRecord::noteAnswer() {
  auto now = supervisionClock::now().time_since_epoch().count();
  auto last = last_.load(std::memory_order_relaxed);
  auto grain = std::chrono::duration_cast<supervisionClock::duration>(ANSWER_NOTE_GRAIN).count();
  if (last != NONE && now - last < grain) return;
  last_.store(now, std::memory_order_relaxed);
}

std::optional<supervisionClock::time_point> answerRecord::lastAnswer() const {
  auto last = last_.load(std::memory_order_relaxed);
  if (last == NONE) return std::nullopt;
  return supervisionClock::time_point(supervisionClock::duration(last));
}

}  // namespace zorvin
