/*
 * Converts cookies between JSON and the shell's form, and carries out the commands that read and
 * write them for one tab. Both commands check the label first and then find the live view, so a
 * bad label or a closed tab ends the call before any cookie is touched. Writing passes each input
 * through cookie_from_input and hands the result to the view; reading asks the view once per
 * address and shapes the answers with cookie_record. Nothing is kept here between calls.
 */
#include "browser/cookies.h"

#include <cmath>
#include <limits>
#include <set>

#include "base/json_access.h"
#include "browser/automation.h"
#include "browser/url.h"

namespace brinvel::browser {

namespace {

// The last second of the year 9999.
constexpr long long kLatestExpiry = 253402300799LL;

// Covers both a shell without child views and a label with no view, so callers can use the
// returned pointer without a null check.
R<shell::ChildViews*> target(shell::AppHandle& app, const std::string& label) {
  auto* views = child_views(app);
  if (!views || !views->exists(label)) return err("预览目标不存在: " + label);
  return views;
}

}  // namespace

// Only name and value are required, both as strings; the name must not be empty but the value may
// be. An optional field of the wrong type is skipped and keeps its default instead of failing the
// cookie.
R<shell::Cookie> cookie_from_input(const Json& item) {
  if (!item.is_object() || !item.contains("name") || !item["name"].is_string() ||
      item["name"].get<std::string>().empty() || !item.contains("value") || !item["value"].is_string())
    return err(std::string("缺少 name 或 value"));
  shell::Cookie c;
  c.name = item["name"].get<std::string>();
  c.value = item["value"].get<std::string>();
  if (item.contains("domain") && item["domain"].is_string()) c.domain = item["domain"].get<std::string>();
  if (item.contains("path") && item["path"].is_string()) c.path = item["path"].get<std::string>();
  if (item.contains("secure") && item["secure"].is_boolean()) c.secure = item["secure"].get<bool>();
  // When both spellings are present httpOnly wins, and http_only is not consulted even if httpOnly
  // holds something other than a boolean.
  const char* http_key = item.contains("httpOnly") ? "httpOnly" : "http_only";
  if (item.contains(http_key) && item[http_key].is_boolean()) c.http_only = item[http_key].get<bool>();
  if (item.contains("expires") && item["expires"].is_number()) {
    double e = item["expires"].get<double>();
    // Zero or a negative time leaves expires unset, the same as an input that has none.
    if (e > 0) {
      double whole = std::floor(e);
      // The limit is checked while the value is still a double, because casting a double that does
      // not fit into long long is undefined. A time of 1700000000.9 passes and is stored as
      // 1700000000.
      if (whole > static_cast<double>(kLatestExpiry))
        return err("expires 无法解析（" + js_number(whole) + "）: timestamp was not in range");
      c.expires = static_cast<long long>(whole);
    }
  }
  if (item.contains("sameSite") && item["sameSite"].is_string()) {
    // Matching ignores case, so "STRICT" is stored as "Strict". An unknown word leaves same_site
    // unset and the cookie is still accepted.
    auto s = ascii_lower(item["sameSite"].get<std::string>());
    if (s == "strict") c.same_site = "Strict";
    else if (s == "lax") c.same_site = "Lax";
    else if (s == "none") c.same_site = "None";
  }
  return c;
}

// Evens out spellings so that records can be compared: one leading dot is dropped (".example.com"
// becomes "example.com") and an empty path becomes "/". A missing expiry or sameSite is written as
// null, so the keys are the same for each record.
Json cookie_record(const shell::Cookie& c) {
  Json j = Json::object();
  std::string domain = c.domain;
  if (!domain.empty() && domain[0] == '.') domain.erase(0, 1);
  j["domain"] = domain;
  j["expires"] = c.expires ? Json(*c.expires) : Json(nullptr);
  j["httpOnly"] = c.http_only;
  j["name"] = c.name;
  j["path"] = c.path.empty() ? "/" : c.path;
  j["sameSite"] = c.same_site ? Json(*c.same_site) : Json(nullptr);
  j["secure"] = c.secure;
  j["value"] = c.value;
  return j;
}

// Writing is not all or nothing: a bad entry does not stop the later ones, and cookies already
// written stay when the call returns an error. With three inputs whose second lacks a name, the
// error lists index 1 and counts one failure and two successes.
R<Json> browser_set_cookies_body(shell::AppHandle& app, const std::string& label, const std::vector<Json>& cookies) {
  TRY(require_preview_or_embed_label(label));
  if (cookies.empty()) return err(std::string("cookies 不能为空"));
  TRY_ASSIGN(auto* views, target(app, label));
  Json failures = Json::array();
  std::size_t written = 0;
  for (std::size_t i = 0; i < cookies.size(); ++i) {
    // The lambda lets either step leave early with its reason while the loop goes on to the next
    // cookie.
    auto reason = [&]() -> std::optional<FailureText> {
      auto c = cookie_from_input(cookies[i]);
      if (!c.ok()) return c.error().text();
      auto r = views->set_cookie(label, *c);
      if (!r.ok()) return r.error().text();
      return std::nullopt;
    }();
    if (reason) {
      Json f = Json::object();
      f["index"] = i;
      f["reason"] = *reason;
      failures.push_back(std::move(f));
    } else {
      ++written;
    }
  }
  if (!failures.empty())
    return err("" + std::to_string(failures.size()) + " 条 cookie 写入失败（成功 " + std::to_string(written) +
               " 条）: " + failures.dump());
  Json j = Json::object();
  j["backend"] = kCookieBackend;
  j["count"] = written;
  j["label"] = label;
  j["ok"] = true;
  return j;
}

R<Json> browser_get_cookies_body(shell::AppHandle& app, const std::string& label,
                                 const std::optional<std::vector<std::string>>& urls) {
  TRY(require_preview_or_embed_label(label));
  TRY_ASSIGN(auto* views, target(app, label));
  // Without addresses the tab's own page decides which cookies are read: the
  // store is shared by every tab (and every session's tabs), so reading all of
  // it would hand one agent the logins of pages it never opened.
  std::vector<std::string> addresses;
  // An empty list is treated like no list and falls back to the tab's page. Given addresses are
  // all checked before the first read, so one bad address fails the call with nothing read.
  if (urls && !urls->empty()) {
    for (auto& url : *urls) {
      auto sep = url.find("://");
      if (sep == std::string::npos || !valid_scheme(std::string_view(url).substr(0, sep)))
        return err("无效 URL " + url + ": relative URL without a base");
      auto parsed = parse_address(url);
      if (!parsed.ok()) return err("无效 URL " + url + ": " + parsed.error().text());
      addresses.push_back(url);
    }
  } else {
    auto page = views->url(label);
    if (!page.ok()) return err("读取 cookie 失败: " + page.error().text());
    // Only web pages have cookies; a blank or local page has none to read.
    if (!address_host(*page).empty()) addresses.push_back(*page);
  }
  Json list = Json::array();
  std::set<std::string> seen;
  for (auto& url : addresses) {
    auto some = views->cookies(label, url);
    if (!some.ok()) return err("读取 cookie 失败: " + some.error().text());
    for (auto& c : *some) {
      Json rec = cookie_record(c);
      // One cookie can match several addresses, so it is listed once per name, domain and path,
      // and the first one read is kept. The separator keeps "a" with "bc" apart from "ab" with
      // "c", and using the record's fields makes ".example.com" and "example.com" count as the
      // same domain.
      std::string key = c.name + '\x01' + rec["domain"].get<std::string>() + '\x01' + rec["path"].get<std::string>();
      if (seen.insert(key).second) list.push_back(std::move(rec));
    }
  }
  Json j = Json::object();
  j["backend"] = kCookieBackend;
  j["cookies"] = std::move(list);
  j["label"] = label;
  return j;
}

}  // namespace brinvel::browser
