#include "browser/monitor.h"

#include <cmath>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

namespace brinvel::browser {

namespace {

struct Records {
  std::mutex mu;
  std::map<std::string, PanelRecord> map;
};
Records& records() {
  static Records r;
  return r;
}

constexpr const char* kPullExpression =
    "(function(){var m=window.__brinvelMon;return m?{docId:m.docId,console:m.console,network:m.network}:null;})()";

std::uint64_t seq_of(const Json& rec) {
  if (!rec.is_object() || !rec.contains("seq")) return 0;
  const auto& s = rec["seq"];
  if (s.is_number_unsigned()) return s.get<std::uint64_t>();
  if (s.is_number_integer() && s.get<std::int64_t>() > 0) return static_cast<std::uint64_t>(s.get<std::int64_t>());
  if (s.is_number_float() && s.get<double>() >= 1 && s.get<double>() == std::floor(s.get<double>()))
    return static_cast<std::uint64_t>(s.get<double>());
  return 0;
}

// The record of this document numbered `seq`, already in the ring, takes the
// page's newer form of it. The document's records are the ring's last run of
// rising numbers (an earlier document's come before it).
void refresh_seen(std::vector<Json>& ring, std::uint64_t seq, const Json& rec) {
  std::uint64_t after = UINT64_MAX;
  for (auto it = ring.rbegin(); it != ring.rend(); ++it) {
    const auto s = seq_of(*it);
    if (s >= after || s < seq) return;
    if (s == seq) {
      *it = rec;
      return;
    }
    after = s;
  }
}

void merge_into(std::vector<Json>& ring, const Json& list, std::uint64_t base, std::uint64_t& top) {
  if (!list.is_array()) return;
  for (const auto& rec : list) {
    auto seq = seq_of(rec);
    if (seq == 0) continue;
    // A request is recorded when it starts and completed in place when its
    // answer comes: one read while it was pending is brought up to date.
    if (seq <= base) {
      refresh_seen(ring, seq, rec);
      continue;
    }
    top = std::max(top, seq);
    ring.push_back(rec);
    while (ring.size() > kRingSize) ring.erase(ring.begin());
  }
}

Json array_of(const std::vector<Json>& v) {
  Json a = Json::array();
  for (auto& x : v) a.push_back(x);
  return a;
}

}  // namespace

std::optional<PanelRecord> panel_record(const std::string& label) {
  std::lock_guard lk(records().mu);
  auto it = records().map.find(label);
  if (it == records().map.end()) return std::nullopt;
  return it->second;
}

R<std::pair<std::vector<Json>, std::vector<Json>>> merge_panel_monitor(const std::string& label, const Json& page) {
  if (page.is_null())
    return err(std::string(
        "[unsupported] 该面板未装载采集脚本（可能是本次会话前就已打开的旧面板）。重新打开这个页面即可开始采集；或改用 "
        "browser_eval_result 直接向页面取信息。"));
  std::string doc = page.is_object() && page.contains("docId") && page["docId"].is_string()
                        ? page["docId"].get<std::string>()
                        : std::string();
  Json empty = Json::array();
  const Json& console = page.is_object() && page.contains("console") ? page["console"] : empty;
  const Json& network = page.is_object() && page.contains("network") ? page["network"] : empty;
  std::lock_guard lk(records().mu);
  auto& r = records().map[label];
  if (r.doc_id != doc) {
    r.doc_id = doc;
    r.last_seq = 0;
  }
  std::uint64_t base = r.last_seq, top = base;
  merge_into(r.console, console, base, top);
  merge_into(r.network, network, base, top);
  r.last_seq = top;
  return std::make_pair(r.console, r.network);
}

R<std::pair<std::vector<Json>, std::vector<Json>>> pull_panel_monitor(shell::AppHandle& app, const std::string& label) {
  TRY_ASSIGN(auto page, eval_value(app, label, kPullExpression));
  return merge_panel_monitor(label, page);
}

R<Json> browser_console_body(shell::AppHandle& app, const std::string& label) {
  TRY(require_preview_or_embed_label(label));
  TRY_ASSIGN(auto rings, pull_panel_monitor(app, label));
  Json j = Json::object();
  j["backend"] = "injected";
  j["console"] = array_of(rings.first);
  j["label"] = label;
  return j;
}

R<Json> browser_network_body(shell::AppHandle& app, const std::string& label) {
  TRY(require_preview_or_embed_label(label));
  TRY_ASSIGN(auto rings, pull_panel_monitor(app, label));
  Json j = Json::object();
  j["backend"] = "injected";
  j["coverage"] = "仅 fetch / XMLHttpRequest；文档/图片/CSS/脚本等浏览器原生发起的请求不在其中";
  j["label"] = label;
  j["network"] = array_of(rings.second);
  return j;
}

void clear_panel_actions(const std::string& label) {
  std::lock_guard lk(records().mu);
  if (auto it = records().map.find(label); it != records().map.end()) it->second.actions.clear();
}

void set_panel_dialog(const std::string& label, bool accept, const std::optional<std::string>& prompt) {
  std::lock_guard lk(records().mu);
  auto& r = records().map[label];
  r.dialog_accept = accept;
  r.dialog_prompt = prompt;
}

void cdp_tab_setup(const std::string& label) {
  std::lock_guard lk(records().mu);
  records().map[label].devtools_status = kNoDevtools;
}

R<Json> cdp_call(const std::string&, const std::string&, const Json&) {
  return err(unsupported_on_platform("该浏览器操作"));
}

R<Json> cdp_evaluate_value(const std::string& label, const std::string& expression) {
  Json params = Json::object();
  params["expression"] = expression;
  params["returnByValue"] = true;
  params["awaitPromise"] = true;
  return cdp_call(label, "Runtime.evaluate", params);
}

R<Json> browser_network_mock_body(const std::string& label, const std::vector<Json>& rules, std::optional<bool> enabled) {
  TRY(require_preview_or_embed_label(label));
  bool on = enabled.value_or(true);
  bool start = false;
  {
    std::lock_guard lk(records().mu);
    auto& r = records().map[label];
    r.mock_rules = rules;
    r.mock_enabled = on;
    if (on && !r.mock_running) {
      r.mock_running = true;
      start = true;
    }
  }
  if (start) {
    // Interception needs a DevTools endpoint, which never comes here: the
    // task tries for about 15 s, as it would while an endpoint starts, and
    // then clears its flag so a later call may try again.
    std::thread([label] {
      for (int i = 0; i < 30; ++i) {
        if (cdp_call(label, "Fetch.enable", Json::object()).ok()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
      }
      std::lock_guard lk(records().mu);
      if (auto it = records().map.find(label); it != records().map.end()) it->second.mock_running = false;
    }).detach();
  }
  Json j = Json::object();
  j["ok"] = true;
  j["label"] = label;
  j["enabled"] = on;
  j["rules"] = rules.size();
  return j;
}

Json build_browser_capabilities() {
  Json j = Json::object();
  j["backend"] = "native+injected";
  j["full"] = false;
  j["platform"] = "linux";
  j["reason"] = "本平台内置浏览器基于系统 WebKit（无 Chrome DevTools Protocol），相关能力改由注入脚本 + 系统原生 API 实现";
  j["available"] = Json::array({"browser_open", "browser_navigate", "browser_list_windows", "browser_share",
                                "browser_device_presets", "browser_get_device", "browser_eval_result", "browser_assert",
                                "browser_extract", "browser_extract_table", "browser_snapshot", "browser_list_frames",
                                "browser_find_file_inputs", "browser_storage_get", "browser_storage_set",
                                "browser_click", "browser_click_at", "browser_tap", "browser_type", "browser_hover",
                                "browser_press_key", "browser_scroll", "browser_select", "browser_wait_for",
                                "browser_handle_dialog", "browser_paste_file", "browser_download", "browser_set_device",
                                "browser_recording_replay", "browser_console", "browser_network", "browser_get_cookies",
                                "browser_set_cookies", "browser_screenshot", "browser_screenshot_element"});
  j["unavailable"] = Json::array({"browser_network_mock", "browser_upload", "browser_upload_by_click",
                                  "browser_emulate_mobile", "browser_recording_get", "browser_recording_clear"});
  j["notes"] = Json::array({
      "browser_eval 只执行不回传（返回的 {ok:true} 仅表示已下发，不是求值结果）——要拿页面里的值请用 browser_eval_result",
      "点击/输入是 JS 合成事件（isTrusted=false）：框架与默认行为照常响应，但依赖 isTrusted 的风控站点可能不认",
      "browser_network 只覆盖 fetch / XMLHttpRequest，看不到文档/图片/CSS 等原生请求",
      "browser_press_key 会替可打印字符与 Backspace/Delete 代劳编辑（按当前选区，返回 edited "
      "说明内容是否真的变了）；但带 Ctrl/Cmd/Alt 的组合键只派发事件，浏览器级默认行为（Ctrl+A 全选、Cmd+Z 撤销）不会发生 "
      "—— 要清空输入框请直接 browser_type 传空串，别指望 Ctrl+A 再删",
      "browser_set_device 在本平台只有视口尺寸真正生效（子 webview 被缩到设备画幅，响应式布局按手机版渲染）；UA / 触摸 / "
      "devicePixelRatio 覆写需 CDP，不生效 ——返回里的 userAgent 是请求值，applied 才是实测值",
      "桌面固定视口档位（desktop-1440 / desktop-1920）在本平台**完全不生效**：它要的是「视口比窗口更宽」，而子 webview "
      "永远不可能大于宿主窗，没有 CDP 就没有对等物。页面仍按窗口实际宽度渲染 —— 要看宽屏布局只能把浏览器窗拉大，或用 "
      "browser_extract / browser_extract_table 走 DOM 取数",
      "browser_screenshot 的 full_page 需要 CDP captureBeyondViewport，本平台不生效：传了也只会拿到一张当前视口的图（返回里的 "
      "fullPage 会如实回 false）",
  });
  return j;
}

R<Json> probe_panel_eval(shell::AppHandle& app, const std::string& label, const std::string& expression) {
  return eval_with_report(app, label, expression, 3000);
}

void reset_panel_records_for_tests() {
  std::lock_guard lk(records().mu);
  records().map.clear();
}

}  // namespace brinvel::browser
