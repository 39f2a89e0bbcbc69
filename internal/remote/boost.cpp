/*
 * Raises the rate to Active for a hold time after the latest Touch, and otherwise gives the base.
 */
#include "remote/session.h"

namespace vl::remote {

namespace {

constexpr Duration defaultHold = std::chrono::seconds(2);

int64_t nowNanos(const Boost& b) {
  const TimePoint t = (b.clock ? *b.clock : RealTime()).Now();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

int Boost::RateAt(int base) const {
  if (base < 1) base = DefaultFPS;
  // A base of 60 with Active at 30 stays 60.
  if (base >= Active) return base;
  const int64_t touched = last.load();
  const Duration hold = Hold > Duration::zero() ? Hold : defaultHold;
  // Zero means untouched; without that test, a clock near its epoch would seem just touched.
  if (touched != 0 && nowNanos(*this) - touched < hold.count()) return Active;
  return base;
}

void Boost::Touch() { last.store(nowNanos(*this)); }

}  // namespace vl::remote
