/*
 * Sends one HTTPS POST per call. The address is split into origin and path, the installation
 * settings are loaded, and a fresh httplib client is set up with certificate verification, the
 * configured trust anchors if any, and the timeouts. Caller headers are passed on, except a
 * Content-Type, which is given to Post as its content-type argument. Transport failures and
 * exceptions become errors, while any HTTP status comes back with its body. The wrappers fix the
 * headers and, for support and version, build the address from a host.
 */
#include "utils/filesutils/https.h"

#include <httplib.h>

#include <cctype>
#include <exception>

#include "conf/installation.h"

namespace revozad::filesutils {
namespace {

struct Address {
  std::string origin;  // "https://host[:port]"
  std::string path;
};

Result<Address> splitAddress(const std::string& address) {
  constexpr std::string_view scheme = "https://";
  if (!address.starts_with(scheme)) {
    return Unexpected(Error::Format("Not an HTTPS address: {}", address));
  }
  auto slash = address.find('/', scheme.size());
  Address out;
  out.origin = address.substr(0, slash);
  out.path = slash == std::string::npos ? "/" : address.substr(slash);
  if (out.origin.size() == scheme.size()) {
    return Unexpected(Error::Format("No host in address: {}", address));
  }
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The cast to unsigned char keeps bytes above 127 out of tolower's undefined negative range.
    // Only single-byte case folding is done.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

Result<HttpResponse> PostHTTPS(const std::string& address, const Headers& headers,
                               const std::string& body) {
  auto where = splitAddress(address);
  if (!where) return Unexpected(where.error());
  auto settings = conf::LoadInstallation();
  if (!settings) return Unexpected(settings.error());
  try {
    httplib::Client client(where->origin);
    client.enable_server_certificate_verification(true);
    if (!settings->AccountTrustAnchors.empty()) {
      // Only the configured anchors: the system store is not consulted then.
      client.set_ca_cert_path(settings->AccountTrustAnchors.c_str());
    }
    client.set_connection_timeout(kHttpConnectTimeout);
    client.set_read_timeout(kHttpTimeout);
    client.set_write_timeout(kHttpTimeout);
    httplib::Headers h;
    std::string contentType;
    for (const auto& [name, value] : headers) {
      // Header names match case-insensitively. If Content-Type appears twice, the last value wins.
      if (equalFold(name, "Content-Type")) {
        contentType = value;
      } else {
        h.emplace(name, value);
      }
    }
    auto res = client.Post(where->path, h, body, contentType);
    if (!res) {
      return Unexpected(Error::Format("Post \"{}\": {}", address, httplib::to_string(res.error())));
    }
    return HttpResponse{res->status, std::move(res->body)};
  } catch (const std::exception& e) {
    return Unexpected(Error::Format("Post \"{}\": {}", address, e.what()));
  }
}

Result<HttpResponse> PostRequest(const std::string& address, const std::string& token,
                                 const std::string& body) {
  Headers headers{{"Content-Type", "application/json"}};
  // An empty token sends no token header at all, not an empty one.
  if (!token.empty()) headers.emplace_back(kTokenHeader, token);
  return PostHTTPS(address, headers, body);
}

Result<HttpResponse> PostSupport(const std::string& restApiAddr, const std::string& token,
                                 const std::string& body) {
  return PostHTTPS(fmt::format("https://{}/api/support", restApiAddr),
                   {{"Content-Type", "application/x-www-form-urlencoded"}, {kTokenHeader, token}},
                   body);
}

std::string VersionURL(const std::string& restApiAddr, long long restApiPort) {
  // "host:port" or "[v6]:port"; a bare IPv6 address has colons but no port.
  const auto colon = restApiAddr.rfind(':');
  const bool bracketed = !restApiAddr.empty() && restApiAddr.front() == '[';
  // "h:443" has a port (one colon, digits after it), and so does "[::1]:8443" (']' before the last
  // colon). "::1" has none because its first colon is not its last, and "[::1]" has none because
  // "1]" is not all digits.
  const bool hasPort =
      colon != std::string::npos && colon + 1 < restApiAddr.size() &&
      restApiAddr.find_first_not_of("0123456789", colon + 1) == std::string::npos &&
      (bracketed ? restApiAddr[colon - 1] == ']' : restApiAddr.find(':') == colon);
  if (hasPort) return fmt::format("https://{}/api/version", restApiAddr);
  return fmt::format("https://{}:{}/api/version", restApiAddr, restApiPort);
}

Result<HttpResponse> PostVersion(const std::string& restApiAddr, long long restApiPort,
                                 const std::string& token, const std::string& body) {
  return PostHTTPS(VersionURL(restApiAddr, restApiPort),
                   {{"Application-Type", "application/json"}, {kTokenHeader, token}}, body);
}

}  // namespace revozad::filesutils
