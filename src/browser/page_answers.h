#pragma once
// The answers of the page scripts (browser/scripts/*.js) that the browser
// tools read (browser/automation.cpp): each one record, the way the tools'
// nested arguments are (tool_args.h). A script writes an answer's keys as
// `K.<Record>.<key>` from the table brinvel-page-keys prints
// (browser/page_keys.h) and a tool decodes the answer with
// `page_answer<Record>`, so a key renamed on one side fails on both: the
// scripts in script_page_keys_generated, the tool with a failure naming it.
// `script` names the page script that writes the answer; the check holds that
// script to the table for the record's keys.
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "base/json.h"
#include "browser/event_decls.h"
#include "mcp_tool/record.h"

namespace brinvel::browser::page_answers {

// assert.js: one per assertion, handed to the caller as the page wrote it.
struct AssertAnswer {
  std::string type;
  std::optional<std::string> selector;
  bool pass = false;
  std::optional<Json> expected;
  std::optional<Json> actual;
  // What the page threw (a page's script may throw words holding a NUL, read
  // as U+FFFD like any page text), or the script's note of a type it does not know.
  std::optional<PageText> error;
  static constexpr const char* record_name = "AssertAnswer";
  static constexpr const char* script = "assert";
  static constexpr auto fields = std::make_tuple(
      mcp_tool::arg("type", &AssertAnswer::type, "断言类型，照抄断言。"),
      mcp_tool::arg("selector", &AssertAnswer::selector, "断言的 selector（没有时为 null）。"),
      mcp_tool::arg("pass", &AssertAnswer::pass, "断言是否成立。"),
      mcp_tool::arg("expected", &AssertAnswer::expected, "断言给的期望值。"),
      mcp_tool::arg("actual", &AssertAnswer::actual, "页面上的实际值（文本、值、网址或个数）。"),
      mcp_tool::arg("error", &AssertAnswer::error, "断言没能判定的原因。"));
};

// click_center.js: the element's centre in its own document, and how far
// that document sits from the tab's top left.
struct CentreAnswer {
  double x = 0;
  double y = 0;
  double dx = 0;
  double dy = 0;
  static constexpr const char* record_name = "CentreAnswer";
  static constexpr const char* script = "click_center";
  static constexpr auto fields =
      std::make_tuple(mcp_tool::arg("x", &CentreAnswer::x, "元素中心在其文档视口的 X。"),
                      mcp_tool::arg("y", &CentreAnswer::y, "元素中心在其文档视口的 Y。"),
                      mcp_tool::arg("dx", &CentreAnswer::dx, "其文档在标签页里的横向偏移。"),
                      mcp_tool::arg("dy", &CentreAnswer::dy, "其文档在标签页里的纵向偏移。"));
};

// synthetic_click.js: the element the click went to.
struct ClickAnswer {
  std::string tag;
  static constexpr const char* record_name = "ClickAnswer";
  static constexpr const char* script = "synthetic_click";
  static constexpr auto fields = std::make_tuple(mcp_tool::arg("tag", &ClickAnswer::tag, "被点元素的标签名（小写）。"));
};

// tap.js: the element under the point and whether touch events reached it.
struct TapAnswer {
  std::string tag;
  bool touch = false;
  static constexpr const char* record_name = "TapAnswer";
  static constexpr const char* script = "tap";
  static constexpr auto fields =
      std::make_tuple(mcp_tool::arg("tag", &TapAnswer::tag, "该点元素的标签名（小写）。"),
                      mcp_tool::arg("touch", &TapAnswer::touch, "页面能造触摸事件并已派发。"));
};

// hover.js: the point hovered, as the tab shows it.
struct HoverAnswer {
  double x = 0;
  double y = 0;
  static constexpr const char* record_name = "HoverAnswer";
  static constexpr const char* script = "hover";
  static constexpr auto fields = std::make_tuple(mcp_tool::arg("x", &HoverAnswer::x, "悬停点在标签页视口的 X。"),
                                                 mcp_tool::arg("y", &HoverAnswer::y, "悬停点在标签页视口的 Y。"));
};

// type.js: whether the text went in, and why not.
struct TypeAnswer {
  bool ok = false;
  // peer's words: the page script's reason the element takes no text.
  std::optional<std::string> reason;
  std::optional<std::string> tag;
  static constexpr const char* record_name = "TypeAnswer";
  static constexpr const char* script = "type";
  static constexpr auto fields =
      std::make_tuple(mcp_tool::arg("ok", &TypeAnswer::ok, "文本已写入。"),
                      mcp_tool::arg("reason", &TypeAnswer::reason, "没写入的原因。"),
                      mcp_tool::arg("tag", &TypeAnswer::tag, "写入元素的标签名（小写）。"));
};

// press_key.js: the element the key went to and whether it changed its text.
struct KeyAnswer {
  std::string tag;
  bool edited = false;
  static constexpr const char* record_name = "KeyAnswer";
  static constexpr const char* script = "press_key";
  static constexpr auto fields =
      std::make_tuple(mcp_tool::arg("tag", &KeyAnswer::tag, "接收按键元素的标签名（小写）。"),
                      mcp_tool::arg("edited", &KeyAnswer::edited, "按键改动了该元素的文本。"));
};

// extract.js: one object of fields, or a list of them read from the
// containers with how many there are.
struct ExtractAnswer {
  Json rows;
  std::optional<std::uint64_t> total;
  static constexpr const char* record_name = "ExtractAnswer";
  static constexpr const char* script = "extract";
  static constexpr auto fields = std::make_tuple(
      mcp_tool::arg("rows", &ExtractAnswer::rows, "提取结果：无 container 时一个对象，有时对象数组。"),
      mcp_tool::arg("total", &ExtractAnswer::total, "匹配 container 的元素总数（有 container 时）。"));
};

// snapshot.js: the page as the caller gets it, and what the scan says of
// itself (how many elements, whether it stopped early, which frames it could
// not enter).
struct SnapshotAnswer {
  Json page;
  std::uint64_t elements = 0;
  bool cut = false;
  Json shut;
  static constexpr const char* record_name = "SnapshotAnswer";
  static constexpr const char* script = "snapshot";
  static constexpr auto fields = std::make_tuple(
      mcp_tool::arg("page", &SnapshotAnswer::page, "页面概览（标题、网址、标题/链接/按钮/输入框/可点元素）。"),
      mcp_tool::arg("elements", &SnapshotAnswer::elements, "页面元素总数。"),
      mcp_tool::arg("cut", &SnapshotAnswer::cut, "扫描没有覆盖全部元素。"),
      mcp_tool::arg("shut", &SnapshotAnswer::shut, "进不去的跨源框架，每项 {frame, origin}。"));
};

// Every answer above, once: the generator writes their keys into the
// scripts' table and lists which script writes which, so a record declared
// here and left out of this list is a script's key the check does not find.
using All = std::tuple<AssertAnswer, CentreAnswer, ClickAnswer, TapAnswer, HoverAnswer, TypeAnswer, KeyAnswer,
                       ExtractAnswer, SnapshotAnswer>;

}  // namespace brinvel::browser::page_answers
