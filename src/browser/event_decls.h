#pragma once
// The events the built-in browser sends the pages: its tabs and their
// addresses, the tab menu, devices emulated, downloads, an address the proxy
// could not reach, a pick of the design mode and what an agent does in a tab.
#include "browser/windows.h"
#include "shell/event.h"

namespace brinvel::browser {

// The tabs in their order and the active one (BrowserTabsDto).
inline constexpr shell::Event<Json> kTabsChanged{"browser://tabs-changed"};
// {label, url}: a tab went to another address.
inline constexpr shell::Event<Json> kEmbedUrl{"embed://url"};
inline constexpr shell::Event<TabMenuPayload> kTabMenuData{"browser://tab-menu-data"};
// {childLabel}: the tab the closed menu was opened for.
inline constexpr shell::Event<Json> kTabMenuClosed{"browser://tab-menu-closed"};
inline constexpr shell::Event<Json> kDeviceChanged{"browser://device-changed"};
inline constexpr shell::Event<Json> kDeviceProbeDone{"browser://device-probe-done"};
inline constexpr shell::Event<Json> kDeviceAutoApplied{"browser://device-auto-applied"};
inline constexpr shell::Event<Json> kDownload{"browser://download"};
inline constexpr shell::Event<Json> kProxyUnreachable{"browser://proxy-unreachable"};
inline constexpr shell::Event<Json> kDesignPick{"browser://design-pick"};
// {kind, childLabel, tool}: an agent's tool acting in a tab.
inline constexpr shell::Event<Json> kAiActivity{"browser://ai-activity"};

inline constexpr shell::EventDecl kBrowserEvents[] = {
    shell::declared(kTabsChanged),     shell::declared(kEmbedUrl),          shell::declared(kTabMenuData),
    shell::declared(kTabMenuClosed),   shell::declared(kDeviceChanged),     shell::declared(kDeviceProbeDone),
    shell::declared(kDeviceAutoApplied), shell::declared(kDownload),        shell::declared(kProxyUnreachable),
    shell::declared(kDesignPick),      shell::declared(kAiActivity),
};

}  // namespace brinvel::browser
