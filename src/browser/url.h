#pragma once
// Page addresses as the browser handles them: what the user types into the
// address bar, the host of a web address, and references joined to a page.
#include <optional>
#include <string>
#include <string_view>

#include "browser/bridge.h"

namespace brinvel::browser {

// The text with ASCII letters in lower case (schemes, hosts, tag and attribute names).
std::string ascii_lower(std::string_view s);
// An ASCII letter, then letters, digits, "+", "-" or ".".
bool valid_scheme(std::string_view s);
// An absolute "scheme://..." address in normal form (scheme and host in lower
// case, "/" as the empty path of a web address), or the parser's reason.
R<std::string> parse_address(std::string_view text);
// Typed text to a page address: an address with a scheme as it is (also an
// "about:" page), an absolute path as a file address, a loopback host as
// http, anything else as an https host.
R<std::string> normalize_browser_url(std::string_view input);
// The host of an http(s) address in lower case; empty when there is none.
std::string address_host(std::string_view url);
// A host (as address_host gives it) that names this machine: localhost and
// its subdomains, 127.x.x.x, [::1], 0.0.0.0.
bool loopback_name(std::string_view host);
// The reference joined to the page address with the usual relative rules; a
// "data:" reference unchanged; none when it is empty or cannot be joined.
std::optional<std::string> resolve_reference(std::string_view base, std::string_view ref);

}  // namespace brinvel::browser
