#pragma once
// Fetching a file a page links to into a download folder, with the page's
// address as referrer and its user agent. Names come from the server or the
// address, cleaned to a base name; in a folder the caller chose, an existing
// file is never replaced: the new one gets a free "name (n).ext".
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "browser/bridge.h"
#include "browser/download_names.h"

namespace brinvel::browser {

// The first free "stem (n).ext" beside an existing path (the path itself when free).
std::filesystem::path free_download_path(const std::filesystem::path& dir, const std::string& name);

// Where downloads that pages start are saved: the desktop's download
// folder, else the cache's "preview-downloads", else the temporary folder's
// "brinvel-downloads".
std::filesystem::path webview_download_dir();
// The hook of the tabs' and preview windows' web views: a requested
// download is saved under a free name in that folder (the answer), and its
// start and end go to the interface as "browser://download". Downloads of
// other windows are left to the engine.
std::optional<std::string> handle_webview_download(shell::AppHandle& app, const shell::DownloadNotice& notice);
// The same with the folder given.
std::optional<std::string> handle_webview_download(shell::AppHandle& app, const shell::DownloadNotice& notice,
                                                   const std::filesystem::path& dir);

// The largest body a download takes; past it the transfer stops with an error.
inline constexpr std::uint64_t kDownloadLimit = 2ull * 1024 * 1024 * 1024;

struct DownloadArgs {
  std::optional<std::string> selector, url, dir;
  std::optional<std::uint64_t> timeout_ms;
  // The size bound (kDownloadLimit when absent); tests set a small one.
  std::optional<std::uint64_t> max_bytes;
};
R<Json> browser_download_body(shell::AppHandle& app, const std::string& label, const DownloadArgs& args);

}  // namespace brinvel::browser
