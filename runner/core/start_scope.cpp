/*
 * A thread-local pointer names the scope the thread is running in: run() sets it around the
 * operation and admit() reads it, so the operation need not pass the scope along.
 */
#include "core/start_scope.h"

#include <utility>

namespace zorvin {
namespace {

thread_local startScope* currentScope = nullptr;

}  // namespace

Status startScope::run(const std::function<Status()>& operation) {
  {
    std::lock_guard lock(mutex_);
    if (cancelled_) return makeError(START_CANCELLED);
  }
  // Scopes can nest: the outer one is put back afterwards and records the thread's later children
  // again.
  startScope* outer = std::exchange(currentScope, this);
  Status status = operation();
  currentScope = outer;
  return status;
}

std::vector<Child> startScope::cancel() {
  std::lock_guard lock(mutex_);
  cancelled_ = true;
  return children_;
}

Child startScope::lastChild() const {
  std::lock_guard lock(mutex_);
  return children_.empty() ? nullptr : children_.back();
}

Result<Child> startScope::admit(const std::function<Result<Child>()>& spawn) {
  startScope* scope = currentScope;
  if (scope == nullptr) return spawn();
  std::lock_guard lock(scope->mutex_);
  if (scope->cancelled_) return makeError(START_CANCELLED);
  auto child = spawn();
  if (child) scope->children_.push_back(*child);
  return child;
}

}  // namespace zorvin
