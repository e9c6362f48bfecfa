#include "common/expected.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <variant>

namespace {

struct Code {
  int value = 0;
};

// Counts live instances, so that a value or error destroyed twice or never shows.
inline int live = 0;
template <int Kind>
struct Counted {
  int tag;
  explicit Counted(int t) : tag(t) { ++live; }
  Counted(const Counted& o) : tag(o.tag) { ++live; }
  Counted(Counted&& o) noexcept : tag(o.tag) { ++live; }
  Counted& operator=(const Counted&) = default;
  ~Counted() { --live; }
};
using Value = Counted<0>;
using Error = Counted<1>;

veq::Expected<std::unique_ptr<int>, Code> make(int v) {
  if (v < 0) return Code{v};
  return std::make_unique<int>(v);
}

veq::Expected<int, Code> twice(int v) {
  VEQ_ASSIGN(std::unique_ptr<int> p, make(v));
  return *p * 2;
}

veq::Status<Code> check(int v) {
  VEQ_TRY(twice(v));
  return {};
}

TEST(Expected, PropagatesMoveOnlyValuesAndErrors) {
  struct Case {
    int in;
    bool ok;
    int out;  // the doubled value, or the error code
  } cases[] = {{3, true, 6}, {0, true, 0}, {-7, false, -7}};
  for (const Case& c : cases) {
    auto r = twice(c.in);
    ASSERT_EQ(r.ok(), c.ok) << c.in;
    EXPECT_EQ(c.ok ? r.value() : r.error().value, c.out) << c.in;
    veq::Status<Code> st = check(c.in);
    EXPECT_EQ(st.ok(), c.ok) << c.in;
    if (!c.ok) {
      EXPECT_EQ(st.error().value, c.out);
    }
  }
}

// What an error type converts from is an error, also for an Expected of an Expected: a failure
// of the outer operation must not turn into a successful outer value holding an inner failure.
TEST(Expected, ErrorAlternativesLandInTheOuterError) {
  struct Panic {
    std::string text;
  };
  using Failure = std::variant<Code, Panic>;
  using Inner = veq::Expected<std::string, Failure>;
  using Outer = veq::Expected<Inner, Failure>;

  Outer panicked(Panic{"dropped"});
  ASSERT_FALSE(panicked.ok());
  EXPECT_EQ(std::get<Panic>(panicked.error()).text, "dropped");

  Outer inner_failed(Inner(Code{4}));
  ASSERT_TRUE(inner_failed.ok());
  ASSERT_FALSE(inner_failed.value().ok());
  EXPECT_EQ(std::get<Code>(inner_failed.value().error()).value, 4);

  Outer fine(Inner(std::string("x")));
  ASSERT_TRUE(fine.ok() && fine.value().ok());
  EXPECT_EQ(fine.value().value(), "x");
}

TEST(Expected, EveryValueAndErrorIsDestroyedOnce) {
  using E = veq::Expected<Value, Error>;
  {
    E a(Value(1));
    E b(Value(2));
    E err(Error(3));
    E c(std::move(a));
    c = std::move(err);  // a value replaced by an error
    EXPECT_FALSE(c.ok());
    EXPECT_EQ(c.error().tag, 3);
    E d(c);
    d = b;  // an error replaced by a value
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d.value().tag, 2);
    veq::Status<Error> s1(Error(5)), s2;
    s2 = s1;
    ASSERT_FALSE(s2.ok());
    EXPECT_EQ(s2.error().tag, 5);
    s1 = veq::Status<Error>();
    EXPECT_TRUE(s1.ok());
  }
  EXPECT_EQ(live, 0);
}

// Reading the side an Expected does not hold stops a debug build (Debug and sanitizer builds keep
// assert(); a release build compiles the checks out).
TEST(ExpectedDeathTest, ReadingTheSideNotHeldStopsADebugBuild) {
#ifdef NDEBUG
  GTEST_SKIP() << "assert() is compiled out of release builds";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const veq::Expected<int, Code> failed(Code{1});
  const veq::Expected<int, Code> held(7);
  const veq::Status<Code> ok;
  const veq::Status<Code> bad(Code{2});
  EXPECT_DEATH((void)failed.value(), "value\\(\\) of a failed Expected");
  EXPECT_DEATH((void)*failed, "value\\(\\) of a failed Expected");
  EXPECT_DEATH((void)held.error(), "error\\(\\) of a successful Expected");
  EXPECT_DEATH(((void)veq::Expected<int, Code>(3).error()), "error\\(\\) of a successful Expected");
  EXPECT_DEATH((void)ok.error(), "error\\(\\) of a successful Expected");
  EXPECT_EQ(bad.error().value, 2);
  EXPECT_EQ(held.value(), 7);
#endif
}

}  // namespace
