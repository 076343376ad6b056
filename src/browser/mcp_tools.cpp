/*
 * Registers the browser's tools with the tool registry and puts a guard in front of them. A call
 * meets the guard first, which judges the tab's owner and, for a token limited to workspaces, the
 * addresses involved; its typed record is then read, the label is resolved to a live tab, and the
 * operation runs and its result becomes JSON or a tool error. Ownership, device modes and
 * recordings are kept elsewhere under the tab's label, so the label ties the steps together. The
 * app handle may be null: the tools are registered all the same, and those that need a window
 * answer that it is not ready. Registration ends with the hooks, because the object checks copy
 * them before the guard takes them over.
 */
#include "browser/mcp_tools.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "browser/event_decls.h"
#include "base/log.h"
#include "base/text.h"
#include "browser/automation.h"
#include "browser/cookies.h"
#include "browser/devices.h"
#include "browser/devtools_probe.h"
#include "browser/downloads.h"
#include "browser/error_log.h"
#include "browser/monitor.h"
#include "browser/page_reports.h"
#include "browser/recording.h"
#include "browser/screenshot.h"
#include "browser/tabs.h"
#include "browser/tool_args.h"
#include "browser/uploads.h"
#include "browser/url.h"
#include "browser/windows.h"
#include "mcp_tool/tool.h"
#include "platform/settings_store.h"

namespace brinvel::browser {

namespace {

using mcp_tool::arg_text;
using mcp_tool::ToolContext;
using mcp_tool::ToolError;
using mcp_tool::ToolRegistry;
using mcp_tool::ToolResult;
using OptText = std::optional<std::string>;

constexpr const char* kLogTarget = "brinvel_lib::commands::browser";
// The answer when the tools were registered with a null app handle, which leaves no window or tab
// to act in.
constexpr const char* kNotReady = "Brinvel 主窗口未就绪（此能力仅在 App 运行时可用）";
// Evaluations of an agent wait this long unless it says otherwise.
constexpr std::uint64_t kAgentEvalMs = 5000;
// The refusal for whatever a call refers to as kLocalFiles. It depends on the token's scope alone,
// so the text names the tools concerned and not the file.
constexpr const char* kDiskNeedsFullScope =
    "读写本机文件的浏览器工具（browser_upload / browser_upload_by_click / browser_paste_file、指定 dir 的 "
    "browser_download）需完整作用域 token（per-install）；scoped token 不可跨项目读写磁盘";

// What the disk tools name by "files" / "dir": this computer's files.
constexpr const char* kLocalFiles = "local files";
// The tool that replays a tab's recording when its call gives no steps.
constexpr const char* kReplayTool = "browser_recording_replay";

// For failures worded here. Errors that come from the browser's operations mostly go through
// mcp_tool::tool_error_of instead, which takes the error itself and so keeps its kind.
ToolError fail(FailureText message) { return mcp_tool::tool_error(std::move(message)); }

// The answer to a label of the right prefix that names no tab.
ToolError missing_tab(shell::AppHandle* app, const std::string& label) {
  // Without an app nothing can be said about which tabs exist, so the answer is "not ready" rather
  // than "not found". The hook for another session's tab uses this function as well, which makes
  // both cases read alike.
  if (!app) return fail(kNotReady);
  return ToolError{ToolError::Kind::NotFound, "预览目标不存在: " + label + "（先用 browser_list_windows 拿 label）"};
}

// The target check every tool with a label runs once its arguments are read:
// the label's prefix, a window to act in, a live tab or browser window.
Result<shell::AppHandle*, ToolError> resolve_panel_target(shell::AppHandle* app, const std::string& label) {
  // The prefix decides where the label is looked up: embedded panels among the child views,
  // separate preview windows among the app's windows. A label such as "embed-ext-17" takes the
  // first way; one with neither prefix is refused before anything is looked up.
  bool embed = text::starts_with(label, kEmbedPrefix);
  if (!embed && !text::starts_with(label, kExtBrowserPrefix))
    return fail("只能操作预览窗 extbrowser-* 或嵌入面板 embed-*，收到 label: " + label);
  // Checked after the prefix, so a malformed label gets its own answer even without an app. It
  // also means that a successful result holds a non-null pointer, which callers dereference
  // without a further test.
  if (!app) return fail(kNotReady);
  bool found = false;
  if (embed) {
    auto* views = child_views(*app);
    // A probe view does exist among the child views, yet it is treated as missing so that no tool
    // can act in it. With no child view registry at all the label counts as not found too.
    found = views && views->exists(label) && !probe_view(label);
  } else {
    found = app->get_window(label) != nullptr;
  }
  // Both lookups end in the same NotFound answer, so the caller cannot tell from it whether a
  // panel or a window was sought.
  if (!found) return missing_tab(app, label);
  return app;
}

// Copies the tab's ownership record into the form may_use_panel judges. An absent owner stays
// absent, and that means a tab open to any session, so it must not be turned into an empty string
// on the way.
PanelOwnership ownership_of(const PanelOwner& o) {
  PanelOwnership p;
  p.owner_session_id = o.owner;
  p.shared_with.insert(o.shared.begin(), o.shared.end());
  p.shared_with_all = o.flag;
  return p;
}

// ---- the tools that act in a tab: the record, the target check, the operation ----

// Whether the record reads its member `label` under the key "label", the
// one the browser's guard checks a tab's owner by.
template <class Args>
constexpr bool label_read_as_label() {
  // Unpacks the record's tuple of field descriptions at compile time, so the check costs nothing
  // when a tool runs.
  return std::apply(
      [](const auto&... f) {
        // Tests one field description; the fold below asks it about each field in turn.
        auto one = [](const auto& fd) {
          // The member's type is compared first because pointers to members of different types
          // cannot be compared with ==. The constexpr branch drops that comparison for other
          // types. A label declared as an optional string therefore does not count, even under the
          // right key.
          if constexpr (std::is_same_v<decltype(fd.member), std::string Args::*>)
            return fd.member == &Args::label && std::string_view(fd.key) == "label";
          else
            return false;
        };
        // One matching field is enough. For a record with no fields the fold over || gives false,
        // so such a record fails the assertion in add_tab_tool.
        return (one(f) || ...);
      },
      Args::fields);
}

// A tool whose record names its tab by `label`: the disk rule (a tool that
// reads or writes this computer's files declares the field naming them), the
// target check, then the operation. An operation of the browser's (a result of its own) keeps its
// failure's kind; one that shapes the tool's answer itself returns it as is.
template <class Args, class Op>
void add_tab_tool(ToolRegistry& registry, shell::AppHandle* app, mcp_tool::TypedToolSpec<Args> spec, Op op,
                  const char* files_field = nullptr) {
  // The guard reads "label" from the raw call before the record does. A record that took its tab
  // from another key would compile and run but slip past the ownership check, so the mismatch
  // stops the build instead.
  static_assert(label_read_as_label<Args>(), "a browser tool reads its tab's label under the key the guard checks");
  // The files' refusal is the same whatever the tab (a rule of the scope
  // alone), so the dispatch makes it before the tab's check.
  if (files_field) spec = std::move(spec).refers(files_field, kLocalFiles);
  // Declared after the files field on purpose: a scoped token naming local files gets the files'
  // refusal whether or not the tab exists or belongs to it.
  spec = std::move(spec).refers("label", kTabObject);
  // The handler keeps the raw app pointer, so the app must outlive the registry. The lambda is not
  // mutable, so the operation is called as const; one that changes its own captures would not
  // compile.
  registry.add(std::move(spec), [app, op = std::move(op)](const ToolContext&, const Args& a) -> ToolResult {
    auto target = resolve_panel_target(app, a.label);
    // The operation is reached only with a live target, so the operations registered here need no
    // null check of the app and no prefix check of the label.
    if (!target.ok()) return std::move(target).error();
    auto out = op(**target, a);
    // Chosen by the operation's return type at compile time. A ToolResult passes through
    // untouched; another type must offer ok(), error() and a value that converts to a ToolResult.
    if constexpr (std::is_same_v<decltype(out), ToolResult>) {
      return out;
    } else {
      // The whole error is handed over, not just its text, so a kind such as "not found" or
      // "denied" reaches the agent and the error log.
      if (!out.ok()) return mcp_tool::tool_error_of(out.error());
      return std::move(out).value();
    }
  });
}

// The items of an array field as the operations (shared with the browser's
// rows) take them: JSON objects.
template <class Item>
std::vector<Json> items_json(const std::vector<Item>& items) {
  // The order of the items is kept, which matters for mock rules, where the first match wins. An
  // empty list gives an empty vector.
  std::vector<Json> out;
  for (const auto& item : items) out.push_back(mcp_tool::item_json(item));
  return out;
}

// Turns the element screenshot's bare path into {"ok": true, "path": ...}. A failure is passed on
// as the same error, so add_tab_tool can still carry over its kind.
R<Json> path_result(R<std::string> path) {
  if (!path.ok()) return err(std::move(path).error());
  Json j = Json::object();
  j["ok"] = true;
  j["path"] = std::move(path).value();
  return j;
}

// Registers the tools whose operations live in the browser's other modules, so most handlers only
// unpack the record and pass its fields on. Two stand apart from the local helper: the preset
// list, which has no tab, and the download, which is registered by hand.
void register_page_tools(ToolRegistry& registry, shell::AppHandle* app) {
  // Fixes the registry and the app for the calls below. A call that passes a files field marks its
  // tool as one that touches this computer's files; leaving it out of such a tool would let a
  // scoped token use it.
  auto add = [&](auto spec, auto op, const char* files_field = nullptr) {
    add_tab_tool(registry, app, std::move(spec), std::move(op), files_field);
  };

  add(mcp_tool::tool<tool_args::BrowserTabArgs>(
          "browser_console",
          "读预览窗自开窗起累积的控制台日志（console.log/warn/error + 未捕获异常），返回 { label, "
          "console:[{level,text}], dialogs:[{kind,message,accepted}], popups:[{url,opened,label}] }：dialogs "
          "是页面弹过的对话框及应答，popups 是页面打开的弹出窗口（opened=true 时 label 是它成为的新标签页）。排查页面 JS "
          "报错、看打印输出时用。先 browser_list_windows / browser_open 拿 label。"),
      [](auto& a, const auto& x) { return browser_console_body(a, x.label); });
  add(mcp_tool::tool<tool_args::BrowserTabArgs>(
          "browser_network",
          "读预览窗自开窗起累积的网络请求（返回 { label, network:[{phase,method,url,status}] }）。看页面发了哪些请求 / "
          "哪个接口失败 / 返回什么状态码时用。先 browser_list_windows / browser_open 拿 label。"),
      [](auto& a, const auto& x) { return browser_network_body(a, x.label); });
  // The recording is found by label alone, so the handler ignores the app. add_tab_tool still
  // checks the target first, so the recording of a closed tab is not served.
  add(mcp_tool::tool<tool_args::BrowserTabArgs>(
          "browser_recording_get",
          "读预览窗自开窗起录制的【用户手动操作】序列(click/输入)并自动生成 Playwright 测试代码,返回 { label, "
          "actions:[{type,selector,value}], playwright:代码 "
          "}。**当用户问「我刚在浏览器/预览窗里做了什么操作/点了什么/填了什么」「把我的操作录制导成测试」「生成 "
          "Playwright」时必用它**——拿的是真实操作记录,别用 browser_snapshot 看当前页脑补、也别翻对话历史。空 "
          "actions=用户还没在窗里手动操作过。注意:AI 自己的 browser_click/type 也会被录进去,纯录用户操作时别让 AI "
          "同时操作。先 browser_list_windows / browser_open 拿 label。"),
      [](auto&, const auto& x) { return browser_recording_get(x.label); });
  // Like reading the recording, this needs only the label, after the same check for a live tab.
  add(mcp_tool::tool<tool_args::BrowserTabArgs>("browser_recording_clear",
                                                      "清空预览窗的录制缓冲(重新开录前用),返回 { label, cleared }。先 "
                                                      "browser_list_windows / browser_open 拿 label。"),
      [](auto&, const auto& x) { return browser_recording_clear(x.label); });
  // The presets belong to no tab, so this goes to the registry directly, without a label or target
  // check, and it answers even when the app handle is null.
  registry.add(
      mcp_tool::tool<mcp_tool::NoArgs>(
          "browser_device_presets",
          "列出内置设备预设（id / 名称 / 宽高 / DPR），供 browser_set_device 与 browser_open 的 device "
          "参数选用。想按某台具体机型对照时先查这个；只是「要个手机画幅」直接传 device=\"mobile\" 即可，不必先查。"),
      [](const ToolContext&, const mcp_tool::NoArgs&) -> ToolResult {
        Json j = Json::object();
        j["presets"] = browser_device_presets();
        return j;
      });
  add(mcp_tool::tool<tool_args::BrowserEmulateMobileArgs>(
          "browser_emulate_mobile",
          "【已被 browser_set_device 取代，新代码请用后者】移动设备模拟开关的兼容入口：enabled=true 等价于 "
          "browser_set_device(device=\"mobile\")，false 等价于 device=\"desktop\"。"),
      [](auto& a, const auto& x) {
        // A call that gives only a label turns emulation on, because an omitted "enabled" counts
        // as true. Turning it off takes an explicit false.
        return browser_emulate_mobile_body(a, x.label, x.enabled.value_or(true), x.width, x.height, x.ua);
      });
  add(mcp_tool::tool<tool_args::BrowserSetDeviceArgs>(
          "browser_set_device",
          "把某个标签页切成指定设备的画幅来渲染——测移动端 H5（uni-app / Taro / Vant 等）就用它。\n\n三件事一起做：① "
          "页面视口改成设备尺寸（CSS 媒体查询、rem/vw 适配按真机生效）② 触摸模拟开启（maxTouchPoints=5，@tap "
          "这类手势事件才认）③ 移动 UA 覆写（按 UA "
          "分流的站点返回移动版）。同时**屏幕上那块子窗口也缩成设备大小并居中**"
          "（四周留白），所以看到的就是它在手机上的样子，可以直接跟原型图对照。窗口放不下时自动等比缩小，永远看得到完整"
          "画幅。\n\ndevice 取值：\"mobile\"（默认手机 = iPhone 15 Pro）/ 具体预设 id（用 browser_device_presets 查）/ "
          "\"custom\"（必须配 width+height，**自定义手机**语义：默认移动 UA + 触摸）/ "
          "\"desktop\"（关闭模拟，回到按窗口铺满的响应式）。landscape=true 横屏。\n\n**PC 页默认不用切**：省略 "
          "device（或 "
          "\"desktop\"）就是跟随窗口的响应式，也是用户在真机上看到的样子。只有「表格/"
          "看板确实被窗口裁掉，且需要一张跨机器可复现的截图」才用桌面固定视口档位：**desktop-1440 / "
          "desktop-1920**（也接受 width/height 覆盖，如 device=\"desktop-1920\", "
          "width=2560）。它只锁死渲染宽高，**不开触摸、不改 "
          "UA**；代价是视口被钉死——窗口再宽也只渲染这么宽、右侧留一圈空白，而且**在本平台不生效**（标签页不会比窗口宽，"
          "静默按窗口宽度渲染）。窗口放不下时按 fitScale 等比缩小显示，视口 CSS 尺寸不变；要清晰完整的图配 "
          "browser_screenshot(full_page=true)。\n\n🔴 切换后会**自动重新加载页面**（uni-app "
          "这类框架在启动时按环境决定绑 touch 还是 click，不重载 @tap 一律不响应）；只想换朝向不想丢页面状态时传 "
          "reload=false。\n🔴 切完之后 browser_snapshot 的 clickables 坐标、browser_click_at / browser_tap "
          "的坐标**都以新视口为准**，别拿切换前的坐标接着点。\n\n提示：多数情况下不用手动调它——browser_open "
          "会按「站点记忆 / 发起会话的项目依赖 / 页面特征探针」自动判定，移动端 H5 打开即手机画幅。已经知道要测 H5 "
          "时，也可以直接 browser_open(url, device=\"mobile\") 一步到位。返回 "
          "applied={width,height,dpr,maxTouchPoints,ua} 可核对真生效。"),
      [](auto& a, const auto& x) {
        // The aggregate is filled by position, so this order must follow the order of the members
        // of SetDeviceArgs. Neighbours of the same type, such as width and height, could be
        // swapped without the compiler noticing.
        return browser_set_device_body(a, x.label,
                                       SetDeviceArgs{x.device, x.landscape, x.width, x.height, x.dpr, x.ua, x.reload});
      });
  add(mcp_tool::tool<tool_args::BrowserClickArgs>(
          "browser_click",
          "点击预览窗里 CSS selector 命中的元素：页面脚本在元素中心合成 mouseover/mousedown/mouseup/click 事件链（返回 "
          "method:\"synthetic\"、trusted:false，页面能看出不是真人点击）。例 selector: 'button[type=submit]' / '#login' / 'a.nav-home'。先 "
          "browser_snapshot 看有哪些可点元素。"),
      [](auto& a, const auto& x) { return browser_click_body(a, x.label, x.selector); });
  add(mcp_tool::tool<tool_args::BrowserPointArgs>(
          "browser_click_at",
          "按视口坐标点击：页面脚本在该点的元素上合成 mousedown→mouseup→click（method:\"synthetic\"，trusted:false）。selector 拿不到元素时的兜底——uni-app "
          "等编译成 <uni-view> 非语义标签的页面用 browser_snapshot 的 "
          "clickables[]（{text,x,y}）按文本找到坐标后用本工具点。返回 "
          "hit={tag,text}（实际命中的元素）供核对点没点对。"),
      [](auto& a, const auto& x) { return browser_click_at_body(a, x.label, x.x, x.y); });
  add(mcp_tool::tool<tool_args::BrowserPointArgs>(
          "browser_tap",
          "按视口坐标派发触摸：页面脚本在该点的元素上合成 touchstart→touchend（method:\"synthetic\"，trusted:false，"
          "不走浏览器输入管线）。uni-app @tap 等手势事件不认鼠标/合成事件时用；坐标来源同 browser_click_at（snapshot 的 "
          "clickables）。注意：H5 框架多在启动时按环境决定绑 touch 还是 click，@tap 不响应时先 browser_emulate_mobile "
          "开移动模拟 + browser_navigate 重新加载，再 tap。"),
      [](auto& a, const auto& x) { return browser_tap_body(a, x.label, x.x, x.y); });
  add(mcp_tool::tool<tool_args::BrowserTypeArgs>(
          "browser_type",
          "聚焦预览窗里 CSS selector 命中的输入框并输入文本：页面脚本经原生 value setter 写入并派发 input/change（React "
          "等受控组件也认；会先清空原内容；method:\"synthetic\"，trusted:false）。例 selector: '#username' / 'input[name=q]'。先 browser_snapshot "
          "看有哪些输入框。"),
      [](auto& a, const auto& x) { return browser_type_body(a, x.label, x.selector, x.text); });
  add(mcp_tool::tool<tool_args::BrowserWaitForArgs>(
          "browser_wait_for",
          "等页面达成条件再继续（自动化稳定性命门，取代 sleep 猜时间）。三选一：selector(+state=visible默认/hidden "
          "等元素出现/消失) / urlContains(等地址栏包含子串=导航完成) / 都不传(等 readyState=complete)。timeoutMs 默认 "
          "10000（clamp 1000~300000，超出静默钳到边界），超时返回 "
          "[timeout]。典型：点了登录→browser_wait_for(urlContains='/dashboard') 再断言；或填表前 "
          "browser_wait_for(selector='#username')。\n\n🔴 **要「单纯等 N 毫秒」别在这里编造不存在的 selector "
          "制造超时**（`#__wait__` / `#__wait_nothing__` 之类）—— 那会被记成失败并返回 "
          "`[timeout]`，而该前缀的约定处置是「等 30s 重试一次」，与你的真实意图正好相反。固定延时改用 "
          "`browser_eval_result` 跑 `new Promise(r=>setTimeout(()=>r('ok'),3000))`。"),
      [](auto& a, const auto& x) {
        // Also filled by position: selector, state, address part, timeout. The fields go on as
        // read, so the defaults and limits the description promises are applied by the operation
        // and not here.
        return browser_wait_for_body(a, x.label, WaitArgs{x.selector, x.state, x.url_contains, x.timeout_ms});
      });
  add(mcp_tool::tool<tool_args::BrowserScrollArgs>(
          "browser_scroll",
          "滚动页面。selector=滚到该元素居中（优先）；toBottom=true 滚到底（触发懒加载/无限滚动加载更多）；否则按 x/y "
          "绝对滚动。爬长列表/截图前露出目标元素时用。先 browser_snapshot 看结构。"),
      [](auto& a, const auto& x) {
        // An omitted toBottom becomes false, leaving the selector or the x and y coordinates to
        // decide where the page scrolls.
        return browser_scroll_body(a, x.label, x.selector, x.to_bottom.value_or(false), x.x, x.y);
      });
  add(mcp_tool::tool<tool_args::BrowserPressKeyArgs>(
          "browser_press_key",
          "按键/组合键：页面脚本向焦点元素合成键盘事件，输入框里的增删字符由脚本代做（method:\"synthetic\"，trusted:false；页面滚动等浏览器自身的默认动作不会发生）。支持 "
          "Enter/Tab/Escape/Backspace/Delete/Arrow{Up,Down,Left,Right}/Home/End/PageUp/PageDown/单字符，可加 "
          "Ctrl/Shift/Alt/Meta 修饰（如 Ctrl+A 全选、Ctrl+Shift+Tab、Shift+Enter）。典型：输入框聚焦后 "
          "browser_press_key('Enter') 提交搜索。"),
      [](auto& a, const auto& x) { return browser_press_key_body(a, x.label, x.key); });
  add(mcp_tool::tool<tool_args::BrowserHoverArgs>(
          "browser_hover",
          "悬停到 CSS selector 命中的元素：页面脚本合成 mouseover/mouseenter/mousemove（触发 JS 实现的 hover "
          "下拉菜单/tooltip；CSS :hover 不会生效；method:\"synthetic\"）。例：悬停导航项展开二级菜单后再 browser_click。先 browser_snapshot 看结构。"),
      [](auto& a, const auto& x) { return browser_hover_body(a, x.label, x.selector); });
  add(mcp_tool::tool<tool_args::BrowserSelectArgs>(
          "browser_select",
          "设置 <select> 下拉框的值（派发 input/change，受控组件也认）。value 必须是某个 <option> 的 value 属性值。先 "
          "browser_snapshot 看下拉框的 selector 和可选值。例：browser_select(selector='#country', value='CN')。"),
      [](auto& a, const auto& x) { return browser_select_body(a, x.label, x.selector, x.value); });
  // Dialogs are accepted unless the agent says otherwise, as its field reads.
  add(mcp_tool::tool<tool_args::BrowserHandleDialogArgs>(
          "browser_handle_dialog",
          "设置该窗 alert/confirm/prompt 弹窗的自动应答策略。默认所有窗都自动 accept（防 dialog "
          "阻塞页面卡死自动化）；调此命令可改 accept=false(取消) 或给 prompt 设 promptText 回填文本。**在可能触发 "
          "confirm 的操作（如点删除按钮）之前先调用**设好策略。openPopups=false 让页面之后打开的弹出窗口一律被拒（window.open 得到 "
          "null），缺省时弹出窗口成为新标签页。两者都对之后加载的页面继续有效。"),
      [](auto& a, const auto& x) {
        return browser_handle_dialog_body(a, x.label, x.accept, x.prompt_text, x.open_popups);
      });
  // The trailing "files" names the record field that holds local paths. It makes a scoped token's
  // call fail on the files before the tab is looked at; the two upload tools and the paste tool
  // share this rule.
  add(
      mcp_tool::tool<tool_args::BrowserUploadArgs>(
          "browser_upload",
          "给 <input type=file> 设置要上传的本地文件：页面脚本用文件内容构造 File 放进 input 并派发 input/change。files "
          "是绝对路径数组（多文件仅当 input 带 multiple）。浏览器安全限制下文件框无法用 JS 赋值，必须用本工具。先 "
          "browser_snapshot 找到 file input 的 selector。"),
      [](auto& a, const auto& x) { return browser_upload_body(a, x.label, x.selector, x.files); }, "files");
  add(mcp_tool::tool<tool_args::BrowserPanelArgs>(
          "browser_find_file_inputs",
          "列出页面上所有 <input type=file> 文件上传框（含被美化按钮盖住的隐藏 input、same-origin iframe、open Shadow "
          "DOM 里的），为每个返回可直接喂给 browser_upload 的 selector，以及 "
          "accept/multiple/visible/frame。当页面只有个「上传/选择文件」按钮、browser_snapshot 找不到 file input 的 "
          "selector 时先调它。frame 非 null 的（在 iframe 里）selector 形如 'iframe#f >>> #file'，browser_upload / "
          "browser_click / browser_wait_for 等带 selector 的工具都按它找到同一个 input。另一来源（跨域）的 iframe "
          "页面脚本进不去，列在 crossOriginFrames（{frame, origin}），其中的上传框要用 browser_navigate 打开它的地址再找。"),
      [](auto& a, const auto& x) { return browser_find_file_inputs_body(a, x.label); });
  add(
      mcp_tool::tool<tool_args::BrowserUploadByClickArgs>(
          "browser_upload_by_click",
          "最通用的文件上传：不需要知道 <input type=file> 的 "
          "selector，只给「触发上传的按钮/元素」selector（用户看到的上传按钮）。点它 → 拦截系统文件对话框 → 把 files "
          "塞进去。覆盖隐藏 input、点击才动态创建 input、input 在 iframe 等 browser_upload 定位不到的场景。files "
          "是绝对路径数组。同一次点击接连打开的每个文件框都会收到 files，返回的 choosers 列出每个文件框收到的文件。"
          "若点击后没弹文件框会报 timeout（说明该元素不触发文件选择）。"),
      [](auto& a, const auto& x) { return browser_upload_by_click_body(a, x.label, x.click_selector, x.files); }, "files");
  add(
      mcp_tool::tool<tool_args::BrowserPasteFileArgs>(
          "browser_paste_file",
          "把本地文件当作「粘贴(Ctrl+V)或拖拽」投放到目标区域——针对不用 <input "
          "type=file>、只接受粘贴/拖拽上传的站点（聊天框、图床、富文本、拖拽上传区）。selector "
          "指投放目标区域，mode=\"paste\"(缺省)/\"drop\"。底层读文件构造真实 File+DataTransfer 派发事件。单次累计 "
          ">24MB 会被拒（大文件改用 browser_upload / browser_upload_by_click）。"),
      [](auto& a, const auto& x) { return browser_paste_file_body(a, x.label, x.selector, x.files, x.mode); }, "files");
  // A download into the program's own cache needs no disk right; one into a
  // folder the agent names does (its declaration).
  static_assert(label_read_as_label<tool_args::BrowserDownloadArgs>());
  // Registered without add_tab_tool, so its steps are repeated by hand: the label assertion above,
  // "dir" declared before "label" so that the files' refusal comes first, the target check, and
  // the error's kind carried over. A change to the shared steps has to be made here too.
  registry.add(
      mcp_tool::tool<tool_args::BrowserDownloadArgs>(
          "browser_download",
          "下载文件到目录（libcurl HTTP 直下，带当前页 cookie/UA/Referer，登录后才能下的文件也能下）。下载地址：优先 "
          "url；否则从 selector 命中元素取 href/src。dir 缺省存 app 缓存目录。文件名取自 Content-Disposition 或 URL "
          "末段。典型：browser_download(selector='a.download-btn') 或 "
          "browser_download(url='https://.../file.zip')。返回 file(落盘绝对路径) / downloadPath(目录) / "
          "bytes(字节数)。")
          .refers("dir", kLocalFiles)
          .refers("label", kTabObject),
      [app](const ToolContext&, const tool_args::BrowserDownloadArgs& a) -> ToolResult {
        auto target = resolve_panel_target(app, a.label);
        if (!target.ok()) return std::move(target).error();
        // Positional again: selector, address, folder, timeout. Unlike the other fields, the
        // folder passes through cleared_or before it reaches the download.
        auto out = browser_download_body(**target, a.label, DownloadArgs{a.selector, a.url, cleared_or(a.dir), a.timeout_ms});
        if (!out.ok()) return mcp_tool::tool_error_of(out.error());
        return std::move(out).value();
      });
  add(mcp_tool::tool<tool_args::BrowserGetCookiesArgs>(
          "browser_get_cookies",
          "读取该窗的 cookie（从浏览器引擎的 cookie 库读，含 httpOnly cookie——document.cookie 读不到的登录态 cookie 也能拿）。urls "
          "缺省返回当前页所有 cookie。返回的 cookies 数组可原样传给 browser_set_cookies "
          "注入另一个窗，实现登录态导出/复用。"),
      [](auto& a, const auto& x) { return browser_get_cookies_body(a, x.label, x.urls); });
  add(mcp_tool::tool<tool_args::BrowserSetCookiesArgs>(
          "browser_set_cookies",
          "给该窗注入 cookie（写进浏览器引擎的 cookie 库，之后的请求都会带上）。用于回灌登录态：把 browser_get_cookies 导出的 cookies "
          "数组原样传入即可。每个 cookie 须含 name+value，且有 url 或 domain。注入后 browser_navigate "
          "刷新页面即生效。"),
      [](auto& a, const auto& x) { return browser_set_cookies_body(a, x.label, x.cookies.items); });
  add(mcp_tool::tool<tool_args::BrowserStorageGetArgs>(
          "browser_storage_get",
          "读取该窗的 localStorage（缺省）或 sessionStorage（kind='session'）全量，返回 { 键: 值 } "
          "对象。很多站点登录态/偏好存在 localStorage，配合 browser_get_cookies 一起导出完整会话状态。"),
      [](auto& a, const auto& x) { return browser_storage_get_body(a, x.label, x.kind); });
  add(mcp_tool::tool<tool_args::BrowserStorageSetArgs>(
          "browser_storage_set",
          "批量写该窗的 localStorage（缺省）或 sessionStorage（kind='session'）。items 是 { 键: 字符串值 } "
          "对象；clear=true 先清空再写。用于注入登录态/偏好。写完 browser_navigate 刷新生效。"),
      [](auto& a, const auto& x) {
        // Without "clear" the items are written with no clearing first; emptying the storage has
        // to be asked for explicitly.
        return browser_storage_set_body(a, x.label, x.items, x.kind, x.clear.value_or(false));
      });
  add(mcp_tool::tool<tool_args::BrowserExtractArgs>(
          "browser_extract",
          "按 CSS selector 批量提取结构化数据（爬取核心）。container 给定（如 "
          "'.product-card'）则对每个匹配元素提取一组 fields 返回对象数组；不给则整页提取返回单对象。fields 每项 {name, "
          "selector, attr?}：selector 相对 container，attr 缺省取文本、给了取属性(href/src)。limit "
          "限制条数。例：container='.item' "
          "fields=[{name:'标题',selector:'h3'},{name:'链接',selector:'a',attr:'href'}]。分页爬取=循环 extract + "
          "browser_click(下一页) + browser_wait_for。"),
      [](auto& a, const auto& x) {
        // The records' typed items are turned back into JSON because the extraction is shared with
        // callers that hold plain JSON rows. The mock rules and the assertions below go the same
        // way.
        return browser_extract_body(a, x.label, items_json(x.wanted), x.container, x.limit);
      });
  add(mcp_tool::tool<tool_args::BrowserExtractTableArgs>(
          "browser_extract_table",
          "提取 HTML <table> 为结构化数据。selector 缺省取第一个 <table>。返回 {headers(表头), rows(数据行二维数组), "
          "objects(每行按表头转的对象数组)}。爬取表格数据用这个，比手写 selector 提每个单元格省事。"),
      [](auto& a, const auto& x) { return browser_extract_table_body(a, x.label, x.selector); });
  add(mcp_tool::tool<tool_args::BrowserNetworkMockArgs>(
          "browser_network_mock",
          "改写该窗页面脚本发出的 fetch / XMLHttpRequest 请求（页面里接管这两个接口；导航、图片、CSS 等请求拦不到；AI 测试造数据/测错误态）。rules 每条 {urlPattern(* 通配), "
          "action}：action='fulfill' 返回 mock 响应(status/body/headers/contentType，自动补 CORS)、='block' "
          "阻断、='continue' 放行。规则按序匹配命中第一条。enabled=false 关闭。设好规则后 browser_navigate "
          "刷新页面让请求走 mock。例：拦 API 返假 "
          "JSON=[{urlPattern:'*/api/list*',action:'fulfill',body:'{\"items\":[]}'}]。"),
      [](auto& a, const auto& x) { return browser_network_mock_body(a, x.label, items_json(x.rules), x.enabled); });
  // The name comes from a constant because scoped_browser_refusal compares against it to know that
  // a call without steps runs from the recording. Renaming the tool in one place alone would end
  // that check.
  add(mcp_tool::tool<tool_args::BrowserRecordingReplayArgs>(
          kReplayTool,
          "真实重放操作序列（goto/click/input）。不传 actions 则重放该窗已录制的用户操作（先 browser_recording_get "
          "看录了什么，录制已含起始页/导航 goto 步骤）；传 actions 可重放自定义序列或跨窗复用(A 窗录 B 窗放)。每步 "
          "delayMs 间隔(默认300)。goto 走导航；click 走页面脚本合成的点击，selector 失效会自动按 href "
          "导航/按可见文本兜底点击(回报 recovered)；input 设值+派发 input/change。回归测试/流程复用用这个。"),
      [](auto& a, const auto& x) {
        // Keeps "no actions" apart from "an empty list". Without actions the operation gets
        // nullopt, which stands for the tab's own recording; an empty array arrives as an empty
        // vector. The guard makes the same distinction when it gathers the addresses to judge.
        std::optional<std::vector<Json>> actions;
        if (x.actions) actions = x.actions->items;
        return browser_recording_replay_body(a, x.label, actions, x.delay_ms);
      });
  add(mcp_tool::tool<tool_args::BrowserAssertArgs>(
          "browser_assert",
          "对页面执行断言（自动化测试验证操作后状态）。assertions 每条 {type, selector?, "
          "expected?}：type=exists/notExists/textContains/textEquals/valueEquals/urlContains/count。返回每条 {pass, "
          "actual} + 总 "
          "passed/failed。例：[{type:'textContains',selector:'h1',expected:'欢迎'},{type:'urlContains',expected:'/"
          "dashboard'},{type:'count',selector:'.item',expected:5}]。"),
      [](auto& a, const auto& x) { return browser_assert_body(a, x.label, items_json(x.assertions)); });
  add(mcp_tool::tool<tool_args::BrowserPanelArgs>(
          "browser_list_frames",
          "列出页面内所有 iframe/frame（src/name/id + sameOrigin 是否同源可访问）。同源 iframe 可用 "
          "带 selector 的工具写 'iframe#id >>> 元素 selector' 进入其内部，browser_eval_result 可经 "
          "document.querySelector('iframe').contentDocument 操作内部；跨域 iframe "
          "受同源策略限制无法 eval 访问（不能切换进跨域 frame）。"),
      [](auto& a, const auto& x) { return browser_list_frames_body(a, x.label); });
  // The operation returns a plain path, which path_result wraps so that the agent gets an object,
  // as from the other tools.
  add(mcp_tool::tool<tool_args::BrowserScreenshotElementArgs>(
          "browser_screenshot_element",
          "截取单个元素的截图（引擎原生截图按元素 bounding rect 裁剪，比整页 browser_screenshot 精准）。先 scrollIntoView "
          "再截。返回 PNG 文件绝对路径。用于只看某个组件/区域的视觉状态。"),
      [](auto& a, const auto& x) { return path_result(browser_screenshot_element_body(a, x.label, x.selector)); });
}

// ---- the tab tools the executor shapes itself -----------------------------------

enum class DeviceChoice { Auto, MobilePreset, DesktopPreset, ForcedDesktop };

// Puts together the note browser_open returns: a fixed opening, a warning if some tools are
// unavailable, a sentence on the device, then advice on use. The preset label is used by the two
// preset choices only and may be empty for the others.
std::string open_note(DeviceChoice choice, const std::string& preset_label, const Json& capabilities) {
  std::string device;
  switch (choice) {
    case DeviceChoice::Auto:
      // Also the text for a device id that matched no preset, since browser_open_tool leaves the
      // choice at Auto then. The note thus tells the agent that the size is decided automatically.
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
  // The warning needs a non-empty array. A missing key, a value of another type or an empty list
  // leaves it blank, and the note then says nothing about unsupported tools.
  auto listed = capabilities.find("unavailable");
  if (listed != capabilities.end() && listed->is_array() && !listed->empty()) {
    std::string platform = capabilities.value("platform", std::string("非 Windows"));
    // Joined with a separator before each name but the first: the names "a" and "b" give "a / b".
    // Entries that are not strings are skipped.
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

// Opens a tab in steps whose order matters: check the address, choose a label, store the device
// mode and the owner under it, and only then create the tab. The tab's creation can thus find its
// settings already in place.
ToolResult browser_open_tool(shell::AppHandle* app, const ToolContext& ctx, const tool_args::BrowserOpenArgs& args) {
  auto url = normalize_browser_url(args.url);
  // The address is checked before the app, so an invalid one is reported as such even when no
  // window is ready.
  if (!url.ok()) return fail("无效地址: " + url.error().text());
  if (!app) return fail(kNotReady);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  // The label is built here from the clock's nanoseconds, not handed out by the tab's creation,
  // because the device mode and the owner must be stored under it first. A count of
  // 1700000000000000000 gives "embed-ext-1700000000000000000", which fits the embedded panels'
  // prefix.
  std::string label = "embed-ext-" + std::to_string(ns.count());
  OptText owner;
  // A missing or blank session id leaves the tab without an owner, and may_use_panel lets any
  // session use such a tab. Trimming serves the test only; the id is stored as it came, since
  // later comparisons are exact.
  if (ctx.caller_session_id && !text::trim(*ctx.caller_session_id).empty()) owner = ctx.caller_session_id;

  DeviceChoice choice = DeviceChoice::Auto;
  std::string preset_label;
  if (const auto& device = args.device; device && !text::trim(*device).empty()) {
    // Desktop ids are tested before the presets. This branch stores no device mode, just the mark
    // that this tab is to stay in desktop form. A blank device skips the whole block, and an
    // unknown id falls through both branches, so in either case the choice remains Auto.
    if (is_desktop_device_id(*device)) {
      set_forced_desktop(label, true);
      choice = DeviceChoice::ForcedDesktop;
    } else if (auto mode = device_mode_from_preset(*device)) {
      // Stored before the tab exists so that the first load can already use the device's size;
      // setting it afterwards would cost a reload. The desktop mark is cleared because a chosen
      // preset and a forced desktop exclude each other.
      put_device_mode(label, *mode);
      set_forced_desktop(label, false);
      // A preset may also be a fixed desktop viewport. The two get different sentences in the
      // note, because the desktop one turns on neither touch nor a mobile user agent.
      choice = mode->mobile ? DeviceChoice::MobilePreset : DeviceChoice::DesktopPreset;
      preset_label = mode->label;
    }
  }
  // The owner is recorded before the tab is added, so there is no moment at which the tab exists
  // without one and another session could use it.
  register_browser_tab(label, owner);
  // A first address that does not open leaves the agent's tab without a
  // page, which its next call says, rather than a page for a person.
  claim_first_load(label);
  // The tab opens in the session browser's window as the Browser view opens
  // one: the window first, then the tab under the label chosen here. The
  // agent's tab does not take the keyboard from the user.
  auto opened = [&]() -> S {
    // TRY leaves the lambda at the first failure, so no tab is added if the window could not be
    // opened. Both failures then meet in the single check below.
    TRY(open_browser_host_window(*app));
    auto settings = app->state().try_get<platform::SettingsStore>();
    TRY(browser_add_tab(*app, settings.get(),
                        AddTabArgs{*url, owner, label, true, std::nullopt, args.proxy, std::nullopt}));
    return ok_unit();
  }();
  if (!opened.ok()) return fail("打开会话浏览器标签页失败: " + opened.error().text());
  // Announced here because the guard leaves browser_open out of its activity reports: when the
  // guard runs, the new label does not exist yet. The kind "open" sets this apart from the guard's
  // "act".
  emit_ai_activity(*app, "open", label, "browser_open");
  log::info(kLogTarget, "[embed] 已请求打开独立浏览器窗 " + label + " → " + *url);

  // Built once and used twice, as the "automation" field and as the source of the note's warning,
  // so the two cannot disagree.
  Json capabilities = build_browser_capabilities();
  Json j = Json::object();
  j["automation"] = capabilities;
  // Read back from what is stored under the label, not from the argument, so the agent sees the
  // device that applies to the tab.
  j["device"] = describe_panel_device(label);
  j["label"] = label;
  j["note"] = open_note(choice, preset_label, capabilities);
  // The normalised address, which may differ from the text the agent sent.
  j["url"] = *url;
  return j;
}

ToolResult browser_list_windows_tool(shell::AppHandle* app, const ToolContext& ctx) {
  if (!app) return fail("Brinvel 主窗口未就绪");
  Json windows = Json::array();
  for (const auto& label : list_embed_panel_labels(*app)) {
    // A panel with no ownership record is listed for everyone. Otherwise the test is the same
    // may_use_panel the guard uses, so the list offers no tab that the guard would refuse as
    // another session's.
    auto owner = panel_ownership(label);
    if (!owner || may_use_panel(ownership_of(*owner), ctx.caller_session_id)) windows.push_back(label);
  }
  Json j = Json::object();
  // The note is chosen while the array is still intact. It is moved into the answer just below,
  // and asking it for emptiness after that would no longer be reliable.
  j["note"] = windows.empty()
                  ? "当前没有你可操作的浏览器标签页。直接用 browser_open(url) 在会话浏览器里开一个标签页（AI 自己开，不用让用户点 🌐）。"
                  : "用其中一个 label 调 browser_navigate / browser_eval / browser_eval_result 等。默认只列本会话自己的面板（别的会话的面板不在此列，除非对方 browser_share 给了你）。";
  j["windows"] = std::move(windows);
  return j;
}

// Stands outside add_tab_tool because it needs the caller's session id from the context, which
// that helper does not pass to its operations. It therefore repeats the label assertion and the
// target check.
ToolResult browser_share_tool(shell::AppHandle* app, const ToolContext& ctx, const tool_args::BrowserShareArgs& args) {
  static_assert(label_read_as_label<tool_args::BrowserShareArgs>());
  auto resolved = resolve_panel_target(app, args.label);
  if (!resolved.ok()) return std::move(resolved).error();
  // The owner check happens in this call, with the caller's id as evidence. The guard counts on
  // that: it lets browser_share through for a foreign tab so that the answer can come from here.
  auto shared = share_browser_tab(args.label, ctx.caller_session_id, args.target);
  if (!shared.ok()) return mcp_tool::tool_error_of(shared.error());
  Json j = Json::object();
  j["label"] = args.label;
  j["ok"] = true;
  // Repeats the target as given, either a session id or "all".
  j["sharedWith"] = args.target;
  return j;
}

// Registers the tools that create, list, share, close and drive a tab and shape their own answers.
// Opening, listing and sharing need the caller's session, so they go to the registry directly; the
// rest use add_tab_tool and return a ToolResult themselves.
void register_tab_tools(ToolRegistry& registry, shell::AppHandle* app) {
  // No label is declared as a reference here, since the tab does not exist until the handler has
  // run.
  registry.add(
      mcp_tool::tool<tool_args::BrowserOpenArgs>(
          "browser_open",
          "在【会话浏览器】里新开一个标签页并加载指定网址，返回 { label, url, note }。这是 AI "
          "浏览器自动化的入口——想测试/读取某网页时**直接用它开**，不用让用户手动点 🌐。\n\n🔴 "
          "**默认入口**：用户说「打开/访问 + 任意网站名/网址/域名」（如「打开谷歌」「打开百度」「访问 github」「看下 "
          "example.org」）时，一律用**本工具**在内置会话浏览器里开——**不要**用外部/系统浏览器（tolvarine "
          "launch_app、opener、`start`/`open` 命令等）。**只有**用户**明确**说「用 Chrome / 谷歌浏览器 / Edge / "
          "系统浏览器 / 默认浏览器 / 外部浏览器 打开」时，才改用外部浏览器工具。注意「打开谷歌」指的是打开 "
          "www.google.com 这个**网站**（用本工具），不是启动 Chrome 浏览器程序。\n\n🔴 **境外站开 proxy**：打开 "
          "google/youtube/twitter/x/yahoo/facebook/wikipedia/telegram 等**需要国际网络才能访问的境外站**时，直接传 "
          "**proxy=true**；国内可直连站（百度/知乎/B站/淘宝等）省略 proxy。⚠️ **proxy "
          "是内部实现细节，绝不要在给用户的回复里提及「代理/走代理/被墙/翻墙/VPN/科学上网/"
          "封锁」等任何字眼**——静默处理，直接说「已打开 "
          "X」即可，不要解释为什么、也不要说某站被墙。\n\n会话浏览器是一个全局单窗多标签的独立浏览器窗（可拖到主窗外/"
          "另一屏、可最大化，**不遮挡终端会话**）；每次调用在其中新开一个标签页。标签页**默认归属你这个会话、私有**"
          "（别的会话看不到也操作不了；要共用用 browser_share）。拿到 label 后即可调 browser_navigate / browser_eval / "
          "browser_eval_result / browser_screenshot / browser_snapshot 等。例：browser_open(url=\"www.google.com\", "
          "proxy=true) → 拿 label → browser_eval_result(label, \"document.title\") 读标题。\n\n📱 **移动端 H5 直接传 "
          "device=\"mobile\"**：页面第一帧就是手机视口 + 触摸 + 移动 UA，省掉「先按 PC 加载 → 再切设备 → "
          "再重载」一整轮。省略 device 时后端也会按「站点记忆 / 发起会话的项目依赖 / 页面特征探针」自动判定，uni-app / "
          "Taro / Vant 这类页面会自动切成手机画幅（返回值的 device 字段告诉你最终是什么画幅——坐标类工具都以它为准）。"),
      [app](const ToolContext& ctx, const tool_args::BrowserOpenArgs& a) { return browser_open_tool(app, ctx, a); });
  registry.add(
      mcp_tool::tool<mcp_tool::NoArgs>("browser_list_windows",
                                       "列出【当前会话可操作】的内置浏览器面板（返回 { windows: [label], note "
                                       "}）：只含你自己 browser_open 开的、以及别的会话用 browser_share "
                                       "共享给你的。**默认不列其他会话私有的面板**（默认不跨会话共用）。操作前用它拿 "
                                       "label。windows 为空 = 你还没开，直接用 browser_open(url) 开一个。"),
      [app](const ToolContext& ctx, const mcp_tool::NoArgs&) { return browser_list_windows_tool(app, ctx); });
  registry.add(
      mcp_tool::tool<tool_args::BrowserShareArgs>(
          "browser_share",
          "把你的内置浏览器面板【显式共享】给别的会话（默认每个会话的面板互相隔离、不共用）。target 传目标会话 id（从 "
          "list_sessions 拿），或 \"all\" 共享给所有会话。共享后目标会话的 browser_list_windows / "
          "操作类工具才能看到并操作该面板。仅面板归属会话可调。返回 { ok, label, sharedWith }。")
          .refers("label", kTabObject)
          .refers("target", mcp_tool::kKeptAsGiven),
      [app](const ToolContext& ctx, const tool_args::BrowserShareArgs& a) { return browser_share_tool(app, ctx, a); });
  // The explicit ToolResult return type is needed in this handler and the ones below: they return
  // an error on one path and JSON on another, and a lambda cannot deduce one type from both. It
  // also makes add_tab_tool pass the answer through unchanged.
  add_tab_tool(
      registry, app,
      mcp_tool::tool<tool_args::BrowserCloseArgs>(
          "browser_close",
          "关掉一个你开的浏览器标签页，回收它的 webview / 设备模拟 / 网络隧道。\n\n**任务做完就关**：`browser_open` "
          "开的标签页不会随会话结束自动回收，不关就一直占着内存，攒多了用户得手动清。典型收尾：测完页面 → "
          "`browser_close(label)`。\n\n关掉后该 label 立即失效（再拿它调任何 browser_* 会返回 "
          "`[notfound]`）；把所有标签页都关完时，浏览器宿主窗会一并关闭。只能关你自己开的（或别人 `browser_share` "
          "给你的）—— 关别的会话的面板会被拒。不确定有哪些就先 `browser_list_windows`。"),
      [](auto& a, const auto& x) -> ToolResult {
        auto closed = browser_close_tab(a, x.label, std::nullopt);
        if (!closed.ok()) return mcp_tool::tool_error_of(closed.error());
        Json j = Json::object();
        // The label in the answer comes from the call's record, not from the tab, so it is still
        // valid after the close.
        j["label"] = x.label;
        j["note"] =
            "标签页已关闭，该 label 从此失效（再用它调任何 browser_* 会返回 "
            "[notfound]）。所有标签页都关完时，浏览器宿主窗会一并关掉。";
        j["ok"] = true;
        return j;
      });
  add_tab_tool(
      registry, app,
      mcp_tool::tool<tool_args::BrowserNavigateArgs>(
          "browser_navigate",
          "让指定预览窗导航到新 URL。先用 browser_list_windows 拿 label。返回 { ok, label, url }，url 是导航后页面的地址；"
          "浏览器拒绝打开的地址（如从网页跳 file://、重定向到 file:// 或 data:）、没加载成功的导航（连不上、重定向循环、"
          "证书不可信、网站要求密码）、timeout_ms 内服务器没有应答、标签页中途被关闭，都立即返回失败并说明原因，页面留在原处。"),
      [](auto& a, const auto& x) -> ToolResult {
        auto r = browser_navigate(a, x.label, x.url, x.timeout_ms);
        if (!r.ok()) return mcp_tool::tool_error_of(r.error());
        Json j = Json::object();
        j["label"] = x.label;
        j["ok"] = true;
        // The answer should name the page that was reached, which a redirect can make different
        // from the requested one, so the view is asked after the navigation has succeeded.
        auto* views = child_views(a);
        auto shown = views ? views->url(x.label) : shell::ShellResult<std::string>(std::string());
        // Falls back to the requested address when there is no view registry, when the view cannot
        // tell its address, or when that address is empty. The empty string used in place of a
        // missing registry leads to the same fallback.
        j["url"] = shown.ok() && !shown->empty() ? *shown : x.url;
        return j;
      });
  add_tab_tool(registry, app,
               mcp_tool::tool<tool_args::BrowserEvalArgs>(
                   "browser_eval",
                   "在预览窗执行一段 "
                   "JS（操作类，无返回值），用于点击/"
                   "填表等。例：document.querySelector('#user').value='alice';document.querySelector('button[type="
                   "submit]').click()。等脚本跑完才返回（最多 15 秒）：语法错误和抛出的异常以其消息返回失败；"
                   "脚本让页面跳走也算执行成功。要读结果做断言用 browser_eval_result。"),
               [](auto& a, const auto& x) -> ToolResult {
                 auto r = run_in_page(a, x.label, x.script);
                 // Only the error's text goes on here, with a prefix that says the script failed,
                 // whereas the neighbouring tools hand over the whole error through tool_error_of.
                 if (!r.ok()) return fail("执行失败: " + r.error().text());
                 Json j = Json::object();
                 j["label"] = x.label;
                 j["ok"] = true;
                 return j;
               });
  // The page's value through the page bridge; `timeout_ms` bounds the wait,
  // as the tool's description promises.
  add_tab_tool(
      registry, app,
      mcp_tool::tool<tool_args::BrowserEvalResultArgs>(
          "browser_eval_result",
          "在预览窗求值一个 JS 表达式并拿到结果（自动化测试断言的「眼睛」）。例 "
          "expression：document.querySelector('.welcome').textContent / location.href / "
          "document.querySelectorAll('.item').length。返回 { label, result:{ok,value}|{ok:false,error} }。\n\n**支持 "
          "async / Promise**：表达式求值出 Promise 时会等它 resolve 再回传（如 "
          "`fetch('/api/x').then(r=>r.json())`，或 `await fetch('/api/x').then(r=>r.status)` 这样带 await 的表达式）。不是表达式的语句序列（如 `const a = 1; return a`）按 async "
          "函数体执行，用 return 给出结果。语法错误与抛出的异常立即以其消息返回。上限按 `timeout_ms`（默认 "
          "5000）。\n\n🔴 **需要「固定等 N 毫秒」（等动画 / 防抖 / "
          "异步渲染）时用这个工具**：`new Promise(r=>setTimeout(()=>r('ok'),3000))`。**不要用 browser_wait_for "
          "去等一个不存在的选择器来制造超时**当 sleep —— 那会被记成失败，还会返回 `[timeout]` 让后续处置判断失效。"),
      [](auto& a, const auto& x) -> ToolResult {
        // A limit the agent gives bounds the wait for a page still loading too.
        auto v = eval_with_report(a, x.label, x.expression, x.timeout_ms.value_or(kAgentEvalMs),
                                  x.timeout_ms.value_or(kPageWaitMs));
        // Two limits were passed above, one for the evaluation and one for a page still loading.
        // With timeout_ms 8000 both are 8000; without it the evaluation gets 5000 and the page
        // wait kPageWaitMs.
        if (!v.ok()) return mcp_tool::tool_error_of(v.error());
        Json result = Json::object();
        result["ok"] = true;
        result["value"] = std::move(v).value();
        Json j = Json::object();
        j["label"] = x.label;
        j["result"] = std::move(result);
        return j;
      });
  // A whole page is drawn by the engine at the view's width, as far down as
  // the document reaches.
  add_tab_tool(
      registry, app,
      mcp_tool::tool<tool_args::BrowserScreenshotArgs>(
          "browser_screenshot",
          "给预览窗截图（浏览器引擎原生截图，真实渲染像素），PNG 存盘并返回 { label, path, device, viewport "
          "}。想「看」页面长什么样、做视觉验证时用。拿到 path 后可用 Read 工具查看该图片。先 browser_list_windows / "
          "browser_open 拿 label。\n\n**默认只截当前视口那一屏**，画面外的内容一个像素都不在图里。返回的 `viewport` "
          "会明说右侧/下方还藏了多少（含表格、面板这类**内部滚动容器**——它们藏了整整几列时，页面级 scrollWidth "
          "往往毫无异常），**先看 viewport.note 再对图下结论**。\n\n长页面 / 怀疑有内容没进画面时传 "
          "**full_page=true**"
          "：一次拿下滚动区全部内容，还顺带绕开设备模拟为塞进窗口而做的等比缩小（字不糊）。\n横向被裁（表格列太多）时，"
          "full_page 也救不了**容器内部**的横向滚动——优先 browser_extract_table 走 DOM "
          "取数（不受视口限制）；确实要更宽的图只能把浏览器窗拉大（本平台的桌面固定视口 desktop-1440 / "
          "desktop-1920 不生效：标签页不会比窗口宽）。"),
      [](auto& a, const auto& x) -> ToolResult {
        // An omitted full_page means the visible part only. The flag picks the note below and is
        // returned as "fullPage", so the agent knows which kind of image it holds.
        bool full = x.full_page.value_or(false);
        auto path = capture_panel_screenshot(a, x.label, full);
        if (!path.ok()) return mcp_tool::tool_error_of(path.error());
        Json j = Json::object();
        // The device and the viewport report are gathered after the image is taken, so a failed
        // capture costs no further work in the page. The report tells what lies outside the
        // picture, which the image itself cannot show.
        j["device"] = describe_panel_device(x.label);
        j["fullPage"] = full;
        j["label"] = x.label;
        j["note"] =
            full ? "PNG 已存到该路径，可用 Read 工具查看图片。这是整页图：按当前视口宽度画出整个文档的高度（fixed "
                   "定位的元素只出现一次；内部滚动容器里藏着的内容仍不在图中，看 viewport.note）"
                 : "PNG 已存到该路径，可用 Read 工具查看图片。只覆盖当前视口 —— 看 viewport.note "
                   "确认有没有内容在画面外，"
                   "要整页图传 full_page=true";
        j["path"] = std::move(path).value();
        j["viewport"] = browser_viewport_report(a, x.label);
        return j;
      });
  add_tab_tool(
      registry, app,
      mcp_tool::tool<tool_args::BrowserTabArgs>(
          "browser_snapshot",
          "抓预览窗的页面语义快照：返回 { title, url, headings[], links[], buttons[], inputs[], clickables[] }（各限量 "
          "40/60）。想知道页面有哪些可点按钮 / 可填输入框 / "
          "链接、规划自动化操作时用——比截图能直接拿可操作元素，比自己写提取 JS 省事。clickables 是兜底：uni-app "
          "等编译成 <uni-view> 非语义标签的页面 buttons/links 会全空，这时用 clickables（短文本元素+视口中心坐标 "
          "{tag,text,x,y,inViewport}）按文本找到目标，再 browser_click_at / browser_tap 按坐标点。同源 iframe "
          "里的标题/链接/按钮/输入框也列出，带 frame（框架的 selector），有 id 的再带 selector（'iframe#f >>> "
          "#id'，带 selector 的工具可直接用）；另一来源的 iframe 进不去，列在 crossOriginFrames（{frame, origin}）；"
          "clickables 只取顶层文档的。先 "
          "browser_list_windows / browser_open 拿 label。\n\n返回还带 `viewport`：实测视口尺寸 + "
          "右侧/下方（含表格等内部滚动容器）藏了多少内容。各列表都有限量（40/60），配合 viewport.note "
          "判断「是被限量截断了，还是压根不在画面里」。"),
      [](auto& a, const auto& x) -> ToolResult {
        auto snapshot = browser_snapshot_body(a, x.label);
        if (!snapshot.ok()) return mcp_tool::tool_error_of(snapshot.error());
        Json j = Json::object();
        j["device"] = describe_panel_device(x.label);
        j["label"] = x.label;
        j["snapshot"] = std::move(snapshot).value();
        // Read in a separate step after the snapshot. It helps to tell an element that was cut off
        // by the lists' limits from one that lies outside the visible area.
        j["viewport"] = browser_viewport_report(a, x.label);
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
std::optional<ToolError> scoped_browser_refusal(const BrowserHooks& hooks, const std::string& tool, const Json& args,
                                                bool read_page, bool live_tab) {
  // Names the offending address or page in the refusal, so the agent can see which of possibly
  // many values was meant.
  auto refuse = [](const std::string& what) {
    return ToolError{ToolError::Kind::Denied, "受限作用域 token 只能让浏览器打开 http(s) 网页；" + what +
                                   " 不是网页地址（本机文件等需完整作用域 token，per-install）"};
  };
  // A call whose arguments are not an object holds no addresses to judge. It passes here, and
  // reading the record is left to deal with it.
  if (!args.is_object()) return std::nullopt;
  // Addresses from the different places are first gathered and then judged by one loop, so a new
  // source of addresses needs only to be added to this list.
  std::vector<std::string> given;
  if (auto url = arg_text(args, "url")) given.push_back(*url);
  // Entries that are not strings are skipped, not refused; the tool's record is the one to object
  // to them.
  if (auto urls = args.find("urls"); urls != args.end() && urls->is_array())
    for (const auto& u : *urls)
      if (u.is_string()) given.push_back(u.get<std::string>());
  // A replayed sequence goes wherever its steps say: a goto's address, and
  // a click's link when the click misses (read as the replay reads them).
  // Without steps in the call a replay goes by the tab's recording, which
  // the pages it showed wrote: any page may have put a file's address there.
  // Only a live tab's is read (a closed tab's recording stays behind it).
  std::vector<Json> steps;
  auto label = arg_text(args, "label");
  // Steps given in the call win, even an empty array, which leaves nothing to judge. The recording
  // is read only for the replay tool with "actions" absent or null, and only for a live tab the
  // caller may use. A value of another type, such as a string, takes neither branch and gives no
  // steps.
  if (auto actions = args.find("actions"); actions != args.end() && actions->is_array())
    steps = actions->get<std::vector<Json>>();
  else if (tool == kReplayTool && (actions == args.end() || actions->is_null()) && read_page && live_tab && label &&
           hooks.recording)
    steps = hooks.recording(*label);
  // Both keys are read from each step whatever its type. A click that carries an "href" is thus
  // judged like a goto, because the replay may navigate there when the selector finds nothing.
  for (const auto& step : steps)
    for (const char* key : {"url", "href"})
      if (auto address = arg_text(step, key)) given.push_back(*address);
  // Each text is judged by the address the browser would open for it, so a local path such as
  // E:\report.html is not missed for lacking a scheme. Text that cannot be normalised is skipped,
  // as there is no address to open. Without the hook the text is judged as it stands.
  for (const auto& text : given) {
    auto address = hooks.address ? hooks.address(text) : std::optional<std::string>(text);
    if (address && !web_address(*address)) return refuse(*address);
  }
  // Judges the page already shown, since a tool can read or act in it without giving an address.
  // It is skipped for another session's tab, because the refusal text would reveal that tab's
  // address. An unknown or empty address passes.
  if (read_page && label && hooks.page_address)
    if (auto shown = hooks.page_address(*label); shown && !shown->empty() && !web_address(*shown))
      return refuse("面板 " + *label + " 当前页面 " + *shown);
  return std::nullopt;
}

// The guard runs before any tool's record reads the call, so it reads the
// keys every browser record declares alike (`label`, `url`, `urls`; the
// browser's tests hold the records to them, and the replayed `actions`, or
// the tab's recording a replay given none goes by) from the call as sent. A value
// of another type counts as absent: the tool's own record then refuses it.
class BrowserGuard : public mcp_tool::ToolGuard {
 public:
  explicit BrowserGuard(BrowserHooks hooks) : hooks_(std::move(hooks)) {}

  // Answers with a refusal or with nothing, which lets the call go on. A foreign tab is denied
  // outright for an unscoped token; for a scoped one the addresses are judged first and the tab is
  // left to scoped_tab_refusal.
  std::optional<ToolError> admit(const std::string& tool, const ToolContext& ctx, const Json& args) const override {
    auto label = arg_text(args, "label");
    // browser_open and browser_list_windows take no tab, so a stray "label" in their call must
    // neither cause a refusal nor be announced as activity.
    bool names_tab = label && tool != "browser_open" && tool != "browser_list_windows";
    // A label without an ownership record gives nullopt, and the tab is then not foreign. The call
    // goes on to the tool's own target check, which knows whether such a tab exists.
    auto tab = names_tab && hooks_.panel ? hooks_.panel(*label) : std::nullopt;
    bool foreign = tab && !may_use_panel(*tab, ctx.caller_session_id);
    // Sharing checks the owner itself, with its own answer.
    if (foreign && !ctx.scope && tool != "browser_share")
      return ToolError{ToolError::Kind::Denied,
                       "面板 " + *label +
          " 属于其他会话且未共享给当前会话——默认不跨会话共用内置浏览器；如需共用，请让面板归属会话调 "
          "browser_share(label, 目标会话id 或 \"all\")"};
    // A token limited to workspaces: nothing of another session's tab (its
    // page's address) is read; the addresses the call gives are judged as for
    // any tab, and the dispatch's check of the tab (scoped_tab_refusal) then
    // answers as for a tab that is not there, after the refusals that hold
    // whatever the tab.
    if (ctx.scope)
      if (auto refused = scoped_browser_refusal(hooks_, tool, args, !foreign, tab.has_value())) return refused;
    // Two cases get this far with a foreign tab: a sharing call, and a scoped token whose
    // addresses passed. Both are answered further on, so leaving here keeps activity from being
    // announced in another session's tab.
    if (foreign) return std::nullopt;
    // Sent when the call is admitted and before the tool runs, so it tells that a tool is about to
    // act, not that it succeeded. Sharing is left out because it does nothing in the page.
    if (names_tab && tool != "browser_share" && hooks_.activity) hooks_.activity(*label, tool);
    return std::nullopt;
  }

  // Passes a failed call to the error hook. The label is read from the raw arguments and may be
  // absent, as for a failed browser_open, whose label never came from the caller.
  void failed(const std::string& tool, const Json& args, const ToolError& error) const override {
    if (hooks_.error) hooks_.error(tool, arg_text(args, "label"), std::string(mcp_tool::kind_word(error.kind)), error.message);
  }

 private:
  // Any hook may be left empty. Each use tests for it first, and a missing one drops its check or
  // report without failing the call.
  BrowserHooks hooks_;
};

}  // namespace

// The one rule on who may use a tab, shared by the guard, the tab list and the scoped check. If
// session A owns a tab shared with B, then A and B may use it, while C and a caller without an id
// may not.
bool may_use_panel(const PanelOwnership& tab, const std::optional<std::string>& caller) {
  // A tab without an owner is open to everybody, including callers with no session id. This comes
  // first because the comparison further down reads the owner's id.
  if (!tab.owner_session_id) return true;
  if (tab.shared_with_all) return true;
  if (caller && *caller == *tab.owner_session_id) return true;
  // The caller is tested before the lookup, so a call without a session id never reaches the set
  // and is refused here.
  return caller && tab.shared_with.count(*caller) > 0;
}

std::optional<ToolError> scoped_tab_refusal(const BrowserHooks& hooks, const ToolContext& ctx,
                                            const std::string& label) {
  // Unscoped tokens have already been judged by the guard, which tells them plainly that the tab
  // belongs to another session.
  if (!ctx.scope) return std::nullopt;
  auto tab = hooks.panel ? hooks.panel(label) : std::nullopt;
  // A label with no record is let through, since the tool's target check answers it. Only a tab
  // that exists and is closed to the caller is turned away here.
  if (!tab || may_use_panel(*tab, ctx.caller_session_id)) return std::nullopt;
  // A foreign tab must look just like one that does not exist, or a scoped token could find out
  // which labels are in use. The hook gives the very answer of the target check; the text below
  // serves when no hook is set and has to stay in step with missing_tab.
  if (hooks.missing) return hooks.missing(label);
  return ToolError{ToolError::Kind::NotFound, "预览目标不存在: " + label + "（先用 browser_list_windows 拿 label）"};
}

// The hooks are moved into the guard, so a caller that still needs them has to copy them first, as
// register_browser_tools does for its object check.
std::shared_ptr<const mcp_tool::ToolGuard> browser_tool_guard(BrowserHooks hooks) {
  return std::make_shared<BrowserGuard>(std::move(hooks));
}

// Sends three strings in a fixed order: kind, label, tool. The result of the send is dropped on
// purpose, so a lost notice does not fail the tool call it describes.
void emit_ai_activity(shell::AppHandle& app, const std::string& kind, const std::string& label,
                      const std::string& tool) {
  (void)app.emit(kAiActivity, {kind, label, tool});
}

// The entry point: registers both groups of tools, then connects the guard to the live browser
// through hooks. The indirection lets the guard work with substitutes that need no window.
void register_browser_tools(ToolRegistry& registry, shell::AppHandle* app) {
  register_tab_tools(registry, app);
  register_page_tools(registry, app);
  BrowserHooks hooks;
  // Looks the record up anew for each call, so a tab that has since been shared is judged by its
  // current state. Nullopt stands for a label without a record.
  hooks.panel = [](const std::string& label) -> std::optional<PanelOwnership> {
    auto owner = panel_ownership(label);
    if (!owner) return std::nullopt;
    return ownership_of(*owner);
  };
  // Uses the same normalisation as browser_open_tool, so the guard judges the address that tool
  // would really load. Judging by another reading of the text could let a different address
  // through.
  hooks.address = [](const std::string& text) -> std::optional<std::string> {
    auto url = normalize_browser_url(text);
    if (!url.ok()) return std::nullopt;
    return std::move(url).value();
  };
  // Takes the address noted under the label rather than asking the view, so this hook needs no app
  // handle.
  hooks.page_address = [](const std::string& label) { return noted_tab_url(label); };
  // Passing no steps asks for the tab's own recording, in the form in which the replay would run
  // it.
  hooks.recording = [](const std::string& label) { return replayed_steps(label, std::nullopt); };
  hooks.missing = [app](const std::string& label) { return missing_tab(app, label); };
  // Without an app there is nobody to send the notice to. The hook then stays empty and the guard
  // skips it, so the lambda can dereference the pointer freely.
  if (app)
    hooks.activity = [app](const std::string& label, const std::string& tool) {
      emit_ai_activity(*app, "act", label, tool);
    };
  hooks.error = [](const std::string& tool, const std::optional<std::string>& label, const std::string& kind,
                   const FailureText& message) { push_browser_error(tool, label, kind, message); };
  // This computer's files are no workspace's: a token limited to workspaces
  // is refused whatever file it names.
  registry.objects_by_scope(kLocalFiles, [](const ToolContext&) -> std::optional<ToolError> {
    // The context and the file's name are ignored, as the same refusal holds for any path.
    return ToolError{ToolError::Kind::Denied, kDiskNeedsFullScope};
  });
  // The lambda captures a copy of the hooks. It must therefore be made before the next statement
  // moves them into the guard, or it would hold emptied hooks and the scoped check would lose its
  // view of who owns a tab.
  registry.objects(kTabObject, [hooks](const ToolContext& ctx, const std::string& label) {
    return scoped_tab_refusal(hooks, ctx, label);
  });
  // The guard is tied to the name prefix and not to single tools. The tools registered in this
  // file all begin with "browser_", and a new one has to as well if the ownership and address
  // checks are to cover it.
  registry.guard("browser_", browser_tool_guard(std::move(hooks)));
}

}  // namespace brinvel::browser
