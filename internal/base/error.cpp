/*
 * Builds error values as pointers to shared, unchanging records, each holding a text and, when
 * wrapped, the error that caused it. Wrapping links a new record in front of the old chain, and Is
 * walks that chain comparing record identity. An error without a record stands for success.
 */
#include "base/error.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace vl {

struct Error::Rep {
  std::string msg;
  Error cause;
};

Error::Error(std::string msg) : rep_(std::make_shared<Rep>(Rep{std::move(msg), {}})) {}

Error Error::Wrapped(std::string msg, Error cause) {
  Error e;
  e.rep_ = std::make_shared<Rep>(Rep{std::move(msg), std::move(cause)});
  return e;
}

Error Error::Sentinel(std::string msg, Error cause) {
  Error e = cause ? Wrapped(std::move(msg), std::move(cause)) : Error(std::move(msg));
  // Held through a global pointer, so leak checkers count it as reachable.
  static std::mutex mu;
  static std::vector<Error>* keep = new std::vector<Error>;
  std::lock_guard lk(mu);
  keep->push_back(e);
  return e;
}

const std::string& Error::message() const {
  static const std::string empty;
  return rep_ ? rep_->msg : empty;
}

// The pointer leads into this error's record, so it is valid only while some error still holds
// that record. An empty cause gives null, which is what ends the loop in Is.
const Error* Error::cause() const { return rep_ && rep_->cause ? &rep_->cause : nullptr; }

bool Is(const Error& err, const Error& target) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->same(target)) return true;
  }
  return false;
}

namespace detail {

void failedValue(const Error& err) {
  std::fprintf(stderr, "base: value of a failed result: %s\n", err.message().c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace detail

Error Wrap(const Error& err, std::string_view prefix) {
  if (!err) return err;
  std::string msg;
  msg.reserve(prefix.size() + 2 + err.message().size());
  msg.append(prefix).append(": ").append(err.message());
  return Error::Wrapped(std::move(msg), err);
}

}  // namespace vl
