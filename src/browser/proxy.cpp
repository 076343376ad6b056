/*
 * Chooses between a direct connection and the outbound proxy for a tab's URL by trying them out.
 * decide_tab_proxy reads the mode, rules out cases that need no request, checks that the proxy's
 * port accepts a connection, then requests the page one way and, if that fails, the other. The way
 * that worked is stored per host in the settings and decides which is tried first next time. These
 * calls block the caller, for up to two requests of four seconds each on top of the proxy check.
 * start_confirm_unreachable repeats the probes on a background task and emits an event if they
 * fail again.
 */
#include "browser/proxy.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <thread>

#include "browser/event_decls.h"
#include "agents/proxy_env.h"
#include "base/http.h"
#include "base/log.h"
#include "base/text.h"
#include "browser/tabs.h"
#include "browser/url.h"
#include "browser/setting_decls.h"
#include "base/task_owner.h"

namespace brinvel::browser {

namespace {

constexpr const char* kProxyLog = "brinvel_lib::browser";

// A text setting; empty without a store or when it cannot be read.
template <class S>
std::string browser_setting(platform::SettingsStore* s, const S& declared) {
  if (!s) return {};
  auto v = s->get(declared);
  return v.ok() && v->has_value() ? **v : std::string();
}

// Only the two exact words, after trimming, leave smart mode; a missing store, an unreadable
// setting or an unknown word all end up as "smart".
std::string proxy_mode(platform::SettingsStore* s) {
  std::string m(text::trim(browser_setting(s, kBrowserProxyMode)));
  if (m == "always" || m == "never") return m;
  return "smart";
}

// Only opens a TCP connection to the proxy's port; no request is sent through it, so a wrong
// password does not show here.
bool proxy_reachable(platform::SettingsStore* s) {
  auto urls = browser_proxy_urls(s);
  if (!urls) return false;
  std::string hostport = urls->address;
  for (const char* p : {"http://", "https://"})
    if (text::starts_with(hostport, p)) hostport = hostport.substr(std::string_view(p).size());
  hostport = hostport.substr(0, hostport.find('/'));
  // The last colon is the one before the port, since an IPv6 host such as [::1]:8080 has colons of
  // its own.
  auto colon = hostport.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = hostport.substr(0, colon), port = hostport.substr(colon + 1);
  // The resolver wants an IPv6 address without its brackets.
  if (!host.empty() && host.front() == '[') host = host.substr(1, host.size() - 2);
  // Resolving and connecting share one 200 ms budget.
  boost::asio::io_context io;
  // Declared after io so that the resolver and socket are destroyed before the context they use.
  boost::asio::ip::tcp::resolver resolver(io);
  boost::asio::ip::tcp::socket socket(io);
  bool connected = false;
  resolver.async_resolve(host, port, [&](const boost::system::error_code& ec, auto results) {
    if (ec) return;
    boost::asio::async_connect(socket, results, [&](const boost::system::error_code& e, const auto&) { connected = !e; });
  });
  // The callbacks capture locals by reference and run only inside this call. When the time is up
  // first, connected is still false and the pending handlers are dropped without being called.
  io.run_for(std::chrono::milliseconds(200));
  return connected;
}

// Tries the page once, through the given proxy or directly when proxy is nullopt.
bool probe_url(const std::string& url, const std::optional<std::string>& proxy) {
  http::Request r;
  r.url = url;
  r.timeout = std::chrono::seconds(4);
  r.proxy = proxy;
  r.body_limit = 1;  // any answer counts; the body is not wanted
  auto out = http::send(r);
  if (out.ok()) return true;
  // A body over the limit still means the page answered.
  return out.error().kind == http::FailureKind::TooLarge;
}

void remember_proxy_pref(platform::SettingsStore* s, const std::string& host, bool needed) {
  if (!s) return;
  const std::string stored = browser_setting(s, kBrowserProxyPrefs);
  auto prefs = parse_json(stored.empty() ? "{}" : stored);
  // Stored text that does not parse to an object is replaced by a fresh one, which drops what was
  // remembered for other hosts.
  Json j = prefs.ok() && prefs->is_object() ? *prefs : Json::object();
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  Json entry = Json::object();
  // The short keys are the stored format that prefers_proxy reads: p for whether the proxy was
  // needed, t for the time in Unix seconds.
  entry["p"] = needed;
  entry["t"] = now < 0 ? 0 : now;
  j[host] = entry;
  (void)s->set(kBrowserProxyPrefs, j.dump());
}

// True only for a recent entry that says the proxy was needed. An entry with p false gives the
// same answer as none, because direct is tried first in both cases.
bool prefers_proxy(platform::SettingsStore* s, const std::string& host) {
  auto prefs = parse_json(browser_setting(s, kBrowserProxyPrefs));
  if (!prefs.ok() || !prefs->is_object() || !prefs->contains(host)) return false;
  const Json& e = (*prefs)[host];
  if (!e.is_object() || e.value("p", Json(false)) != Json(true) || !e.contains("t") || !e["t"].is_number()) return false;
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // An entry lasts one second less than twelve hours: one written at t=1000 still counts at 44199
  // but not at 44200.
  return now - e["t"].get<std::int64_t>() <= 43199;
}

}  // namespace

// Gives nullopt without a store, when one of the four settings cannot be read, or when the shared
// rules build no URL from them.
std::optional<ProxyUrls> browser_proxy_urls(platform::SettingsStore* s) {
  if (!s) return std::nullopt;
  agents::SettingsList list;
  // The proxy's own settings, as the shared proxy rules read them.
  auto take = [&](const auto& declared) {
    auto v = s->get(declared);
    if (!v.ok()) return false;
    // A setting that is simply not set is left out of the list and is no failure; only a read
    // error stops the whole lookup.
    if (*v) list.emplace_back(std::string(declared.key()), db::store_internal::text_of(**v));
    return true;
  };
  if (!take(agents::kProxyHost) || !take(agents::kProxyPort) || !take(agents::kProxyUsername) ||
      !take(agents::kProxyPassword))
    return std::nullopt;
  auto settings = agents::load_network_proxy_settings(list);
  auto full = agents::build_proxy_url(settings);
  if (!full) return std::nullopt;
  // The address is put together from host and port alone, so the user name and password do not
  // appear in it.
  return ProxyUrls{*full, "http://" + settings.host + ":" + std::to_string(settings.port)};
}

// Judges the text of the host alone, without a lookup. An empty host counts as local, so a URL
// without one stays direct in smart mode.
bool is_local_host(std::string_view raw) {
  std::string h(text::trim(raw));
  if (!h.empty() && h.front() == '[') h.erase(0, 1);
  if (!h.empty() && h.back() == ']') h.pop_back();
  h = ascii_lower(h);
  if (h.empty() || h == "localhost" || h == "::1" || h == "0.0.0.0") return true;
  for (const char* s : {".local", ".localhost", ".internal"})
    if (text::ends_with(h, s)) return true;
  for (const char* p : {"127.", "10.", "192.168."})
    if (text::starts_with(h, p)) return true;
  if (text::starts_with(h, "172.")) {
    auto rest = h.substr(4);
    auto dot = rest.find('.');
    auto part = rest.substr(0, dot);
    // Digits only and at most three of them, so std::stoi can neither throw nor overflow.
    if (!part.empty() && part.size() <= 3 && std::all_of(part.begin(), part.end(), ::isdigit)) {
      int n = std::stoi(part);
      return n >= 16 && n <= 31;
    }
  }
  return false;
}

ProxyDecision decide_tab_proxy(platform::SettingsStore* s, const std::string& url) {
  std::string mode = proxy_mode(s);
  if (mode == "never") return {false, false};
  // A proxy that does not accept connections falls back to direct here, without a probe of the
  // page and without the unreachable flag.
  if (mode == "always") return {proxy_reachable(s), false};
  if (!text::starts_with(url, "http://") && !text::starts_with(url, "https://")) return {false, false};
  std::string host = address_host(url);
  if (is_local_host(host)) return {false, false};
  // With no proxy to choose there is nothing to compare, so the tab goes direct unprobed and is
  // not marked unreachable.
  if (!proxy_reachable(s)) return {false, false};
  auto urls = browser_proxy_urls(s);
  bool proxy_first = prefers_proxy(s, host);
  std::optional<bool> use;
  // The remembered way goes first and the other is tried only when it fails, so a host with a good
  // entry costs one request.
  if (proxy_first) {
    if (probe_url(url, urls->with_credentials)) use = true;
    else if (probe_url(url, std::nullopt)) use = false;
  } else {
    if (probe_url(url, std::nullopt)) use = false;
    else if (probe_url(url, urls->with_credentials)) use = true;
  }
  // Neither way answered: the tab goes direct with the flag set, and nothing is stored, so the
  // failure leaves the host's earlier entry as it was.
  if (!use) return {false, true};
  if (!host.empty()) remember_proxy_pref(s, host, *use);
  return {*use, false};
}

void start_confirm_unreachable(shell::AppHandle& app, platform::SettingsStore* s, const std::string& url) {
  if (!text::starts_with(url, "http://") && !text::starts_with(url, "https://")) return;
  // The task holds app by reference and s as a plain pointer, so both must outlive it; url is
  // copied.
  tasks::spawn("proxy recheck", tasks::kNoWait, [&app, s, url] {
    if (probe_url(url, std::nullopt)) return;
    // Stays false for a local host or an unreachable proxy, so the event can tell whether the
    // proxy way was part of the check.
    bool tried = false;
    if (!is_local_host(address_host(url)) && proxy_reachable(s)) {
      auto urls = browser_proxy_urls(s);
      if (urls && probe_url(url, urls->with_credentials)) return;
      tried = true;
    }
    (void)app.emit(kProxyUnreachable, {url, tried});
    log::warn(kProxyLog, std::string("[browser] 已二次确认不可达（proxyTried=") + (tried ? "true" : "false") + "）: " + url);
  });
}

}  // namespace brinvel::browser
