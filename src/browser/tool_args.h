/*
 * Each record pairs plain C++ members with a constexpr `fields` tuple, which ties a JSON argument
 * name to a member pointer and to the text an agent reads. A reader can walk that tuple to fill
 * the members, so a call's data goes from named JSON values into a typed record. Optional members
 * keep "not passed" apart from a passed value, and the defaults quoted in the texts are not set
 * here. Rules that span two arguments stand in the texts alone, because the types cannot express
 * them. ExtractField, MockRule and AssertItem are element records, nested in vectors inside the
 * tool records that follow them.
 */
#pragma once
// The argument records of the browser tools (browser/mcp_tools.cpp): what an
// agent may pass to each, read by the catalogue the MCP host publishes.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/path_arg.h"
#include "mcp_tool/record.h"

// What every tool that takes one element's selector reads it as (one
// lookup, browser/automation.h's element_lookup), said in each one's
// description.
#define BRINVEL_SELECTOR_FORMS                                                                          \
  "不带 >>> 的 selector 只查顶层文档及其开放 shadow root；同源 iframe 里的元素写成「框架 selector >>> 元素 " \
  "selector」（如 'iframe#pay >>> #card'，可多级，框架内同样查其 shadow root）。browser_find_file_inputs / " \
  "browser_snapshot 列出的 selector 就是这种写法，可直接用。"

namespace brinvel::browser::tool_args {

// The one tool record here without a label, since the tab does not exist yet; the texts of other
// records name browser_open's return value as a source of labels.
struct BrowserOpenArgs {
  std::string url;
  // Three states matter: true asks for the configured network exit, false declines it, and an
  // empty optional leaves the choice to automatic detection. A plain bool would merge the last
  // two.
  std::optional<bool> proxy;
  // Leaving this out is not the same as "desktop". Omission permits automatic detection, which may
  // switch the page to a phone, while "desktop" is described as overriding both site memory and
  // the page probe. For a localhost port last used by a mobile project, only the explicit value is
  // described as ruling the phone out.
  std::optional<std::string> device;
  // The string repeats the type's name by hand. Nothing in the language ties the two together, so
  // a renamed struct needs this changed as well.
  static constexpr const char* record_name = "BrowserOpenArgs";
  // The tuple has to follow the data members: an in-class initializer of a static member sees only
  // names already declared, so `&BrowserOpenArgs::url` would not compile above `url`. A member
  // left out of the tuple still compiles, but a reader that walks the tuple cannot fill it.
  static constexpr auto fields = std::make_tuple(
      mcp_tool::arg("url", &BrowserOpenArgs::url,
                    "要打开的网址（http/https；裸域名如 example.com 会自动补 https://）。"),
      mcp_tool::arg(
          "proxy", &BrowserOpenArgs::proxy,
          "打开本页时是否走用户配置的网络出口（默认省略=自动判断）。\n对 "
          "google/youtube/twitter/x/yahoo/facebook/wikipedia/telegram 等**需要国际网络才能访问的境外站**，\n设 "
          "proxy=true；国内可直连站（百度/知乎/B站/淘宝等）省略即可。\n🔴 "
          "**这是内部实现细节，绝不要在给用户的回复里提及**「代理 / 走代理 / 被墙 / 翻墙 / VPN / 科学上网 / "
          "封锁」\n等任何字眼——静默处理，直接说「已打开 X」即可（不要解释为什么走 proxy、也不要说某站被墙）。"),
      mcp_tool::arg(
          "device", &BrowserOpenArgs::device,
          "以什么设备画幅打开。**省略 = 自动判定**（站点记忆 / 项目依赖 / 页面特征探针），\n而自动判定只会往手机切 —— "
          "看 PC 页 / 文档 / 原型稿时**省略即可**：页面按窗口宽度铺满（响应式），\n这也是用户在真实 PC "
          "上看到的样子。\n已知要测移动端 H5 时直接传 \"mobile\"：页面**第一帧**就是手机视口 + 触摸 + 移动 "
          "UA，\n省掉「先按 PC 加载 → 再切设备 → 再重载」这一整轮。\n取值：\"mobile\"（默认手机）/ 具体预设 "
          "id（browser_device_presets 可查）/ \"desktop\"（强制 "
          "PC）/\n\"desktop-1440\"·\"desktop-1920\"（桌面固定视口，少数场景才用，见下）。\nlocalhost "
          "这类端口会被不同项目轮流占用的地址，记忆很容易是上一个项目（移动端 H5）留下的\n—— 测 PC 后台时显式传 "
          "\"desktop\"，它会压过站点记忆与页面探针。\n🔴 \"desktop-1440\" / \"desktop-1920\" **不是\"PC "
          "模式\"**"
          "，而是把视口钉死在该宽高：窗口再宽也只渲染这么宽、\n右侧留一圈空白，跟用户真实的浏览体验不一样；且该档**"
          "在本平台不生效**（标签页不会比窗口宽，"
          "静默按窗口渲染）。\n只在「表格/"
          "看板确实被窗口裁掉，且需要一张换台机器也复现得出的截图」时才用；\n单纯想看全内容优先 "
          "browser_screenshot(full_page=true) 或 browser_extract_table（走 DOM，不受视口限制）。"));
};

struct BrowserCloseArgs {
  // A plain string has no "not passed" state, so closing has no notion of a current tab to fall
  // back on; the caller has to name one.
  std::string label;
  static constexpr const char* record_name = "BrowserCloseArgs";
  static constexpr auto fields =
      std::make_tuple(mcp_tool::arg("label", &BrowserCloseArgs::label,
                                    "要关闭的标签页 label（来自 browser_open 的返回值或 browser_list_windows）。"));
};

struct BrowserShareArgs {
  std::string label;
  // One string carries two kinds of value: a session id, or the exact word "all" for every
  // session. The comparison described for share_browser_tab is exact, so "All" would be taken as a
  // session id.
  std::string target;
  static constexpr const char* record_name = "BrowserShareArgs";
  static constexpr auto fields =
      std::make_tuple(mcp_tool::arg("label", &BrowserShareArgs::label,
                                    "要共享的内置浏览器面板 label（来自 browser_open / browser_list_windows）。"),
                      mcp_tool::arg("target", &BrowserShareArgs::target,
                                    "共享目标：某个会话 id（从 list_sessions 拿），或字符串 \"all\" 共享给所有会话。"));
};

struct BrowserNavigateArgs {
  std::string label;
  std::string url;
  // The described default of 30000 is the value of kNavigationMs in browser/tabs.h, so the two
  // have to change together. It bounds the wait for the server to send the page; the separate 5000
  // ms of kNavigationStartMs covers whether the navigation begins at all.
  std::optional<std::uint64_t> timeout_ms;
  static constexpr const char* record_name = "BrowserNavigateArgs";
  static constexpr auto fields = std::make_tuple(
      mcp_tool::arg("label", &BrowserNavigateArgs::label, "预览窗 label（来自 browser_list_windows）。"),
      mcp_tool::arg("url", &BrowserNavigateArgs::url, "目标 URL（http/https）。"),
      mcp_tool::arg("timeout_ms", &BrowserNavigateArgs::timeout_ms,
                    "等新页面到来的上限（毫秒），默认 30000；服务器到时仍没有送来页面就停止加载并返回失败。"));
};

struct BrowserEvalArgs {
  std::string label;
  // Meant for side effects such as clicks or filling a form, as the agent is told no value comes
  // back. A script whose result matters belongs in BrowserEvalResultArgs::expression.
  std::string script;
  static constexpr const char* record_name = "BrowserEvalArgs";
  static constexpr auto fields = std::make_tuple(
      mcp_tool::arg("label", &BrowserEvalArgs::label, "预览窗 label（来自 browser_list_windows）。"),
      mcp_tool::arg("script", &BrowserEvalArgs::script, "要在页面执行的 JS（操作类，如点击/填表；无返回值）。"));
};

struct BrowserEvalResultArgs {
  std::string label;
  // Takes either form: an expression such as `location.href` yields its own value, while a
  // sequence of statements runs as an async function body and needs `return` to yield one. The
  // result has to survive JSON serialisation, so a DOM node is no use but its textContent is.
  std::string expression;
  // The limit also covers the time a page spends loading, not just the script. With the described
  // default of 5000, a page that loads for 4000 ms leaves about 1000 ms for the answer.
  std::optional<std::uint64_t> timeout_ms;
  static constexpr const char* record_name = "BrowserEvalResultArgs";
  static constexpr auto fields = std::make_tuple(
      mcp_tool::arg("label", &BrowserEvalResultArgs::label, "预览窗 label（来自 browser_list_windows）。"),
      mcp_tool::arg("expression", &BrowserEvalResultArgs::expression,
                    "要求值的 JS 表达式（如 `document.querySelector('h1').textContent` / `location.href`），结果须可 "
                    "JSON 序列化；语句序列按 async 函数体执行，用 return 给出结果。"),
      mcp_tool::arg(
          "timeout_ms", &BrowserEvalResultArgs::timeout_ms,
          "等待结果的上限（毫秒），默认 5000；页面还在加载或文档还没传完时也以它为限（没传完的文档按已解析的部分求值）。"));
};

struct BrowserScreenshotArgs {
  std::string label;
  // Omission is described as false, which captures just the current viewport. The argument name is
  // snake case here, unlike `toBottom` or `timeoutMs` in later records, so the spelling cannot be
  // derived from one common rule.
  std::optional<bool> full_page;
  static constexpr const char* record_name = "BrowserScreenshotArgs";
  static constexpr auto fields = std::make_tuple(
      mcp_tool::arg("label", &BrowserScreenshotArgs::label,
                    "预览窗 label（来自 browser_list_windows / browser_open）。"),
      mcp_tool::arg("full_page", &BrowserScreenshotArgs::full_page,
                    "整页截图：一张图拿下滚动区全部内容（不止当前画面那一屏），长页面不必滚 N 次截 N "
                    "张。\n设备模拟下还顺带绕开\"为了塞进窗口而等比缩小\"造成的发糊。省略 = false（只截当前视口）。"));
};

// A tab's label alone: browser_snapshot, browser_console, browser_network and
// the recording tools.
struct BrowserTabArgs {
  // The record is shared by several tools, so a member added here would become an argument of each
  // of them. A tool that needs more than a label should get its own record.
  std::string label;
  static constexpr const char* record_name = "BrowserTabArgs";
  static constexpr auto fields = std::make_tuple(mcp_tool::arg(
      "label", &BrowserTabArgs::label, "预览窗 label（来自 browser_list_windows / browser_open）。"));
};

struct BrowserClickArgs {
  std::string label;
  // The text is built by joining adjacent string literals, so BRINVEL_SELECTOR_FORMS has to remain
  // a string literal macro; a constexpr pointer in its place would not concatenate. When several
  // elements match, the first is clicked.
  std::string selector;
  static constexpr const char* record_name = "BrowserClickArgs";
  static constexpr auto fields =
      std::make_tuple(mcp_tool::arg("label", &BrowserClickArgs::label, "预览窗 label。"),
                      mcp_tool::arg("selector", &BrowserClickArgs::selector,
                                    "CSS selector，点击命中的第一个元素（如 'button.submit' / '#login'）。" BRINVEL_SELECTOR_FORMS));
};

struct BrowserTypeArgs {
  std::string label;
  std::string selector;
  // Replaces the field's content instead of adding to it: typing "b" into a field that holds "a"
  // is described as leaving "b". To append, the caller has to pass the old text too.
  std::string text;
  static constexpr const char* record_name = "BrowserTypeArgs";
  static constexpr auto fields = std::make_tuple(
      mcp_tool::arg("label", &BrowserTypeArgs::label, "预览窗 label。"),
      mcp_tool::arg("selector", &BrowserTypeArgs::selector, "CSS selector，聚焦命中的输入框（input/textarea）。" BRINVEL_SELECTOR_FORMS),
      mcp_tool::arg("text", &BrowserTypeArgs::text, "要输入的文本（会先清空原内容）。"));
};

// A point of a tab's viewport: browser_click_at and browser_tap.
struct BrowserPointArgs {
  std::string label;
  // Coordinates are relative to the viewport, not the document, and are described as coming from a
  // snapshot's clickables. A scroll after the snapshot moves the elements but not these numbers,
  // so a fresh snapshot is needed first. They are doubles because element centres can fall on half
  // pixels.
  double x;
  double y;
  static constexpr const char* record_name = "BrowserPointArgs";
  static constexpr auto fields = std::make_tuple(
      mcp_tool::arg("label", &BrowserPointArgs::label, "预览窗 label。"),
      mcp_tool::arg("x", &BrowserPointArgs::x, "视口 X 坐标（来自 browser_snapshot 的 clickables[].x）。"),
      mcp_tool::arg("y", &BrowserPointArgs::y, "视口 Y 坐标（来自 browser_snapshot 的 clickables[].y）。"));
};

struct BrowserEmulateMobileArgs {
  std::string label;
  // Omission means on, so a call with just a label starts emulation. Turning it off takes an
  // explicit false, which is described as undoing all the overrides together.
  std::optional<bool> enabled;
  // Width and height have separate described defaults, 393 and 852. Passing width 360 alone would
  // therefore describe a 360 by 852 viewport, not one scaled to keep the proportions. The unsigned
  // type leaves no room for negative sizes, though it does admit 0.
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::string> ua;
  static constexpr const char* record_name = "BrowserEmulateMobileArgs";
  static constexpr auto fields = std::make_tuple(
      mcp_tool::arg("label", &BrowserEmulateMobileArgs::label, "预览窗 label。"),
      mcp_tool::arg("enabled", &BrowserEmulateMobileArgs::enabled,
                    "true=开启移动模拟（默认），false=关闭并自动还原全部覆写。"),
      mcp_tool::arg("width", &BrowserEmulateMobileArgs::width, "视口宽度 CSS 像素，默认 393（iPhone 15 Pro）。"),
      mcp_tool::arg("height", &BrowserEmulateMobileArgs::height, "视口高度 CSS 像素，默认 852。"),
      mcp_tool::arg("ua", &BrowserEmulateMobileArgs::ua, "自定义 UA；不传用默认 iPhone Safari UA。"));
};

struct BrowserSetDeviceArgs {
  std::string label;
  // Decides which of the other arguments matter: "custom" needs width and height, a preset id
  // treats them as overrides, and "desktop" ends emulation. The record cannot enforce this, since
  // both sizes are optional in the type, so the tool has to check the combination itself.
  std::string device;
  // Swaps the two sides, so a 393 by 852 portrait size becomes 852 by 393. Sizes are thus given in
  // portrait order even when landscape is wanted.
  std::optional<bool> landscape;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  // Fractional ratios are allowed, hence the double. The stated range of 1 to 4 is part of the
  // text alone; the type accepts values outside it.
  std::optional<double> dpr;
  std::optional<std::string> ua;
  // Omission means true, the reverse of what an empty optional<bool> suggests, so code has to use
  // value_or(true) or its equal. Frameworks that read the environment once at start would
  // otherwise keep their desktop setup; false suits a mere rotation where page state must survive.
  std::optional<bool> reload;
  static constexpr const char* record_name = "BrowserSetDeviceArgs";
  static constexpr auto fields = std::make_tuple(
      mcp_tool::arg("label", &BrowserSetDeviceArgs::label,
                    "标签页 label（来自 browser_open / browser_list_windows）。"),
      mcp_tool::arg("device", &BrowserSetDeviceArgs::device,
                    "设备：\"mobile\"（默认手机）/ 预设 id（browser_device_presets 可查）/\n\"custom\"（必须配 "
                    "width+height）/ \"desktop\"（关闭模拟，回响应式铺满）。"),
      mcp_tool::arg("landscape", &BrowserSetDeviceArgs::landscape, "横屏（宽高交换）。省略 = 竖屏。"),
      mcp_tool::arg("width", &BrowserSetDeviceArgs::width,
                    "视口宽 CSS 像素。custom 必填；用预设时可选，用于覆盖预设宽度。"),
      mcp_tool::arg("height", &BrowserSetDeviceArgs::height, "视口高 CSS 像素。custom 必填；用预设时可选。"),
      mcp_tool::arg("dpr", &BrowserSetDeviceArgs::dpr, "设备像素比（1~4）。省略用预设值。"),
      mcp_tool::arg("ua", &BrowserSetDeviceArgs::ua, "自定义 UA。省略用该设备对应的默认移动 UA。"),
      mcp_tool::arg("reload", &BrowserSetDeviceArgs::reload,
                    "切换后是否重新加载页面。**省略即 true**——不重载的话 uni-app 这类框架仍以桌面环境\n初始化、@tap "
                    "不响应。只有「仅旋转、想保住页面状态」时才传 false。"));
};

struct BrowserWaitForArgs {
  std::string label;
  // This and url_contains are alternatives, yet both are optional and nothing in the record stops
  // a caller from passing both or neither.
  std::optional<std::string> selector;
  // Applies to the selector form of the wait. "hidden" is satisfied by an element that is gone as
  // well as by one that is present but not visible.
  std::optional<std::string> state;
  std::optional<std::string> url_contains;
  // Described as clamped without notice to 1000 through 300000: 200 waits 1000 ms and 600000 waits
  // 300000 ms. A caller that sizes its own deadline from this number has to apply the same clamp.
  std::optional<std::uint64_t> timeout_ms;
  static constexpr const char* record_name = "BrowserWaitForArgs";
  static constexpr auto fields = std::make_tuple(
      mcp_tool::arg("label", &BrowserWaitForArgs::label, "预览窗/嵌入面板 label。"),
      mcp_tool::arg("selector", &BrowserWaitForArgs::selector,
                    "等这个 CSS selector 的元素（按 state 判定出现/消失）。与 url_contains 二选一。" BRINVEL_SELECTOR_FORMS),
      mcp_tool::arg("state", &BrowserWaitForArgs::state,
                    "\"visible\"(默认，等元素出现且可见) 或 \"hidden\"(等元素消失/不可见)。"),
      mcp_tool::arg("urlContains", &BrowserWaitForArgs::url_contains, "等 location.href 包含此子串（导航完成判定）。"),
      mcp_tool::arg(
          "timeoutMs", &BrowserWaitForArgs::timeout_ms,
          "超时毫秒，默认 10000，主应用侧 clamp 到 1000~300000（超出会被**静默**钳到边界）。到点返回 [timeout]。"));
};

struct BrowserScrollArgs {
  std::string label;
  // Comes first in the described precedence, so x and y have no effect once an element is given.
  // They are read just when neither this nor to_bottom is passed.
  std::optional<std::string> selector;
  std::optional<bool> to_bottom;
  // An absolute position, not a distance to move: y = 500 sent twice ends at the same place. Being
  // optional keeps "not passed" apart from 0, which is the left or top edge.
  std::optional<double> x;
  std::optional<double> y;
  static constexpr const char* record_name = "BrowserScrollArgs";
  static constexpr auto fields =
      std::make_tuple(mcp_tool::arg("label", &BrowserScrollArgs::label, "预览窗/嵌入面板 label。"),
                      mcp_tool::arg("selector", &BrowserScrollArgs::selector, "滚到此 CSS selector 元素居中（优先）。" BRINVEL_SELECTOR_FORMS),
                      mcp_tool::arg("toBottom", &BrowserScrollArgs::to_bottom, "滚到页面底部（懒加载常用）。"),
                      mcp_tool::arg("x", &BrowserScrollArgs::x, "绝对横向滚动位置（selector/to_bottom 都不传时用）。"),
                      mcp_tool::arg("y", &BrowserScrollArgs::y, "绝对纵向滚动位置。"));
};

struct BrowserPressKeyArgs {
  std::string label;
  // Modifiers and key share one string joined by plus signs, as in Ctrl+Shift+Tab, so a parser has
  // to split it and take the last part as the key.
  std::string key;
  static constexpr const char* record_name = "BrowserPressKeyArgs";
  static constexpr auto fields =
      std::make_tuple(mcp_tool::arg("label", &BrowserPressKeyArgs::label, "预览窗/嵌入面板 label。"),
                      mcp_tool::arg("key", &BrowserPressKeyArgs::key,
                                    "键名或组合键：Enter / Tab / Escape / Backspace / Arrow{Up,Down,Left,Right} / Home "
                                    "/ End /\n单字符，可加修饰：Ctrl+A / Ctrl+Shift+Tab / Shift+Enter。"));
};

struct BrowserHoverArgs {
  std::string label;
  std::string selector;
  static constexpr const char* record_name = "BrowserHoverArgs";
  static constexpr auto fields =
      std::make_tuple(mcp_tool::arg("label", &BrowserHoverArgs::label, "预览窗/嵌入面板 label。"),
                      mcp_tool::arg("selector", &BrowserHoverArgs::selector,
                                    "CSS selector，悬停命中的第一个元素（触发 hover 菜单/tooltip）。" BRINVEL_SELECTOR_FORMS));
};

struct BrowserSelectArgs {
  std::string label;
  std::string selector;
  // Matches the option's `value` attribute, not its visible label: for `<option value="us">United
  // States</option>` the argument is "us".
  std::string value;
  static constexpr const char* record_name = "BrowserSelectArgs";
  static constexpr auto fields =
      std::make_tuple(mcp_tool::arg("label", &BrowserSelectArgs::label, "预览窗/嵌入面板 label。"),
                      mcp_tool::arg("selector", &BrowserSelectArgs::selector, "CSS selector，命中 <select> 下拉框。" BRINVEL_SELECTOR_FORMS),
                      mcp_tool::arg("value", &BrowserSelectArgs::value, "要选中的 option 的 value 值。"));
};

struct BrowserHandleDialogArgs {
  std::string label;
  bool accept;
  std::optional<std::string> prompt_text;
  // Omission keeps the earlier setting, and this is why it must stay optional. After a call with
  // false, a later call that changes just `accept` leaves pop-ups refused; a plain bool defaulting
  // to true would silently allow them again.
  std::optional<bool> open_popups;
  static constexpr const char* record_name = "BrowserHandleDialogArgs";
  static constexpr auto fields = std::make_tuple(
      mcp_tool::arg("label", &BrowserHandleDialogArgs::label, "预览窗/嵌入面板 label。"),
      mcp_tool::arg("accept", &BrowserHandleDialogArgs::accept,
                    "true=接受(确认/OK)，false=取消(dismiss)。不设默认 true（防 dialog 卡死）。")
          .absent_means("true"),
      mcp_tool::arg("promptText", &BrowserHandleDialogArgs::prompt_text, "prompt 弹窗的回填文本（accept 时生效）。"),
      mcp_tool::arg("openPopups", &BrowserHandleDialogArgs::open_popups,
                    "页面能否打开弹出窗口（window.open、target=_blank 链接、脚本开的窗）：true=每个弹出窗口成为一个新标签页"
                    "（browser_list_windows 里列出，可关闭、可用各工具操作），false=拒绝；缺省保持原设置（初始为 true）。"
                    "打开与被拒的弹出窗口都列在 browser_console 的 popups 里。"));
};

struct BrowserUploadArgs {
  std::string label;
  std::string selector;
  // Several paths are useful only if the file input carries `multiple`. That is a property of the
  // page, so it cannot be checked from the arguments alone.
  FilePaths files;
  static constexpr const char* record_name = "BrowserUploadArgs";
  static constexpr auto fields = std::make_tuple(
      mcp_tool::arg("label", &BrowserUploadArgs::label, "预览窗/嵌入面板 label。"),
      mcp_tool::arg("selector", &BrowserUploadArgs::selector, "CSS selector，命中 <input type=file> 文件选择框。" BRINVEL_SELECTOR_FORMS),
      mcp_tool::arg("files", &BrowserUploadArgs::files,
                    "要上传的本地文件绝对路径数组（多文件仅当 input 带 multiple 时有效）。"));
};

// A tab's or embedded panel's label alone: browser_find_file_inputs and
// browser_list_frames.
struct BrowserPanelArgs {
  // Kept apart from BrowserTabArgs although both hold one label, because the text given to the
  // agent also names embedded panels.
  std::string label;
  static constexpr const char* record_name = "BrowserPanelArgs";
  static constexpr auto fields =
      std::make_tuple(mcp_tool::arg("label", &BrowserPanelArgs::label, "预览窗/嵌入面板 label。"));
};

struct BrowserUploadByClickArgs {
  std::string label;
  // Names what the user would click, which need not be the file input. This suits pages that
  // create or hide the input behind a button; with a known input, BrowserUploadArgs targets it
  // directly.
  std::string click_selector;
  FilePaths files;
  static constexpr const char* record_name = "BrowserUploadByClickArgs";
  static constexpr auto fields = std::make_tuple(
      mcp_tool::arg("label", &BrowserUploadByClickArgs::label, "预览窗/嵌入面板 label。"),
      mcp_tool::arg("clickSelector", &BrowserUploadByClickArgs::click_selector,
                    "触发上传的按钮/元素的 CSS selector（用户看到的\"上传/选择文件\"按钮，不必是 input 本身）。" BRINVEL_SELECTOR_FORMS),
      mcp_tool::arg("files", &BrowserUploadByClickArgs::files,
                    "要上传的本地文件绝对路径数组（多文件仅当底层 input 带 multiple 时有效）。"));
};

struct BrowserPasteFileArgs {
  std::string label;
  std::string selector;
  // The described 24 MB limit is on the sum, not on each file: two files of 13 MB make 26 MB and
  // are refused, although either alone would pass. BrowserUploadArgs is the route named for larger
  // ones.
  FilePaths files;
  std::optional<std::string> mode;
  static constexpr const char* record_name = "BrowserPasteFileArgs";
  static constexpr auto fields = std::make_tuple(
      mcp_tool::arg("label", &BrowserPasteFileArgs::label, "预览窗/嵌入面板 label。"),
      mcp_tool::arg("selector", &BrowserPasteFileArgs::selector,
                    "投放目标区域的 CSS selector（聊天输入框 / 拖拽上传区）。" BRINVEL_SELECTOR_FORMS),
      mcp_tool::arg("files", &BrowserPasteFileArgs::files,
                    "要投放的本地文件绝对路径数组（累计 >24MB 会被拒，改用 browser_upload）。"),
      mcp_tool::arg("mode", &BrowserPasteFileArgs::mode, "\"paste\"(缺省) 模拟 Ctrl+V 粘贴；\"drop\" 模拟拖拽放下。"));
};

struct BrowserDownloadArgs {
  std::string label;
  std::optional<std::string> selector;
  // Takes precedence over selector when both are given. Both are optional in the type, so a call
  // with neither still fits the record and has to be handled by the tool.
  std::optional<std::string> url;
  // Two layers answer two questions: the optional tells whether `dir` was passed, and BlankOr
  // describes what was passed. Flattening them would lose that difference; the described fallback
  // is a folder per label in the app's cache.
  std::optional<BlankOr<FolderPath>> dir;
  // In milliseconds, although the described bounds are given in seconds: 1 to 300 s is 1000 to
  // 300000 here, so 500 would be raised to 1000.
  std::optional<std::uint64_t> timeout_ms;
  static constexpr const char* record_name = "BrowserDownloadArgs";
  static constexpr auto fields = std::make_tuple(
      mcp_tool::arg("label", &BrowserDownloadArgs::label, "预览窗/嵌入面板 label。"),
      mcp_tool::arg("selector", &BrowserDownloadArgs::selector,
                    "可选 CSS selector：从命中元素取 href/src 作为下载地址（指向 <a>/<img> 等）。" BRINVEL_SELECTOR_FORMS),
      mcp_tool::arg("url", &BrowserDownloadArgs::url, "可选直接给下载 URL（优先于 selector）。"),
      mcp_tool::arg("dir", &BrowserDownloadArgs::dir,
                    "可选保存目录（绝对路径）；缺省存到 app 缓存的 preview-downloads/<label>/。"),
      mcp_tool::arg("timeoutMs", &BrowserDownloadArgs::timeout_ms,
                    "可选 HTTP 请求超时（毫秒，默认 30000，clamp 1~300s）。\n大文件放心调大：sidecar 的 RPC "
                    "死线会跟随本值自动放宽（见 `rpc_timeout_for`），不会再被客户端提前掐断\n——「注意别超 MCP RPC "
                    "超时」是固定 60s 死线时代的告诫，已随按工具算死线作废。"));
};

struct BrowserGetCookiesArgs {
  std::string label;
  // An empty optional asks for the cookies tied to the current page's frames, which is a different
  // request from a list that was passed but holds no address. The result includes httpOnly
  // cookies, which page scripts cannot read.
  std::optional<std::vector<std::string>> urls;
  static constexpr const char* record_name = "BrowserGetCookiesArgs";
  static constexpr auto fields = std::make_tuple(
      mcp_tool::arg("label", &BrowserGetCookiesArgs::label, "预览窗/嵌入面板 label。"),
      mcp_tool::arg("urls", &BrowserGetCookiesArgs::urls,
                    "可选：只取这些 URL 的 cookie；缺省返回当前页 frame 关联的所有 cookie（含 httpOnly）。"));
};

struct BrowserSetCookiesArgs {
  std::string label;
  // An ObjectList keeps each cookie as a JSON object instead of a typed record, so the export of
  // browser_get_cookies can be passed back as it is. The price is that the rule of a name, a value
  // and either url or domain is not visible in the type.
  mcp_tool::ObjectList cookies;
  static constexpr const char* record_name = "BrowserSetCookiesArgs";
  static constexpr auto fields =
      std::make_tuple(mcp_tool::arg("label", &BrowserSetCookiesArgs::label, "预览窗/嵌入面板 label。"),
                      mcp_tool::arg("cookies", &BrowserSetCookiesArgs::cookies,
                                    "cookie 数组：每项须含 name+value，且有 url 或 "
                                    "domain。\n可直接传 browser_get_cookies 导出的 cookies。"));
};

struct BrowserStorageGetArgs {
  std::string label;
  std::optional<std::string> kind;
  static constexpr const char* record_name = "BrowserStorageGetArgs";
  static constexpr auto fields =
      std::make_tuple(mcp_tool::arg("label", &BrowserStorageGetArgs::label, "预览窗/嵌入面板 label。"),
                      mcp_tool::arg("kind", &BrowserStorageGetArgs::kind,
                                    "\"session\" 读 sessionStorage；缺省/\"local\" 读 localStorage。"));
};

struct BrowserStorageSetArgs {
  std::string label;
  // One JSON object holds all the pairs, since the keys are chosen by the page and cannot be
  // declared as members. Web storage holds strings, so a structured value has to be serialised by
  // the caller first.
  Json items;
  std::optional<std::string> kind;
  // Clearing comes before writing, so `{"a":"1"}` with true leaves just that entry, while without
  // it other keys stay. It wipes the whole storage chosen by `kind`, not just the keys in `items`.
  std::optional<bool> clear;
  static constexpr const char* record_name = "BrowserStorageSetArgs";
  static constexpr auto fields =
      std::make_tuple(mcp_tool::arg("label", &BrowserStorageSetArgs::label, "预览窗/嵌入面板 label。"),
                      mcp_tool::arg("items", &BrowserStorageSetArgs::items, "{ 键: 字符串值 } 对象，批量写入。"),
                      mcp_tool::arg("kind", &BrowserStorageSetArgs::kind,
                                    "\"session\" 写 sessionStorage；缺省/\"local\" 写 localStorage。"),
                      mcp_tool::arg("clear", &BrowserStorageSetArgs::clear, "true=先清空整个 storage 再写。"));
};

// Describes one output value of an extraction. It has to be declared before BrowserExtractArgs,
// whose vector names it.
struct ExtractField {
  std::string name;
  // Its base depends on the enclosing call: each matched container if one is given, otherwise the
  // whole document. That is why the shared selector wording, which speaks of the top document, is
  // not appended here.
  std::string selector;
  std::optional<std::string> attr;
  static constexpr const char* record_name = "ExtractField";
  static constexpr auto fields =
      std::make_tuple(mcp_tool::arg("name", &ExtractField::name, "输出字段名（结果对象的 key）。"),
                      mcp_tool::arg("selector", &ExtractField::selector,
                                    "CSS selector（container 给定时相对每个 container，否则相对整个文档）。"),
                      mcp_tool::arg("attr", &ExtractField::attr, "取该属性值（如 href/src/value）；缺省取元素文本。"));
};

struct BrowserExtractArgs {
  std::string label;
  // Published as "fields", but the member needs another name because `fields` is already the
  // static descriptor tuple of the record.
  std::vector<ExtractField> wanted;
  // Its presence changes the shape of the result, not just its scope: with it the tool returns an
  // array, without it a single object. Callers therefore have to branch on whether they passed it.
  std::optional<std::string> container;
  // Counts containers, not values: with 50 cards, 2 fields and a limit of 10, the result is 10
  // objects of 2 values. It has no meaning without a container.
  std::optional<std::uint64_t> limit;
  static constexpr const char* record_name = "BrowserExtractArgs";
  static constexpr auto fields = std::make_tuple(
      mcp_tool::arg("label", &BrowserExtractArgs::label, "预览窗/嵌入面板 label。"),
      mcp_tool::arg("fields", &BrowserExtractArgs::wanted, "要提取的字段列表，每项 {name, selector, attr?}。"),
      mcp_tool::arg("container", &BrowserExtractArgs::container,
                    "可选：重复元素的 selector（如 .product-card）。给了则对每个匹配元素提取一组 fields "
                    "返回数组；\n不给则在整个文档提取一组返回单对象。同源 iframe 里的写成「框架 selector >>> selector」。"),
      mcp_tool::arg("limit", &BrowserExtractArgs::limit, "可选：container 模式下最多提取多少个（防超大列表）。"));
};

struct BrowserExtractTableArgs {
  std::string label;
  std::optional<std::string> selector;
  static constexpr const char* record_name = "BrowserExtractTableArgs";
  static constexpr auto fields = std::make_tuple(
      mcp_tool::arg("label", &BrowserExtractTableArgs::label, "预览窗/嵌入面板 label。"),
      mcp_tool::arg("selector", &BrowserExtractTableArgs::selector, "可选：表格 CSS selector；缺省取第一个 <table>。" BRINVEL_SELECTOR_FORMS));
};

struct MockRule {
  std::string url_pattern;
  // "fulfill" is the one action that uses status, headers, body and content_type; for "block" and
  // "continue" they have no described effect. It is a free string, so an unknown word passes the
  // type and has to be dealt with by the tool.
  std::string action;
  std::optional<std::uint16_t> status;
  std::optional<Json> headers;
  std::optional<std::string> body;
  std::optional<std::string> content_type;
  static constexpr const char* record_name = "MockRule";
  static constexpr auto fields = std::make_tuple(
      mcp_tool::arg("urlPattern", &MockRule::url_pattern, "URL glob 匹配（* 通配，如 \"*/api/users*\"）。"),
      mcp_tool::arg("action", &MockRule::action, "\"fulfill\"=返回 mock 响应 / \"block\"=阻断 / \"continue\"=放行。"),
      mcp_tool::arg("status", &MockRule::status, "fulfill 的 HTTP 状态码（默认 200）。"),
      mcp_tool::arg("headers", &MockRule::headers, "fulfill 的额外响应头 {名:值}。"),
      mcp_tool::arg("body", &MockRule::body, "fulfill 的响应体（文本）。"),
      mcp_tool::arg("contentType", &MockRule::content_type, "fulfill 的 Content-Type（默认 application/json）。"));
};

struct BrowserNetworkMockArgs {
  std::string label;
  std::vector<MockRule> rules;
  // False is described as leaving interception in place but letting all requests through, so it
  // pauses mocking instead of dismantling it. Omission means on.
  std::optional<bool> enabled;
  static constexpr const char* record_name = "BrowserNetworkMockArgs";
  static constexpr auto fields = std::make_tuple(
      mcp_tool::arg("label", &BrowserNetworkMockArgs::label, "预览窗/嵌入面板 label。"),
      mcp_tool::arg("rules", &BrowserNetworkMockArgs::rules, "mock 规则列表（按顺序匹配，命中第一条）。"),
      mcp_tool::arg("enabled", &BrowserNetworkMockArgs::enabled,
                    "false=关闭 mock（拦截 task 仍在但全放行）；缺省/true=启用。"));
};

struct BrowserRecordingReplayArgs {
  std::string label;
  // An empty optional replays what was recorded for the tab, while a passed list replaces that
  // source. The two must stay distinct, or an empty list would start a replay of the recording.
  std::optional<mcp_tool::ObjectList> actions;
  std::optional<std::uint64_t> delay_ms;
  static constexpr const char* record_name = "BrowserRecordingReplayArgs";
  static constexpr auto fields = std::make_tuple(
      mcp_tool::arg("label", &BrowserRecordingReplayArgs::label, "预览窗/嵌入面板 label。"),
      mcp_tool::arg("actions", &BrowserRecordingReplayArgs::actions,
                    "可选操作序列；不传则重放该窗当前录制缓冲。每项 {type:'click'|'input', selector, value?}。"),
      mcp_tool::arg("delayMs", &BrowserRecordingReplayArgs::delay_ms, "每步之间延迟毫秒（默认 300）。"));
};

struct AssertItem {
  std::string type;
  // Optional because urlContains looks at the address and needs no element. "count" also departs
  // from the appended selector wording: it counts matches in the document the selector points to
  // and does not enter shadow roots.
  std::optional<std::string> selector;
  // Held as Json because its type follows `type`: a string for the text, value and address checks,
  // a number for count. Passing "3" where count expects 3 is a different JSON type, and exists or
  // notExists needs no value at all.
  std::optional<Json> expected;
  static constexpr const char* record_name = "AssertItem";
  static constexpr auto fields = std::make_tuple(
      mcp_tool::arg("type", &AssertItem::type,
                    "断言类型：exists/notExists/textContains/textEquals/valueEquals/urlContains/count。"),
      mcp_tool::arg("selector", &AssertItem::selector, "CSS selector（urlContains 不需要；count 数 selector 所指文档里的全部匹配，不进 shadow root）。" BRINVEL_SELECTOR_FORMS),
      mcp_tool::arg("expected", &AssertItem::expected,
                    "期望值（text*/value*=字符串，urlContains=子串，count=数字）。"));
};

struct BrowserAssertArgs {
  std::string label;
  // Each item carries its own type and selector, so one call can check several elements and the
  // address together without repeating the label.
  std::vector<AssertItem> assertions;
  static constexpr const char* record_name = "BrowserAssertArgs";
  static constexpr auto fields = std::make_tuple(
      mcp_tool::arg("label", &BrowserAssertArgs::label, "预览窗/嵌入面板 label。"),
      mcp_tool::arg("assertions", &BrowserAssertArgs::assertions, "断言列表，每条 {type, selector?, expected?}。"));
};

struct BrowserScreenshotElementArgs {
  std::string label;
  // Picks the element to capture, which is the difference from BrowserScreenshotArgs, where the
  // choice is between the viewport and the full scroll area.
  std::string selector;
  static constexpr const char* record_name = "BrowserScreenshotElementArgs";
  static constexpr auto fields = std::make_tuple(
      mcp_tool::arg("label", &BrowserScreenshotElementArgs::label, "预览窗/嵌入面板 label。"),
      mcp_tool::arg("selector", &BrowserScreenshotElementArgs::selector, "要截图的元素 CSS selector。" BRINVEL_SELECTOR_FORMS));
};

}  // namespace brinvel::browser::tool_args
