/*
 * Turns an http(s) address into a link preview by fetching the page and scanning its raw text for
 * a handful of tags, with no document tree built. fetch_url_preview drives it: fetch_page follows
 * redirects itself, meta_refresh_target may name one further page to fetch, and
 * extract_url_preview reads the fields from whichever body came last. The address travels with the
 * body through these steps, because relative image and icon links are joined to the page finally
 * reached. The scanning helpers keep no state between calls and answer missing or broken markup
 * with an empty result rather than an error.
 */
#include "browser/url_preview.h"

#include <chrono>
#include <algorithm>
#include <cctype>

#include "base/casefold.h"
#include "base/http.h"
#include "base/text.h"
#include "browser/error_log.h"
#include "browser/url.h"

namespace brinvel::browser {

namespace {

constexpr const char* kAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0.0.0 Safari/537.36";
// The hop counter starts at 0 and is tested when a redirect arrives, so ten redirects are
// followed, with at most eleven requests, and the eleventh redirect is an error.
constexpr int kPreviewMaxRedirects = 10;

using Attrs = std::vector<std::pair<std::string, std::string>>;

// The cast is needed because isalnum is undefined for negative values, which plain char can give
// for bytes of UTF-8 text.
bool word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// The attributes of one tag: name = "value", 'value' or a bare value; the
// name in lower case; attributes without a value are skipped. Scanned by hand:
// a page's tags can be megabytes long, which a backtracking regex would not survive.
Attrs attributes(const std::string& tag) {
  // For <meta name="a" content=b> the result is name=a and content=b. The tag's own name is
  // scanned like an attribute, but no "=" follows it, so it drops out.
  Attrs out;
  size_t i = 0, n = tag.size();
  // Bytes from 0x80 up count as name characters, so a name in UTF-8 is not split in the middle of
  // a character.
  auto name_char = [](char c) { return word_char(c) || c == ':' || c == '-' || static_cast<unsigned char>(c) >= 0x80; };
  while (i < n) {
    if (!name_char(tag[i])) {
      ++i;
      continue;
    }
    size_t start = i;
    while (i < n && name_char(tag[i])) ++i;
    std::string name = tag.substr(start, i - start);
    // j looks ahead while i stays at the end of the name. When no "=" follows, the scan goes on
    // from i and the next name is not swallowed.
    size_t j = i;
    while (j < n && std::isspace(static_cast<unsigned char>(tag[j]))) ++j;
    if (j >= n || tag[j] != '=') continue;
    ++j;
    while (j < n && std::isspace(static_cast<unsigned char>(tag[j]))) ++j;
    if (j >= n) break;
    std::string value;
    if (tag[j] == '"' || tag[j] == '\'') {
      auto close = tag.find(tag[j], j + 1);
      // Without a closing quote only the quote itself is skipped, and the text behind it is
      // scanned for further attributes.
      if (close == std::string::npos) {
        i = j + 1;
        continue;
      }
      value = tag.substr(j + 1, close - j - 1);
      i = close + 1;
    } else {
      size_t k = j;
      while (k < n && !std::isspace(static_cast<unsigned char>(tag[k])) && tag[k] != '"' && tag[k] != '>') ++k;
      // An empty bare value, as in "content=>", is dropped like an attribute without a value.
      if (k == j) {
        i = j;
        continue;
      }
      value = tag.substr(j, k - j);
      i = k;
    }
    out.emplace_back(ascii_lower(name), value);
  }
  return out;
}

size_t find_ci(const std::string& hay, const std::string& needle, size_t from) {
  // The ASCII fold keeps every byte in place, so a position in the folded
  // text is the same position in the original.
  return text::fold_ascii(hay).find(text::fold_ascii(needle), std::min(from, hay.size()));
}

// The first of several attributes with the same name wins.
std::optional<std::string> attr(const Attrs& a, const std::string& name) {
  std::optional<std::string> v;
  for (auto& [k, val] : a)
    if (k == name) return val;
  return v;
}

// Every "<name" tag (the name ending at a non-word character) up to its ">", in document order.
std::vector<std::string> tags(const std::string& html, const char* name) {
  std::string open = std::string("<") + name;
  std::vector<std::string> out;
  for (size_t p = find_ci(html, open, 0); p != std::string::npos; p = find_ci(html, open, p + 1)) {
    size_t after = p + open.size();
    // The character after the name must end it, so "<metadata>" is not taken for a "<meta" tag. A
    // name at the very end of the text passes here and fails on the missing ">" below.
    if (after < html.size() && word_char(html[after])) continue;
    auto close = html.find('>', after);
    // With no ">" left after this point, no later tag could be complete either, so the search
    // ends.
    if (close == std::string::npos) break;
    out.push_back(html.substr(p, close - p + 1));
  }
  return out;
}

// The raw text of the first title element, entities still encoded; none when its start tag or its
// end tag is missing.
std::optional<std::string> title_text(const std::string& html) {
  for (size_t p = find_ci(html, "<title", 0); p != std::string::npos; p = find_ci(html, "<title", p + 1)) {
    auto open_end = html.find('>', p);
    if (open_end == std::string::npos) return std::nullopt;
    auto close = find_ci(html, "</title>", open_end + 1);
    if (close == std::string::npos) return std::nullopt;
    return html.substr(open_end + 1, close - open_end - 1);
  }
  return std::nullopt;
}

// The position moves past the inserted text, so a replacement is not searched again: "&amp;amp;"
// becomes "&amp;" in one call. An empty `from` would match forever and must not be passed.
std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size()) s.replace(p, from.size(), to);
  return s;
}

std::string decode_entities(std::string s) {
  s = replace_all(s, "&amp;", "&");
  s = replace_all(s, "&lt;", "<");
  s = replace_all(s, "&gt;", ">");
  s = replace_all(s, "&quot;", "\"");
  s = replace_all(s, "&#39;", "'");
  s = replace_all(s, "&#x27;", "'");
  s = replace_all(s, "&nbsp;", " ");
  // Each run of white space becomes one space, written only when a later character follows, so
  // both ends are trimmed: "  a \n b " gives "a b", and text of spaces alone gives an empty
  // string.
  std::string out;
  bool space = false;
  for (char c : s) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      space = true;
      continue;
    }
    if (space && !out.empty()) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

// Makes an empty string count as absent, so the field stays unset instead of holding a blank
// title.
std::optional<std::string> non_empty(std::optional<std::string> s) {
  if (!s || s->empty()) return std::nullopt;
  return s;
}

// The order of tags in the page decides, not the order of the keys: a twitter:title standing
// before an og:title is the one returned. A matching tag whose content is blank after decoding is
// passed over for the next.
std::optional<std::string> meta_lookup(const std::vector<Attrs>& metas, std::initializer_list<const char*> keys) {
  for (const auto& m : metas) {
    std::optional<std::string> key;
    for (auto& [k, v] : m)
      if (k == "property" || k == "name") key = ascii_lower(v);  // the later of the two wins
    auto content = attr(m, "content");
    if (!key || !content) continue;
    bool wanted = false;
    for (auto* k : keys) wanted = wanted || *key == k;
    if (!wanted) continue;
    std::string v = decode_entities(*content);
    if (!v.empty()) return v;
  }
  return std::nullopt;
}

// A page as finally reached: the address after redirects, and the body passed through the lossy
// UTF-8 conversion.
struct Page {
  std::string url;
  std::string body;
};

// One deadline of 6 s covers all hops of a call, connecting and reading included. The page behind
// a meta refresh is fetched by a second call with a deadline of its own.
R<Page> fetch_page(const std::string& start) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(6);
  std::string url = start;
  for (int hop = 0;; ++hop) {
    // Asked anew on each hop, because a redirect can lead to an address that would have been
    // refused at the start.
    if (auto why = http::refuse_request(url, {})) return err("请求失败: " + *why);
    http::StreamRequest r;
    r.method = "GET";
    r.url = url;
    r.headers = {{"user-agent", kAgent}, {"accept-language", "zh-CN,zh;q=0.9,en;q=0.8"}};
    // Each hop gets only what is left: after 4 s of redirects, the next one has 2 s to connect and
    // to deliver its head.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return err(std::string("请求失败: operation timed out"));
    r.connect_timeout = left;
    r.head_timeout = left;
    std::optional<std::string> location;
    bool too_large = false;
    std::string body;
    http::StreamCallbacks cb;
    // Returning false stops before the body; the reason is left in location or too_large and read
    // after the call. A 3xx answer without a location header is treated as an ordinary page.
    cb.on_head = [&](const http::StreamHead& h) {
      if (h.status >= 300 && h.status < 400) {
        if (auto l = h.header("location")) {
          location = *l;
          return false;
        }
      }
      if (auto len = h.header("content-length")) {
        // A length that is no number makes stoull throw and is ignored; the cap in on_body holds
        // without it.
        try {
          if (std::stoull(*len) > kPreviewByteCap) {
            too_large = true;
            return false;
          }
        } catch (...) {
        }
      }
      return true;
    };
    cb.on_body = [&](std::string_view piece) {
      // What a page sends beyond the cap is never read, announced or not.
      size_t room = kPreviewByteCap - body.size();
      // With 8,388,600 bytes held and a piece of 100, the last 8 are taken and false ends the
      // stream. The page is then used cut short, not refused.
      body.append(piece.substr(0, room));
      return body.size() < kPreviewByteCap;
    };
    // Remembers the answer given to the stream, so that a body cut off by the deadline is not
    // taken for a complete page.
    bool timed_out = false;
    cb.cancelled = [&] {
      timed_out = std::chrono::steady_clock::now() >= deadline;
      return timed_out;
    };
    auto out = http::stream(r, cb);
    if (!out.ok()) return err("请求失败: " + out.error().message);
    if (timed_out) return err(std::string("请求失败: operation timed out"));
    if (too_large) return err(std::string("页面过大，已跳过预览"));
    if (location) {
      if (hop >= kPreviewMaxRedirects) return err(std::string("请求失败: too many redirects"));
      // Joined to the address of this hop, not to the starting one, since a location may be
      // relative.
      auto next = resolve_reference(url, *location);
      if (!next || !(text::starts_with(*next, "http://") || text::starts_with(*next, "https://")))
        return err("请求失败: redirect to an address that is not http(s): " + *location);
      url = *next;
      continue;
    }
    auto normal = parse_address(url);
    return Page{normal.ok() ? *normal : url, text::lossy_utf8(body)};
  }
}

}  // namespace

// Absent fields are written as null, so the object has the same six keys for every page.
Json to_json(const UrlPreview& p) {
  auto o = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  Json j = Json::object();
  j["url"] = p.url;
  j["title"] = o(p.title);
  j["description"] = o(p.description);
  j["image"] = o(p.image);
  j["favicon"] = o(p.favicon);
  j["siteName"] = o(p.siteName);
  return j;
}

// The first refresh tag that names a "url=" settles the matter: when its target is unusable the
// answer is none, and later tags are not tried. A refresh without "url=" only reloads the page and
// is passed over.
std::optional<std::string> meta_refresh_target(const std::string& page_url, const std::string& html) {
  for (const auto& tag : tags(html, "meta")) {
    auto a = attributes(tag);
    auto equiv = attr(a, "http-equiv");
    auto content = attr(a, "content");
    if (!equiv || ascii_lower(*equiv) != "refresh" || !content) continue;
    // Lowering ASCII letters keeps the length, so the position also fits the original text, whose
    // case must survive. From "0; URL='/Next'" the rest is "'/Next'", and without its quotes
    // "/Next" is resolved.
    auto at = ascii_lower(*content).find("url=");
    if (at == std::string::npos) continue;
    std::string target(text::trim(std::string_view(*content).substr(at + 4)));
    while (!target.empty() && (target.front() == '"' || target.front() == '\'')) target.erase(0, 1);
    while (!target.empty() && (target.back() == '"' || target.back() == '\'')) target.pop_back();
    auto resolved = resolve_reference(page_url, target);
    // Only another web page is followed: a refresh to javascript:, data: or
    // file: must not make the program read anything but the web.
    if (resolved && (text::starts_with(*resolved, "http://") || text::starts_with(*resolved, "https://")))
      return resolved;
    return std::nullopt;
  }
  return std::nullopt;
}

UrlPreview extract_url_preview(const std::string& page_url, const std::string& html) {
  std::vector<Attrs> metas;
  for (const auto& t : tags(html, "meta")) metas.push_back(attributes(t));
  UrlPreview p;
  p.url = page_url;
  auto title = meta_lookup(metas, {"og:title", "twitter:title"});
  // The title element is only the fallback for a page whose meta tags give no title with text in
  // it.
  if (!title)
    if (auto t = title_text(html)) title = non_empty(decode_entities(*t));
  if (title) p.title = cut_chars(*title, 200);
  if (auto d = meta_lookup(metas, {"og:description", "description", "twitter:description"}))
    p.description = cut_chars(*d, 300);
  if (auto i = meta_lookup(metas, {"og:image", "twitter:image", "twitter:image:src"}))
    p.image = resolve_reference(page_url, *i);
  if (auto s = meta_lookup(metas, {"og:site_name"})) p.siteName = cut_chars(*s, 100);
  for (const auto& t : tags(html, "link")) {
    auto a = attributes(t);
    auto rel = attr(a, "rel");
    auto href = attr(a, "href");
    // rel is searched for "icon" anywhere, so "shortcut icon" and "apple-touch-icon" match too.
    // The first such link with a non-blank href is used.
    if (!rel || ascii_lower(*rel).find("icon") == std::string::npos || !href || text::trim(*href).empty()) continue;
    p.favicon = resolve_reference(page_url, *href);
    break;
  }
  // The conventional place, also tried when the link's href could not be joined. It is not
  // requested here, so the icon may not exist.
  if (!p.favicon) p.favicon = resolve_reference(page_url, "/favicon.ico");
  return p;
}

R<UrlPreview> fetch_url_preview(const std::string& raw) {
  std::string url(text::trim(raw));
  if (!text::starts_with(url, "http://") && !text::starts_with(url, "https://"))
    return err(std::string("仅支持 http/https 链接"));
  TRY_ASSIGN(auto page, fetch_page(url));
  // Only one refresh is followed: the second page's own refresh tag is not looked at. If the
  // second fetch fails, the whole preview fails, and the first page is not used instead.
  if (auto next = meta_refresh_target(page.url, page.body)) {
    TRY_ASSIGN(auto second, fetch_page(*next));
    page = std::move(second);
  }
  return extract_url_preview(page.url, page.body);
}

}  // namespace brinvel::browser
