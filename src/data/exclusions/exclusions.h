// Exclusion patterns arrive as wildcard texts ("*" = any run of characters);
// they are turned into anchored regular expressions matched against whole,
// normalised names.
#pragma once

#include <re2/re2.h>

#include <memory>
#include <string>
#include <string_view>

#include "errors/errors.h"

namespace revozad::exclusions {

// The anchored regular expression text for one wildcard pattern.
std::string TranslateRegexp(std::string_view pattern);

// Compiles a translated pattern as a POSIX extended expression with
// leftmost-longest matching; linear time on any input.
Result<std::shared_ptr<const RE2>> CompileRegexp(const std::string& regexp);

// True when `name` matches the compiled expression.
bool Matches(const RE2& re, std::string_view name);

}  // namespace revozad::exclusions
