#pragma once
// The tray's menu as data: its texts in the two interface languages, the
// items in order with their ids, the pictures, and the labels of the recent
// session and project slots. The window shell turns the model into its own
// menu objects; nothing here touches a toolkit, so every label and flag can be
// checked without a display.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/agent.h"

namespace brinvel::desktop {

inline constexpr const char* kTrayId = "main-tray";
inline constexpr const char* kTrayTarget = "brinvel_lib::tray";
inline constexpr std::size_t kSessionSlots = 5;
inline constexpr std::size_t kProjectSlots = 8;

// The nine agents in the order the "Switch Provider" submenu lists them.
const std::vector<std::string>& tray_tool_ids();

// The label of a text key in a locale ("zh..." after lowercasing: Chinese,
// anything else English); an unknown key comes back unchanged.
std::string tray_text(std::string_view key, std::string_view locale);
// The display name of a tool identifier ("Unknown" for anything else).
std::string tray_provider_label(std::string_view tool);
// "岚序 Brinvel v{version}" and, for an extra instance, " · {Instance} {n}".
std::string tray_title(std::string_view version, std::optional<std::uint32_t> instance, std::string_view locale);
// The tooltip the icon starts with.
std::string tray_start_tooltip(std::optional<std::uint32_t> instance);

// The pictures of the menu: each a 16 x 16 RGBA image.
enum class TrayGlyph {
  None,
  AppIcon,
  WindowOutline,
  EyeStruck,
  NewSession,
  RecentSessions,
  RecentProjects,
  Robot,
  Phone,
  Gear,
  UpdateArrow,
  OpenFolder,
  Scroll,
  Restart,
  Power,
  SessionSlot,
  ProjectSlot,
  RingGrey,
  DotGreen,
  Play,
  Link,
  QrCode,
  StopOctagon,
};
// 1,024 bytes: rows top to bottom, R, G, B, A per pixel. Empty for None.
const std::string& tray_glyph_rgba(TrayGlyph glyph);

struct TrayItem {
  enum class Kind { Normal, Check, Separator, Submenu };
  Kind kind = Kind::Normal;
  std::string id;  // empty for separators and submenus
  std::string label;
  bool enabled = true;
  bool checked = false;
  TrayGlyph icon = TrayGlyph::None;
  std::vector<TrayItem> children;  // submenus only
};
using TrayMenu = std::vector<TrayItem>;

struct TrayMenuInput {
  std::string version;
  std::optional<std::uint32_t> instance;
  std::string locale = "zh-CN";
  std::string active_provider{agents::kDefaultAgent.id};
  // A tool counts as not installed only when it maps to false here.
  std::map<std::string, bool> installed;
};
TrayMenu build_tray_menu_model(const TrayMenuInput& in);

// Finds an item by id anywhere in the menu (null when absent).
TrayItem* find_tray_item(TrayMenu& menu, std::string_view id);

// The label of a recent session: the trimmed title, "(untitled)" when empty,
// cut to 35 characters and "…" from 37 characters on.
std::string session_slot_label(std::string_view title);
// The label of a recent project: the name and, when the path has a parent
// directory, "  ·  …/{parent}"; cut to 47 characters and "…" from 49 on.
std::string project_slot_label(std::string_view path, std::string_view name);

// The 32 x 32 RGBA tray picture (4,096 bytes); with a green dot in the lower
// right corner while the remote gateway runs.
std::string tray_icon_image(bool running);

}  // namespace brinvel::desktop
