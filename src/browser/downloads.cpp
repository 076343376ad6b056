/*
 * Saves files for the browser's pages in two ways. For downloads the engine runs, the notice
 * handler picks the destination when one is requested and emits an event at the start and at the
 * end. For downloads asked for by address or selector, the body function fetches the file itself
 * with the tab's user agent, cookies and referer, follows redirects by hand, streams into a part
 * file and renames it at the end. Both take cleaned names from the name helpers and can number a
 * name that is already taken.
 */
#include "browser/downloads.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <glib.h>

#include "browser/event_decls.h"
#include "base/fs.h"
#include "base/http.h"
#include "base/log.h"
#include "base/text.h"
#include "browser/automation.h"
#include "browser/url.h"
#include "platform/paths.h"

namespace brinvel::browser {

namespace {

namespace fsys = std::filesystem;

// Counts hops after the first request, so one download makes at most six requests.
constexpr int kMaxRedirects = 5;

}  // namespace

fsys::path free_download_path(const fsys::path& dir, const std::string& name) {
  fsys::path first = dir / name;
  std::error_code ec;
  if (!fsys::exists(first, ec)) return first;
  fsys::path p(name);
  std::string stem = p.stem().string(), ext = p.extension().string();  // ext keeps its "."
  for (int n = 1; n <= 1000; ++n) {
    fsys::path candidate = dir / (stem + " (" + std::to_string(n) + ")" + ext);
    if (!fsys::exists(candidate, ec)) return candidate;
  }
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  return dir / (stem + " (" + std::to_string(std::max<long long>(ns.count(), 0)) + ")" + ext);
}

fsys::path webview_download_dir() {
  // GLib returns null when the user has no download folder configured, and it owns the string, so
  // it is copied into a path and not freed. The cache and temporary folders are the fallbacks, in
  // that order.
  if (const char* d = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD); d && *d) return fsys::path(d);
  if (auto cache = platform::app_cache_dir()) return *cache / "preview-downloads";
  return fsys::temp_directory_path() / "brinvel-downloads";
}

std::optional<std::string> handle_webview_download(shell::AppHandle& app, const shell::DownloadNotice& n) {
  // The folder is looked up only for a request (a finished download names its path).
  return handle_webview_download(app, n,
                                 n.phase == shell::DownloadNotice::Phase::Requested ? webview_download_dir() : fsys::path());
}

std::optional<std::string> handle_webview_download(shell::AppHandle& app, const shell::DownloadNotice& n,
                                                   const fsys::path& dir) {
  // Only the browser's own pages: tabs and preview windows, not the
  // program's windows (the host and the menu show the interface).
  bool ours = text::starts_with(n.label, kEmbedPrefix) ||
              (text::starts_with(n.label, "preview-") && !text::starts_with(n.label, "preview-ext-"));
  // No value means the destination is left alone. A label such as "preview-ext-1" ends here
  // although it also starts with "preview-".
  if (!ours) return std::nullopt;
  constexpr const char* kTarget = "brinvel_lib::browser";
  // The returned path is the new destination. A folder that can't be made is only logged, and the
  // path is still returned. The event carries the cleaned name, while the path may hold a numbered
  // one: "a.pdf" beside ".../a (1).pdf".
  if (n.phase == shell::DownloadNotice::Phase::Requested) {
    std::string name = download_file_name_for(n.proposed, n.url);
    std::error_code ec;
    fsys::create_directories(dir, ec);
    if (ec) log::warn(kTarget, "[browser] 建下载目录失败 " + dir.string() + ": " + AppError::io_message(ec));
    fsys::path path = free_download_path(dir, name);
    log::info(kTarget, "[browser][download] Requested url=" + n.url + " 默认路径=" + n.proposed + " → 改写为=" +
                           path.string());
    (void)app.emit(kDownload, {name, n.label, path.string(), "started", std::nullopt, n.url});
    return path.string();
  }
  // A finished notice may come without a path; the name is then taken from the address, and the
  // event carries an empty path.
  std::string path = n.path.value_or("");
  std::string name = path.empty() ? std::string() : fsys::path(path).filename().string();
  if (name.empty()) name = download_name_from_url(n.url);
  log::info(kTarget, std::string("[browser][download] Finished success=") + (n.success ? "true" : "false") +
                         " path=" + path + " url=" + n.url);
  (void)app.emit(kDownload, {name, n.label, path, "finished", n.success, n.url});
  return std::nullopt;
}

namespace {
// An address's scheme and authority ("https://host:port"), empty when it has none.
std::string download_origin(std::string_view address) {
  const auto scheme_end = address.find("://");
  if (scheme_end == std::string_view::npos) return {};
  const auto end = address.find_first_of("/?#", scheme_end + 3);
  return std::string(address.substr(0, end));
}
}  // namespace

// An address wins over a selector when both are given. Failures return early at each step, and
// from the moment the part file's guard exists, those returns also clean up the disk.
R<Json> browser_download_body(shell::AppHandle& app, const std::string& label, const DownloadArgs& a) {
  TRY(require_preview_or_embed_label(label));
  std::string url;
  if (a.url && !a.url->empty()) {
    url = *a.url;
  } else if (a.selector && !a.selector->empty()) {
    // The href and src properties are already absolute in the page; the plain attributes are not,
    // so they are resolved against the page's address. A null answer means there was no element or
    // no address on it.
    TRY_ASSIGN(auto v, eval_value(app, label,
                                  "(function(){var el=" + element_lookup(js_single_quote(*a.selector)) +
                                      ";if(!el)return null;if(el.href)return el.href;if(el.src)return el.src;"
                                      "var h=el.getAttribute('href')||el.getAttribute('data-href')||el.getAttribute('data-url');"
                                      "if(!h)return null;try{return new URL(h,location.href).href;}catch(e){return h;}})()"));
    if (!v.is_string() || v.get<std::string>().empty()) {
      if (auto framed = frame_miss_error(app, label, *a.selector)) return err(*framed);
      return err(AppError::gone("元素无 href/src 或未找到: " + *a.selector));
    }
    url = v.get<std::string>();
  } else {
    return err(std::string("需提供 url 或 selector（指向 <a> 或带 href/src 的元素）"));
  }
  // A folder the caller chose keeps its files; the tab's own folder is ours.
  bool own_folder = !(a.dir && !a.dir->empty());
  fsys::path dir;
  if (!own_folder) {
    // A relative folder would depend on the program's working directory. The first character
    // exists, since an empty folder counts as none given.
    if ((*a.dir)[0] != '/') return err("dir 必须是绝对路径: " + *a.dir);
    dir = *a.dir;
  } else {
    auto cache = platform::app_cache_dir();
    if (!cache) return err(std::string("取 app_cache_dir 失败: no cache directory"));
    dir = *cache / "preview-downloads" / label;
  }
  std::error_code ec;
  fsys::create_directories(dir, ec);
  if (ec) return err("建下载目录失败: " + AppError::io_message(ec));

  std::vector<std::pair<std::string, std::string>> headers;
  // Best effort: if the page can't be asked, the download goes on without this header.
  if (auto ua = eval_value(app, label, "navigator.userAgent"); ua.ok() && ua->is_string())
    headers.emplace_back("User-Agent", ua->get<std::string>());
  std::string page;
  if (auto ref = eval_value(app, label, "location.href"); ref.ok() && ref->is_string()) page = ref->get<std::string>();
  // What the page's address tells the server, as the tab itself would say it:
  // the whole address to its own site, only its origin to another one (a
  // redirect to another site included), nothing from https to plain http.
  auto referer_for = [&](const std::string& address) -> std::optional<std::string> {
    const std::string from = download_origin(page);
    if (from.empty()) return std::nullopt;
    if (download_origin(address) == from) return page.substr(0, page.find('#'));
    if (text::starts_with(page, "https:") && text::starts_with(address, "http:")) return std::nullopt;
    return from + "/";
  };
  // Each request carries the cookies the tab itself would send to that
  // very address (the page's login included, HttpOnly ones too): asked again
  // at every redirect, so a hop to another site or path gets its own cookies
  // and never the first address's.
  auto* views = text::starts_with(label, kEmbedPrefix) ? child_views(app) : nullptr;
  // Only embedded tabs have a cookie jar here; for preview windows the pointer is null and no
  // Cookie header is sent. Two cookies join as "a=1; b=2".
  auto cookie_line = [&](const std::string& address) -> std::optional<std::string> {
    if (!views) return std::nullopt;
    auto jar = views->cookies(label, address);
    if (!jar.ok() || jar->empty()) return std::nullopt;
    std::string line;
    for (const auto& c : *jar) line += (line.empty() ? "" : "; ") + c.name + "=" + c.value;
    return line;
  };

  // The time allowed is 30 s by default and is held between 1 s and 5 minutes, so a request for 0
  // still gets 1 s. The deadline is set once, before the loop, so redirects share it and do not
  // restart it.
  auto limit = std::chrono::milliseconds(std::clamp<std::uint64_t>(a.timeout_ms.value_or(30000), 1000, 300000));
  auto deadline = std::chrono::steady_clock::now() + limit;
  const std::uint64_t max_bytes = a.max_bytes.value_or(kDownloadLimit);
  // The body goes to a part file beside the target as it arrives (never
  // whole into memory), and is renamed into place once complete.
  const fsys::path part = dir / (".brinvel-download-" + std::to_string(::getpid()) + "-" +
                                 std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + ".part");
  // Owns the open handle and the part file's place on disk, so every return below closes and
  // deletes it. After a successful rename nothing is left under that path and the removal does
  // nothing. It keeps a reference to the path, which must therefore be declared first.
  struct PartFile {
    const fsys::path& path;
    std::FILE* f = nullptr;
    ~PartFile() {
      if (f) std::fclose(f);
      std::error_code ignored;
      fsys::remove(path, ignored);
    }
  } file{part};
  std::string target = url, name;
  std::uint64_t bytes = 0;
  for (int hop = 0;; ++hop) {
    // A fresh copy for each hop, so the Cookie and Referer of one address are not carried to the
    // next.
    auto hop_headers = headers;
    if (auto line = cookie_line(target)) hop_headers.emplace_back("Cookie", *line);
    if (auto referer = referer_for(target)) hop_headers.emplace_back("Referer", *referer);
    // Runs inside the loop, so a redirect target passes the same check as the first address.
    if (auto why = http::refuse_request(target, hop_headers)) return err("下载请求失败: " + *why);
    http::StreamRequest r;
    r.method = "GET";
    r.url = target;
    r.headers = hop_headers;
    r.connect_timeout = limit;
    r.head_timeout = limit;
    long status = 0;
    std::optional<std::string> location, disposition;
    std::string write_error;
    bool too_large = false;
    http::StreamCallbacks cb;
    cb.on_head = [&](const http::StreamHead& h) {
      status = h.status;
      location = h.header("location");
      disposition = h.header("content-disposition");
      // A redirect or error body is not wanted, so no file is opened for it; the status and
      // headers saved above are enough for the code after the call.
      if (status < 200 || status >= 300) return false;
      // An early stop when the server announces too much. The header may be absent or wrong, so
      // the body callback counts for itself as well.
      if (auto length = h.header("content-length"); length && std::strtoull(length->c_str(), nullptr, 10) > max_bytes) {
        too_large = true;
        return false;
      }
      // Opening with "wb" empties the file, so the byte count goes back to zero with it.
      if (file.f) std::fclose(file.f);
      file.f = std::fopen(part.c_str(), "wb");
      if (!file.f) write_error = AppError::io_message(std::error_code(errno, std::generic_category()));
      bytes = 0;
      return file.f != nullptr;
    };
    cb.on_body = [&](std::string_view piece) {
      // Checked before writing, so the file never grows past the limit; a body of exactly the
      // limit is accepted.
      if (bytes + piece.size() > max_bytes) {
        too_large = true;
        return false;
      }
      if (std::fwrite(piece.data(), 1, piece.size(), file.f) != piece.size()) {
        write_error = AppError::io_message(std::error_code(errno, std::generic_category()));
        return false;
      }
      bytes += piece.size();
      return true;
    };
    bool timed_out = false;
    // The assignment is deliberate: it records that the deadline caused the stop, which is read
    // after the call.
    cb.cancelled = [&] { return timed_out = std::chrono::steady_clock::now() >= deadline; };
    auto out = http::stream(r, cb);
    const std::string bound = std::to_string(max_bytes / (1024 * 1024)) + " MiB";
    // The callbacks' own reasons are tested before the transfer's result, so the caller hears of
    // the size limit or the disk error and not of a broken transfer.
    if (too_large) return err("下载超过 " + bound + " 上限，已停止: " + url);
    if (!write_error.empty()) return err("写文件失败: " + write_error);
    if (!out.ok()) {
      // A 2xx status shows that the head had arrived, so the failure belongs to the body;
      // otherwise the request itself failed.
      if (status >= 200 && status < 300) return err("读响应体失败: " + out.error().message);
      return err("下载请求失败: " + out.error().message);
    }
    // Tested even though the transfer reported no error, so a body cut off by the deadline is not
    // taken for a whole file.
    if (timed_out) {
      if (status) return err(std::string("读响应体失败: operation timed out"));
      return err(std::string("下载请求失败: operation timed out"));
    }
    // A relative location is resolved against the current hop's address. When the limit is
    // reached, or the target is not http or https, control falls through and the 3xx status is
    // reported as the error.
    if (status >= 300 && status < 400 && location && hop < kMaxRedirects) {
      auto next = resolve_reference(target, *location);
      if (next && (text::starts_with(*next, "http://") || text::starts_with(*next, "https://"))) {
        target = *next;
        continue;
      }
    }
    if (status < 200 || status > 299) return err("下载 HTTP " + std::to_string(status) + ": " + url);
    std::optional<std::string> from_header = disposition ? content_disposition_name(*disposition) : std::nullopt;
    // Without a name in the header, the address first asked for names the file, not the one a
    // redirect led to.
    name = from_header ? *from_header : download_name_from_url(url);
    break;
  }
  // The order matters: fflush hands the buffered bytes to the system, and fsync then waits for
  // them to reach the disk, so the final name is not given to data still in memory.
  if (!file.f || std::fflush(file.f) != 0 || ::fsync(::fileno(file.f)) != 0)
    return err("写文件失败: " + AppError::io_message(std::error_code(errno, std::generic_category())));
  std::fclose(file.f);
  // Cleared so that the guard does not close the same handle again.
  file.f = nullptr;
  // In the tab's own folder a new download replaces an earlier one of the same name; in a caller's
  // folder it gets a free name.
  fsys::path path = own_folder ? dir / name : free_download_path(dir, name);
  // The part file lies in the same folder as the target, so the rename does not have to cross file
  // systems.
  fsys::rename(part, path, ec);
  if (ec) return err("写文件失败: " + AppError::io_message(ec));
  // The file is already in place, so a failure here only means that the plain path is reported.
  auto canonical = fsys::weakly_canonical(path, ec);
  Json j = Json::object();
  j["bytes"] = bytes;
  j["downloadPath"] = dir.string();
  j["file"] = ec ? path.string() : canonical.string();
  j["ok"] = true;
  j["url"] = url;
  return j;
}

}  // namespace brinvel::browser
