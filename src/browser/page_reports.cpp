/*
 * Builds the JSON that tells a tool's caller which viewport a tab has and what content lies
 * outside it. The device report comes from the label's device mode alone, while the viewport
 * report runs a script in the page and adds a note worked out from the script's own measurements.
 */
#include "browser/page_reports.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "browser/automation.h"
#include "browser/bridge.h"
#include "browser/devices.h"

namespace brinvel::browser {

namespace {

// Zero stands for a non-object, a missing key and a non-integer number alike, so 12.5 reads as 0
// and callers need no checks of their own.
std::int64_t int_member(const Json& obj, const char* key) {
  if (!obj.is_object()) return 0;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number_integer()) return 0;
  return it->get<std::int64_t>();
}

}  // namespace

Json describe_panel_device(const std::string& label) {
  Json j = Json::object();
  auto m = device_mode_for_label(label);
  if (!m) {
    j["mode"] = "desktop";
    j["note"] = "响应式（按窗口宽度铺满），非移动端模拟";
    return j;
  }
  j["mode"] = m->id;
  j["label"] = m->label;
  // Landscape swaps the stored sides: a 390 by 844 mode reports width 844 and height 390.
  j["width"] = m->landscape ? m->height : m->width;
  j["height"] = m->landscape ? m->width : m->height;
  j["dpr"] = m->dpr;
  j["landscape"] = m->landscape;
  j["mobile"] = m->mobile;
  j["note"] = m->mobile ? "当前是设备模拟画幅，坐标类工具（clickables / click_at / tap）都以这个视口为准"
                        : "当前是桌面固定视口（未开触摸/未改 UA），与窗口大小无关；坐标类工具都以这个视口为准";
  return j;
}

std::string viewport_note(const Json& measure) {
  // Without measurements this stays null, every distance below reads 0, and the note says nothing
  // was detected.
  Json off = measure.is_object() && measure.contains("offscreen") ? measure["offscreen"] : Json();
  std::int64_t right = int_member(off, "right"), below = int_member(off, "below"), hr = 0, hb = 0;
  if (off.is_object())
    if (auto c = off.find("containers"); c != off.end() && c->is_array())
      for (const auto& box : *c) {
        // Keeps the largest value, not the sum: boxes hiding 120 and 300 give 300. The right and
        // bottom maxima may come from different boxes.
        hr = std::max(hr, int_member(box, "hiddenRight"));
        hb = std::max(hb, int_member(box, "hiddenBottom"));
      }
  std::vector<std::string> parts;
  if (right > 0) parts.push_back("页面右侧还有 " + std::to_string(right) + "px");
  if (below > 0) parts.push_back("页面下方还有 " + std::to_string(below) + "px");
  if (hr > 0) parts.push_back("内部滚动容器右侧藏了 " + std::to_string(hr) + "px");
  if (hb > 0) parts.push_back("内部滚动容器下方藏了 " + std::to_string(hb) + "px");
  if (parts.empty()) return "截图/坐标都以这个视口为准；当前未探测到画面外内容";
  std::string joined;
  for (const auto& p : parts) joined += (joined.empty() ? "" : "、") + p;
  return "注意：" + joined +
         " 未出现在画面里。别按画面内容下结论：读数据用 browser_extract / browser_extract_table（走 DOM，不受视口限制）；"
         "要看全貌用 browser_screenshot(full_page=true)；容器内部横向内容可用 browser_scroll(selector=...) "
         "滚进来。要更宽的画面只能把浏览器窗拉大：本平台的桌面固定视口（desktop-1440 / desktop-1920）不生效，标签页不会比窗口宽";
}

Json browser_viewport_report(shell::AppHandle& app, const std::string& label) {
  auto value = eval_value(app, label, std::string(page_script("viewport_report")));
  // A failed evaluation becomes null, so the caller gets no error text.
  if (!value.ok()) return Json();
  Json v = std::move(value).value();
  if (v.is_object()) v["note"] = viewport_note(v);
  return v;
}

}  // namespace brinvel::browser
