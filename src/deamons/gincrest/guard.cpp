#include "deamons/gincrest/guard.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace revozad::gincrest {
namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// A port is one to five ASCII digits with no range check, so "99999" passes and "" or "80x" fail.
bool isPort(std::string_view port) {
  return !port.empty() && port.size() <= 5 &&
         std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool IsLoopbackHost(std::string_view host) {
  std::string_view name = host;
  if (host.starts_with('[')) {
    std::size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    name = host.substr(0, close + 1);
    std::string_view rest = host.substr(close + 1);
    // After ']' only nothing or ":port" may follow, so "[::1]x" fails.
    if (!rest.empty() && !(rest.front() == ':' && isPort(rest.substr(1)))) return false;
    return name == "[::1]";
  }
  // The first colon splits the value, so "localhost:80:80" fails because "80:80" is not digits.
  std::size_t colon = host.find(':');
  if (colon != std::string_view::npos) {
    if (!isPort(host.substr(colon + 1))) return false;
    name = host.substr(0, colon);
  }
  return name == "127.0.0.1" || equalsIgnoringCase(name, "localhost");
}

bool IsLoopbackOrigin(std::string_view origin) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (origin.size() > scheme.size() &&
        equalsIgnoringCase(origin.substr(0, scheme.size()), scheme)) {
      return IsLoopbackHost(origin.substr(scheme.size()));
    }
  }
  return false;
}

}  // namespace revozad::gincrest
