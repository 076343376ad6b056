#include "browser/tabs.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "browser/event_decls.h"
#include "base/log.h"
#include "base/text.h"
#include "browser/devices.h"
#include "browser/devtools_probe.h"
#include "browser/error_log.h"
#include "browser/monitor.h"
#include "browser/page_scripts.h"
#include "browser/proxy.h"
#include "browser/url.h"
#include "platform/app_state.h"
#include "platform/paths.h"
#include "ssh/pool.h"
#include "ssh/socks.h"
#include "base/task_owner.h"

namespace brinvel::browser {

namespace {

constexpr const char* kTabsLog = "brinvel_lib::browser";

struct Registry {
  std::mutex mu;
  std::vector<BrowserTab> tabs;
  std::optional<std::string> active;
};
Registry& tab_registry() {
  static Registry r;
  return r;
}

struct Ownership {
  std::mutex mu;
  std::map<std::string, PanelOwner> map;
};
Ownership& ownership() {
  static Ownership o;
  return o;
}

struct UrlCache {
  std::mutex mu;
  std::map<std::string, std::string> map;
};
UrlCache& url_cache() {
  static UrlCache c;
  return c;
}

struct ProxyRoutes {
  std::mutex mu;
  std::map<std::string, bool> map;
};
ProxyRoutes& proxy_routes() {
  static ProxyRoutes p;
  return p;
}

// Tunnel tabs: the slot each host holds, and each tab's tunnel. Taken one
// after the other, never nested.
struct TunnelSlots {
  std::mutex mu;
  std::map<std::string, int> by_host;
};
TunnelSlots& tunnel_slots() {
  static TunnelSlots t;
  return t;
}
struct TabTunnels {
  std::mutex mu;
  std::map<std::string, TabTunnel> by_label;
};
TabTunnels& tab_tunnels() {
  static TabTunnels t;
  return t;
}

std::atomic<std::uint64_t> next_tab{1};

std::optional<std::uint32_t> browser_instance_number(shell::AppHandle& app) {
  auto s = app.state().try_get<platform::AppState>();
  return s ? s->instance : std::nullopt;
}

struct HostWait {
  std::mutex mu;
  int looks = 26;
  std::chrono::milliseconds gap{200};
};
HostWait& host_wait() {
  static HostWait h;
  return h;
}

std::shared_ptr<shell::Window> wait_for_host_window(shell::AppHandle& app) {
  int looks;
  std::chrono::milliseconds gap;
  {
    std::lock_guard lk(host_wait().mu);
    looks = host_wait().looks;
    gap = host_wait().gap;
  }
  for (int i = 0; i < looks; ++i) {
    if (auto w = app.get_window(kHostWindow)) return w;
    if (i + 1 < looks) std::this_thread::sleep_for(gap);
  }
  return nullptr;
}

bool view_exists(shell::AppHandle& app, const std::string& label) {
  auto* views = child_views(app);
  return views && views->exists(label);
}

// The folder of a tab kind's browsing data: cookies and storage are shared
// by the tabs of one kind and kept apart from the other kinds.
std::string tab_data_dir(shell::AppHandle& app, bool use_proxy, std::optional<int> tunnel_slot = std::nullopt) {
  auto cache = platform::app_cache_dir();
  if (!cache) return {};
  std::string name = use_proxy ? "preview-cdp-embed-proxy" : "preview-cdp-embed";
  // Each host's pages keep their own cookies and storage, and a context of
  // their own with the host's proxy.
  if (tunnel_slot) name = "preview-cdp-embed-tunnel-" + std::to_string(*tunnel_slot);
  if (auto n = browser_instance_number(app); n && *n != 0) name += "-" + std::to_string(*n);
  return (*cache / name).string();
}

// Watches the tab's address every 500 ms until its view is gone for three
// looks in a row, so in-page navigation reaches the registry and the interface.
void watch_tab_url(shell::AppHandle& app, std::string label) {
  // The watcher ends with the shell's views too (a test's shell goes away
  // while the thread sleeps).
  std::weak_ptr<shell::ChildViews> weak = app.state().try_get<shell::ChildViews>();
  tasks::spawn("tab url note", tasks::kNoWait, [&app, weak, label](std::stop_token stop) {
    int misses = 0;
    while (misses < 3) {
      if (!tasks::sleep_for(stop, std::chrono::milliseconds(500))) return;
      auto views = weak.lock();
      if (!views) return;
      if (!views->exists(label)) {
        ++misses;
        continue;
      }
      misses = 0;
      auto url = views->url(label);
      note_tab_url(app, label, url.ok() ? *url : std::string());
    }
  });
}

// Where a tab's web view keeps its data and how it goes out: the tunnel of
// `route` (the tab itself, or the tab that opened it) when it has one, else
// the proxy or none.
void route_tab(shell::AppHandle& app, shell::ChildViewOptions& o, const std::string& route, bool use_proxy,
               platform::SettingsStore* settings) {
  if (auto tunnel = tab_tunnel(route)) {
    o.data_dir = tab_data_dir(app, false, tunnel->slot);
    o.proxy = "socks5://127.0.0.1:" + std::to_string(tunnel->port);
    o.proxy_loopback = true;
  } else {
    o.data_dir = tab_data_dir(app, use_proxy);
    if (use_proxy)
      if (auto p = browser_proxy_urls(settings)) o.proxy = p->with_credentials;
  }
}

S create_tab_webview(shell::AppHandle& app, shell::Window& host, const std::string& label, const std::string& url,
                     bool use_proxy, platform::SettingsStore* settings) {
  TRY_ASSIGN(auto address, normalize_browser_url(url));
  auto* views = child_views(app);
  if (!views) return err(std::string("add_child 失败: this shell has no child web views"));
  shell::ChildViewOptions o;
  o.host = kHostWindow;
  o.label = label;
  o.url = address;
  o.init_scripts = {tab_startup_script(), tab_label_script(label), page_monitor_script()};
  route_tab(app, o, label, use_proxy, settings);
  o.devtools = true;
  o.focus = false;
  // A tab that opens as a device shows its user agent from the first request.
  if (auto mode = device_mode_for_label(label); mode && !mode->user_agent.empty()) o.user_agent = mode->user_agent;
  auto rect = tab_content_rect(host, label);
  if (!rect.ok()) return err(rect.error());
  o.bounds = *rect;
  std::optional<bool> previous;
  {
    std::lock_guard lk(proxy_routes().mu);
    if (auto it = proxy_routes().map.find(label); it != proxy_routes().map.end()) previous = it->second;
    proxy_routes().map[label] = use_proxy;
  }
  if (auto added = views->add(o); !added.ok()) {
    std::lock_guard lk(proxy_routes().mu);
    if (previous) proxy_routes().map[label] = *previous;
    else proxy_routes().map.erase(label);
    return err("add_child 失败: " + added.error().text());
  }
  note_tab_url(app, label, address);
  // A view made again (a dormant tab woken) answers dialogs as it was told.
  (void)views->set_dialog_policy(label, panel_dialog_policy(label));
  cdp_tab_setup(label);
  watch_tab_url(app, label);
  detect_mobile_site(app, settings, label);
  return ok_unit();
}

std::optional<bool> proxy_route_of(const std::string& label) {
  std::lock_guard lk(proxy_routes().mu);
  auto it = proxy_routes().map.find(label);
  if (it == proxy_routes().map.end()) return std::nullopt;
  return it->second;
}

void record_command_error(const std::string& command, const std::optional<std::string>& label, const AppError& e) {
  push_browser_error(command, label, e);
}

}  // namespace

Json to_json(const BrowserTab& t) { return Json(t); }

Json to_json(const BrowserTabsDto& d) { return Json(d); }

void register_browser_tab(const std::string& label, const std::optional<std::string>& owner) {
  std::lock_guard lk(ownership().mu);
  ownership().map[label] = PanelOwner{owner, {}, false};
}

std::optional<PanelOwner> panel_ownership(const std::string& label) {
  std::lock_guard lk(ownership().mu);
  auto it = ownership().map.find(label);
  if (it == ownership().map.end()) return std::nullopt;
  return it->second;
}

S share_browser_tab(const std::string& label, const std::optional<std::string>& caller, const std::string& target) {
  std::lock_guard lk(ownership().mu);
  auto it = ownership().map.find(label);
  if (it == ownership().map.end()) return err(AppError::gone("面板不存在或已关闭: " + label));
  auto& entry = it->second;
  if (entry.owner && (!caller || *caller != *entry.owner)) return err(AppError::refused("只有面板归属会话可设置共享: " + label));
  if (target == "all") {
    entry.flag = true;
  } else if (std::find(entry.shared.begin(), entry.shared.end(), target) == entry.shared.end()) {
    entry.shared.push_back(target);
  }
  return ok_unit();
}

void prune_browser_tabs(shell::AppHandle& app) {
  auto* views = child_views(app);
  std::lock_guard lk(tab_registry().mu);
  auto& r = tab_registry();
  std::erase_if(r.tabs, [&](const BrowserTab& t) {
    return !(t.blank || t.dormant || (views && views->exists(t.childLabel)));
  });
  bool kept = r.active && std::any_of(r.tabs.begin(), r.tabs.end(), [&](auto& t) { return t.childLabel == *r.active; });
  if (!kept) r.active = r.tabs.empty() ? std::nullopt : std::optional<std::string>(r.tabs.back().childLabel);
}

BrowserTabsDto snapshot_browser_tabs(shell::AppHandle& app) {
  prune_browser_tabs(app);
  std::lock_guard lk(tab_registry().mu);
  return BrowserTabsDto{tab_registry().tabs, tab_registry().active};
}

void emit_tabs_changed(shell::AppHandle& app) {
  (void)app.emit(kTabsChanged, snapshot_browser_tabs(app));
}

void note_tab_url(shell::AppHandle& app, const std::string& label, const std::string& url) {
  if (url.empty()) return;
  {
    std::lock_guard lk(url_cache().mu);
    auto& slot = url_cache().map[label];
    if (slot == url) return;
    slot = url;
  }
  (void)app.emit(kEmbedUrl, {label, url});
  bool changed = false;
  {
    std::lock_guard lk(tab_registry().mu);
    for (auto& t : tab_registry().tabs) {
      if (t.childLabel != label) continue;
      if (t.url != url) {
        t.url = url;
        changed = true;
      }
      break;
    }
  }
  if (changed) emit_tabs_changed(app);
}

std::optional<std::string> noted_tab_url(const std::string& label) {
  std::lock_guard lk(url_cache().mu);
  if (auto it = url_cache().map.find(label); it != url_cache().map.end()) return it->second;
  return std::nullopt;
}

void forget_tab_url(const std::string& label) {
  std::lock_guard lk(url_cache().mu);
  url_cache().map.erase(label);
}

void on_host_window_closed(shell::AppHandle& app) {
  if (auto menu = app.get_window(kMenuWindow)) (void)menu->destroy();
  int count = 0;
  {
    std::lock_guard lk(tab_registry().mu);
    for (auto& t : tab_registry().tabs) {
      if (t.blank || t.dormant) continue;
      t.dormant = true;
      ++count;
    }
  }
  if (count == 0) return;
  log::info(kTabsLog,
            "[browser] 宿主窗已关闭，" + std::to_string(count) + " 个 tab 转入休眠（点终端 chip 可按原网址唤醒）");
  emit_tabs_changed(app);
}

void reset_browser_tabs_for_tests() {
  {
    std::lock_guard lk(tab_registry().mu);
    tab_registry().tabs.clear();
    tab_registry().active.reset();
  }
  {
    std::lock_guard lk(ownership().mu);
    ownership().map.clear();
  }
  {
    std::lock_guard lk(url_cache().mu);
    url_cache().map.clear();
  }
  {
    std::lock_guard lk(tab_tunnels().mu);
    tab_tunnels().by_label.clear();
  }
  {
    std::lock_guard lk(tunnel_slots().mu);
    tunnel_slots().by_host.clear();
  }
  std::lock_guard lk(proxy_routes().mu);
  proxy_routes().map.clear();
}

// ---- tunnel tabs ------------------------------------------------------------

S open_tab_tunnel(shell::AppHandle& app, const std::string& label, const std::string& host) {
  auto pool = app.state().try_get<ssh::SshConnectionPool>();
  if (!pool) return err(std::string("SSH 连接池不可用，无法为标签页开隧道"));
  // The host's listener lives for the rest of the process and is shared by
  // its later tunnel tabs; it needs no connection yet (a page request through
  // a host that is not connected fails inside the proxy).
  auto port = ssh::socks_ensure_listener(pool, host);
  if (!port.ok()) return err(port.error().text());
  int slot = -1;
  {
    std::lock_guard lk(tunnel_slots().mu);
    auto& held = tunnel_slots().by_host;
    if (auto it = held.find(host); it != held.end()) {
      slot = it->second;
    } else {
      for (int n = 0; n < kTunnelSlots && slot < 0; ++n)
        if (std::none_of(held.begin(), held.end(), [n](auto& p) { return p.second == n; })) slot = n;
      if (slot < 0)
        return err("同时最多 " + std::to_string(kTunnelSlots) +
                   " 台远程主机开隧道标签页，已用满。关掉其它主机的隧道标签页再试。");
      held[host] = slot;
    }
  }
  {
    std::lock_guard lk(tab_tunnels().mu);
    tab_tunnels().by_label[label] = TabTunnel{host, *port, slot};
  }
  log::info(kTabsLog, "[browser] " + label + " 走隧道出网：远程主机 " + host + "（本地 SOCKS 127.0.0.1:" +
                         std::to_string(*port) + "，环境槽位 " + std::to_string(slot) + "）");
  return ok_unit();
}

void release_tab_tunnel(const std::string& label) {
  std::string host;
  {
    std::lock_guard lk(tab_tunnels().mu);
    auto& map = tab_tunnels().by_label;
    auto it = map.find(label);
    if (it == map.end()) return;
    host = it->second.host;
    map.erase(it);
    if (std::any_of(map.begin(), map.end(), [&](auto& p) { return p.second.host == host; })) return;
  }
  int slot;
  {
    std::lock_guard lk(tunnel_slots().mu);
    auto it = tunnel_slots().by_host.find(host);
    if (it == tunnel_slots().by_host.end()) return;
    slot = it->second;
    tunnel_slots().by_host.erase(it);
  }
  log::info(kTabsLog, "[browser] 远程主机 " + host + " 的最后一个隧道标签页已关闭，释放环境槽位 " + std::to_string(slot));
}

std::optional<TabTunnel> tab_tunnel(const std::string& label) {
  std::lock_guard lk(tab_tunnels().mu);
  auto it = tab_tunnels().by_label.find(label);
  if (it == tab_tunnels().by_label.end()) return std::nullopt;
  return it->second;
}

void set_host_wait_for_tests(int looks, std::chrono::milliseconds gap) {
  std::lock_guard lk(host_wait().mu);
  host_wait().looks = looks;
  host_wait().gap = gap;
}

// ---- addresses and placement ------------------------------------------------

double device_fit_scale(shell::Size inner, const DeviceFrame& d) {
  double w = d.landscape ? d.height : d.width, h = d.landscape ? d.width : d.height;
  double W = std::max(inner.width, 1.0), H = std::max(inner.height - kTopBar, 1.0);
  double s = std::min(W / std::max(w, 1.0), H / std::max(h, 1.0));
  return std::clamp(s, 0.25, 1.0);
}

shell::Rect content_rect(shell::Size inner, const std::optional<DeviceFrame>& device) {
  double W = std::max(inner.width, 1.0), H = std::max(inner.height - kTopBar, 80.0);
  if (!device) return {0, kTopBar, W, H};
  double w = device->landscape ? device->height : device->width, h = device->landscape ? device->width : device->height;
  double s = device_fit_scale(inner, *device);
  double fw = std::max(std::min(w * s, W), 1.0), fh = std::max(std::min(h * s, H), 1.0);
  return {std::max((W - fw) / 2, 0.0), kTopBar + std::min(std::max((H - fh) / 2, 0.0), 8.0), fw, fh};
}

R<shell::Rect> tab_content_rect(shell::Window& host, const std::string& label) {
  // The shell reports the inner size in logical pixels already.
  auto inner = host.inner_size();
  if (!inner.ok()) return err("读宿主窗尺寸失败: " + inner.error().text());
  std::optional<DeviceFrame> frame;
  if (auto m = device_mode_for_label(label)) frame = DeviceFrame{double(m->width), double(m->height), m->landscape};
  return content_rect(*inner, frame);
}

void layout_tabs(shell::AppHandle& app, shell::Window& host, const std::string& active, bool focus) {
  std::vector<std::string> labels;
  {
    std::lock_guard lk(tab_registry().mu);
    for (auto& t : tab_registry().tabs) labels.push_back(t.childLabel);
  }
  auto* views = child_views(app);
  if (!views) return;
  for (const auto& l : labels) {
    if (!views->exists(l)) continue;
    auto rect = tab_content_rect(host, l);
    if (l == active) {
      if (rect.ok()) (void)views->set_bounds(l, *rect);
      (void)views->show(l);
      if (focus) (void)views->focus(l);
    } else {
      double w = rect.ok() ? rect->width : 1200, h = rect.ok() ? rect->height : 800;
      (void)views->set_bounds(l, shell::Rect{-10000, -10000, w, h});
      (void)views->show(l);
    }
  }
}

// ---- commands ---------------------------------------------------------------

R<std::string> browser_add_tab(shell::AppHandle& app, platform::SettingsStore* settings, const AddTabArgs& a) {
  auto run = [&]() -> R<std::string> {
    auto host = wait_for_host_window(app);
    if (!host) return err(std::string("会话浏览器宿主窗未就绪"));
    prune_browser_tabs(app);
    std::string label;
    if (a.forceChildLabel) {
      TRY(require_embed_label(*a.forceChildLabel));
      label = *a.forceChildLabel;
    } else {
      label = "embed-ext-" + std::to_string(next_tab.fetch_add(1));
    }
    if (a.background.value_or(false) && a.reposition.value_or(false)) (void)host->hide();
    if (a.remoteHostId) {
      auto opened = open_tab_tunnel(app, label, *a.remoteHostId);
      if (!opened.ok()) return err(opened.error());
    }
    bool blank = text::trim(a.url).empty();
    if (!blank) {
      bool use_proxy = false;
      if (a.remoteHostId) {
        // The host's tunnel is the tab's only way out.
      } else if (a.forceProxy) {
        use_proxy = *a.forceProxy && browser_proxy_urls(settings).has_value();
      } else {
        auto d = decide_tab_proxy(settings, a.url);
        use_proxy = d.use_proxy;
        if (d.unreachable) start_confirm_unreachable(app, settings, a.url);
      }
      (void)choose_initial_device(app, settings, label, a.url, a.ownerSessionId);
      TRY(create_tab_webview(app, *host, label, a.url, use_proxy, settings));
    }
    register_browser_tab(label, a.ownerSessionId);
    {
      std::lock_guard lk(tab_registry().mu);
      tab_registry().tabs.push_back(
          BrowserTab{label, blank ? std::string() : a.url, "", a.ownerSessionId, blank, false, false, a.remoteHostId});
      tab_registry().active = label;
    }
    layout_tabs(app, *host, label, !a.background.value_or(false));
    emit_tabs_changed(app);
    log::info(kTabsLog, "[browser] 新开 tab " + label + " → " + (blank ? std::string("(blank 新标签页)") : a.url));
    return label;
  };
  auto out = run();
  if (!out.ok()) record_command_error("browser_add_tab", a.forceChildLabel, out.error());
  return out;
}

S browser_activate_tab(shell::AppHandle& app, platform::SettingsStore* settings, const std::string& label) {
  TRY(require_embed_label(label));
  prune_browser_tabs(app);
  std::optional<BrowserTab> tab;
  {
    std::lock_guard lk(tab_registry().mu);
    for (auto& t : tab_registry().tabs)
      if (t.childLabel == label) {
        tab = t;
        break;
      }
  }
  if (!tab) return err("tab 不存在: " + label);
  auto host = wait_for_host_window(app);
  if (!host) return err(std::string("会话浏览器宿主窗不存在"));
  if (tab->dormant && !tab->blank) {
    bool make_blank = false;
    if (text::trim(tab->url).empty()) {
      make_blank = true;
    } else if (!view_exists(app, label)) {
      bool use_proxy = proxy_route_of(label).value_or(false);
      if (!proxy_route_of(label)) use_proxy = decide_tab_proxy(settings, tab->url).use_proxy;
      TRY(create_tab_webview(app, *host, label, tab->url, use_proxy, settings));
      log::info(kTabsLog, "[browser] 唤醒休眠 tab " + label + " → " + tab->url);
    }
    std::lock_guard lk(tab_registry().mu);
    for (auto& t : tab_registry().tabs)
      if (t.childLabel == label) {
        t.dormant = false;
        if (make_blank) t.blank = true;
        break;
      }
  }
  {
    std::lock_guard lk(tab_registry().mu);
    tab_registry().active = label;
  }
  layout_tabs(app, *host, label, true);
  emit_tabs_changed(app);
  return ok_unit();
}

S browser_load_url(shell::AppHandle& app, platform::SettingsStore* settings, const std::string& label,
                   const std::string& url) {
  TRY(require_embed_label(label));
  if (view_exists(app, label)) {
    TRY_ASSIGN(auto address, normalize_browser_url(url));
    return eval_in_browser_target(app, label, "try{location.assign(" + js_single_quote(address) + ");}catch(e){}");
  }
  auto run = [&]() -> S {
    auto host = app.get_window(kHostWindow);
    if (!host) return err(std::string("会话浏览器宿主窗不存在"));
    bool use_proxy = false;
    if (!tab_tunnel(label)) {
      auto d = decide_tab_proxy(settings, url);
      if (d.unreachable) start_confirm_unreachable(app, settings, url);
      use_proxy = d.use_proxy;
    }
    std::optional<std::string> owner;
    if (auto o = panel_ownership(label)) owner = o->owner;
    (void)choose_initial_device(app, settings, label, url, owner);
    TRY(create_tab_webview(app, *host, label, url, use_proxy, settings));
    {
      std::lock_guard lk(tab_registry().mu);
      for (auto& t : tab_registry().tabs)
        if (t.childLabel == label) {
          t.blank = false;
          t.dormant = false;
          t.url = url;
          break;
        }
      tab_registry().active = label;
    }
    layout_tabs(app, *host, label, true);
    emit_tabs_changed(app);
    log::info(kTabsLog, "[browser] 物化 blank tab " + label + " → " + url);
    return ok_unit();
  };
  auto out = run();
  if (!out.ok()) record_command_error("browser_load_url", label, out.error());
  return out;
}

S browser_navigate(shell::AppHandle& app, const std::string& label, const std::string& url,
                   std::optional<std::uint64_t> limit_ms) {
  TRY(require_preview_or_embed_label(label));
  std::string assign = "window.location.assign(" + js_single_quote(url) + ")";
  if (!text::starts_with(label, kEmbedPrefix)) return eval_in_browser_target(app, label, assign);
  // The answer is what the tab shows afterwards. The engine refuses some
  // addresses without a word (a web page may not open a local file) and
  // tells of other loads that end without their document (an error, a
  // certificate, a password prompt): a load that begins and commits went; one
  // that begins and ends without a new document failed, for the reason the
  // engine gave; a move inside the document changes the address alone; a
  // load whose server does not answer within the limit is stopped.
  std::uint64_t limit = limit_ms.value_or(kNavigationMs);
  // The answer tells a failure in words; the tab keeps the page it showed.
  ToolLoadClaim claim(label);
  auto* views = child_views(app);
  auto address = [&]() -> std::string {
    auto u = views ? views->url(label) : shell::ShellResult<std::string>(err(std::string("no views")));
    return u.ok() ? *u : std::string();
  };
  std::string before = address();
  auto mark = page_mark(label);
  auto shown = [&](const PageMark& m) {
    if (!m.shown.empty()) return m.shown;
    return before.empty() ? std::string("空白（标签页还没有打开过页面）") : before;
  };
  // Dialogs from here on are this navigation's.
  std::int64_t asked_after =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::string resolved = url;
  bool direct = mark.document == 0 && mark.loads > 0 && views;
  if (direct) {
    // A tab with no page yet (just opened, its first load still under way
    // or ended without one) has no script to move it, and a script sent
    // would run in the page that arrives, whose commit would then read as
    // this navigation's: the address is loaded as the address bar loads it,
    // replacing the first load. Only a web address, as a page could go to.
    auto web = normalize_browser_url(url);
    bool allowed = web.ok() && (text::starts_with(*web, "http://") || text::starts_with(*web, "https://") ||
                                text::starts_with(*web, "about:"));
    if (!allowed)
      return err("导航没有发生：标签页还没有页面，只能直接打开 http(s) 地址，" + url +
                 " 不行（本机文件请用 browser_open 打开）");
    resolved = *web;
    before.clear();  // the address it shows is that of a load, not of a page
    if (auto loaded = views->load_address(label, resolved); !loaded.ok())
      return err(AppError::gone("标签页已关闭，" + resolved + " 没有打开: " + label));
  } else {
    auto target = eval_with_report(
        app, label, "(function(){var u=new URL(" + js_single_quote(url) + ",location.href).href;" + assign + ";return u;})()",
        std::min<std::uint64_t>(limit, kDefaultEvalMs), kPageWaitMs, false);
    // A new document may take the tab before the page could answer.
    if (!target.ok() && page_mark(label).document <= mark.document) return err(std::move(target).error());
    resolved = target.ok() && target->is_string() ? target->get<std::string>() : url;
  }
  auto start = std::chrono::steady_clock::now();
  // The page's leave question answered "stay" keeps it where it is.
  auto stayed = [&] {
    auto rec = panel_record(label);
    if (!rec) return false;
    for (const auto& d : rec->dialogs)
      if (d.value("kind", "") == "beforeunload" && d.value("accepted", true) == false &&
          d.value("ts", std::int64_t(0)) >= asked_after)
        return true;
    return false;
  };
  auto start_by = start + std::chrono::milliseconds(std::min<std::uint64_t>(limit, kNavigationStartMs));
  auto end_by = start + std::chrono::milliseconds(limit);
  // This navigation's load is the first begun after the ask; a failure of a
  // later one (another navigation's, or the page's own that replaced it) is
  // not its answer: it ends as a load that did not succeed.
  const std::uint64_t mine = mark.loads + 1;
  std::optional<PageFailure> own;
  for (;;) {
    // Woken by every change of the tab's loads; the address of a move inside
    // the document is looked at every 50 ms.
    auto m = wait_page_mark(label, std::chrono::steady_clock::now() + std::chrono::milliseconds(50),
                            [&](const PageMark& now) {
                              return now.closed || now.document > mark.document ||
                                     (now.loads > mark.loads && now.settled);
                            });
    if (m.closed || !views || !views->exists(label))
      return err(AppError::gone("标签页在导航途中被关闭了，" + resolved + " 没有打开: " + label));
    if (!own && m.failure && m.failure->load == mine) own = m.failure;
    if (own) {
      // The load ended the page's process and the tab loads its page again:
      // answered once that page is there (or at the limit), so the next call
      // reaches it rather than the ended document.
      if (own->reloading && !m.settled && std::chrono::steady_clock::now() < end_by) continue;
      // A refused redirect can leave an empty document of its own in the tab
      // (one to data:): the tab goes back to the page it showed, as any
      // refused address leaves it, and the answer names the page it shows.
      if (own->why == shell::LoadFailure::Dropped && m.document > mark.document && !before.empty() &&
          shown(m) != before) {
        auto left = static_cast<std::uint64_t>(std::max<long long>(
            1, std::chrono::duration_cast<std::chrono::milliseconds>(end_by - std::chrono::steady_clock::now()).count()));
        std::uint64_t empty = m.document;
        (void)eval_with_report(app, label, "(location.replace(" + js_single_quote(before) + "),true)",
                               std::min<std::uint64_t>(left, kDefaultEvalMs), kPageWaitMs, false);
        m = wait_page_mark(label, end_by, [&](const PageMark& now) {
          return now.closed || (now.document > empty && now.settled);
        });
      }
      auto failure = *own;
      if (failure.url.empty()) failure.url = resolved;  // the engine ended the page's process without one
      return err("导航失败：" + page_failure_text(failure) + "；页面现在是 " + shown(m));
    }
    if (m.document > mark.document) {
      // The document that took the tab can still be refused where it sends
      // the tab at once (a refresh to a local address), told before its load
      // ends: a load that runs on is not waited for past the start's time.
      auto until = std::min(end_by, std::chrono::steady_clock::now() + std::chrono::milliseconds(kNavigationStartMs));
      m = wait_page_mark(label, until, [&](const PageMark& now) {
        return now.closed || now.finished >= now.loads || (now.failure && now.failure->load > mark.loads);
      });
      // The refusal (as a refused redirect's) is this navigation's load's;
      // the failure of a load the new page began itself is not its answer
      // (taken for a refusal, it sent the wait round again without end).
      if (!m.closed && !(m.failure && m.failure->load == mine)) return ok_unit();
      continue;  // the refusal, or the tab gone
    }
    bool began = m.loads > mark.loads;
    if (began && m.settled) return err("导航失败：" + resolved + " 没有加载成功，页面仍是 " + shown(m));
    // (A tab loaded directly shows the new address before its load begins.)
    if (!began && !direct && address() != before) return ok_unit();
    auto now = std::chrono::steady_clock::now();
    if (!began && !direct && now >= start_by) {
      if (address() == resolved) return ok_unit();
      if (stayed())
        return err("导航没有发生：页面问是否离开（beforeunload），按 browser_handle_dialog 的应答（accept=false）留在了 " +
                   shown(m));
      return err("导航没有发生：浏览器拒绝打开 " + resolved + "，页面仍是 " + shown(m) +
                 "（网页不能跳到 file:// 等本机地址；本机文件请用 browser_open 直接打开）");
    }
    if ((began || direct) && now >= end_by) {
      // The tab goes back to the page it shows, so its other tools answer again.
      (void)views->stop_loading(label);
      return err(AppError::timed_out("服务器没有应答：" + resolved + " 在 " + std::to_string(limit) +
                                     " 毫秒内没有送来页面，已停止加载，页面仍是 " + shown(m)));
    }
  }
}

std::optional<shell::ChildViewOptions> popup_tab_options(shell::AppHandle& app, const shell::PopupRequest& request) {
  auto host = app.get_window(kHostWindow);
  if (!panel_popups_allowed(request.opener) || !host) {
    record_popup(request.opener, request.url, std::nullopt);
    log::info(kTabsLog, "[browser] 拒绝 " + request.opener + " 的弹出窗口 → " + request.url);
    return std::nullopt;
  }
  shell::ChildViewOptions o;
  o.host = kHostWindow;
  o.label = "embed-ext-" + std::to_string(next_tab.fetch_add(1));
  o.url = request.url.empty() ? "about:blank" : request.url;
  o.init_scripts = {tab_startup_script(), tab_label_script(o.label), page_monitor_script()};
  // It browses as its opener does: the same data, proxy or tunnel.
  auto settings = app.state().try_get<platform::SettingsStore>();
  route_tab(app, o, request.opener, proxy_route_of(request.opener).value_or(false), settings.get());
  o.devtools = true;
  // The pop-up browses as its opener does: same user agent.
  if (auto mode = device_mode_for_label(request.opener); mode && !mode->user_agent.empty())
    o.user_agent = mode->user_agent;
  if (auto rect = tab_content_rect(*host, o.label); rect.ok()) o.bounds = *rect;
  return o;
}

void popup_tab_opened(shell::AppHandle& app, const shell::PopupRequest& request, const std::string& label) {
  std::optional<std::string> owner;
  if (auto o = panel_ownership(request.opener)) owner = o->owner;
  register_browser_tab(label, owner);
  std::optional<std::string> tunnel;
  {
    std::lock_guard lk(proxy_routes().mu);
    if (auto it = proxy_routes().map.find(request.opener); it != proxy_routes().map.end())
      proxy_routes().map[label] = it->second;
  }
  {
    std::lock_guard lk(tab_registry().mu);
    for (auto& t : tab_registry().tabs)
      if (t.childLabel == request.opener) tunnel = t.tunnelHost;
    tab_registry().tabs.push_back(BrowserTab{label, request.url, "", owner, false, false, false, tunnel});
    tab_registry().active = label;
  }
  // Its dialogs and pop-ups are answered as its opener's are.
  auto opener = panel_record(request.opener);
  set_panel_dialog(label, opener ? opener->dialog_accept.value_or(true) : true,
                   opener ? opener->dialog_prompt : std::nullopt, opener ? opener->popups_allowed : std::nullopt);
  if (auto* views = child_views(app)) (void)views->set_dialog_policy(label, panel_dialog_policy(label));
  note_tab_url(app, label, request.url);
  cdp_tab_setup(label);
  watch_tab_url(app, label);
  record_popup(request.opener, request.url, label);
  if (auto host = app.get_window(kHostWindow)) layout_tabs(app, *host, label, true);
  emit_tabs_changed(app);
  log::info(kTabsLog, "[browser] " + request.opener + " 的弹出窗口成为 tab " + label + " → " + request.url);
}

S browser_close_tab(shell::AppHandle& app, const std::string& label, std::optional<bool> focus) {
  TRY(require_embed_label(label));
  if (auto* views = child_views(app); views && views->exists(label)) (void)views->close(label);
  forget_tab_device_state(label);
  release_tab_tunnel(label);
  {
    std::lock_guard lk(ownership().mu);
    ownership().map.erase(label);
  }
  {
    std::lock_guard lk(url_cache().mu);
    url_cache().map.erase(label);
  }
  std::optional<std::string> active;
  bool empty = false;
  {
    std::lock_guard lk(tab_registry().mu);
    auto& r = tab_registry();
    bool was_active = r.active == label;
    auto it = std::find_if(r.tabs.begin(), r.tabs.end(), [&](auto& t) { return t.childLabel == label; });
    if (it != r.tabs.end()) {
      auto i = static_cast<size_t>(it - r.tabs.begin());
      r.tabs.erase(it);
      if (was_active) {
        size_t pos = i == 0 ? 0 : i - 1;
        if (r.tabs.empty()) r.active.reset();
        else r.active = r.tabs[std::min(pos, r.tabs.size() - 1)].childLabel;
      }
    }
    active = r.active;
    empty = r.tabs.empty();
  }
  auto host = app.get_window(kHostWindow);
  if (host && active) layout_tabs(app, *host, *active, focus.value_or(true));
  emit_tabs_changed(app);
  if (empty && host) (void)host->close();
  log::info(kTabsLog, "[browser] 关闭 tab " + label);
  return ok_unit();
}

S browser_pin_tab(shell::AppHandle& app, const std::string& label, bool pinned) {
  TRY(require_embed_label(label));
  {
    std::lock_guard lk(tab_registry().mu);
    auto& tabs = tab_registry().tabs;
    auto it = std::find_if(tabs.begin(), tabs.end(), [&](auto& t) { return t.childLabel == label; });
    if (it == tabs.end()) return err("tab 不存在: " + label);
    it->pinned = pinned;
    std::stable_partition(tabs.begin(), tabs.end(), [](auto& t) { return t.pinned; });
  }
  emit_tabs_changed(app);
  return ok_unit();
}

S browser_tab_devtools(shell::AppHandle& app, const std::string& label) {
  TRY(require_embed_label(label));
  auto* views = child_views(app);
  if (!views || !views->exists(label)) return err("此标签页没有活的子 webview: " + label);
  auto r = views->toggle_devtools(label);
  if (!r.ok()) return err(r.error());
  return ok_unit();
}

std::vector<std::string> list_embed_panel_labels(shell::AppHandle& app) {
  std::vector<std::string> out;
  if (auto* views = child_views(app))
    for (auto& l : views->labels())
      if (text::starts_with(l, kEmbedPrefix) && !probe_view(l)) out.push_back(l);
  return out;
}

std::vector<std::string> browser_list_windows(shell::AppHandle& app) {
  std::vector<std::string> out;
  for (auto& w : app.windows())
    if (text::starts_with(w->label(), kExtBrowserPrefix)) out.push_back(w->label());
  for (auto& l : list_embed_panel_labels(app)) out.push_back(l);
  return out;
}

}  // namespace brinvel::browser
