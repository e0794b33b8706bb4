// Request parameters as the desktop interface sends them: URL query text
// (a plus sign is a space, "%XX" is one byte) in the request target and in
// URL-encoded bodies, and the platform's lexical path cleaning.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "errors/errors.h"
#include "platform/fs.h"

namespace revozad::gincrest {

// Decodes URL query text: "+" becomes a space and each "%XX" its byte. A
// "%" not followed by two hexadecimal digits is an error.
Result<std::string> QueryUnescape(std::string_view text);

// The pairs of a query ("a=1&b=2"), values in order of appearance. Pairs
// holding a ";" or an invalid escape are skipped, as are empty ones.
std::multimap<std::string, std::string> ParseQuery(std::string_view query);

// The first value of `key`, or empty text when there is none.
std::string FirstValue(const std::multimap<std::string, std::string>& params,
                       const std::string& key);

// Lexical cleaning by the rules of `style`: separators unified ("\" on
// Windows), "." and ".." resolved, repeated and trailing separators dropped;
// "" becomes ".". A Windows volume ("C:", "\\server\share") is kept in front.
std::string CleanPath(std::string_view path, platform::PathStyle style);

}  // namespace revozad::gincrest
