/*
 * Checks MD5String against fixed digests, including empty text and a single NUL byte; that case
 * passes only if the whole string_view length is hashed rather than stopping at the first zero
 * byte.
 */
#include "utils/crypt/crypt.h"

#include <gtest/gtest.h>

#include <string>

namespace revozad::crypt {
namespace {

TEST(MD5StringTest, KnownDigests) {
  struct Case {
    std::string text;
    const char* want;
  };
  const Case cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"The quick brown fox jumps over the lazy dog", "9e107d9d372bb6826bd81d3542a419d6"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      // Every byte counts, also a NUL inside the text.
      {std::string(1, '\0'), "93b885adfe0da089cdf634904fd59f71"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MD5String(c.text), c.want) << "text of " << c.text.size() << " bytes";
  }
}

}  // namespace
}  // namespace revozad::crypt
