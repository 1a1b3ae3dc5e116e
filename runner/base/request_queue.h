// Queues of capacity 1 whose items carry no data: a pending item is a request
// (to stop, to retry, a signal, the one running update). Putting never waits;
// a request made while one is pending is dropped.
#pragma once

#include <chrono>
#include <initializer_list>
#include <optional>
#include <span>

namespace zorvin {

class RequestQueue {
 public:
  // Puts an item in unless one is pending; true when it went in.
  bool offer();
  // Takes the pending item, if any, without waiting.
  bool take();
  // Waits until an item is pending and takes it.
  void wait();

 private:
  friend std::optional<size_t> waitAny(std::span<RequestQueue* const>,
                                       std::optional<std::chrono::steady_clock::time_point>);
  bool pending_ = false;
};

// Waits until one of the queues holds an item, takes it and gives the queue's
// index in the list; gives nothing when the deadline passes first. When several
// are pending any one of them may be taken.
std::optional<size_t> waitAny(
    std::span<RequestQueue* const> queues,
    std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
inline std::optional<size_t> waitAny(
    std::initializer_list<RequestQueue*> queues,
    std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) {
  return waitAny(std::span(queues.begin(), queues.size()), deadline);
}

}  // namespace zorvin
