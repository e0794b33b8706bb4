// The local API must answer only this machine's own programs. A web page
// that the user visits can make the browser post forms to the loopback
// address, and a page behind a rebound DNS name can even read the answers;
// both are recognised by the headers the browser adds, which such a page
// cannot choose: Host names the page's own domain, Origin the page's site.
#pragma once

#include <string_view>

namespace revozad::gincrest {

// True for a Host value naming this machine: "127.0.0.1", "localhost" (any
// letter case) or "[::1]", each with or without ":port".
bool IsLoopbackHost(std::string_view host);

// True for an Origin value of a page served by this machine: "http://" or
// "https://" followed by a loopback host as above. Opaque origins ("null")
// and every other site are not.
bool IsLoopbackOrigin(std::string_view origin);

}  // namespace revozad::gincrest
