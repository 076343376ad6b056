#include "browser/devices.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/text.h"
#include "browser/tabs.h"
#include "browser/url.h"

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
    "本平台无 CDP：只有视口尺寸真正生效（子 webview 被缩到设备画幅，响应式布局按手机版渲染）；UA / 触摸 / "
    "devicePixelRatio 覆写不生效，userAgent 字段是请求值不是生效值 —— 以 applied 里的实测值为准。坐标类工具（browser_"
    "snapshot 的 clickables / browser_click_at / browser_tap）仍以这个视口为准";
constexpr const char* kNoteDesktop =
    "本平台无 CDP：桌面固定视口**完全未生效**，页面仍按窗口实际宽度渲染（视口不可能比窗口宽）。以 applied 里的实测 "
    "width/height 为准；要看宽屏布局请把浏览器窗拉大/最大化，或改用 browser_extract / browser_extract_table 走 DOM "
    "取数（不受视口限制）";
constexpr const char* kReloadScript = "try{location.reload();}catch(e){}";

struct Modes {
  std::mutex mu;
  std::map<std::string, DeviceMode> map;
};
Modes& modes() {
  static Modes m;
  return m;
}
struct Forced {
  std::mutex mu;
  std::set<std::string> labels;
};
Forced& forced() {
  static Forced f;
  return f;
}

std::string trim_lower(const std::string& s) { return ascii_lower(text::trim(s)); }

// The tab's web view takes the rectangle its device gives it in the host.
void replace_tab(shell::AppHandle& app, const std::string& label) {
  auto* views = child_views(app);
  if (!views || !views->exists(label)) return;
  auto host = app.get_window(kHostWindow);
  if (!host) return;
  if (auto rect = tab_content_rect(*host, label); rect.ok()) (void)views->set_bounds(label, *rect);
}

Json device_changed(const std::string& label, const std::optional<DeviceMode>& m) {
  Json j = Json::object();
  j["childLabel"] = label;
  j["device"] = m ? to_json(*m) : Json(nullptr);
  return j;
}

}  // namespace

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

std::optional<DevicePreset> find_device_preset(const std::string& id) {
  auto key = trim_lower(id);
  if (key == "mobile" || key == "phone") key = "iphone15pro";
  for (auto& p : device_presets())
    if (p.id == key) return p;
  return std::nullopt;
}

bool is_desktop_device_id(const std::string& id) {
  auto key = trim_lower(id);
  return key.empty() || key == "desktop" || key == "responsive" || key == "pc" || key == "off" || key == "none";
}

Json to_json(const DeviceMode& m) {
  Json j = Json::object();
  j["id"] = m.id;
  j["label"] = m.label;
  j["width"] = m.width;
  j["height"] = m.height;
  j["dpr"] = m.dpr;
  j["landscape"] = m.landscape;
  j["mobile"] = m.mobile;
  return j;
}

std::optional<DeviceMode> device_mode_from_preset(const std::string& id) {
  auto p = find_device_preset(id);
  if (!p) return std::nullopt;
  return DeviceMode{p->id, p->label, p->user_agent, p->dpr, p->width, p->height, false, p->mobile};
}

void put_device_mode(const std::string& label, const std::optional<DeviceMode>& mode) {
  std::lock_guard lk(modes().mu);
  if (mode) modes().map[label] = *mode;
  else modes().map.erase(label);
}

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

void forget_tab_device_state(const std::string& label) {
  put_device_mode(label, std::nullopt);
  set_forced_desktop(label, false);
}

S browser_reposition_active(shell::AppHandle& app) {
  auto host = app.get_window(kHostWindow);
  if (!host) return err(std::string("会话浏览器宿主窗不存在"));
  auto tabs = snapshot_browser_tabs(app);
  if (tabs.active) layout_tabs(app, *host, *tabs.active, false);
  return ok_unit();
}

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

R<Json> browser_set_device_body(shell::AppHandle& app, const std::string& label, const SetDeviceArgs& a) {
  TRY(require_preview_or_embed_label(label));
  auto host = app.get_window(kHostWindow);
  if (!host) return err(std::string("会话浏览器宿主窗不存在"));
  std::string d = a.device.value_or("");
  if (is_desktop_device_id(d)) {
    put_device_mode(label, std::nullopt);
    set_forced_desktop(label, true);
    replace_tab(app, label);
    if (a.reload != false) (void)eval_in_browser_target(app, label, kReloadScript);
    (void)app.emit("browser://device-changed", device_changed(label, std::nullopt));
    Json j = Json::object();
    j["device"] = "desktop";
    j["note"] = "已关闭设备模拟：CDP 覆写随调试会话断开自动还原，画幅回到响应式铺满";
    j["ok"] = true;
    return j;
  }
  auto clamp_side = [](std::uint32_t v) { return std::clamp<std::uint32_t>(v, 200, 3000); };
  DeviceMode m;
  bool reload_default;
  if (ascii_lower(d) == "custom") {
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
    m.width = clamp_side(a.width.value_or(p->width));
    m.height = clamp_side(a.height.value_or(p->height));
    m.dpr = std::clamp(a.dpr.value_or(p->dpr), 1.0, 4.0);
    m.user_agent = a.ua.value_or(p->user_agent);
    m.mobile = p->mobile;
    reload_default = p->mobile;
  }
  m.landscape = a.landscape.value_or(false);
  put_device_mode(label, m);
  set_forced_desktop(label, false);
  replace_tab(app, label);
  double fit = 1.0;
  if (auto inner = host->inner_size(); inner.ok())
    fit = device_fit_scale(*inner, DeviceFrame{double(m.width), double(m.height), m.landscape});
  (void)app.emit("browser://device-changed", device_changed(label, m));
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  if (a.reload.value_or(reload_default)) {
    (void)eval_in_browser_target(app, label, kReloadScript);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  auto measured = eval_value(app, label,
                             "(function(){return {width:innerWidth,height:innerHeight,dpr:devicePixelRatio,"
                             "maxTouchPoints:navigator.maxTouchPoints,ua:navigator.userAgent.slice(0,60)};})()");
  Json j = Json::object();
  j["applied"] = measured.ok() ? *measured : Json(nullptr);
  j["device"] = m.id;
  j["dpr"] = m.dpr;
  j["fitScale"] = fit;
  j["height"] = m.landscape ? m.width : m.height;
  j["label"] = m.label;
  j["landscape"] = m.landscape;
  j["note"] = m.mobile ? kNoteMobile : kNoteDesktop;
  j["ok"] = true;
  j["overridesApplied"] = false;
  j["userAgent"] = m.user_agent;
  j["width"] = m.landscape ? m.height : m.width;
  return j;
}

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

}  // namespace brinvel::browser
