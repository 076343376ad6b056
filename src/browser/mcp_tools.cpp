#include "browser/mcp_tools.h"

#include <chrono>
#include <functional>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "browser/automation.h"
#include "browser/cookies.h"
#include "browser/devices.h"
#include "browser/downloads.h"
#include "browser/error_log.h"
#include "browser/monitor.h"
#include "browser/page_reports.h"
#include "browser/recording.h"
#include "browser/screenshot.h"
#include "browser/tabs.h"
#include "browser/uploads.h"
#include "browser/url.h"
#include "browser/windows.h"
#include "mcp_tool/tool.h"
#include "platform/settings_store.h"

namespace brinvel::browser {

namespace {

using mcp_tool::arg_bool;
using mcp_tool::arg_text;
using mcp_tool::arg_u64;
using mcp_tool::ToolContext;
using mcp_tool::ToolError;
using mcp_tool::ToolRegistry;
using mcp_tool::ToolResult;
using OptText = std::optional<std::string>;

constexpr const char* kLogTarget = "brinvel_lib::commands::browser";
constexpr const char* kNotReady = "Brinvel 主窗口未就绪（此能力仅在 App 运行时可用）";
// Evaluations of an agent wait this long unless it says otherwise.
constexpr std::uint64_t kAgentEvalMs = 5000;
constexpr const char* kDiskNeedsFullScope =
    "读写本机文件的浏览器工具（browser_upload / browser_upload_by_click / browser_paste_file、指定 dir 的 "
    "browser_download）需完整作用域 token（per-install）；scoped token 不可跨项目读写磁盘";

ToolError fail(std::string message) { return ToolError{"error", std::move(message)}; }

// ---- lenient argument reading (a value of the wrong type counts as absent) ----

std::optional<double> arg_number(const Json& args, const char* key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

std::optional<std::uint32_t> arg_u32(const Json& args, const char* key) {
  auto v = arg_u64(args, key);
  if (!v) return std::nullopt;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(*v, std::numeric_limits<std::uint32_t>::max()));
}

// A JSON array: only its string elements, in order.
std::optional<std::vector<std::string>> arg_texts(const Json& args, const char* key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : *it)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

std::optional<std::vector<Json>> arg_array(const Json& args, const char* key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_array()) return std::nullopt;
  return std::vector<Json>(it->begin(), it->end());
}

// What a required argument must be to count as present.
enum class Need { Text, Number, Texts, Array, Value };
struct Required {
  const char* key;
  Need need;
  const char* missing;
};

bool present(const Json& args, const Required& r) {
  if (!args.is_object()) return false;
  auto it = args.find(r.key);
  if (it == args.end()) return false;
  switch (r.need) {
    case Need::Text: return it->is_string();
    case Need::Number: return it->is_number();
    case Need::Texts:
    case Need::Array: return it->is_array();
    case Need::Value: return true;
  }
  return false;
}

Result<std::string, ToolError> need_text(const Json& args, const char* key, const char* missing) {
  auto v = arg_text(args, key);
  if (!v) return fail(missing);
  return *v;
}

// The target check every tool with a label runs after its required arguments:
// the label's prefix, a window to act in, a live tab or browser window.
Result<shell::AppHandle*, ToolError> resolve_panel_target(shell::AppHandle* app, const std::string& label) {
  bool embed = text::starts_with(label, kEmbedPrefix);
  if (!embed && !text::starts_with(label, kExtBrowserPrefix))
    return fail("只能操作预览窗 extbrowser-* 或嵌入面板 embed-*，收到 label: " + label);
  if (!app) return fail(kNotReady);
  bool found = false;
  if (embed) {
    auto* views = child_views(*app);
    found = views && views->exists(label);
  } else {
    found = app->get_window(label) != nullptr;
  }
  if (!found) return ToolError{"notfound", "预览目标不存在: " + label + "（先用 browser_list_windows 拿 label）"};
  return app;
}

PanelOwnership ownership_of(const PanelOwner& o) {
  PanelOwnership p;
  p.owner_session_id = o.owner;
  p.shared_with.insert(o.shared.begin(), o.shared.end());
  p.shared_with_all = o.flag;
  return p;
}

// ---- the page operations: required arguments, target check, operation ---------

using PageOp = std::function<R<Json>(shell::AppHandle& app, const std::string& label, const Json& args)>;

void add_page_tool(ToolRegistry& registry, shell::AppHandle* app, const std::string& name,
                   std::vector<Required> required, PageOp op, bool disk = false) {
  registry.add(name, [app, required = std::move(required), op = std::move(op), disk](const ToolContext& ctx,
                                                                                     const Json& args) -> ToolResult {
    auto label = arg_text(args, "label");
    if (!label) return fail("缺少 label 参数");
    for (const auto& r : required)
      if (!present(args, r)) return fail(r.missing);
    if (disk && ctx.scope) return ToolError{"denied", kDiskNeedsFullScope};
    auto target = resolve_panel_target(app, *label);
    if (!target.ok()) return std::move(target).error();
    auto out = op(**target, *label, args);
    if (!out.ok()) return mcp_tool::classify_error_message(out.error());
    return std::move(out).value();
  });
}

R<Json> path_result(R<std::string> path) {
  if (!path.ok()) return err(std::move(path).error());
  Json j = Json::object();
  j["ok"] = true;
  j["path"] = std::move(path).value();
  return j;
}

void register_page_tools(ToolRegistry& registry, shell::AppHandle* app) {
  const char* kSelector = "缺少 selector 参数";
  const char* kFiles = "缺少 files 参数（绝对路径数组）";
  auto add = [&](const std::string& name, std::vector<Required> required, PageOp op, bool disk = false) {
    add_page_tool(registry, app, name, std::move(required), std::move(op), disk);
  };

  add("browser_console", {}, [](auto& a, auto& l, auto&) { return browser_console_body(a, l); });
  add("browser_network", {}, [](auto& a, auto& l, auto&) { return browser_network_body(a, l); });
  add("browser_recording_get", {}, [](auto&, auto& l, auto&) { return browser_recording_get(l); });
  add("browser_recording_clear", {}, [](auto&, auto& l, auto&) { return browser_recording_clear(l); });
  registry.add("browser_device_presets", [](const ToolContext&, const Json&) -> ToolResult {
    Json j = Json::object();
    j["presets"] = browser_device_presets();
    return j;
  });
  add("browser_emulate_mobile", {}, [](auto& a, auto& l, const Json& x) {
    return browser_emulate_mobile_body(a, l, arg_bool(x, "enabled").value_or(true), arg_u32(x, "width"),
                                       arg_u32(x, "height"), arg_text(x, "ua"));
  });
  add("browser_set_device", {}, [](auto& a, auto& l, const Json& x) {
    return browser_set_device_body(a, l,
                                   SetDeviceArgs{arg_text(x, "device").value_or("mobile"), arg_bool(x, "landscape"),
                                                 arg_u32(x, "width"), arg_u32(x, "height"), arg_number(x, "dpr"),
                                                 arg_text(x, "ua"), arg_bool(x, "reload")});
  });
  add("browser_click", {{"selector", Need::Text, kSelector}},
      [](auto& a, auto& l, const Json& x) { return browser_click_body(a, l, *arg_text(x, "selector")); });
  add("browser_click_at", {{"x", Need::Number, "缺少 x 参数"}, {"y", Need::Number, "缺少 y 参数"}},
      [](auto& a, auto& l, const Json& x) {
        return browser_click_at_body(a, l, *arg_number(x, "x"), *arg_number(x, "y"));
      });
  add("browser_tap", {{"x", Need::Number, "缺少 x 参数"}, {"y", Need::Number, "缺少 y 参数"}},
      [](auto& a, auto& l, const Json& x) { return browser_tap_body(a, l, *arg_number(x, "x"), *arg_number(x, "y")); });
  add("browser_type", {{"selector", Need::Text, kSelector}, {"text", Need::Text, "缺少 text 参数"}},
      [](auto& a, auto& l, const Json& x) {
        return browser_type_body(a, l, *arg_text(x, "selector"), *arg_text(x, "text"));
      });
  add("browser_wait_for", {}, [](auto& a, auto& l, const Json& x) {
    return browser_wait_for_body(
        a, l, WaitArgs{arg_text(x, "selector"), arg_text(x, "state"), arg_text(x, "urlContains"), arg_u64(x, "timeoutMs")});
  });
  add("browser_scroll", {}, [](auto& a, auto& l, const Json& x) {
    return browser_scroll_body(a, l, arg_text(x, "selector"), arg_bool(x, "toBottom").value_or(false),
                               arg_number(x, "x"), arg_number(x, "y"));
  });
  add("browser_press_key", {{"key", Need::Text, "缺少 key 参数"}},
      [](auto& a, auto& l, const Json& x) { return browser_press_key_body(a, l, *arg_text(x, "key")); });
  add("browser_hover", {{"selector", Need::Text, kSelector}},
      [](auto& a, auto& l, const Json& x) { return browser_hover_body(a, l, *arg_text(x, "selector")); });
  add("browser_select", {{"selector", Need::Text, kSelector}, {"value", Need::Text, "缺少 value 参数"}},
      [](auto& a, auto& l, const Json& x) {
        return browser_select_body(a, l, *arg_text(x, "selector"), *arg_text(x, "value"));
      });
  // Dialogs are accepted unless the agent says otherwise, as its field reads.
  add("browser_handle_dialog", {}, [](auto& a, auto& l, const Json& x) {
    return browser_handle_dialog_body(a, l, arg_bool(x, "accept").value_or(true), arg_text(x, "promptText"));
  });
  add(
      "browser_upload", {{"selector", Need::Text, kSelector}, {"files", Need::Texts, kFiles}},
      [](auto& a, auto& l, const Json& x) {
        return browser_upload_body(a, l, *arg_text(x, "selector"), *arg_texts(x, "files"));
      },
      true);
  add("browser_find_file_inputs", {}, [](auto& a, auto& l, auto&) { return browser_find_file_inputs_body(a, l); });
  add(
      "browser_upload_by_click",
      {{"clickSelector", Need::Text, "缺少 clickSelector 参数（触发上传的按钮/元素选择器）"}, {"files", Need::Texts, kFiles}},
      [](auto& a, auto& l, const Json& x) {
        return browser_upload_by_click_body(a, l, *arg_text(x, "clickSelector"), *arg_texts(x, "files"));
      },
      true);
  add(
      "browser_paste_file",
      {{"selector", Need::Text, "缺少 selector 参数（投放目标区域选择器）"}, {"files", Need::Texts, kFiles}},
      [](auto& a, auto& l, const Json& x) {
        return browser_paste_file_body(a, l, *arg_text(x, "selector"), *arg_texts(x, "files"), arg_text(x, "mode"));
      },
      true);
  // A download into the program's own cache needs no disk right; one into a
  // folder the agent names does (checked below, before the target).
  registry.add("browser_download", [app](const ToolContext& ctx, const Json& args) -> ToolResult {
    if (!arg_text(args, "label")) return fail("缺少 label 参数");
    if (arg_text(args, "dir") && ctx.scope) return ToolError{"denied", kDiskNeedsFullScope};
    auto label = *arg_text(args, "label");
    auto target = resolve_panel_target(app, label);
    if (!target.ok()) return std::move(target).error();
    auto out = browser_download_body(
        **target, label,
        DownloadArgs{arg_text(args, "selector"), arg_text(args, "url"), arg_text(args, "dir"), arg_u64(args, "timeoutMs")});
    if (!out.ok()) return mcp_tool::classify_error_message(out.error());
    return std::move(out).value();
  });
  add("browser_get_cookies", {},
      [](auto& a, auto& l, const Json& x) { return browser_get_cookies_body(a, l, arg_texts(x, "urls")); });
  add("browser_set_cookies", {{"cookies", Need::Array, "缺少 cookies 参数（数组）"}},
      [](auto& a, auto& l, const Json& x) { return browser_set_cookies_body(a, l, *arg_array(x, "cookies")); });
  add("browser_storage_get", {},
      [](auto& a, auto& l, const Json& x) { return browser_storage_get_body(a, l, arg_text(x, "kind")); });
  add("browser_storage_set", {{"items", Need::Value, "缺少 items 参数（对象）"}}, [](auto& a, auto& l, const Json& x) {
    return browser_storage_set_body(a, l, x.at("items"), arg_text(x, "kind"), arg_bool(x, "clear").value_or(false));
  });
  add("browser_extract", {{"fields", Need::Array, "缺少 fields 参数（[{name,selector,attr?}]）"}},
      [](auto& a, auto& l, const Json& x) {
        return browser_extract_body(a, l, *arg_array(x, "fields"), arg_text(x, "container"), arg_u64(x, "limit"));
      });
  add("browser_extract_table", {},
      [](auto& a, auto& l, const Json& x) { return browser_extract_table_body(a, l, arg_text(x, "selector")); });
  add("browser_network_mock", {{"rules", Need::Array, "缺少 rules 参数（[{urlPattern,action,...}]）"}},
      [](auto& a, auto& l, const Json& x) {
        return browser_network_mock_body(a, l, *arg_array(x, "rules"), arg_bool(x, "enabled"));
      });
  add("browser_recording_replay", {}, [](auto& a, auto& l, const Json& x) {
    return browser_recording_replay_body(a, l, arg_array(x, "actions"), arg_u64(x, "delayMs"));
  });
  add("browser_assert", {{"assertions", Need::Array, "缺少 assertions 参数（[{type,selector?,expected?}]）"}},
      [](auto& a, auto& l, const Json& x) { return browser_assert_body(a, l, *arg_array(x, "assertions")); });
  add("browser_list_frames", {}, [](auto& a, auto& l, auto&) { return browser_list_frames_body(a, l); });
  add("browser_screenshot_element", {{"selector", Need::Text, kSelector}}, [](auto& a, auto& l, const Json& x) {
    return path_result(browser_screenshot_element_body(a, l, *arg_text(x, "selector")));
  });
}

// ---- the tab tools the executor shapes itself -----------------------------------

enum class DeviceChoice { Auto, MobilePreset, DesktopPreset, ForcedDesktop };

std::string open_note(DeviceChoice choice, const std::string& preset_label, const Json& capabilities) {
  std::string device;
  switch (choice) {
    case DeviceChoice::Auto:
      device =
          "画幅由后端自动判定（站点记忆 / 发起会话的项目依赖 / 页面特征探针）：移动端 H5 会自动切成手机画幅并在浏览器里提示用户，"
          "可用 browser_set_device 手动改。";
      break;
    case DeviceChoice::MobilePreset: device = "已按 " + preset_label + " 的手机画幅打开。"; break;
    case DeviceChoice::DesktopPreset:
      device = "已按「" + preset_label + "」的桌面固定视口打开：页面按该宽高渲染，与窗口实际大小无关；未开触摸模拟、未覆写 UA。";
      break;
    case DeviceChoice::ForcedDesktop: device = "已强制 PC 画幅打开（本次忽略此站的设备记忆与页面探针的自动判定）。"; break;
  }
  // Without a DevTools endpoint only the tools the report lists as
  // unavailable answer "[unsupported]"; the others work through page scripts.
  std::string warning;
  auto listed = capabilities.find("unavailable");
  if (listed != capabilities.end() && listed->is_array() && !listed->empty()) {
    std::string platform = capabilities.value("platform", std::string("非 Windows"));
    std::string missing;
    if (auto u = capabilities.find("unavailable"); u != capabilities.end() && u->is_array())
      for (const auto& name : *u)
        if (name.is_string()) missing += (missing.empty() ? "" : " / ") + name.get<std::string>();
    warning = "\n⚠️ 本平台（" + platform + "）内置浏览器不支持 Chrome DevTools Protocol：" + missing +
              " 会返回 [unsupported]，**重试无效，请直接改用 browser_eval 执行 JS 取值或操作**（该通道跨平台可用）；"
              "其余工具经注入脚本可用。详见返回值的 automation 字段。";
  }
  return "已在【会话浏览器】新开一个标签页（全局单窗多标签，可拖到主窗外/另一屏，不遮挡终端会话）。" + warning + device +
         "url 支持网址(example.com)、file:// 及本地绝对路径(E:\\report.html)。预览本地文件请用 browser_open 直接打开（file:// "
         "作初始 URL）；勿用 browser_navigate 从 http 页跳 file://（浏览器禁止跨协议跳转）。打包后的 SPA(ES Module)在 file:// "
         "下仍需本地 HTTP 服务器。用此 label 调 browser_navigate / browser_eval / browser_eval_result / browser_screenshot / "
         "browser_snapshot 等操作。";
}

ToolResult browser_open_tool(shell::AppHandle* app, const ToolContext& ctx, const Json& args) {
  auto raw = arg_text(args, "url");
  if (!raw) return fail("缺少 url 参数");
  auto url = normalize_browser_url(*raw);
  if (!url.ok()) return fail("无效地址: " + url.error());
  if (!app) return fail(kNotReady);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  std::string label = "embed-ext-" + std::to_string(ns.count());
  OptText owner;
  if (ctx.caller_session_id && !text::trim(*ctx.caller_session_id).empty()) owner = ctx.caller_session_id;
  auto force_proxy = arg_bool(args, "proxy");

  DeviceChoice choice = DeviceChoice::Auto;
  std::string preset_label;
  if (auto device = arg_text(args, "device"); device && !text::trim(*device).empty()) {
    if (is_desktop_device_id(*device)) {
      set_forced_desktop(label, true);
      choice = DeviceChoice::ForcedDesktop;
    } else if (auto mode = device_mode_from_preset(*device)) {
      put_device_mode(label, *mode);
      set_forced_desktop(label, false);
      choice = mode->mobile ? DeviceChoice::MobilePreset : DeviceChoice::DesktopPreset;
      preset_label = mode->label;
    }
  }
  register_browser_tab(label, owner);
  // The tab opens in the session browser's window as the Browser view opens
  // one: the window first, then the tab under the label chosen here. The
  // agent's tab does not take the keyboard from the user.
  auto opened = [&]() -> S {
    TRY(open_browser_host_window(*app));
    auto settings = app->state().try_get<platform::SettingsStore>();
    TRY(browser_add_tab(*app, settings.get(),
                        AddTabArgs{*url, owner, label, true, std::nullopt, force_proxy, std::nullopt}));
    return ok_unit();
  }();
  if (!opened.ok()) return fail("打开会话浏览器标签页失败: " + opened.error());
  emit_ai_activity(*app, "open", label, "browser_open");
  log::info(kLogTarget, "[embed] 已请求打开独立浏览器窗 " + label + " → " + *url);

  Json capabilities = build_browser_capabilities();
  Json j = Json::object();
  j["automation"] = capabilities;
  j["device"] = describe_panel_device(label);
  j["label"] = label;
  j["note"] = open_note(choice, preset_label, capabilities);
  j["url"] = *url;
  return j;
}

ToolResult browser_list_windows_tool(shell::AppHandle* app, const ToolContext& ctx) {
  if (!app) return fail("Brinvel 主窗口未就绪");
  Json windows = Json::array();
  for (const auto& label : list_embed_panel_labels(*app)) {
    auto owner = panel_ownership(label);
    if (!owner || may_use_panel(ownership_of(*owner), ctx.caller_session_id)) windows.push_back(label);
  }
  Json j = Json::object();
  j["note"] = windows.empty()
                  ? "当前没有你可操作的浏览器标签页。直接用 browser_open(url) 在会话浏览器里开一个标签页（AI 自己开，不用让用户点 🌐）。"
                  : "用其中一个 label 调 browser_navigate / browser_eval / browser_eval_result 等。默认只列本会话自己的面板（别的会话的面板不在此列，除非对方 browser_share 给了你）。";
  j["windows"] = std::move(windows);
  return j;
}

ToolResult browser_share_tool(shell::AppHandle* app, const ToolContext& ctx, const Json& args) {
  auto label = need_text(args, "label", "缺少 label 参数");
  if (!label.ok()) return std::move(label).error();
  auto target = need_text(args, "target", "缺少 target 参数（目标会话 id 或 \"all\"）");
  if (!target.ok()) return std::move(target).error();
  auto resolved = resolve_panel_target(app, *label);
  if (!resolved.ok()) return std::move(resolved).error();
  auto shared = share_browser_tab(*label, ctx.caller_session_id, *target);
  if (!shared.ok()) return mcp_tool::classify_error_message(shared.error());
  Json j = Json::object();
  j["label"] = *label;
  j["ok"] = true;
  j["sharedWith"] = *target;
  return j;
}

// The label tools of this family: `label` first, then the tool's own
// required text, then the target check.
using LabelTool = std::function<ToolResult(shell::AppHandle& app, const std::string& label, const Json& args)>;
void add_label_tool(ToolRegistry& registry, shell::AppHandle* app, const std::string& name,
                    std::vector<Required> required, LabelTool body) {
  registry.add(name, [app, required = std::move(required), body = std::move(body)](const ToolContext&,
                                                                                   const Json& args) -> ToolResult {
    auto label = arg_text(args, "label");
    if (!label) return fail("缺少 label 参数");
    for (const auto& r : required)
      if (!present(args, r)) return fail(r.missing);
    auto target = resolve_panel_target(app, *label);
    if (!target.ok()) return std::move(target).error();
    return body(**target, *label, args);
  });
}

void register_tab_tools(ToolRegistry& registry, shell::AppHandle* app) {
  registry.add("browser_open",
               [app](const ToolContext& ctx, const Json& args) { return browser_open_tool(app, ctx, args); });
  registry.add("browser_list_windows",
               [app](const ToolContext& ctx, const Json&) { return browser_list_windows_tool(app, ctx); });
  registry.add("browser_share",
               [app](const ToolContext& ctx, const Json& args) { return browser_share_tool(app, ctx, args); });
  add_label_tool(registry, app, "browser_close", {}, [](auto& a, auto& l, auto&) -> ToolResult {
    auto closed = browser_close_tab(a, l, std::nullopt);
    if (!closed.ok()) return mcp_tool::classify_error_message(closed.error());
    Json j = Json::object();
    j["label"] = l;
    j["note"] = "标签页已关闭，该 label 从此失效（再用它调任何 browser_* 会返回 [notfound]）。所有标签页都关完时，浏览器宿主窗会一并关掉。";
    j["ok"] = true;
    return j;
  });
  add_label_tool(registry, app, "browser_navigate", {{"url", Need::Text, "缺少 url 参数"}},
                 [](auto& a, auto& l, const Json& x) -> ToolResult {
                   auto url = *arg_text(x, "url");
                   auto r = browser_navigate(a, l, url);
                   if (!r.ok()) return fail("导航失败: " + r.error());
                   Json j = Json::object();
                   j["label"] = l;
                   j["ok"] = true;
                   j["url"] = url;
                   return j;
                 });
  add_label_tool(registry, app, "browser_eval", {{"script", Need::Text, "缺少 script 参数"}},
                 [](auto& a, auto& l, const Json& x) -> ToolResult {
                   auto r = eval_in_browser_target(a, l, *arg_text(x, "script"));
                   if (!r.ok()) return fail("执行失败: " + r.error());
                   Json j = Json::object();
                   j["label"] = l;
                   j["ok"] = true;
                   return j;
                 });
  // The page's value through the page bridge; `timeout_ms` bounds the wait,
  // as the tool's description promises.
  add_label_tool(registry, app, "browser_eval_result", {{"expression", Need::Text, "缺少 expression 参数"}},
                 [](auto& a, auto& l, const Json& x) -> ToolResult {
                   auto v = eval_with_report(a, l, *arg_text(x, "expression"),
                                             arg_u64(x, "timeout_ms").value_or(kAgentEvalMs));
                   if (!v.ok()) return fail(v.error());
                   Json result = Json::object();
                   result["ok"] = true;
                   result["value"] = std::move(v).value();
                   Json j = Json::object();
                   j["label"] = l;
                   j["result"] = std::move(result);
                   return j;
                 });
  // A whole page is drawn by the engine at the view's width, as far down as
  // the document reaches.
  add_label_tool(registry, app, "browser_screenshot", {}, [](auto& a, auto& l, const Json& x) -> ToolResult {
    bool full = arg_bool(x, "full_page").value_or(false);
    auto path = capture_panel_screenshot(a, l, full);
    if (!path.ok()) return fail(path.error());
    Json j = Json::object();
    j["device"] = describe_panel_device(l);
    j["fullPage"] = full;
    j["label"] = l;
    j["note"] = full ? "PNG 已存到该路径，可用 Read 工具查看图片。这是整页图：按当前视口宽度画出整个文档的高度（fixed "
                       "定位的元素只出现一次；内部滚动容器里藏着的内容仍不在图中，看 viewport.note）"
                     : "PNG 已存到该路径，可用 Read 工具查看图片。只覆盖当前视口 —— 看 viewport.note 确认有没有内容在画面外，"
                       "要整页图传 full_page=true";
    j["path"] = std::move(path).value();
    j["viewport"] = browser_viewport_report(a, l);
    return j;
  });
  add_label_tool(registry, app, "browser_snapshot", {}, [](auto& a, auto& l, auto&) -> ToolResult {
    auto snapshot = browser_snapshot_body(a, l);
    if (!snapshot.ok()) return fail(snapshot.error());
    Json j = Json::object();
    j["device"] = describe_panel_device(l);
    j["label"] = l;
    j["snapshot"] = std::move(snapshot).value();
    j["viewport"] = browser_viewport_report(a, l);
    return j;
  });
}

bool web_address(std::string_view address) {
  return text::starts_with(address, "http://") || text::starts_with(address, "https://") || address == "about:blank";
}

// A token limited to workspaces has no right to this machine's files, so its
// browser opens web pages only: every address it gives (opened, navigated to,
// downloaded, read cookies of) and the page of the tab it acts in must be
// http(s). Otherwise file:// pages (and the pages a file may reach) would read
// local files for it.
std::optional<ToolError> scoped_browser_refusal(const BrowserHooks& hooks, const Json& args) {
  auto refuse = [](const std::string& what) {
    return ToolError{"denied", "受限作用域 token 只能让浏览器打开 http(s) 网页；" + what +
                                   " 不是网页地址（本机文件等需完整作用域 token，per-install）"};
  };
  if (!args.is_object()) return std::nullopt;
  std::vector<std::string> given;
  if (auto url = arg_text(args, "url")) given.push_back(*url);
  if (auto urls = args.find("urls"); urls != args.end() && urls->is_array())
    for (const auto& u : *urls)
      if (u.is_string()) given.push_back(u.get<std::string>());
  for (const auto& text : given) {
    auto address = hooks.address ? hooks.address(text) : std::optional<std::string>(text);
    if (address && !web_address(*address)) return refuse(*address);
  }
  if (auto label = arg_text(args, "label"); label && hooks.page_address)
    if (auto shown = hooks.page_address(*label); shown && !shown->empty() && !web_address(*shown))
      return refuse("面板 " + *label + " 当前页面 " + *shown);
  return std::nullopt;
}

class BrowserGuard : public mcp_tool::ToolGuard {
 public:
  explicit BrowserGuard(BrowserHooks hooks) : hooks_(std::move(hooks)) {}

  std::optional<ToolError> admit(const std::string& tool, const ToolContext& ctx, const Json& args) const override {
    if (ctx.scope)
      if (auto refused = scoped_browser_refusal(hooks_, args)) return refused;
    auto label = arg_text(args, "label");
    if (!label || tool == "browser_open" || tool == "browser_list_windows" || tool == "browser_share")
      return std::nullopt;
    auto tab = hooks_.panel ? hooks_.panel(*label) : std::nullopt;
    if (tab && !may_use_panel(*tab, ctx.caller_session_id))
      return mcp_tool::classify_error_message(
          "[denied] 面板 " + *label +
          " 属于其他会话且未共享给当前会话——默认不跨会话共用内置浏览器；如需共用，请让面板归属会话调 "
          "browser_share(label, 目标会话id 或 \"all\")");
    if (hooks_.activity) hooks_.activity(*label, tool);
    return std::nullopt;
  }

  void failed(const std::string& tool, const Json& args, const ToolError& error) const override {
    if (hooks_.error) hooks_.error(tool, arg_text(args, "label"), error.kind, error.message);
  }

 private:
  BrowserHooks hooks_;
};

}  // namespace

bool may_use_panel(const PanelOwnership& tab, const std::optional<std::string>& caller) {
  if (!tab.owner_session_id) return true;
  if (tab.shared_with_all) return true;
  if (caller && *caller == *tab.owner_session_id) return true;
  return caller && tab.shared_with.count(*caller) > 0;
}

std::shared_ptr<const mcp_tool::ToolGuard> browser_tool_guard(BrowserHooks hooks) {
  return std::make_shared<BrowserGuard>(std::move(hooks));
}

void emit_ai_activity(shell::AppHandle& app, const std::string& kind, const std::string& label,
                      const std::string& tool) {
  Json payload = Json::object();
  payload["kind"] = kind;
  payload["childLabel"] = label;
  payload["tool"] = tool;
  (void)app.emit("browser://ai-activity", payload);
}

void register_browser_tools(ToolRegistry& registry, shell::AppHandle* app) {
  register_tab_tools(registry, app);
  register_page_tools(registry, app);
  BrowserHooks hooks;
  hooks.panel = [](const std::string& label) -> std::optional<PanelOwnership> {
    auto owner = panel_ownership(label);
    if (!owner) return std::nullopt;
    return ownership_of(*owner);
  };
  hooks.address = [](const std::string& text) -> std::optional<std::string> {
    auto url = normalize_browser_url(text);
    if (!url.ok()) return std::nullopt;
    return std::move(url).value();
  };
  hooks.page_address = [](const std::string& label) { return noted_tab_url(label); };
  if (app)
    hooks.activity = [app](const std::string& label, const std::string& tool) {
      emit_ai_activity(*app, "act", label, tool);
    };
  hooks.error = [](const std::string& tool, const std::optional<std::string>& label, const std::string& kind,
                   const std::string& message) { push_browser_error(tool, label, kind, message); };
  registry.guard("browser_", browser_tool_guard(std::move(hooks)));
}

}  // namespace brinvel::browser
