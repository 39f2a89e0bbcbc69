#include "base/error.h"

#include <gtest/gtest.h>

#include <string>

namespace vl {
namespace {

TEST(Error, WrapKeepsTheCauseAndIdentity) {
  const Error sentinel = Error::Sentinel("mod: gone");
  Error wrapped = Wrap(sentinel, "outer");
  EXPECT_EQ(wrapped.message(), "outer: mod: gone");
  EXPECT_TRUE(Is(wrapped, sentinel));
  EXPECT_FALSE(Is(wrapped, Error("mod: gone"))) << "same text, another error";
  EXPECT_FALSE(Wrap(Error(), "outer")) << "success stays success";
}

TEST(Result, HoldsAValueOrAnError) {
  Result<std::string> good = std::string("v");
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, "v");
  EXPECT_EQ(good->size(), 1u);
  Result<std::string> bad = Error("mod: no");
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "mod: no");
  EXPECT_EQ(bad.value_or("alt"), "alt");
  EXPECT_TRUE(Result<int>(Error()).error()) << "an empty error still fails";
}

// Reaching for the value of a failed result is a bug; it stops the process with
// the error's text instead of reading memory that holds no value.
TEST(ResultDeathTest, ValueOfAnErrorAbortsWithItsText) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const Result<std::string> bad = Error("mod: the cause");
  EXPECT_DEATH((void)bad.value(), "value of a failed result: mod: the cause");
  EXPECT_DEATH((void)*bad, "mod: the cause");
  EXPECT_DEATH((void)bad->size(), "mod: the cause");
  EXPECT_DEATH((void)Result<int>(Error("mod: moved")).value(), "mod: moved");
}

}  // namespace
}  // namespace vl
