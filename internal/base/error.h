// Errors as values: a cheap, shareable message with an optional wrapped cause.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/core.h>

namespace vl {

class [[nodiscard]] Error {
 public:
  Error() = default;
  // A new error with this text. Two errors made separately never compare equal
  // under Is, even with the same text; sentinels are made once and shared.
  explicit Error(std::string msg);

  // An error whose text is msg and whose cause (for Is) is cause.
  static Error Wrapped(std::string msg, Error cause);

  // A fixed error for a global that callers compare with Is. Its shared state is
  // never released, so a thread still running while the process exits can copy
  // the global even after its destructor has run.
  static Error Sentinel(std::string msg, Error cause = Error());

  bool ok() const { return !rep_; }
  explicit operator bool() const { return static_cast<bool>(rep_); }
  const std::string& message() const;
  const Error* cause() const;
  // Identity, not text: true when both are the same made error (or both empty).
  bool same(const Error& other) const { return rep_ == other.rep_; }

 private:
  struct Rep;
  std::shared_ptr<const Rep> rep_;
};

// True when target is err or any error in err's chain of causes.
bool Is(const Error& err, const Error& target);

// "prefix: <err text>", keeping err as the cause. An empty err stays empty.
Error Wrap(const Error& err, std::string_view prefix);

// A new error from a {fmt} format string.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

namespace detail {
// Stops the process with "base: value of a failed result: <err's text>" on stderr.
[[noreturn]] void failedValue(const Error& err);
}  // namespace detail

// Result<T>: a value or an error, never both. Reaching for the value of an error
// stops the process with the error's text: a plain bug, caught where it happens.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit on purpose
  Result(Error err) : err_(std::move(err)) {     // NOLINT: implicit on purpose
    if (!err_) err_ = Error("base: empty error in Result");
  }

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return err_; }

  T& value() & { return checked(); }
  const T& value() const& { return checked(); }
  T&& value() && { return std::move(checked()); }
  T* operator->() { return &checked(); }
  const T* operator->() const { return &checked(); }
  T& operator*() & { return checked(); }
  const T& operator*() const& { return checked(); }
  T&& operator*() && { return std::move(checked()); }
  T value_or(T alt) const { return value_ ? *value_ : std::move(alt); }

 private:
  T& checked() {
    if (!value_) detail::failedValue(err_);
    return *value_;
  }
  const T& checked() const {
    if (!value_) detail::failedValue(err_);
    return *value_;
  }

  std::optional<T> value_;
  Error err_;
};

}  // namespace vl

template <>
struct fmt::formatter<vl::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const vl::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
