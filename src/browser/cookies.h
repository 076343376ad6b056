#pragma once
// The cookies of a tab's store, read and written outside the page through
// the shell's cookie store of the tab's data directory.
#include <optional>
#include <string>
#include <vector>

#include "browser/bridge.h"

namespace brinvel::browser {

// The word naming the store the cookie tools use.
inline constexpr const char* kCookieBackend = "webkitgtk";

// One input cookie as the store takes it, or the reason it is refused.
R<shell::Cookie> cookie_from_input(const Json& item);
Json cookie_record(const shell::Cookie& c);

R<Json> browser_get_cookies_body(shell::AppHandle& app, const std::string& label,
                                 const std::optional<std::vector<std::string>>& urls);
R<Json> browser_set_cookies_body(shell::AppHandle& app, const std::string& label, const std::vector<Json>& cookies);

}  // namespace brinvel::browser
