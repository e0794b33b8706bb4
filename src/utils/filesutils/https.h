// The account server's HTTPS frame: one fresh client per call, the server
// verified against the installation's account trust anchors (the system store
// when none), a bounded wait, and the status handed back to the caller.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "errors/errors.h"

namespace revozad::filesutils {

// How long one call may wait to connect, and then for each read or write.
inline constexpr std::chrono::seconds kHttpConnectTimeout{30};
inline constexpr std::chrono::seconds kHttpTimeout{60};

// The header that carries the token towards the account server.
inline constexpr char kTokenHeader[] = "Varnel_key";

struct HttpResponse {
  int Status = 0;
  std::string Body;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// One POST of `body` to an "https://host[:port]/path" address. A content
// type goes in `headers` like any other header. A transport failure (name,
// connection, TLS) is returned as an error; any status is a response.
Result<HttpResponse> PostHTTPS(const std::string& address, const Headers& headers,
                               const std::string& body);

// The generic JSON post (full-scan mark, greylist report): "Content-Type"
// application/json, the token header only when there is a token.
Result<HttpResponse> PostRequest(const std::string& address, const std::string& token,
                                 const std::string& body);

// The support log upload: form content type over a JSON body (what the
// account server expects), the token header always present.
Result<HttpResponse> PostSupport(const std::string& restApiAddr, const std::string& token,
                                 const std::string& body);

// The version report's address: "https://<addr>:<port>/api/version", but
// an address that already names its port (as the other account calls need
// it to) is used as it is, rather than getting a second port.
std::string VersionURL(const std::string& restApiAddr, long long restApiPort);

// The version report's single attempt: "Application-Type" instead of a
// content type, the token header always present.
Result<HttpResponse> PostVersion(const std::string& restApiAddr, long long restApiPort,
                                 const std::string& token, const std::string& body);

}  // namespace revozad::filesutils
