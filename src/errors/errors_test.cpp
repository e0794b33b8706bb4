/*
 * Tests the Error type: an empty success value, nested text from Wrap with identity checks down
 * the wrap chain, operating-system codes that survive a wrap, and Result holding either a value or
 * an Error.
 */
#include "errors/errors.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace revozad {
namespace {

// Made once at namespace scope so every test compares against one shared record, because Is()
// matches records by identity and not by text.
const Error errNamed = Error::New("named failure");

TEST(Error, SuccessIsEmptyAndPrintsNil) {
  Error ok;
  EXPECT_TRUE(ok.ok());
  EXPECT_FALSE(static_cast<bool>(ok));
  EXPECT_EQ(ok.Message(), "");
  EXPECT_EQ(fmt::format("{}", ok), "<nil>");
  EXPECT_FALSE(ok.Cause());
}

TEST(Error, WrapBuildsLayeredTextAndKeepsIdentity) {
  Error inner = Error::Wrap("W1:{}:{}", 7, errNamed);
  Error outer = Error::Wrap("SRW:{}:{}", "SEND_BLOCK", inner);
  // Each Wrap prints its Error argument through String(), so the texts nest: inner is "W1:7:named
  // failure" and outer puts "SRW:SEND_BLOCK:" in front of it.
  EXPECT_EQ(outer.Message(), "SRW:SEND_BLOCK:W1:7:named failure");
  EXPECT_TRUE(outer.Is(errNamed));
  EXPECT_TRUE(outer.Is(inner));
  EXPECT_EQ(outer.Cause(), inner);
  // Same text is not the same error.
  EXPECT_FALSE(outer.Is(Error::New("named failure")));
  EXPECT_FALSE(Error().Is(errNamed));
}

TEST(Error, OperatingSystemCodesSeenThroughWraps) {
  struct Case {
    int errnum;
    bool not_exist, permission;
  };
  // ENOENT counts only as not-exist, EACCES and EPERM only as permission, and ENOSPC as neither,
  // while Code() still gives back the raw number.
  for (const Case& c : {Case{ENOENT, true, false}, Case{EACCES, false, true},
                        Case{EPERM, false, true}, Case{ENOSPC, false, false}}) {
    Error os = Error::FromErrno(c.errnum, "open x");
    Error wrapped = Error::Wrap("Error reading configuration file {}", os);
    EXPECT_EQ(wrapped.IsNotExist(), c.not_exist) << c.errnum;
    EXPECT_EQ(wrapped.IsPermission(), c.permission) << c.errnum;
    EXPECT_EQ(wrapped.Code().value(), c.errnum);
    EXPECT_EQ(os.Message().rfind("open x: ", 0), 0u);
  }
}

TEST(Error, ResultCarriesValueOrError) {
  auto half = [](int v) -> Result<int> {
    if (v % 2) return Unexpected(Error::Format("odd value {}", v));
    return v / 2;
  };
  ASSERT_TRUE(half(4).has_value());
  EXPECT_EQ(*half(4), 2);
  ASSERT_FALSE(half(3).has_value());
  EXPECT_EQ(half(3).error().Message(), "odd value 3");
}

}  // namespace
}  // namespace revozad
