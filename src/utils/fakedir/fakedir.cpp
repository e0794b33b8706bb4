/*
 * Normalises slash-separated path text without touching the file system: Clean resolves ".", ".."
 * and repeated slashes, while Join and Parent build their text and pass it through Clean.
 */
#include "utils/fakedir/fakedir.h"

#include <vector>

namespace revozad::fakedir {

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // Pops only a real name; a ".." already at the end stays, so "a/../../b" goes [a], [], [..],
      // [.., b] and gives "../b".
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(elem);  // nothing to cancel in a relative path: keep it
      }
      // ".." at the root of an absolute path is simply dropped.
      continue;
    }
    out.push_back(elem);
  }
  std::string result = rooted ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k > 0) result += '/';
    result.append(out[k]);
  }
  return result.empty() ? "." : result;
}

std::string Join(std::initializer_list<std::string_view> parts) {
  std::string joined;
  bool any = false;
  for (std::string_view p : parts) {
    // Skipping empty parts keeps an empty first part from rooting the path: {"", "x"} gives "x",
    // not "/x".
    if (p.empty()) continue;
    if (any) joined += '/';
    joined.append(p);
    any = true;
  }
  return any ? Clean(joined) : std::string();
}

std::string Parent(std::string_view path) {
  size_t slash = path.rfind('/');
  // With no slash the folder is Clean("") = "."; keeping the slash itself makes "/a" give "/"
  // rather than ".".
  return Clean(slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1));
}

}  // namespace revozad::fakedir
