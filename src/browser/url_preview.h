#pragma once
// Link previews: one fetch of an http(s) page (redirects followed, one meta
// refresh hop to another http(s) page) and its title, description, image,
// icon and site name read from the HTML head. At most 8 MiB of a page are
// read, whatever length it announces.
#include <optional>
#include <string>

#include "browser/bridge.h"

namespace brinvel::browser {

inline constexpr std::size_t kPreviewByteCap = 8 * 1024 * 1024;

struct UrlPreview {
  std::string url;
  std::optional<std::string> title, description, image, favicon, siteName;
};
Json to_json(const UrlPreview& p);

// The fields of a page already read; `page_url` resolves relative links.
UrlPreview extract_url_preview(const std::string& page_url, const std::string& html);
// The meta refresh target of a page, resolved (http and https only).
std::optional<std::string> meta_refresh_target(const std::string& page_url, const std::string& html);
R<UrlPreview> fetch_url_preview(const std::string& url);

}  // namespace brinvel::browser
