/*
 * Checks wildcard translation against fixed expected texts, then compiles translated patterns and
 * matches them against names. Also checks that the error for a broken expression quotes the
 * expression.
 */
#include "data/exclusions/exclusions.h"

#include <gtest/gtest.h>

namespace revozad::exclusions {
namespace {

TEST(TranslateRegexp, Table) {
  // The split literal stops the hex escape \xFF from swallowing the following b. The surrogate
  // case gives three replacements: 0xED rejects 0xA0 as its second byte, and 0xA0 and 0x80 alone
  // start no sequence.
  const std::pair<std::string, std::string> cases[] = {
      {"", "^$"},
      {"*", "^.*$"},
      {"*.tmp", "^.*\\.tmp$"},
      {"a?[b]", "^a\\?\\[b\\]$"},
      {"$()+.?[\\]^{|}", "^\\$\\(\\)\\+\\.\\?\\[\\\\\\]\\^\\{\\|\\}$"},
      {"dir/sub: x", "^dir/sub: x$"},
      {"caf\xC3\xA9*", "^caf\xC3\xA9.*$"},  // non-ASCII passes through
      {"a\xFF"
       "b",
       "^a\xEF\xBF\xBD"
       "b$"},                                                      // invalid byte -> U+FFFD
      {"\xC3", "^\xEF\xBF\xBD$"},                                  // truncated sequence
      {"\xED\xA0\x80", "^\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD$"},  // surrogate
  };
  for (const auto& [pattern, want] : cases) {
    EXPECT_EQ(TranslateRegexp(pattern), want) << pattern;
  }
}

// Matching is case-sensitive, so "Thumbs.db" never matches "thumbs.db", and "*" also matches the
// empty name.
TEST(TranslateRegexp, CompiledPatternsMatchWholeNamesOnly) {
  struct Case {
    std::string pattern, name;
    bool match;
  };
  const Case cases[] = {
      {"*.tmp", "report.tmp", true},
      {"*.tmp", "report.tmp.bak", false},
      {"*.tmp", "xtmp", false},  // the dot is literal
      {"~*", "~lock", true},
      {"~*", "a~lock", false},
      {"", "", true},
      {"", "a", false},
      {"*", "", true},
      {"*", "any/thing", true},  // "*" crosses separators
      {"a?[b]", "a?[b]", true},
      {"a?[b]", "ab", false},
      {"thumbs.db", "thumbs.db", true},
      {"Thumbs.db", "thumbs.db", false},  // names are compared lower-cased
      {"*.tmp", "a.tmp\nb", false},       // no line-by-line anchoring
      {"a(b|c)", "a(b|c)", true},
  };
  for (const Case& c : cases) {
    auto re = CompileRegexp(TranslateRegexp(c.pattern));
    ASSERT_TRUE(re.has_value()) << c.pattern << ": " << re.error();
    EXPECT_EQ(Matches(**re, c.name), c.match) << c.pattern << " vs " << c.name;
  }
}

TEST(CompileRegexp, RejectsBrokenExpression) {
  // An unbalanced parenthesis fails compilation, and the error text must quote the expression.
  auto re = CompileRegexp("^(a$");
  ASSERT_FALSE(re.has_value());
  EXPECT_NE(re.error().Message().find("^(a$"), std::string::npos);
}

}  // namespace
}  // namespace revozad::exclusions
