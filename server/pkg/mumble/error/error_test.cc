/*
 * Checks that a default Error is no error with empty text, and that errors equal only their own
 * copies. Two errors made from the same text therefore stay unequal.
 */
#include "server/pkg/mumble/error/error.h"

#include <gtest/gtest.h>

namespace mumble {
namespace {

const Error kFixedA = Error::New("a: one");
const Error kFixedB = Error::New("a: one");  // same text, another error

TEST(Error, EmptyIsNoError) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.text(), "");
  EXPECT_EQ(none, Error());
}

TEST(Error, FixedErrorsCompareByIdentity) {
  Error copy = kFixedA;
  EXPECT_TRUE(copy);
  EXPECT_EQ(copy, kFixedA);
  // The two errors come from separate New calls, so their shared pointers differ even though their
  // texts match.
  EXPECT_NE(kFixedA, kFixedB);
  EXPECT_EQ(kFixedB.text(), "a: one");
}

TEST(Error, NewErrorsAreEqualOnlyToTheirCopies) {
  Error a = Error::New("crypto: key not set");
  Error b = Error::New("crypto: key not set");
  Error a2 = a;
  EXPECT_EQ(a, a2);
  EXPECT_NE(a, b);
  EXPECT_EQ(a2.text(), "crypto: key not set");
}

}  // namespace
}  // namespace mumble
