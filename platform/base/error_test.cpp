/*
 * Checks that errors compare by identity rather than text, that Is and DetailOf search the chain
 * of causes, and that Panic throws. ErrSentinel is shared by the tests as the innermost cause to
 * look for.
 */
#include "platform/base/error.h"

#include <gtest/gtest.h>

namespace base {
namespace {

const Error ErrSentinel = Error::New("sentinel");

TEST(Error, SentinelsCompareByIdentity) {
  Error same_text = Error::New("sentinel");
  EXPECT_EQ(same_text.text(), ErrSentinel.text());
  EXPECT_NE(same_text, ErrSentinel);
  Error copy = ErrSentinel;
  EXPECT_EQ(copy, ErrSentinel);
}

TEST(Error, IsFollowsTheChainOfCauses) {
  Error inner = Wrap("Error in field IP: sentinel", ErrSentinel);
  Error outer = Wrap("outer: " + inner.text(), inner);
  EXPECT_EQ(outer.text(), "outer: Error in field IP: sentinel");
  EXPECT_TRUE(Is(outer, ErrSentinel));
  EXPECT_TRUE(Is(outer, inner));
  // The chain runs only from outer to inner, so the search fails the other way round.
  EXPECT_FALSE(Is(inner, outer));
  EXPECT_FALSE(Is(Error::New("sentinel"), ErrSentinel));
}

TEST(Error, NoErrorIsFalseAndEmpty) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.text(), "");
  EXPECT_FALSE(none.cause());
  EXPECT_FALSE(Is(none, ErrSentinel));
}

TEST(Error, DetailIsFoundOnTheErrorOrTheNearestCauseOfItsType) {
  struct Code {
    std::string value;
  };
  struct Other {
    int n;
  };
  Error inner = WithDetail("duplicate key", Code{"23505"}, ErrSentinel);
  Error outer = Wrap("insert: duplicate key", inner);
  ASSERT_NE(DetailOf<Code>(outer), nullptr);
  EXPECT_EQ(DetailOf<Code>(outer)->value, "23505");
  // Equal pointers show that wrapping leaves the detail in inner's node instead of copying it.
  EXPECT_EQ(DetailOf<Code>(inner), DetailOf<Code>(outer));
  EXPECT_TRUE(Is(outer, ErrSentinel));
  EXPECT_EQ(DetailOf<Other>(outer), nullptr);
  EXPECT_EQ(DetailOf<Code>(ErrSentinel), nullptr);
  EXPECT_EQ(DetailOf<Code>(Error()), nullptr);
  // The nearest one wins.
  Error again = WithDetail("retry", Code{"40001"}, outer);
  // outer still carries 23505 further down, but the search stops at the first match.
  EXPECT_EQ(DetailOf<Code>(again)->value, "40001");
}

TEST(Error, PanicThrows) { EXPECT_THROW(Panic("Too many IDs."), PanicError); }

}  // namespace
}  // namespace base
