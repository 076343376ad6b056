#pragma once
// The events the built-in browser sends the pages: its tabs and their
// addresses, the tab menu, devices emulated, downloads, an address the proxy
// could not reach, a pick of the design mode and what an agent does in a tab.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "browser/devices.h"
#include "browser/tabs.h"
#include "browser/windows.h"
#include "shell/event.h"

namespace brinvel::browser {

// The tabs in their order and the active one.
inline constexpr shell::Event<BrowserTabsDto> kTabsChanged{"browser://tabs-changed"};
// A tab went to another address.
struct TabUrl {
  std::string label;
  std::string url;
  static constexpr auto fields = std::make_tuple(field("label", &TabUrl::label), field("url", &TabUrl::url));
};
inline constexpr shell::Event<TabUrl> kEmbedUrl{"embed://url"};
inline constexpr shell::Event<TabMenuPayload> kTabMenuData{"browser://tab-menu-data"};
// The tab the closed menu was opened for (none when it was opened for none).
struct TabMenuClosed {
  std::optional<std::string> child_label;
  static constexpr auto fields = std::make_tuple(field("childLabel", &TabMenuClosed::child_label));
};
inline constexpr shell::Event<TabMenuClosed> kTabMenuClosed{"browser://tab-menu-closed"};
// A tab's emulated device: the device's description, none when the tab went
// back to the desktop.
struct DeviceChanged {
  std::string child_label;
  std::optional<DeviceModeView> device;
  static constexpr auto fields =
      std::make_tuple(field("childLabel", &DeviceChanged::child_label), field("device", &DeviceChanged::device));
};
// How the look at a page for a phone layout ended ("phone", "wide", "failed", …).
struct DeviceProbeDone {
  std::string child_label;
  std::string outcome;
  static constexpr auto fields = std::make_tuple(field("childLabel", &DeviceProbeDone::child_label),
                                                 field("outcome", &DeviceProbeDone::outcome));
};
// A tab switched to a phone by itself: the device, why and at which address.
struct DeviceAutoApplied {
  std::string child_label;
  std::string device;
  std::string device_label;
  std::string reason;  // not words: the page script's sign that the site is a phone's, no failure
  std::string url;
  static constexpr auto fields = std::make_tuple(
      field("childLabel", &DeviceAutoApplied::child_label), field("device", &DeviceAutoApplied::device),
      field("deviceLabel", &DeviceAutoApplied::device_label), field("reason", &DeviceAutoApplied::reason),
      field("url", &DeviceAutoApplied::url));
};
// A download a page started ("started", with the chosen path) or ended
// ("finished", with the final path and whether it succeeded).
struct DownloadEvent {
  std::string file_name;
  std::string label;
  std::string path;
  std::string phase;
  std::optional<bool> success;
  std::string url;
  static constexpr auto fields = std::make_tuple(
      field("fileName", &DownloadEvent::file_name), field("label", &DownloadEvent::label),
      field("path", &DownloadEvent::path), field("phase", &DownloadEvent::phase),
      field("success", &DownloadEvent::success), field("url", &DownloadEvent::url));
};
// An address the page could not reach, and whether the proxy was tried too.
struct ProxyUnreachable {
  std::string url;
  bool proxy_tried = false;
  static constexpr auto fields =
      std::make_tuple(field("url", &ProxyUnreachable::url), field("proxyTried", &ProxyUnreachable::proxy_tried));
};

inline constexpr shell::Event<DeviceChanged> kDeviceChanged{"browser://device-changed"};
inline constexpr shell::Event<DeviceProbeDone> kDeviceProbeDone{"browser://device-probe-done"};
inline constexpr shell::Event<DeviceAutoApplied> kDeviceAutoApplied{"browser://device-auto-applied"};
inline constexpr shell::Event<DownloadEvent> kDownload{"browser://download"};
inline constexpr shell::Event<ProxyUnreachable> kProxyUnreachable{"browser://proxy-unreachable"};

// A number as a page's script wrote it: a whole one stays whole on the way
// back (a device pixel ratio of 1 is `1`, not `1.0`).
struct PageNumber {
  double value = 0;
  friend void to_json(Json& j, const PageNumber& n) {
    if (n.value > -9.0e15 && n.value < 9.0e15 && n.value == static_cast<double>(static_cast<std::int64_t>(n.value)))
      j = static_cast<std::int64_t>(n.value);
    else j = n.value;
  }
};

// A text a page's DOM holds (an element's markup, an attribute in a
// selector, a component's name). A page's script may put a NUL in any of
// them, where the HTML parser never would; the pick is still the person's
// click, so the NUL reads as U+FFFD, as the parser shows it, instead of the
// whole pick being refused as a caller's text with a NUL would be.
struct PageText {
  std::string text;
  friend void to_json(Json& j, const PageText& t) { j = t.text; }
  bool operator==(const PageText&) const = default;
};

}  // namespace brinvel::browser

template <>
struct brinvel::TypeDesc<brinvel::browser::PageText> {
  static Json json() { return Json{{"kind", "string"}}; }
};
// Its refusal names the field, as a plain text's does.
template <>
struct brinvel::json_detail::NamesField<brinvel::browser::PageText> : std::true_type {};
template <>
struct brinvel::json_detail::Decoder<brinvel::browser::PageText> {
  static Result<brinvel::browser::PageText> run(const Json& v) {
    if (!v.is_string()) return err(mismatch(v, "a string"));
    brinvel::browser::PageText out;
    for (char c : v.get_ref<const std::string&>()) {
      if (c == '\0') out.text += "\xEF\xBF\xBD";
      else out.text += c;
    }
    return out;
  }
};

template <>
struct brinvel::TypeDesc<brinvel::browser::PageNumber> {
  static Json json() { return Json{{"kind", "number"}, {"format", "double"}}; }
};
template <>
struct brinvel::json_detail::Decoder<brinvel::browser::PageNumber> {
  static Result<brinvel::browser::PageNumber> run(const Json& v) {
    TRY_ASSIGN(auto d, Decoder<double>::run(v));
    return brinvel::browser::PageNumber{d};
  }
};

namespace brinvel::browser {

// The element a design-mode pick points at, as the pick script describes it
// (page_scripts.cpp), with the label of the tab it was picked in. Its keys
// are in their sorted order, the order the pick has always travelled in.
struct PickChain {
  std::int64_t cur_idx = 0;
  std::vector<PageText> segs;
  static constexpr auto fields =
      std::make_tuple(field("curIdx", &PickChain::cur_idx), field("segs", &PickChain::segs));
};
struct PickParent {
  PageText selector;
  PageText tag;
  static constexpr auto fields =
      std::make_tuple(field("selector", &PickParent::selector), field("tag", &PickParent::tag));
};
struct PickReact {
  std::optional<PageText> name;
  std::optional<PageText> source;
  static constexpr auto fields =
      std::make_tuple(field("name", &PickReact::name), field("source", &PickReact::source));
};
struct PickRect {
  std::int64_t h = 0;
  std::int64_t w = 0;
  std::int64_t x = 0;
  std::int64_t y = 0;
  static constexpr auto fields = std::make_tuple(field("h", &PickRect::h), field("w", &PickRect::w),
                                                 field("x", &PickRect::x), field("y", &PickRect::y));
};
struct DesignPick {
  PickChain chain;
  // Group ("layout", "box", …) to the properties that differ from the tag's defaults.
  std::map<std::string, std::map<std::string, std::string>> css;
  PageNumber dpr;
  PageText html;
  // Set by the program to the tab's label, whatever the page wrote.
  std::string label;
  std::vector<PickParent> parents;
  std::optional<PickReact> react;
  PickRect rect;
  PageText selector;
  PageText url;
  static constexpr auto fields = std::make_tuple(
      field("chain", &DesignPick::chain), field("css", &DesignPick::css), field("dpr", &DesignPick::dpr),
      field("html", &DesignPick::html), field("label", &DesignPick::label).defaulted(),
      field("parents", &DesignPick::parents), field("react", &DesignPick::react), field("rect", &DesignPick::rect),
      field("selector", &DesignPick::selector), field("url", &DesignPick::url));
};
inline constexpr shell::Event<DesignPick> kDesignPick{"browser://design-pick"};
// An agent's tool acting in a tab: its kind of act, the tab and the tool.
struct AiActivity {
  std::string kind;
  std::string child_label;
  std::string tool;
  static constexpr auto fields = std::make_tuple(field("kind", &AiActivity::kind),
                                                 field("childLabel", &AiActivity::child_label),
                                                 field("tool", &AiActivity::tool));
};
inline constexpr shell::Event<AiActivity> kAiActivity{"browser://ai-activity"};

inline constexpr shell::EventDecl kBrowserEvents[] = {
    shell::declared(kTabsChanged),     shell::declared(kEmbedUrl),          shell::declared(kTabMenuData),
    shell::declared(kTabMenuClosed),   shell::declared(kDeviceChanged),     shell::declared(kDeviceProbeDone),
    shell::declared(kDeviceAutoApplied), shell::declared(kDownload),        shell::declared(kProxyUnreachable),
    shell::declared(kDesignPick),      shell::declared(kAiActivity),
};

}  // namespace brinvel::browser

