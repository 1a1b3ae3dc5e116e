#include "base/request_queue.h"

#include <condition_variable>
#include <mutex>

namespace zorvin {
namespace {

// All queues share one lock and one condition, so that a waiter can watch
// several queues at once. They are touched a few times per run.
std::mutex queuesMutex;
std::condition_variable queuesChanged;

}  // namespace

bool RequestQueue::offer() {
  {
    std::lock_guard lock(queuesMutex);
    if (pending_) return false;
    pending_ = true;
  }
  queuesChanged.notify_all();
  return true;
}

bool RequestQueue::take() {
  std::lock_guard lock(queuesMutex);
  bool was = pending_;
  pending_ = false;
  return was;
}

void RequestQueue::wait() {
  waitAny({this});
}

std::optional<size_t> waitAny(std::span<RequestQueue* const> queues,
                              std::optional<std::chrono::steady_clock::time_point> deadline) {
  auto takeFirstPending = [&]() -> std::optional<size_t> {
    size_t index = 0;
    for (RequestQueue* queue : queues) {
      if (queue->pending_) {
        queue->pending_ = false;
        return index;
      }
      ++index;
    }
    return std::nullopt;
  };
  std::unique_lock lock(queuesMutex);
  for (;;) {
    if (auto taken = takeFirstPending()) return taken;
    if (!deadline) {
      queuesChanged.wait(lock);
    } else if (queuesChanged.wait_until(lock, *deadline) == std::cv_status::timeout) {
      return takeFirstPending();
    }
  }
}

}  // namespace zorvin
