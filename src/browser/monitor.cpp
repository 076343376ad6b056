/*
 * Keeps one record per tab label of what its page did: console and network entries, dialogs,
 * popups and recorded user actions. Console and network are pulled: an expression evaluated in the
 * page returns its own lists, which are merged into rings here and copied into the answer.
 * Dialogs, popups and actions are pushed by the browser or the page as they happen. The dialog,
 * popup and mock settings of a tab sit in the same record. One process-wide map under one mutex
 * holds it all, and the code waits for a page only while that mutex is free.
 */
#include "browser/monitor.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

#include "base/json_access.h"
#include "base/text.h"
#include "browser/tool_args.h"

namespace brinvel::browser {

namespace {

// The mutex guards the map and everything inside its records. Readers take copies, so no reference
// into a record outlives the lock.
struct Records {
  std::mutex mu;
  std::map<std::string, PanelRecord> map;
};
// Built on first use and shared by the whole process. It does not lock: each caller takes mu
// before touching map, and because std::mutex is not recursive, a function holding it must not
// call another one here that locks.
Records& records() {
  static Records r;
  return r;
}

// Yields null when the page has no monitor object, which merge_panel_monitor turns into an error
// rather than into empty lists.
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
  // Starts at the largest value so that the newest record passes the rising-order test.
  std::uint64_t after = UINT64_MAX;
  for (auto it = ring.rbegin(); it != ring.rend(); ++it) {
    const auto s = seq_of(*it);
    // Walking back, a number that does not fall marks the end of this document's run, and one
    // below seq means the run does not hold it. With ring numbers 4, 5, 1, 2, 3 and seq 4, the
    // walk stops at 3 and leaves the earlier document's 4 untouched.
    if (s >= after || s < seq) return;
    if (s == seq) {
      *it = rec;
      return;
    }
    after = s;
  }
}

// Adds the records numbered above base and refreshes the ones at or below it. base stays fixed for
// the whole pull while top collects the highest number seen. Beyond kRingSize the oldest records
// go first, whichever document they came from.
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

// Returns a copy made under the lock, or nothing when the label has no record; asking does not
// create one.
std::optional<PanelRecord> panel_record(const std::string& label) {
  std::lock_guard lk(records().mu);
  auto it = records().map.find(label);
  if (it == records().map.end()) return std::nullopt;
  return it->second;
}

// Merges one pulled reply and returns copies of both rings. A null reply fails before any record
// is created or changed.
R<std::pair<std::vector<Json>, std::vector<Json>>> merge_panel_monitor(const std::string& label, const Json& page) {
  if (page.is_null())
    return err(AppError::unsupported(
        "该面板未装载采集脚本（可能是本次会话前就已打开的旧面板）。重新打开这个页面即可开始采集；或改用 "
        "browser_eval_result 直接向页面取信息。"));
  std::string doc = page.is_object() && page.contains("docId") && page["docId"].is_string()
                        ? page["docId"].get<std::string>()
                        : std::string();
  // A list missing from the reply is read as empty, so that ring keeps what it has. This local
  // must outlive the two references below, which may bind to it.
  Json empty = Json::array();
  const Json& console = page.is_object() && page.contains("console") ? page["console"] : empty;
  const Json& network = page.is_object() && page.contains("network") ? page["network"] : empty;
  std::lock_guard lk(records().mu);
  auto& r = records().map[label];
  // A new document counts from the start again, so the mark goes back to 0; otherwise its first
  // records would pass for ones already seen. The rings keep the earlier document's records.
  if (r.doc_id != doc) {
    r.doc_id = doc;
    r.last_seq = 0;
  }
  // Both lists are measured against the same starting mark because they share last_seq. With
  // last_seq 5, console 6 and 8 and network 7, using the raised top of 8 for the network list
  // would treat 7 as already seen and lose it.
  std::uint64_t base = r.last_seq, top = base;
  merge_into(r.console, console, base, top);
  merge_into(r.network, network, base, top);
  r.last_seq = top;
  return std::make_pair(r.console, r.network);
}

// The evaluation finishes before merge_panel_monitor takes the lock, so dialogs, popups and
// actions can still be recorded while the page is answering. A failed evaluation leaves the rings
// as they were.
R<std::pair<std::vector<Json>, std::vector<Json>>> pull_panel_monitor(shell::AppHandle& app, const std::string& label) {
  TRY_ASSIGN(auto page, eval_value(app, label, kPullExpression));
  return merge_panel_monitor(label, page);
}

// The pull comes first and its failure ends the call, so dialogs and popups are reported only when
// the page answered.
R<Json> browser_console_body(shell::AppHandle& app, const std::string& label) {
  TRY(require_preview_or_embed_label(label));
  TRY_ASSIGN(auto rings, pull_panel_monitor(app, label));
  Json j = Json::object();
  j["backend"] = "injected";
  j["console"] = array_of(rings.first);
  // Read under a second lock after the pull, so it can already hold a dialog or popup that arrived
  // since the rings were copied.
  auto rec = panel_record(label);
  j["dialogs"] = rec ? array_of(rec->dialogs) : Json::array();
  j["label"] = label;
  j["popups"] = rec ? array_of(rec->popups) : Json::array();
  return j;
}

// Also brings the console ring up to date, since one pull merges both lists; only the network half
// is returned.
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

// Empties the recorded actions only; the rings, dialogs and settings of the tab stay. An unknown
// label is left without a record.
void clear_panel_actions(const std::string& label) {
  std::lock_guard lk(records().mu);
  if (auto it = records().map.find(label); it != records().map.end()) it->second.actions.clear();
}

// accept and prompt replace the earlier choice, so an absent prompt clears the stored text. An
// absent popups keeps the earlier popup choice.
void set_panel_dialog(const std::string& label, bool accept, const std::optional<std::string>& prompt,
                      std::optional<bool> popups) {
  std::lock_guard lk(records().mu);
  auto& r = records().map[label];
  r.dialog_accept = accept;
  r.dialog_prompt = prompt;
  if (popups) r.popups_allowed = popups;
}

// Popups are allowed until set_panel_dialog says otherwise, including for a label that has no
// record yet.
bool panel_popups_allowed(const std::string& label) {
  std::lock_guard lk(records().mu);
  auto it = records().map.find(label);
  return it == records().map.end() || it->second.popups_allowed.value_or(true);
}

// Files the popup under the tab that asked for it, not under the new one. Without a tab the entry
// has a null label and opened false, so a popup that got no tab is still listed.
void record_popup(const std::string& opener, const std::string& url, const std::optional<std::string>& tab) {
  Json p = Json::object();
  p["label"] = tab ? Json(*tab) : Json(nullptr);
  p["opened"] = tab.has_value();
  p["ts"] = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  p["url"] = url;
  std::lock_guard lk(records().mu);
  auto& list = records().map[opener].popups;
  list.push_back(std::move(p));
  // One entry is added per call, so dropping one is enough to stay within the limit.
  if (list.size() > kPopupLimit) list.erase(list.begin());
}

// Dialogs are accepted by default. The text for a prompt comes from the record only, and stays as
// DialogPolicy has it when the label is unknown.
shell::DialogPolicy panel_dialog_policy(const std::string& label) {
  std::lock_guard lk(records().mu);
  shell::DialogPolicy policy;
  if (auto it = records().map.find(label); it != records().map.end()) {
    policy.accept = it->second.dialog_accept.value_or(true);
    policy.prompt_text = it->second.dialog_prompt;
  }
  return policy;
}

// Stores what was done with a dialog after the fact; the choice itself comes from
// panel_dialog_policy.
void record_dialog(const shell::DialogNotice& n) {
  Json d = Json::object();
  d["accepted"] = n.accepted;
  d["kind"] = n.kind;
  d["message"] = n.message;
  d["ts"] = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  d["url"] = n.url;
  std::lock_guard lk(records().mu);
  auto& list = records().map[n.label].dialogs;
  list.push_back(std::move(d));
  if (list.size() > kDialogLimit) list.erase(list.begin());
}

// Creates the record if needed and marks the tab as having no devtools.
void cdp_tab_setup(const std::string& label) {
  std::lock_guard lk(records().mu);
  records().map[label].devtools_status = kNoDevtools;
}

// Answers unsupported for every method without looking at its arguments, so cdp_evaluate_value,
// which goes through it, ends in the same error.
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

namespace {

// A rule as the page takes it, or why it cannot be one: read by its record
// (MockRule), whose keys the page script reads, and then held to what the
// page can do with it.
R<Json> mock_rule(const Json& rule, std::size_t index) {
  std::string at = "第 " + std::to_string(index + 1) + " 条 mock 规则";
  if (!rule.is_object()) return err(at + "不是对象（{urlPattern, action, ...}）");
  auto decoded = mcp_tool::decode_args<tool_args::MockRule>(rule);
  if (!decoded.ok()) return err(at + "不合它的声明: " + decoded.error().text());
  const auto& r = *decoded;
  if (r.url_pattern.empty()) return err(at + "缺少 urlPattern（* 通配的地址，如 \"*/api/users*\"）");
  if (r.action != "fulfill" && r.action != "block" && r.action != "continue")
    return err(at + "的 action 只能是 fulfill / block / continue，收到: " + Json(r.action).dump());
  // Both ends are allowed: 200 and 599 pass, 199 and 600 do not. A rule without a status skips the
  // check.
  if (r.status && (*r.status < 200 || *r.status > 599)) return err(at + "的 status 必须是 200–599 的整数");
  if (r.headers && !r.headers->is_object()) return err(at + "的 headers 必须是 {名: 值} 对象");
  // Written back from the decoded record, not passed on as it came, so the page gets the form that
  // was checked.
  return mcp_tool::item_json(r);
}

// A missing or non-string member gives an empty string, so an incomplete action is kept with
// blanks rather than refused. The limit counts bytes: a text of 250 bytes with limit 200 keeps its
// first 200.
std::string member_text(const Json& j, const char* key, std::size_t limit) {
  if (!j.is_object() || !j.contains(key) || !j[key].is_string()) return "";
  auto s = j[key].get<std::string>();
  return s.size() > limit ? s.substr(0, limit) : s;
}

}  // namespace

// Takes one action reported by an embedded page and appends it to that tab's recording. The fields
// are copied one by one with limits, so members not named here are not stored.
S record_page_action(const std::string& label, const std::string& payload) {
  if (!text::starts_with(label, kEmbedPrefix)) return err("仅嵌入面板可使用回传通道");
  // Measured before parsing, so an oversized report costs no parse; exactly 16384 bytes still
  // passes.
  if (payload.size() > 16384) return err("操作记录过大（" + std::to_string(payload.size()) + " 字节）");
  auto parsed = parse_json(payload);
  if (!parsed.ok() || !parsed->is_object()) return err(std::string("操作记录不是 JSON 对象"));
  const Json& in = *parsed;
  std::string type = member_text(in, "type", 16);
  Json a = Json::object();
  a["type"] = type;
  if (type == "goto") {
    a["url"] = member_text(in, "url", 4096);
  } else if (type == "click") {
    a["selector"] = member_text(in, "selector", 1000);
    a["text"] = member_text(in, "text", 200);
    a["href"] = member_text(in, "href", 4096);
  } else if (type == "input") {
    a["selector"] = member_text(in, "selector", 1000);
    a["value"] = member_text(in, "value", 4000);
    // Only a JSON true counts; a missing member, 1 or the string "true" gives false.
    a["masked"] = in.value("masked", Json(false)) == Json(true);
  } else {
    return err("未知的操作类型: " + type);
  }
  a["ts"] = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::lock_guard lk(records().mu);
  auto& list = records().map[label].actions;
  if (!list.empty()) {
    const Json& last = list.back();
    // Both comparisons are made before pop_back, which destroys the entry that last refers to.
    bool same_field = type == "input" && last["type"] == "input" && last["selector"] == a["selector"];
    bool same_page = type == "goto" && last["type"] == "goto" && last["url"] == a["url"];
    // Reports of one field in a row collapse into the newest: "a", "ab", "abc" leave a single
    // input with "abc". A click in between keeps the earlier input as its own step.
    if (same_field) list.pop_back();
    // A repeated load of the same address adds nothing, and the first entry keeps its time.
    if (same_page) return ok_unit();
  }
  list.push_back(std::move(a));
  if (list.size() > kActionLimit) list.erase(list.begin());
  return ok_unit();
}

// Replaces the tab's whole rule set. Each rule is checked before anything is installed, so one bad
// rule leaves the former set in force.
R<Json> browser_network_mock_body(shell::AppHandle& app, const std::string& label, const std::vector<Json>& rules,
                                  std::optional<bool> enabled) {
  TRY(require_preview_or_embed_label(label));
  if (!text::starts_with(label, kEmbedPrefix)) return err(unsupported_on_platform("预览窗的请求 mock"));
  Json list = Json::array();
  for (std::size_t i = 0; i < rules.size(); ++i) {
    TRY_ASSIGN(auto rule, mock_rule(rules[i], i));
    list.push_back(std::move(rule));
  }
  // Leaving enabled out means on. With false the rules are still installed and recorded, and the
  // page is told they are off.
  bool on = enabled.value_or(true);
  Json config = Json::object();
  config["enabled"] = on;
  config["rules"] = list;
  // Every later document gets the rules before its own scripts run; the one
  // shown now gets them at once (its monitor reads them at each request), as
  // an expression whose value is true.
  std::string assign = "window.__brinvelMocks=JSON.parse(" + js_single_quote(config.dump()) + ")";
  auto* views = child_views(app);
  if (!views) return err(std::string("这个运行没有浏览器标签页"));
  // This step decides success: if it fails, neither the shown page nor the record is changed.
  if (auto set = views->set_page_script(label, "mocks", assign + ";"); !set.ok())
    return err("安装 mock 规则失败: " + set.error().text());
  // A failure here does not fail the call, because the script is already set for later loads; it
  // only turns appliedNow to false and changes the note.
  auto now = eval_value(app, label, "(" + assign + ",true)");
  {
    // Locked only after the page has been dealt with, and released before the answer is built.
    std::lock_guard lk(records().mu);
    auto& r = records().map[label];
    // Keeps the rules as the caller gave them, not the decoded form sent to the page.
    r.mock_rules = rules;
    r.mock_enabled = on;
  }
  Json j = Json::object();
  j["ok"] = true;
  j["label"] = label;
  j["enabled"] = on;
  j["rules"] = rules.size();
  j["appliedNow"] = now.ok();
  j["coverage"] = kMockCoverage;
  j["note"] = now.ok() ? "规则已生效：当前页面与之后加载的每个页面都会按规则应答 fetch / XMLHttpRequest"
                       : "规则已装好，从下一次加载起生效（当前页面这次没有应答: " + now.error().text() + "）";
  return j;
}

// A fixed description that asks neither the page nor the tab records. The tool names and limits
// are written out by hand, so adding a tool or changing what one can do means updating this text
// too.
Json build_browser_capabilities() {
  Json j = Json::object();
  j["backend"] = "native+injected";
  j["full"] = false;
  j["platform"] = "linux";
  j["reason"] = "本平台内置浏览器基于系统 WebKit（无 Chrome DevTools Protocol），各能力由注入脚本 + 引擎原生 API 实现";
  j["available"] = Json::array(
      {"browser_open", "browser_navigate", "browser_list_windows", "browser_share", "browser_close", "browser_eval",
       "browser_device_presets", "browser_eval_result", "browser_assert", "browser_extract",
       "browser_extract_table", "browser_snapshot", "browser_list_frames", "browser_find_file_inputs",
       "browser_storage_get", "browser_storage_set", "browser_click", "browser_click_at", "browser_tap", "browser_type",
       "browser_hover", "browser_press_key", "browser_scroll", "browser_select", "browser_wait_for",
       "browser_handle_dialog", "browser_paste_file", "browser_upload", "browser_upload_by_click", "browser_download",
       "browser_set_device", "browser_emulate_mobile", "browser_network_mock", "browser_recording_get",
       "browser_recording_clear", "browser_recording_replay", "browser_console", "browser_network",
       "browser_get_cookies", "browser_set_cookies", "browser_screenshot", "browser_screenshot_element"});
  // Every tool answers in a tab of the session browser; what still answers
  // "[unsupported]" is listed here with its reason.
  j["unavailable"] = Json::array();
  Json unsupported = Json::array();
  auto add = [&](const char* where, const char* reason) {
    Json u = Json::object();
    u["where"] = where;
    u["reason"] = reason;
    unsupported.push_back(std::move(u));
  };
  // Entries here concern a kind of tab or page state, which is why the tools they name also stand
  // in the available list.
  add("预览窗（extbrowser-*）上要页面回值的工具：browser_eval_result、browser_snapshot、browser_click 等取值与交互工具，"
      "以及 browser_network_mock、browser_upload_by_click",
      "预览窗的页面没有回传通道与请求接管；在会话浏览器标签页（browser_open 打开的 embed-*）里都可用");
  add("browser_console / browser_network 用在没有装载采集脚本的旧面板",
      "采集脚本在页面开始时注入，之前打开的面板没有；重新打开该页面即可");
  j["unsupported"] = std::move(unsupported);
  j["notes"] = Json::array({
      "browser_eval 只执行不回传（返回的 {ok:true} 仅表示已下发，不是求值结果）——要拿页面里的值请用 browser_eval_result",
      "点击/输入是 JS 合成事件（isTrusted=false）：框架与默认行为照常响应，但依赖 isTrusted 的风控站点可能不认",
      "browser_network 只覆盖 fetch / XMLHttpRequest，看不到文档/图片/CSS 等原生请求",
      std::string("browser_network_mock：") + kMockCoverage,
      "browser_press_key 会替可打印字符与 Backspace/Delete 代劳编辑（按当前选区，返回 edited "
      "说明内容是否真的变了）；但带 Ctrl/Cmd/Alt 的组合键只派发事件，浏览器级默认行为（Ctrl+A 全选、Cmd+Z 撤销）不会发生 "
      "—— 要清空输入框请直接 browser_type 传空串，别指望 Ctrl+A 再删",
      "browser_set_device / browser_emulate_mobile 在本平台生效的是视口尺寸（子 webview 被缩到设备画幅）与 User-Agent；"
      "触摸与 devicePixelRatio 覆写做不到 —— 以返回里 applied 的实测值为准",
      "桌面固定视口档位（desktop-1440 / desktop-1920）在本平台**完全不生效**：它要的是「视口比窗口更宽」，而子 webview "
      "永远不可能大于宿主窗。页面仍按窗口实际宽度渲染 —— 要看宽屏布局只能把浏览器窗拉大，或用 "
      "browser_extract / browser_extract_table 走 DOM 取数",
      "browser_screenshot 的 full_page=true 按当前视口宽度画出整个文档的高度；内部滚动容器里藏着的内容仍不在图中",
      "browser_recording_get 记录的是页面里发生的点击、输入与每次加载的地址（含 AI 工具触发的合成事件）；密码框只记字段不记值",
  });
  return j;
}

R<Json> probe_panel_eval(shell::AppHandle& app, const std::string& label, const std::string& expression) {
  // A probe answers at once or not at all: a page still loading counts as no answer.
  return eval_with_report(app, label, expression, 3000, 3000);
}

// Drops the records of every tab, settings included, so that one test does not see another's; the
// next use of a label starts a fresh record.
void reset_panel_records_for_tests() {
  std::lock_guard lk(records().mu);
  records().map.clear();
}

}  // namespace brinvel::browser
