// The children of one start operation, so that several operations can start
// services at once, each on a thread of its own: while an operation runs
// inside its scope, every child that track() starts on that thread is
// recorded there, and a cancelled scope starts no more.
#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "base/result.h"
#include "core/children.h"

namespace zorvin {

inline constexpr const char* START_CANCELLED = "start cancelled";

class startScope {
 public:
  // Runs the operation on the calling thread inside this scope; "start
  // cancelled" without running it when the scope was cancelled before.
  Status run(const std::function<Status()>& operation);

  // From now on track() refuses to start a child inside the scope, with
  // "start cancelled". Gives the children started in it so far.
  std::vector<Child> cancel();

  // The last child started inside the scope; null when none.
  Child lastChild() const;

  // track()'s way in: starts the child with `spawn` inside the calling
  // thread's scope, if it runs in one, and records it there. A scope being
  // cancelled waits until the child is recorded, so none slips past it.
  static Result<Child> admit(const std::function<Result<Child>()>& spawn);

 private:
  mutable std::mutex mutex_;
  bool cancelled_ = false;
  std::vector<Child> children_;
};

}  // namespace zorvin
