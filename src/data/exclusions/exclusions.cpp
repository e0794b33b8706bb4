#include "data/exclusions/exclusions.h"

namespace revozad::exclusions {
namespace {

// Decodes one UTF-8 sequence at `s[i]`; returns its length, or 0 when the
// byte does not start a valid sequence (then it stands for U+FFFD).
size_t ValidSequenceLength(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t len;
  unsigned lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;  // no overlong forms
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;  // nothing past U+10FFFF
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (size_t k = 2; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
  }
  return len;
}

constexpr std::string_view kSpecial = "$()+.?[\\]^{|}";

}  // namespace

std::string TranslateRegexp(std::string_view pattern) {
  std::string out = "^";
  out.reserve(pattern.size() * 2 + 2);
  for (size_t i = 0; i < pattern.size();) {
    size_t n = ValidSequenceLength(pattern, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD
      i += 1;
      continue;
    }
    char c = pattern[i];
    if (n == 1 && c == '*') {
      out += ".*";
    } else if (n == 1 && kSpecial.find(c) != std::string_view::npos) {
      out += '\\';
      out += c;
    } else {
      out.append(pattern.substr(i, n));
    }
    i += n;
  }
  out += '$';
  return out;
}

Result<std::shared_ptr<const RE2>> CompileRegexp(const std::string& regexp) {
  RE2::Options opts;
  opts.set_posix_syntax(true);
  opts.set_longest_match(true);
  // ^ and $ anchor the whole name, never a line inside it.
  opts.set_one_line(true);
  opts.set_log_errors(false);
  auto re = std::make_shared<const RE2>(regexp, opts);
  if (!re->ok()) {
    return Unexpected(Error::Format("error parsing regexp: {}: `{}`", re->error(), regexp));
  }
  return re;
}

bool Matches(const RE2& re, std::string_view name) {
  return RE2::PartialMatch(re2::StringPiece(name.data(), name.size()), re);
}

}  // namespace revozad::exclusions
