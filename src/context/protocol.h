#pragma once
// The two protocols the web views load from: the application protocol serves
// the embedded interface files, the asset protocol serves local files inside
// the asset scope. Both are plain functions from a request to a response so
// that the window shell only copies bytes.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "context/asset_scope.h"
#include "context/embedded_files.h"

namespace brinvel::context {

// The scheme through which pages load local files.
inline constexpr const char* kAssetScheme = "asset";

struct ProtocolResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The value of a header (names compared without regard to case).
  std::optional<std::string> header(std::string_view name) const;
};

// The content type of a file from its first bytes (signatures) and, failing
// that, from the ending of its path. An ".svg" path is never sniffed.
std::string content_type_for(std::string_view first_bytes, std::string_view path);

// The application protocol: "brinvel://localhost/PATH" -> the embedded file,
// with the fallbacks PATH.html, PATH/index.html and index.html.
ProtocolResponse resolve_interface_request(std::string_view url, const EmbeddedFiles& files, std::string_view origin);

// The asset protocol: "asset://localhost/" + the percent-encoded absolute
// path, for the application's own pages (origin). 403 for other origins,
// unusable paths, paths outside the scope and files the system refuses; 404
// for a missing file; 416 for a range past the end; 500 for other failures;
// 206 for a range.
ProtocolResponse serve_local_file(std::string_view url, std::optional<std::string_view> range_header,
                                  const AssetScope& scope, std::string_view origin);

// The origin (scheme://host[:port]) of a page address; empty when it has none.
std::string origin_of(std::string_view url);

}  // namespace brinvel::context
