#include "input/dedup.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace vl::input {
namespace {

// Receipt statuses as the wire spells them; the record keeps any byte.
constexpr uint8_t StatusApplied = 1;
constexpr uint8_t StatusFailed = 2;

const std::string devA(64, 'a');
const std::string devB(64, 'b');

TEST(Dedup, RemembersStatusPerDeviceAndOpID) {
  Dedup d;
  EXPECT_EQ(d.Get(devA, 7), std::nullopt);
  d.Put(devA, 7, StatusApplied);
  d.Put(devA, 8, StatusFailed);
  EXPECT_EQ(d.Get(devA, 7), StatusApplied);
  EXPECT_EQ(d.Get(devA, 8), StatusFailed);
  EXPECT_EQ(d.Get(devA, 9), std::nullopt);
}

// Every viewer numbers its op ids from 1: another device's op 7 is a different
// operation and must not be answered from the first device's record.
TEST(Dedup, AnotherDevicesSameOpIDIsNotAnsweredFromTheRecord) {
  Dedup d;
  d.Put(devA, 7, StatusApplied);
  EXPECT_EQ(d.Get(devB, 7), std::nullopt);
  EXPECT_EQ(d.Get("", 7), std::nullopt);

  d.Put(devB, 7, StatusFailed);
  EXPECT_EQ(d.Get(devA, 7), StatusApplied);
  EXPECT_EQ(d.Get(devB, 7), StatusFailed);
  EXPECT_EQ(d.Len(), 2u);
}

TEST(Dedup, ForgetsAfter1024FurtherDistinctOps) {
  Dedup d;
  d.Put(devA, 7, StatusApplied);
  for (uint64_t op = 100; op < 100 + 1023; ++op) d.Put(devA, op, StatusApplied);
  EXPECT_EQ(d.Get(devA, 7), StatusApplied) << "1024 entries in all: still held";
  EXPECT_EQ(d.Len(), 1024u);

  d.Put(devA, 5000, StatusApplied);
  EXPECT_EQ(d.Get(devA, 7), std::nullopt);
  EXPECT_EQ(d.Get(devA, 100), StatusApplied);
  EXPECT_EQ(d.Len(), 1024u);
}

// The bound is one for the whole host, whichever devices fill it.
TEST(Dedup, BoundIsSharedByAllDevices) {
  Dedup d;
  for (uint64_t op = 1; op <= 512; ++op) d.Put(devA, op, StatusApplied);
  for (uint64_t op = 1; op <= 513; ++op) d.Put(devB, op, StatusApplied);
  EXPECT_EQ(d.Len(), 1024u);
  EXPECT_EQ(d.Get(devA, 1), std::nullopt) << "the oldest entry, of the other device, goes";
  EXPECT_EQ(d.Get(devA, 2), StatusApplied);
  EXPECT_EQ(d.Get(devB, 1), StatusApplied);
}

// Replacing a status keeps the entry's age, and a repeat Put takes no new slot.
TEST(Dedup, ReplacingAStatusKeepsItsAge) {
  Dedup d(3);
  d.Put(devA, 1, StatusFailed);
  d.Put(devA, 2, StatusApplied);
  d.Put(devA, 1, StatusApplied);
  d.Put(devA, 3, StatusApplied);
  EXPECT_EQ(d.Get(devA, 1), StatusApplied) << "three distinct keys fit";

  d.Put(devA, 4, StatusApplied);
  EXPECT_EQ(d.Get(devA, 1), std::nullopt) << "first recorded, first forgotten";
  EXPECT_EQ(d.Get(devA, 2), StatusApplied);
  EXPECT_EQ(d.Get(devA, 4), StatusApplied);
  EXPECT_EQ(d.Len(), 3u);
}

TEST(Dedup, CapacityBelowOneHoldsOne) {
  Dedup d(0);
  d.Put(devA, 1, StatusApplied);
  EXPECT_EQ(d.Get(devA, 1), StatusApplied);
  d.Put(devA, 2, StatusApplied);
  EXPECT_EQ(d.Get(devA, 1), std::nullopt);
  EXPECT_EQ(d.Get(devA, 2), StatusApplied);
}

// Many readers and writers at once (meaningful under ThreadSanitizer): the table
// stays within its bound and every key a thread sees is one that was put.
TEST(Dedup, ConcurrentUse) {
  Dedup d(64);
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&d, t] {
      std::string dev(64, static_cast<char>('a' + t));
      for (uint64_t op = 1; op <= 500; ++op) {
        d.Put(dev, op, StatusApplied);
        auto got = d.Get(dev, op / 2 + 1);
        if (got) {
          EXPECT_EQ(*got, StatusApplied);
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(d.Len(), 64u);
}

}  // namespace
}  // namespace vl::input
