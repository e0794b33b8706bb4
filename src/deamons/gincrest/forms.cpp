/*
 * Helpers for reading URL query strings and for normalising paths in Unix or Windows style.
 * QueryUnescape decodes one form-encoded component; ParseQuery splits a query on '&' and decodes
 * keys and values with it, and FirstValue picks the earliest value of a key. CleanPath hands Unix
 * paths to fakedir::Clean and Windows ones to cleanWindows, which splits off a drive or UNC volume
 * and resolves the rest with cleanElements.
 */
#include "deamons/gincrest/forms.h"

#include <fmt/format.h>

#include <vector>

#include "utils/fakedir/fakedir.h"

namespace revozad::gincrest {
namespace {

// Returns -1 for any non-hex character so that the caller can reject the escape.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Resolves the elements of a path written with `sep`; `rooted` paths drop
// ".." at the root, relative ones keep leading "..".
std::string cleanElements(std::string_view path, char sep) {
  const bool rooted = !path.empty() && path.front() == sep;
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  // The <= lets the part after the last separator, even an empty one, count as an element.
  while (pos <= path.size()) {
    std::size_t next = path.find(sep, pos);
    if (next == std::string_view::npos) next = path.size();
    std::string_view elem = path.substr(pos, next - pos);
    pos = next + 1;
    if (elem.empty() || elem == ".") continue;
    // ".." removes a real element; with none left, rooted paths drop it and relative ones keep it,
    // so "/../a" gives "/a" while "../../a" stays "../../a".
    if (elem == "..") {
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(elem);
      }
      continue;
    }
    out.push_back(elem);
  }
  std::string joined = rooted ? std::string(1, sep) : std::string();
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i > 0) joined += sep;
    joined += out[i];
  }
  // A path that resolves to nothing, such as "a/..", becomes ".".
  return joined.empty() ? "." : joined;
}

std::string cleanWindows(std::string_view input) {
  std::string path(input);
  for (char& c : path) {
    // Both separators are accepted, and both come out as backslashes.
    if (c == '/') c = '\\';
  }
  std::string volume;
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'))) {
    volume = path.substr(0, 2);
  } else if (path.starts_with("\\\\")) {
    // "\\server\share" is the volume of a UNC path.
    std::size_t server = path.find('\\', 2);
    // For "\\srv\share\x" the volume is "\\srv\share"; with no separator after the server, the
    // whole string is the volume.
    std::size_t share = server == std::string::npos ? server : path.find('\\', server + 1);
    volume = path.substr(0, share == std::string::npos ? path.size() : share);
  }
  std::string rest = path.substr(volume.size());
  // A bare volume such as "C:" is returned as it is, while "C:\" keeps its root and stays "C:\".
  if (rest.empty()) return volume.empty() ? "." : volume;
  return volume + cleanElements(rest, '\\');
}

}  // namespace

Result<std::string> QueryUnescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // Two characters must follow '%', so a trailing "%4" fails as an invalid escape.
      const int hi = i + 2 < text.size() ? hexValue(text[i + 1]) : -1;
      const int lo = i + 2 < text.size() ? hexValue(text[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        return Unexpected(Error::Format("invalid URL escape \"{}\"", text.substr(i, 3)));
      }
      // For "%2F", hi is 2 and lo is 15, giving byte 47, which is '/'.
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::multimap<std::string, std::string> ParseQuery(std::string_view query) {
  std::multimap<std::string, std::string> out;
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Pairs holding ';' are skipped whole, as are pairs whose key or value fails to decode;
    // neither stops the rest of the query.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    std::size_t eq = pair.find('=');
    auto key = QueryUnescape(pair.substr(0, eq));
    // A pair without '=' gets an empty value: "a&b=1" yields a with "" and b with "1".
    auto value =
        QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key || !value) continue;
    out.emplace(std::move(*key), std::move(*value));
  }
  return out;
}

std::string FirstValue(const std::multimap<std::string, std::string>& params,
                       const std::string& key) {
  // Equal keys keep their insertion order: the lower bound is the first value.
  auto it = params.lower_bound(key);
  // A missing key gives an empty string, the same as a key present with an empty value.
  return it == params.end() || it->first != key ? std::string() : it->second;
}

std::string CleanPath(std::string_view path, platform::PathStyle style) {
  if (style == platform::PathStyle::kWindows) return cleanWindows(path);
  return fakedir::Clean(path);
}

}  // namespace revozad::gincrest
