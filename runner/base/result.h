// The error type of the hub: an operation gives a value or an error text.
// Shaped like std::expected so that it can become one on a newer compiler.
#pragma once

#include <cassert>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace zorvin {

// An error is a text built where the failure was found; callers add their
// context in front of it with wrap(). A failure that the person at the
// computer must act on in its own way carries the desk's text for it.
struct Error {
  std::string text;
  std::string deskText;  // empty: the failed step's own text
};

inline Error makeError(std::string text) {
  return Error{std::move(text)};
}

// "context: inner", the caller's context followed by the inner error's text.
inline Error wrap(std::string_view context, const Error& inner) {
  return Error{std::string(context) + ": " + inner.text, inner.deskText};
}

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::move(value)) {}      // NOLINT: implicit like std::expected
  Result(Error error) : state_(std::move(error)) {}  // NOLINT

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(state_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(state_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(state_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const {
    assert(!ok());
    return std::get<1>(state_);
  }

 private:
  std::variant<T, Error> state_;
};

// Success or an error, for operations that give no value.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error error) : error_(std::move(error)), failed_(true) {}  // NOLINT

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const {
    assert(failed_);
    return error_;
  }

 private:
  Error error_;
  bool failed_ = false;
};

inline Status success() {
  return Status();
}

}  // namespace zorvin
