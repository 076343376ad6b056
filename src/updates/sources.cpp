/*
 * Keeps the updates a check has found under numeric ids and turns each one into a numbered list of
 * places its package can be fetched from. Index 0 is the package address and the mirrors follow
 * from 1, and probe results carry the same indexes. The list is worked out afresh from the stored
 * update on each call; stored updates are const, so the numbering stays the same for as long as an
 * id lives. The map of pending updates is the only state, guarded by its own mutex. The remaining
 * functions work on their arguments alone.
 */
#include "updates/sources.h"

#include <future>

#include "base/task_owner.h"
#include "base/casefold.h"
#include "base/http.h"
#include "base/text.h"

namespace brinvel::updates {

Json to_json(const UpdateSource& s) {
  Json j = Json::object();
  j["index"] = s.index;
  j["label"] = s.label;
  j["url"] = s.url;
  return j;
}

Json to_json(const SourceProbe& p) {
  Json j = Json::object();
  j["index"] = p.index;
  // A three-way answer: true, false, or null when the probe could not tell. Both keys are written
  // even when empty, so a reader can rely on their being present.
  j["available"] = p.available ? Json(*p.available) : Json(nullptr);
  j["reason"] = p.reason ? Json(*p.reason) : Json(nullptr);
  return j;
}

// Ids start at 1 and count up, and releasing an entry does not give its id back. Adding the same
// update twice makes two entries with two ids. An entry stays in memory until release is called
// for it.
std::uint32_t PendingUpdates::add(PendingUpdate u) {
  std::lock_guard lk(mu_);
  auto rid = next_++;
  items_[rid] = std::make_shared<const PendingUpdate>(std::move(u));
  return rid;
}

Result<std::shared_ptr<const PendingUpdate>> PendingUpdates::get(std::uint32_t rid) const {
  std::lock_guard lk(mu_);
  auto it = items_.find(rid);
  if (it == items_.end())
    return err("拿不到更新信息（rid=" + std::to_string(rid) + "，可能已被释放）：resource id " + std::to_string(rid) +
               " is invalid");
  // The caller shares ownership, so a release on another thread during a download or probe drops
  // only the map's reference and the update lives on until the caller is done.
  return it->second;
}

// False means the id was unknown or already released, so a second release does no harm.
bool PendingUpdates::release(std::uint32_t rid) {
  std::lock_guard lk(mu_);
  return items_.erase(rid) > 0;
}

namespace {

// Reads feed["mirrors"][key]. A missing or wrongly typed level gives an empty list, not an error,
// because mirrors are optional; entries that are not strings are skipped.
std::vector<std::string> mirror_list(const Json& feed, const std::string& key) {
  std::vector<std::string> out;
  auto m = feed.find("mirrors");
  if (m == feed.end() || !m->is_object()) return out;
  auto list = m->find(key);
  if (list == m->end() || !list->is_array()) return out;
  for (const auto& e : *list)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

}  // namespace

// The mirror lists are keyed by platform name, so the key is found first: it is the platform entry
// whose url equals the download address. If no such entry has mirrors, the update's own target
// serves as the key. With the address A and the mirrors [B, A, B, C], the result is [B, C].
std::vector<std::string> pending_update_mirrors(const PendingUpdate& u) {
  std::vector<std::string> found;
  if (u.feed.is_object()) {
    auto p = u.feed.find("platforms");
    if (p != u.feed.end() && p->is_object()) {
      for (auto it = p->begin(); it != p->end() && found.empty(); ++it) {
        if (!it->is_object()) continue;
        auto url = it->find("url");
        if (url == it->end() || !url->is_string() || url->get<std::string>() != u.download_url) continue;
        found = mirror_list(u.feed, it.key());
      }
    }
    if (found.empty()) found = mirror_list(u.feed, u.target);
  }
  std::vector<std::string> kept;
  for (auto& m : found) {
    if (m == u.download_url) continue;
    bool seen = false;
    // A linear search keeps the feed's order, which decides the source indexes; a set would lose
    // it.
    for (const auto& k : kept) seen = seen || k == m;
    if (!seen) kept.push_back(std::move(m));
  }
  return kept;
}

std::vector<UpdateSource> update_sources(const PendingUpdate& u) {
  std::vector<UpdateSource> out{{0, update_source_label(u.download_url), u.download_url}};
  // out.size() is read before the push, so the first mirror gets index 1, the second 2, and each
  // index equals the position in the list.
  for (auto& m : pending_update_mirrors(u)) out.push_back({out.size(), update_source_label(m), m});
  return out;
}

std::string update_source_label(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return "未知源";
  auto rest = url.substr(scheme + 3);
  // With no slash after the host both searches can give npos, and substr then takes the whole
  // rest.
  auto end = std::min(rest.find('/'), rest.find("://"));
  auto host = rest.substr(0, end);
  if (host.empty()) return "未知源";
  if (host.find("r2.dev") != std::string_view::npos || host.find("r2.cloudflarestorage.com") != std::string_view::npos)
    return "R2 CDN";
  if (host.find("github.com") != std::string_view::npos || host.find("githubusercontent.com") != std::string_view::npos)
    return "GitHub";
  if (host.find("gitee") != std::string_view::npos) return "Gitee";
  return std::string(host);
}

namespace {

// The first n characters of valid UTF-8 text.
std::string first_chars(std::string_view s, std::size_t n) {
  // Steps over one lead byte and then its continuation bytes (10xxxxxx), so the cut never splits a
  // character. With n = 1, "éa" gives the two bytes of "é".
  std::size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    ++count;
  }
  return std::string(s.substr(0, i));
}

}  // namespace

// Picks the first line that is not blank as the one worth showing. A line that begins with "<" is
// taken for markup and gives nothing. The body may hold arbitrary bytes, so it is made valid UTF-8
// first, which first_chars depends on.
std::string http_error_snippet(std::string_view body) {
  auto text = text::lossy_utf8(body);
  std::string_view rest = text;
  std::string_view line;
  while (true) {
    auto nl = rest.find('\n');
    auto cand = text::trim(rest.substr(0, nl));
    if (!cand.empty()) {
      line = cand;
      break;
    }
    if (nl == std::string_view::npos) return "";
    rest.remove_prefix(nl + 1);
  }
  if (line.starts_with("<")) return "";
  if (line.starts_with("[session-")) {
    // 9 is the length of "[session-". From "[session-ab12] Not found" the tail is "ab12] Not
    // found", the mark is at 4, and "Not found" remains. Without a closing "] " the line is kept
    // whole.
    auto tail = line.substr(9);
    auto mark = tail.find("] ");
    if (mark != std::string_view::npos) line = tail.substr(mark + 2);
  }
  return first_chars(line, 100);
}

FailureText describe_http_failure(long status, std::string_view body) {
  std::string base;
  if (status == 401 || status == 403) base = "该源拒绝匿名下载（HTTP " + std::to_string(status) + "）";
  else if (status == 404 || status == 410) base = "该源上没有这个版本的安装包（可能已被清理）";
  else base = "下载源返回 HTTP " + std::to_string(status);
  auto snippet = http_error_snippet(body);
  return snippet.empty() ? base : base + "：" + snippet;
}

std::vector<SourceProbe> probe_sources(const std::vector<UpdateSource>& sources) {
  // The sources are asked side by side: each waits on the network.
  std::vector<std::optional<SourceProbe>> probed(sources.size());
  std::vector<tasks::Thread> pending;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    // The source is copied into the thread, while probed is captured by reference, which holds
    // only because every thread is joined before this function returns.
    pending.emplace_back("update source probe", [&probed, i, s = sources[i]] {
      probed[i] = [&s]() -> SourceProbe {
      SourceProbe p{s.index, std::nullopt, std::nullopt};
      if (!is_http_url(s.url)) {
        p.reason = std::string("连接失败：只支持 http / https 地址");
        return p;
      }
      // A source that answers 2xx is available; its body is never read. A
      // refusing source's body is read only as far as its message needs.
      http::StreamRequest req;
      req.method = "GET";
      req.url = s.url;
      req.headers = {{"Range", "bytes=0-0"}};
      req.connect_timeout = std::chrono::milliseconds(8000);
      req.head_timeout = std::chrono::milliseconds(12000);
      auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(12000);
      // 0 stands for "no response head arrived" and is tested after the call to tell a failed
      // connection from an HTTP refusal.
      long status = 0;
      std::string body;
      http::StreamCallbacks cb;
      cb.on_head = [&](const http::StreamHead& h) {
        status = h.status;
        // Returning false ends the transfer. That is the normal way out for an available source,
        // so the result of http::stream is not treated as a failure once a status is known.
        return !(status >= 200 && status <= 299);
      };
      cb.on_body = [&](std::string_view piece) {
        // The body never grows past 65536 bytes, so the subtraction cannot wrap. With 60000 bytes
        // held and a piece of 10000, 5536 are taken and the transfer stops.
        body.append(piece.substr(0, std::min(piece.size(), 65536 - body.size())));
        return body.size() < 65536;
      };
      cb.cancelled = [&] { return std::chrono::steady_clock::now() > deadline; };
      auto r = http::stream(req, cb);
      if (status == 0) {
        p.reason = "连接失败：" + (r.ok() ? FailureText("no answer") : r.error().message);
        return p;
      }
      if (status >= 200 && status <= 299) {
        p.available = true;
        return p;
      }
      // Only these statuses count as a definite no. Others, such as 500 or 429, may pass, so
      // available stays empty and just the reason is given.
      if (status == 401 || status == 403 || status == 404 || status == 410) p.available = false;
      p.reason = describe_http_failure(status, body);
      return p;
      }();
    });
  }
  for (auto& t : pending) t.join();
  std::vector<SourceProbe> out;
  // Results are collected by position, not by who finished first, and a slot left empty still
  // yields an entry, so the output has one probe per source.
  for (std::size_t i = 0; i < sources.size(); ++i)
    out.push_back(probed[i] ? std::move(*probed[i]) : SourceProbe{sources[i].index, std::nullopt, std::nullopt});
  return out;
}

bool is_http_url(std::string_view url) {
  auto scheme = url.substr(0, url.find("://"));
  const auto lower = text::fold_ascii(text::lossy_utf8(scheme));
  return url.find("://") != std::string_view::npos && (lower == "http" || lower == "https");
}

// Examples: "v1.2.0-rc.1" splits at the first "-" into "1.2.0" and "rc.1" and passes; "1..2",
// "1.0-" and a lone "v" fail because a run would be empty. The limit of 64 counts the leading "v".
// Slashes fit neither part, which is what lets callers put the text into a file name.
bool plain_version(std::string_view v) {
  if (v.empty() || v.size() > 64) return false;
  if (v.front() == 'v' || v.front() == 'V') v.remove_prefix(1);
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  auto word = [&](char c) { return digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'; };
  // Dot-separated runs, none empty, each of characters `ok` takes.
  auto runs = [](std::string_view part, auto ok) {
    if (part.empty() || part.front() == '.' || part.back() == '.' || part.find("..") != std::string_view::npos)
      return false;
    for (char c : part)
      if (c != '.' && !ok(c)) return false;
    return true;
  };
  const auto tail = v.find_first_of("-+");
  if (!runs(v.substr(0, tail), digit)) return false;
  return tail == std::string_view::npos || runs(v.substr(tail + 1), [&](char c) { return word(c) || c == '+'; });
}

// The text has to match a key under "platforms" in the feed exactly, since read_update_feed looks
// it up as is. It is fixed when the program is built, not read from the running machine.
std::string current_target() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#else
  return "linux-unknown";
#endif
}

}  // namespace brinvel::updates
