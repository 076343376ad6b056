/*
 * Gives tabs the frame and user agent of a device, remembers the choice per label, and picks a
 * phone by itself for sites that look mobile. Two stores, each under its own mutex, hold the
 * state: the device mode and the mark for tabs kept on desktop. choose_initial_device judges from
 * what is known without the page and only stores a mode; detect_mobile_site scores the loaded page
 * on a background task and switches through browser_set_device_body, the path explicit requests
 * take. Both leave a tab alone if it already has a mode or a mark when they start.
 */
#include "browser/devices.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "browser/event_decls.h"
#include "base/fs.h"
#include "base/json_access.h"
#include "base/log.h"
#include "base/text.h"
#include "browser/automation.h"
#include "browser/tabs.h"
#include "browser/url.h"
#include "platform/app_state.h"
#include "sessions/records.h"
#include "browser/setting_decls.h"
#include "base/task_owner.h"

namespace brinvel::browser {

namespace {

constexpr const char* kUaIos =
    "Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 "
    "Mobile/15E148 Safari/604.1";
constexpr const char* kUaAndroid =
    "Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0.0.0 Mobile "
    "Safari/537.36";
constexpr const char* kUaIpad =
    "Mozilla/5.0 (iPad; CPU OS 17_0 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 "
    "Mobile/15E148 Safari/604.1";

constexpr const char* kNoteMobile =
    "视口尺寸与 User-Agent 已生效（子 webview 被缩到设备画幅，响应式布局按手机版渲染；navigator.userAgent 与请求头都换成"
    "了设备 UA，userAgentApplied 为 true）；触摸与 devicePixelRatio 覆写本平台做不到（overridesApplied 为 false）—— 以 "
    "applied 里的实测值为准。坐标类工具（browser_snapshot 的 clickables / browser_click_at / browser_tap）仍以这个视口为准";
constexpr const char* kNoteDesktop =
    "本平台无 CDP：桌面固定视口**完全未生效**，页面仍按窗口实际宽度渲染（视口不可能比窗口宽）。以 applied 里的实测 "
    "width/height 为准；要看宽屏布局请把浏览器窗拉大/最大化，或改用 browser_extract / browser_extract_table 走 DOM "
    "取数（不受视口限制）";
constexpr const char* kReloadScript = "try{location.reload();}catch(e){}";

// Reloads the tab's page and waits until the new document has taken it, so
// what is measured next is the page with the device applied.
void reload_tab(shell::AppHandle& app, const std::string& label) {
  // The current document is noted before the script runs, so that the wait can tell the reloaded
  // one from it.
  auto before = page_document(label);
  // If the script could not be run there is no reload to wait for, and waiting would only use up
  // the time limit.
  if (!eval_in_browser_target(app, label, kReloadScript).ok()) return;
  (void)wait_for_document_after(label, before, std::chrono::milliseconds(kPageWaitMs));
}

// The emulated device of each tab; a label without an entry has none. The accessors below take the
// mutex themselves and it is not recursive, so they must not be called while it is held.
struct Modes {
  std::mutex mu;
  std::map<std::string, DeviceMode> map;
};
Modes& modes() {
  static Modes m;
  return m;
}
// Tabs marked to stay on desktop. The mark is needed besides the missing mode entry, because a tab
// with neither is undecided and open to the automatic choice.
struct Forced {
  std::mutex mu;
  std::set<std::string> labels;
};
Forced& forced() {
  static Forced f;
  return f;
}

std::string trim_lower(const std::string& s) { return ascii_lower(text::trim(s)); }

// The tab's pages present the device's user agent, or the engine's own when
// it has none; answers whether a user agent of the device is in force.
bool apply_user_agent(shell::AppHandle& app, const std::string& label, const std::string& user_agent) {
  auto* views = child_views(app);
  if (!views || !views->exists(label)) return false;
  std::optional<std::string> ua;
  if (!user_agent.empty()) ua = user_agent;
  return views->set_user_agent(label, ua).ok() && ua.has_value();
}

// The tab's web view takes the rectangle its device gives it in the host.
void replace_tab(shell::AppHandle& app, const std::string& label) {
  auto* views = child_views(app);
  if (!views || !views->exists(label)) return;
  auto host = app.get_window(kHostWindow);
  if (!host) return;
  if (auto rect = tab_content_rect(*host, label); rect.ok()) (void)views->set_bounds(label, *rect);
}

// An empty device in the event stands for a tab without emulation.
DeviceChanged device_changed(const std::string& label, const std::optional<DeviceMode>& m) {
  DeviceChanged c{label, std::nullopt};
  if (m) c.device = device_mode_view(*m);
  return c;
}

}  // namespace

// Each row gives id, label, user agent, pixel ratio, width, height and the mobile flag. Ids must
// be in lower case, because find_device_preset lowers the wanted id before comparing. The desktop
// rows have an empty user agent, which apply_user_agent turns into the engine's own.
const std::vector<DevicePreset>& device_presets() {
  static const std::vector<DevicePreset> table = {
      {"iphone15pro", "iPhone 15 Pro", kUaIos, 3.0, 393, 852, true},
      {"iphone-se", "iPhone SE", kUaIos, 2.0, 375, 667, true},
      {"iphone-max", "iPhone 15 Pro Max", kUaIos, 3.0, 430, 932, true},
      {"pixel8", "Pixel 8", kUaAndroid, 2.625, 412, 915, true},
      {"ipad-mini", "iPad mini", kUaIpad, 2.0, 744, 1133, true},
      {"desktop-1440", "桌面 1440×900", "", 1.0, 1440, 900, false},
      {"desktop-1920", "桌面 1920×1080", "", 1.0, 1920, 1080, false},
  };
  return table;
}

// Spaces and case are ignored and two general words stand for the default phone, so " Phone "
// finds iphone15pro. An unknown id gives nullopt, not a fallback device.
std::optional<DevicePreset> find_device_preset(const std::string& id) {
  auto key = trim_lower(id);
  if (key == "mobile" || key == "phone") key = "iphone15pro";
  for (auto& p : device_presets())
    if (p.id == key) return p;
  return std::nullopt;
}

// Words that mean no emulation, the empty string among them. The match is exact, so "desktop-1440"
// is not one of them and is looked up as a preset with its own size.
bool is_desktop_device_id(const std::string& id) {
  auto key = trim_lower(id);
  return key.empty() || key == "desktop" || key == "responsive" || key == "pc" || key == "off" || key == "none";
}

DeviceModeView device_mode_view(const DeviceMode& m) {
  return {m.id, m.label, m.width, m.height, m.dpr, m.landscape, m.mobile};
}

Json to_json(const DeviceMode& m) { return Json(device_mode_view(m)); }

// The mode starts upright, with the preset's own size and ratio taken over unclamped.
std::optional<DeviceMode> device_mode_from_preset(const std::string& id) {
  auto p = find_device_preset(id);
  if (!p) return std::nullopt;
  return DeviceMode{p->id, p->label, p->user_agent, p->dpr, p->width, p->height, false, p->mobile};
}

// Passing nullopt removes the entry, which is how emulation is switched off.
void put_device_mode(const std::string& label, const std::optional<DeviceMode>& mode) {
  std::lock_guard lk(modes().mu);
  if (mode) modes().map[label] = *mode;
  else modes().map.erase(label);
}

// Returns a copy, so the caller can go on using it after the lock is released and another thread
// changes the entry.
std::optional<DeviceMode> device_mode_for_label(const std::string& label) {
  std::lock_guard lk(modes().mu);
  auto it = modes().map.find(label);
  if (it == modes().map.end()) return std::nullopt;
  return it->second;
}

void set_forced_desktop(const std::string& label, bool on) {
  std::lock_guard lk(forced().mu);
  if (on) forced().labels.insert(label);
  else forced().labels.erase(label);
}

bool is_forced_desktop(const std::string& label) {
  std::lock_guard lk(forced().mu);
  return forced().labels.count(label) > 0;
}

// Clears both stores so that a later tab with the same label starts undecided. The two locks are
// taken one after the other, not nested.
void forget_tab_device_state(const std::string& label) {
  put_device_mode(label, std::nullopt);
  set_forced_desktop(label, false);
}

// Only the active tab is laid out again. Having no active tab counts as success; a missing host
// window is the one error raised here.
S browser_reposition_active(shell::AppHandle& app) {
  auto host = app.get_window(kHostWindow);
  if (!host) return err(std::string("会话浏览器宿主窗不存在"));
  auto tabs = snapshot_browser_tabs(app);
  if (tabs.active) layout_tabs(app, *host, *tabs.active, false);
  return ok_unit();
}

// Reads the stored mode without looking for the view, so a valid label that has no tab answers
// null, just like a tab on desktop.
R<Json> browser_get_device(const std::string& label) {
  TRY(require_preview_or_embed_label(label));
  auto m = device_mode_for_label(label);
  Json j = Json::object();
  j["childLabel"] = label;
  j["device"] = m ? to_json(*m) : Json(nullptr);
  return j;
}

Json browser_device_presets() {
  Json list = Json::array();
  for (auto& p : device_presets()) {
    Json j = Json::object();
    j["id"] = p.id;
    j["label"] = p.label;
    j["width"] = p.width;
    j["height"] = p.height;
    j["dpr"] = p.dpr;
    j["mobile"] = p.mobile;
    list.push_back(std::move(j));
  }
  return list;
}

// The order matters: the mode is stored, the view resized, the user agent set and the change
// announced, and only then is the page reloaded and measured. The call blocks through the pause,
// the reload and the measurement, so choosing a device takes at least 400 ms.
R<Json> browser_set_device_body(shell::AppHandle& app, const std::string& label, const SetDeviceArgs& a) {
  TRY(require_preview_or_embed_label(label));
  auto host = app.get_window(kHostWindow);
  if (!host) return err(std::string("会话浏览器宿主窗不存在"));
  std::string d = a.device.value_or("");
  // A missing device counts as an empty id and therefore turns emulation off.
  if (is_desktop_device_id(d)) {
    put_device_mode(label, std::nullopt);
    // Without this mark the tab would look undecided, and the mobile detection could switch it
    // back to a phone.
    set_forced_desktop(label, true);
    replace_tab(app, label);
    (void)apply_user_agent(app, label, "");
    // The reload flag is optional, and an absent one also differs from false, so the page reloads
    // unless the caller explicitly passes false.
    if (a.reload != false) reload_tab(app, label);
    (void)app.emit(kDeviceChanged, device_changed(label, std::nullopt));
    Json j = Json::object();
    j["device"] = "desktop";
    j["note"] = "已关闭设备模拟：User-Agent 回到引擎自带的，画幅回到响应式铺满";
    j["ok"] = true;
    return j;
  }
  // Keeps a side between 200 and 3000: a request for 100 becomes 200 and one for 5000 becomes
  // 3000.
  auto clamp_side = [](std::uint32_t v) { return std::clamp<std::uint32_t>(v, 200, 3000); };
  DeviceMode m;
  bool reload_default;
  if (ascii_lower(d) == "custom") {
    // A custom device has no preset to fall back on, so both sides are required, while ratio and
    // user agent default to 2.0 and the iPhone's.
    if (!a.width) return err(std::string("custom 设备必须提供 width"));
    if (!a.height) return err(std::string("custom 设备必须提供 height"));
    m.label = "自定义 " + std::to_string(*a.width) + "×" + std::to_string(*a.height);
    m.width = clamp_side(*a.width);
    m.height = clamp_side(*a.height);
    m.dpr = std::clamp(a.dpr.value_or(2.0), 1.0, 4.0);
    m.user_agent = a.ua.value_or(kUaIos);
    m.mobile = true;
    m.id = "custom";
    reload_default = true;
  } else {
    auto p = find_device_preset(d);
    if (!p) {
      std::string ids;
      for (auto& q : device_presets()) ids += (ids.empty() ? "" : " / ") + q.id;
      return err("未知设备 " + d + "（可选：" + ids + "）");
    }
    m.id = p->id;
    m.label = p->label;
    // A caller may override single values of a preset; the mode still carries the preset's id and
    // label.
    m.width = clamp_side(a.width.value_or(p->width));
    m.height = clamp_side(a.height.value_or(p->height));
    m.dpr = std::clamp(a.dpr.value_or(p->dpr), 1.0, 4.0);
    m.user_agent = a.ua.value_or(p->user_agent);
    m.mobile = p->mobile;
    // Mobile presets reload by default, since the server sees the new user agent only with a new
    // request. Desktop presets reload only when asked.
    reload_default = p->mobile;
  }
  m.landscape = a.landscape.value_or(false);
  // The mode has to be stored before replace_tab, which is given only the label and places the
  // view by the device kept for it.
  put_device_mode(label, m);
  // Choosing a device lifts an earlier desktop mark, so a tab does not hold both.
  set_forced_desktop(label, false);
  replace_tab(app, label);
  bool ua_applied = apply_user_agent(app, label, m.user_agent);
  // Stays at 1.0 when the window size cannot be read.
  double fit = 1.0;
  if (auto inner = host->inner_size(); inner.ok())
    fit = device_fit_scale(*inner, DeviceFrame{double(m.width), double(m.height), m.landscape});
  (void)app.emit(kDeviceChanged, device_changed(label, m));
  // When the reload is skipped, the measurement below would otherwise follow the resize at once,
  // and the page might still report its old size.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  if (a.reload.value_or(reload_default)) reload_tab(app, label);
  auto measured = eval_value(app, label,
                             "(function(){return {width:innerWidth,height:innerHeight,dpr:devicePixelRatio,"
                             "maxTouchPoints:navigator.maxTouchPoints,ua:navigator.userAgent.slice(0,60)};})()");
  Json j = Json::object();
  // A failed measurement gives null here and does not fail the call, as the device is already in
  // place.
  j["applied"] = measured.ok() ? *measured : Json(nullptr);
  j["device"] = m.id;
  j["dpr"] = m.dpr;
  j["fitScale"] = fit;
  // The stored mode keeps its upright sides and only the answer swaps them: a 393 by 852 phone in
  // landscape reports width 852 and height 393.
  j["height"] = m.landscape ? m.width : m.height;
  j["label"] = m.label;
  j["landscape"] = m.landscape;
  j["note"] = m.mobile ? kNoteMobile : kNoteDesktop;
  j["ok"] = true;
  j["overridesApplied"] = false;
  j["userAgent"] = m.user_agent;
  j["userAgentApplied"] = ua_applied;
  j["width"] = m.landscape ? m.height : m.width;
  return j;
}

// A short form of browser_set_device_body that always reloads. When enabled is false, the width,
// height and user agent have no effect, because the desktop branch does not read them.
R<Json> browser_emulate_mobile_body(shell::AppHandle& app, const std::string& label, bool enabled,
                                    std::optional<std::uint32_t> width, std::optional<std::uint32_t> height,
                                    std::optional<std::string> ua) {
  SetDeviceArgs a;
  a.device = enabled ? "iphone15pro" : "desktop";
  a.width = width;
  a.height = height;
  a.ua = std::move(ua);
  a.reload = true;
  return browser_set_device_body(app, label, a);
}

// ---- the device a tab opens with ----------------------------------------------

namespace {

constexpr const char* kDevicesLog = "brinvel_lib::browser";
constexpr const char* kPhone = "iphone15pro";

// Returns an object in each case: a missing store, an unset value, bad JSON or JSON of another
// kind all read as no preferences. Callers can search and change the result without checking it.
Json read_device_prefs(platform::SettingsStore* settings) {
  if (!settings) return Json::object();
  auto raw = settings->get(kDevicePrefsSetting);
  if (!raw.ok() || !*raw) return Json::object();
  auto parsed = parse_json(**raw);
  if (!parsed.ok() || !parsed->is_object()) return Json::object();
  return *parsed;
}

// With these values a probe waits five times 1.5 seconds, about 7.5 seconds plus the evaluations,
// before it gives up on a page.
struct MobileProbe {
  std::mutex mu;
  int attempts = 5;
  std::chrono::milliseconds gap{1500};
};
MobileProbe& mobile_probe() {
  static MobileProbe p;
  return p;
}

}  // namespace

std::optional<std::string> site_pref_key(std::string_view address) {
  std::string t(text::trim(address));
  auto sep = t.find("://");
  if (sep == std::string::npos || !valid_scheme(std::string_view(t).substr(0, sep))) return std::nullopt;
  auto parsed = parse_address(t);
  if (!parsed.ok()) return std::nullopt;
  // The offset was found in the trimmed input but is used on the parsed address, so parsing must
  // keep the length of the scheme.
  std::string scheme = parsed->substr(0, sep);
  std::string rest = parsed->substr(sep + 3);
  if (scheme == "http" || scheme == "https") {
    std::string authority = rest.substr(0, rest.find_first_of("/?#"));
    // Drops a user name and password, so they do not end up in the saved settings and do not split
    // one site into several keys.
    if (auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
    std::string host = authority, port;
    auto close = authority.find(']');
    auto colon = authority.rfind(':');
    // Colons inside the brackets of an IPv6 host do not start a port: "[::1]" has its last colon
    // before the bracket and no port, while "[::1]:8080" splits into "[::1]" and "8080".
    if (colon != std::string::npos && (close == std::string::npos || colon > close)) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
    }
    if (host.empty()) return std::nullopt;
    // An empty port covers both "host" and "host:". std::stoul throws on text that is not a
    // number, so this relies on parse_address letting only numeric ports through.
    bool own_port = port.empty() || (scheme == "http" && std::stoul(port) == 80) ||
                    (scheme == "https" && std::stoul(port) == 443);
    return own_port ? scheme + "://" + host : scheme + "://" + host + ":" + std::to_string(std::stoul(port));
  }
  if (scheme == "file") {
    std::string path = rest.substr(rest.find('/') == std::string::npos ? rest.size() : rest.find('/'));
    path = path.substr(0, path.find_first_of("?#"));
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return std::nullopt;
    std::string dir = path.substr(0, slash + 1);
    // A drive letter is lowered so that "/C:/site/" and "/c:/site/" give one key.
    if (dir.size() > 2 && dir[0] == '/' && std::isalpha(static_cast<unsigned char>(dir[1])) && dir[2] == ':')
      dir = "/" + ascii_lower(dir.substr(1, 1)) + dir.substr(2);
    return "file://" + dir;
  }
  return std::nullopt;
}

std::optional<std::string> site_device_pref(platform::SettingsStore* settings, const std::string& key) {
  Json prefs = read_device_prefs(settings);
  auto it = prefs.find(key);
  if (it == prefs.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// An address without a key is accepted and nothing is stored. A blank device removes the entry.
// The id is stored without a check against the presets; choose_initial_device passes over one it
// does not know.
S browser_set_device_pref(platform::SettingsStore* settings, const std::string& url, const std::string& device) {
  auto key = site_pref_key(url);
  if (!key) return ok_unit();
  if (!settings) return err(std::string("应用状态不可用"));
  Json prefs = read_device_prefs(settings);
  bool clear = text::trim(device).empty();
  if (clear) prefs.erase(*key);
  else prefs[*key] = device;
  if (auto stored = settings->set(kDevicePrefsSetting, prefs.dump()); !stored.ok())
    return err("保存站点设备偏好失败: " + stored.error().text());
  log::info(kDevicesLog, "[browser] 站点设备偏好 " + *key + " → " + (device.empty() ? std::string("(清除)") : device));
  return ok_unit();
}

// not words: the name of the mobile framework found
std::optional<std::string> mobile_project_reason(const std::string& root) {
  namespace fsys = std::filesystem;
  // With an error code the checks below report an unreadable path as not existing instead of
  // throwing.
  std::error_code ec;
  fsys::path r(root);
  // This pair of files is enough by itself, so such a project is recognised even without a
  // package.json.
  if (fsys::exists(r / "src/manifest.json", ec) && fsys::exists(r / "src/pages.json", ec)) return "uni-app";
  auto text = fs::read_file(r / "package.json");
  if (!text.ok()) return std::nullopt;
  auto pkg = parse_json(*text);
  if (!pkg.ok() || !pkg->is_object()) return std::nullopt;
  std::vector<std::string> names;
  for (const char* part : {"dependencies", "devDependencies"}) {
    auto it = pkg->find(part);
    if (it == pkg->end() || !it->is_object()) continue;
    for (auto& [name, _] : it->items()) names.push_back(ascii_lower(name));
  }
  // Markers match as prefixes of lowercased package names, so "@vant/" covers a whole scope.
  // "react-vant" needs its own row because it does not begin with "vant".
  static const std::pair<const char*, const char*> markers[] = {
      {"@dcloudio/uni-app", "uni-app"},
      {"@dcloudio/", "uni-app"},
      {"@tarojs/taro", "Taro"},
      {"@tarojs/", "Taro"},
      {"vant", "Vant"},
      {"@vant/", "Vant"},
      {"@nutui/nutui", "NutUI"},
      {"nutui", "NutUI"},
      {"antd-mobile", "Ant Design Mobile"},
      {"react-vant", "React Vant"},
      {"vux", "VUX"},
      {"cube-ui", "Cube UI"},
      {"postcss-px-to-viewport", "移动端 rem/vw 适配"},
      {"postcss-px-to-viewport-8-plugin", "移动端 rem/vw 适配"},
      {"amfe-flexible", "移动端 rem 适配"},
      {"lib-flexible", "移动端 rem 适配"},
      {"vconsole", "vConsole 移动调试"},
      {"eruda", "eruda 移动调试"},
  };
  // The table's order decides, not the order of the packages: a project with both vconsole and
  // vant is reported as Vant.
  for (auto& [marker, reason] : markers)
    for (auto& n : names)
      if (text::starts_with(n, marker)) return std::string(reason);
  return std::nullopt;
}

// Tries the saved site preference, then the owner's project, then the host name, each only if the
// ones before found nothing. It returns the reason for the choice, or nullopt when the tab gets no
// device. Only the mode is stored: this neither resizes a view, sets a user agent nor emits an
// event.
std::optional<std::string> choose_initial_device(shell::AppHandle& app, platform::SettingsStore* settings,
                                                 const std::string& label, const std::string& address,
                                                 const std::optional<std::string>& owner) {
  if (text::trim(address).empty()) return std::nullopt;
  if (device_mode_for_label(label) || is_forced_desktop(label)) return std::nullopt;
  std::optional<std::string> preset, reason;
  auto key = site_pref_key(address);
  if (auto pref = key ? site_device_pref(settings, *key) : std::nullopt) {
    // A saved desktop choice ends the search, so neither the project nor the host name can turn
    // the site into a phone.
    if (is_desktop_device_id(*pref)) return std::nullopt;
    if (auto p = find_device_preset(*pref)) {
      preset = p->id;
      reason = "此站的记忆选择";
    }
  }
  if (!preset && owner) {
    if (auto state = app.state().try_get<platform::AppState>()) {
      auto session = sessions::db_get_session(state->db, *owner);
      if (session.ok() && *session && (*session)->project_path)
        if (auto why = mobile_project_reason(*(*session)->project_path)) {
          preset = kPhone;
          reason = *why;
        }
    }
  }
  if (!preset) {
    std::string host = address_host(normalize_browser_url(address).value_or(address));
    // The dot is part of each prefix: "m.example.com" matches and "mail.example.com" does not.
    for (const char* prefix : {"m.", "h5.", "wap.", "mobile."})
      if (text::starts_with(host, prefix)) {
        preset = kPhone;
        reason = "移动站点域名 " + host;
        break;
      }
  }
  if (!preset) return std::nullopt;
  auto mode = device_mode_from_preset(*preset);
  if (!mode) return std::nullopt;
  log::info(kDevicesLog, "[browser] 先验判定移动端（" + *reason + "）→ " + label + " 以 " + mode->label + " 画幅打开");
  put_device_mode(label, mode);
  return reason;
}

// Affects only probes started afterwards, since a running one works on its own copies.
void set_mobile_probe_for_tests(int attempts, std::chrono::milliseconds gap) {
  std::lock_guard lk(mobile_probe().mu);
  mobile_probe().attempts = attempts;
  mobile_probe().gap = gap;
}

// Returns at once and leaves the scoring to a task. The task captures app by reference and
// settings as a plain pointer, so both must outlive it.
void detect_mobile_site(shell::AppHandle& app, platform::SettingsStore* settings, const std::string& label) {
  if (device_mode_for_label(label) || is_forced_desktop(label)) return;
  int attempts;
  std::chrono::milliseconds gap;
  {
    std::lock_guard lk(mobile_probe().mu);
    attempts = mobile_probe().attempts;
    gap = mobile_probe().gap;
  }
  // Zero attempts switch the probe off, and then no outcome is emitted.
  if (attempts <= 0) return;
  // The probe ends with the shell's views (a test's shell goes away while it waits).
  std::weak_ptr<shell::ChildViews> weak = app.state().try_get<shell::ChildViews>();
  tasks::spawn("device auto-apply", tasks::kNoWait, [&app, settings, label, attempts, gap, weak](std::stop_token stop) {
    // Every end of the probe is told with what it decided, so a waiter knows
    // the page was looked at (a site kept wide emits nothing else).
    auto decided = [&](const char* outcome) {
      auto views = weak.lock();
      if (!views) return;
      (void)app.emit(kDeviceProbeDone, {label, outcome});
    };
    std::optional<std::string> why;
    for (int i = 0; i < attempts && !why; ++i) {
      // The wait comes before the first look, giving the page time to load. A stop request, or a
      // tab found closed after the wait, ends the probe without an outcome event.
      if (!tasks::sleep_for(stop, gap)) return;
      {
        // The strong reference is confined to this block, so the views are not kept alive by it
        // during the script evaluation.
        auto views = weak.lock();
        if (!views || !views->exists(label)) return;
      }
      // The tab may have been given a device during the wait, and that choice stands.
      if (device_mode_for_label(label)) return decided("device-set");
      auto v = eval_value(app, label, std::string(page_script("mobile_score")));
      // A failed evaluation uses up an attempt and the loop tries again.
      if (!v.ok() || !v->is_object()) continue;
      auto score = v->find("score");
      bool mobile = score != v->end() && score->is_number_integer() && score->get<long long>() >= 5;
      if (!mobile) {
        // A low score is final only once the page reports it has finished loading. Before that,
        // signs of a mobile page may still appear, so the next attempt looks again.
        if (v->value("ready", Json()) == Json("complete")) return decided("not-mobile");
        continue;
      }
      auto w = v->find("why");
      why = w != v->end() && w->is_string() ? w->get<std::string>() : std::string("移动端特征");
    }
    // Also reached when the attempts run out, so a page that could not be scored is reported as
    // not mobile.
    if (!why) return decided("not-mobile");
    std::string url;
    if (auto views = weak.lock(); views && views->exists(label))
      if (auto u = views->url(label); u.ok()) url = *u;
    // The preference is looked up for the address the tab shows now, and a saved desktop choice
    // outweighs the score. If the address could not be read, url is empty, there is no key and the
    // switch goes ahead.
    if (auto key = site_pref_key(url))
      if (auto pref = site_device_pref(settings, *key); pref && is_desktop_device_id(*pref))
        return decided("site-desktop");
    SetDeviceArgs args;
    args.device = kPhone;
    args.reload = true;
    auto switched = browser_set_device_body(app, label, args);
    if (!switched.ok()) {
      log::warn(kDevicesLog, "[browser] 自动切换手机画幅失败 " + label + ": " + switched.error().text());
      return decided("failed");
    }
    // Dereferenced below without a check, so the id in kPhone must stay in the preset table.
    auto preset = find_device_preset(kPhone);
    log::info(kDevicesLog, "[browser] 后验判定移动端（" + *why + "）→ " + label + " 已自动切 " + preset->label);
    (void)app.emit(kDeviceAutoApplied, {label, kPhone, preset->label, *why, url});
    // Sent last, after the device change and the auto-apply event, so a waiter that sees this
    // outcome knows the switch is done.
    decided("phone");
  });
}

}  // namespace brinvel::browser
