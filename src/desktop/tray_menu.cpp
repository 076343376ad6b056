// The tray's menu model, its texts and its pictures.
#include "desktop/tray_menu.h"

#include <array>
#include <cmath>
#include <mutex>

#include "agents/agent.h"
#include "base/text.h"

namespace brinvel::desktop {

namespace {

// One menu text in both languages. The pointers refer to string literals, so rows own nothing and
// can sit in a constexpr table.
struct TextRow {
  const char* key;
  const char* en;
  const char* zh;
};

// The size must equal the number of rows. Too many rows fail to compile, but too few leave
// trailing rows with null keys, and `tray_text` would compare against a null pointer when a lookup
// gets that far.
constexpr std::array<TextRow, 23> kTexts{{
    {"show_window", "Show Window", "显示窗口"},
    {"hide_window", "Hide Window", "隐藏窗口"},
    {"new_session", "New Session\u2026", "新建会话\u2026"},
    {"recent_sessions_submenu", "Recent Sessions", "最近会话"},
    {"no_recent_sessions", "(No recent sessions)", "\uFF08暂无会话\uFF09"},
    {"recent_projects_submenu", "Recent Projects (Workspace)", "最近项目\uFF08工作区\uFF09"},
    {"no_recent_projects", "(No recent projects)", "\uFF08暂无项目\uFF09"},
    {"switch_provider_submenu", "Switch Provider", "切换 Provider"},
    {"not_installed_suffix", " (not installed)", "\uFF08未安装\uFF09"},
    {"remote_submenu", "Remote Access", "远程访问"},
    {"remote_status_running", "Status: Running", "状态\uFF1A运行中"},
    {"remote_status_stopped", "Status: Stopped", "状态\uFF1A已停止"},
    {"remote_start", "Start Remote Access\u2026", "启动远程访问\u2026"},
    {"remote_copy_url", "Copy Access URL", "复制访问 URL"},
    {"remote_show_qr", "Show QR Code", "显示二维码"},
    {"remote_emergency_stop", "Emergency Stop Remote", "紧急停止远程访问"},
    {"open_settings", "Open Settings", "打开设置"},
    {"check_update", "Check for Updates", "检查更新"},
    {"open_data_dir", "Open Data Directory", "打开数据目录"},
    {"open_log_dir", "Open Log Directory", "打开日志目录"},
    {"restart_app", "Restart", "重启应用"},
    {"quit", "Quit", "退出"},
    {"instance", "Instance", "实例"},
}};

// Looks at the first two letters only, in either case: "zh-CN" and "ZH_tw" count as Chinese, while
// "z", an empty locale and all others fall back to English.
bool chinese(std::string_view locale) {
  return locale.size() >= 2 && (locale[0] == 'z' || locale[0] == 'Z') && (locale[1] == 'h' || locale[1] == 'H');
}

// The text as Unicode scalar values, each kept as its UTF-8 bytes.
std::vector<std::string_view> scalars(std::string_view s) {
  // The pieces are views into `s`, so they must not outlive the text passed in.
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length: 0xE5 shifted right by 4 is 0xE, so three bytes. A stray
    // continuation byte such as 0x80 matches no pattern and counts as one character, so the loop
    // always advances on malformed text.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    if (i + n > s.size()) n = s.size() - i;
    out.push_back(s.substr(i, n));
    i += n;
  }
  return out;
}

// Keeps the first `keep` characters and adds "…" when the text has `limit`
// characters or more.
std::string cut(std::string_view s, size_t limit, size_t keep) {
  auto chars = scalars(s);
  // `keep` must not exceed `limit`, or the loop below would read past `chars`. With 37 and 35, a
  // text of 36 characters stays whole, and one of 37 becomes 35 plus the ellipsis, so the result
  // never has more than 36.
  if (chars.size() < limit) return std::string(s);
  std::string out;
  for (size_t i = 0; i < keep; ++i) out += chars[i];
  return out + "\u2026";
}

// ---- pictures ----------------------------------------------------------------------

struct Rgba {
  unsigned char r, g, b, a;
};

// A square RGBA picture, four bytes per pixel, row by row from the top left. It starts fully
// transparent, and drawing replaces pixels instead of blending them: later shapes cover earlier
// ones, and drawing with {0, 0, 0, 0} erases.
class Canvas {
 public:
  explicit Canvas(int size) : size_(size), px_(static_cast<size_t>(size * size * 4), '\0') {}
  void set(int x, int y, Rgba c) {
    // Points off the canvas are dropped, so the shape methods need no clipping of their own.
    if (x < 0 || y < 0 || x >= size_ || y >= size_) return;
    size_t i = static_cast<size_t>((y * size_ + x) * 4);
    px_[i] = static_cast<char>(c.r);
    px_[i + 1] = static_cast<char>(c.g);
    px_[i + 2] = static_cast<char>(c.b);
    px_[i + 3] = static_cast<char>(c.a);
  }
  // Both corners are included: (1, 2) to (14, 13) fills 14 by 12 pixels.
  void rect(int x0, int y0, int x1, int y1, Rgba c) {
    for (int y = y0; y <= y1; ++y)
      for (int x = x0; x <= x1; ++x) set(x, y, c);
  }
  void frame(int x0, int y0, int x1, int y1, Rgba c) {
    for (int x = x0; x <= x1; ++x) set(x, y0, c), set(x, y1, c);
    for (int y = y0; y <= y1; ++y) set(x0, y, c), set(x1, y, c);
  }
  // Pixels whose centre lies between the two radii around (cx, cy).
  void ring(double cx, double cy, double inner, double outer, Rgba c) {
    for (int y = 0; y < size_; ++y)
      for (int x = 0; x < size_; ++x) {
        // Pixel centres lie on whole numbers, so the middle of a 16-pixel canvas is 7.5. An inner
        // radius of 0 gives a filled disc.
        double d = std::hypot(x - cx, y - cy);
        if (d >= inner && d <= outer) set(x, y, c);
      }
  }
  void line(int x0, int y0, int x1, int y1, Rgba c) {
    // One step per pixel along the longer axis leaves no gaps. Both ends are drawn: (7, 4) to (7,
    // 11) takes 7 steps and sets 8 pixels.
    int steps = std::max(std::abs(x1 - x0), std::abs(y1 - y0));
    for (int i = 0; i <= steps; ++i) {
      // A line whose ends coincide has zero steps; it sets one pixel and must not divide by zero.
      double t = steps ? static_cast<double>(i) / steps : 0;
      set(static_cast<int>(std::lround(x0 + (x1 - x0) * t)), static_cast<int>(std::lround(y0 + (y1 - y0) * t)), c);
    }
  }
  // Moves the pixels out, so this must be the last call on a canvas: `set` would afterwards index
  // a string that may be empty.
  std::string take() { return std::move(px_); }

 private:
  int size_;
  std::string px_;
};

constexpr Rgba kInk{70, 80, 95, 255};
constexpr Rgba kGrey{150, 155, 165, 255};
constexpr Rgba kBlue{60, 130, 240, 255};
// `tray_icon_image` writes these same numbers by hand for its running dot; change both together to
// keep the greens alike.
constexpr Rgba kGreen{80, 200, 120, 255};
constexpr Rgba kRed{225, 60, 60, 255};
constexpr Rgba kAmber{245, 170, 40, 255};
constexpr Rgba kWhite{255, 255, 255, 255};
constexpr Rgba kDark{32, 36, 44, 255};

// Draws a 16 x 16 picture of 1024 bytes, or returns an empty string for `None`. The order of calls
// within a case matters, because each shape overwrites what lies beneath it.
std::string draw_glyph(TrayGlyph g) {
  Canvas c(16);
  switch (g) {
    case TrayGlyph::None:
      return {};
    case TrayGlyph::AppIcon:
      c.rect(1, 2, 14, 13, kDark);
      c.line(3, 5, 6, 8, kAmber), c.line(6, 8, 3, 11, kAmber), c.line(8, 11, 12, 11, kAmber);
      break;
    case TrayGlyph::WindowOutline:
      c.frame(1, 2, 14, 13, kInk), c.rect(1, 2, 14, 4, kInk);
      break;
    case TrayGlyph::EyeStruck:
      c.ring(7.5, 7.5, 4, 5, kInk), c.ring(7.5, 7.5, 0, 1.5, kInk), c.line(1, 14, 14, 1, kInk);
      break;
    case TrayGlyph::NewSession:
      c.rect(1, 2, 14, 11, kBlue), c.line(3, 12, 3, 14, kBlue), c.line(7, 4, 7, 9, kWhite), c.line(5, 6, 10, 6, kWhite);
      c.line(5, 7, 10, 7, kWhite);
      break;
    case TrayGlyph::RecentSessions:
      c.ring(8, 8, 5, 6.5, kInk), c.line(8, 8, 8, 4, kInk), c.line(8, 8, 11, 8, kInk), c.line(1, 4, 3, 6, kInk);
      break;
    case TrayGlyph::RecentProjects:
      c.rect(1, 4, 11, 13, kAmber), c.rect(1, 2, 5, 4, kAmber), c.ring(12, 12, 2, 3.5, kInk);
      break;
    case TrayGlyph::Robot:
      c.frame(2, 4, 13, 13, kInk), c.rect(5, 7, 6, 8, kInk), c.rect(9, 7, 10, 8, kInk), c.line(7, 1, 7, 4, kInk);
      c.line(5, 11, 10, 11, kInk);
      break;
    case TrayGlyph::Phone:
      c.frame(4, 1, 11, 14, kInk), c.line(7, 12, 8, 12, kInk);
      break;
    case TrayGlyph::Gear:
      // The two bars run through the centre, so the hub hole has to be erased last.
      c.ring(7.5, 7.5, 2, 4.5, kInk), c.rect(7, 0, 8, 15, kInk), c.rect(0, 7, 15, 8, kInk), c.ring(7.5, 7.5, 0, 1.9, {0, 0, 0, 0});
      break;
    case TrayGlyph::UpdateArrow:
      c.ring(7.5, 7.5, 6, 7.4, kBlue), c.line(7, 4, 7, 11, kBlue), c.line(8, 4, 8, 11, kBlue), c.line(4, 7, 7, 4, kBlue);
      c.line(11, 7, 8, 4, kBlue);
      break;
    case TrayGlyph::OpenFolder:
      c.rect(1, 3, 6, 5, kAmber), c.frame(1, 5, 14, 13, kAmber), c.line(3, 8, 15, 8, kAmber);
      break;
    case TrayGlyph::Scroll:
      c.frame(3, 1, 12, 14, kInk), c.line(5, 4, 10, 4, kInk), c.line(5, 7, 10, 7, kInk), c.line(5, 10, 9, 10, kInk);
      break;
    case TrayGlyph::Restart:
      // Erasing the upper right corner opens the ring; the arrow head is drawn into that gap and
      // so must follow.
      c.ring(7.5, 7.5, 5, 6.4, kInk), c.rect(10, 0, 14, 4, {0, 0, 0, 0}), c.line(10, 1, 13, 4, kInk), c.line(13, 1, 13, 4, kInk);
      break;
    case TrayGlyph::Power:
      // The ring's top is erased wider than the bar, which leaves a clear column on each side of
      // it.
      c.ring(7.5, 8.5, 5, 6.4, kRed), c.rect(6, 0, 9, 5, {0, 0, 0, 0}), c.rect(7, 0, 8, 7, kRed);
      break;
    case TrayGlyph::SessionSlot:
      c.rect(2, 3, 13, 10, kGrey), c.line(4, 11, 4, 13, kGrey);
      break;
    case TrayGlyph::ProjectSlot:
      c.rect(1, 4, 14, 13, kGrey), c.rect(1, 2, 6, 4, kGrey);
      break;
    case TrayGlyph::RingGrey:
      c.ring(7.5, 7.5, 3.5, 5, kGrey);
      break;
    case TrayGlyph::DotGreen:
      c.ring(7.5, 7.5, 0, 5, kGreen);
      break;
    case TrayGlyph::Play:
      // A triangle made of upright lines that lose a pixel at each end every second column: x = 4
      // spans rows 2 to 13, x = 12 spans rows 6 to 9.
      for (int x = 4; x <= 12; ++x) c.line(x, 2 + (x - 4) / 2, x, 13 - (x - 4) / 2, kGreen);
      break;
    case TrayGlyph::Link:
      c.ring(5, 10, 2, 3.4, kInk), c.ring(10, 5, 2, 3.4, kInk), c.line(5, 10, 10, 5, kInk);
      break;
    case TrayGlyph::QrCode:
      c.frame(1, 1, 6, 6, kInk), c.frame(9, 1, 14, 6, kInk), c.frame(1, 9, 6, 14, kInk), c.rect(3, 3, 4, 4, kInk);
      c.rect(11, 3, 12, 4, kInk), c.rect(3, 11, 4, 12, kInk), c.rect(9, 9, 10, 10, kInk), c.rect(12, 12, 14, 14, kInk);
      break;
    case TrayGlyph::StopOctagon:
      c.ring(7.5, 7.5, 0, 7, kRed), c.line(5, 5, 10, 10, kWhite), c.line(10, 5, 5, 10, kWhite);
      break;
  }
  return c.take();
}

// The tray picture: an amber terminal prompt on a dark rounded square.
std::string draw_tray_picture() {
  Canvas c(32);
  for (int y = 1; y <= 30; ++y)
    for (int x = 1; x <= 30; ++x) {
      // Rounded corners of radius 5.
      double dx = x < 6 ? 6 - x : x > 25 ? x - 25 : 0;
      double dy = y < 6 ? 6 - y : y > 25 ? y - 25 : 0;
      // dx and dy are zero away from the corners, so the body is always filled. In the top left
      // corner, (2, 3) gives 4 and 3, distance 5, and is drawn; (1, 1) gives about 7.07 and stays
      // transparent.
      if (std::hypot(dx, dy) <= 5.0) c.set(x, y, kDark);
    }
  // Three copies, each a pixel lower, thicken the strokes of the prompt.
  for (int t = 0; t < 3; ++t) {
    c.line(7, 9 + t, 13, 15 + t, kAmber);
    c.line(13, 15 + t, 7, 21 + t, kAmber);
  }
  c.rect(16, 21, 24, 23, kAmber);
  return c.take();
}

TrayItem item(std::string id, std::string label, TrayGlyph icon, bool enabled = true) {
  TrayItem it;
  it.id = std::move(id);
  it.label = std::move(label);
  it.icon = icon;
  it.enabled = enabled;
  return it;
}

// Has no id, so `find_tray_item` can never return it.
TrayItem separator() {
  TrayItem it;
  it.kind = TrayItem::Kind::Separator;
  return it;
}

// Carries no id of its own; only its children can be found and addressed.
TrayItem submenu(std::string label, TrayGlyph icon, std::vector<TrayItem> children) {
  TrayItem it;
  it.kind = TrayItem::Kind::Submenu;
  it.label = std::move(label);
  it.icon = icon;
  it.children = std::move(children);
  return it;
}

}  // namespace

// Built once, on first use, in the order of `agents::kAll`, which is also the order of the
// provider rows in the menu.
const std::vector<std::string>& tray_tool_ids() {
  static const std::vector<std::string> ids = [] {
    std::vector<std::string> out;
    for (const agents::Agent* a : agents::kAll) out.emplace_back(a->id);
    return out;
  }();
  return ids;
}

// An unknown key comes back as the text itself, so a missing row shows up in the menu as its key.
std::string tray_text(std::string_view key, std::string_view locale) {
  for (const auto& row : kTexts)
    if (key == row.key) return chinese(locale) ? row.zh : row.en;
  return std::string(key);
}

std::string tray_provider_label(std::string_view tool) {
  const agents::Agent* agent = agents::find(tool);
  return agent ? std::string(agent->display_name) : "Unknown";
}

// Version "1.2" with instance 2 in English gives "岚序 Brinvel v1.2 · Instance 2". The test is for
// presence, so an instance number of 0 is shown too.
std::string tray_title(std::string_view version, std::optional<std::uint32_t> instance, std::string_view locale) {
  std::string title = "岚序 Brinvel v" + std::string(version);
  if (instance) title += " \u00B7 " + tray_text("instance", locale) + " " + std::to_string(*instance);
  return title;
}

// Takes no locale: the tooltip is Chinese whatever language the menu uses.
std::string tray_start_tooltip(std::optional<std::uint32_t> instance) {
  if (!instance) return "岚序 Brinvel [主实例]";
  return "岚序 Brinvel [实例 " + std::to_string(*instance) + "]";
}

const std::string& tray_glyph_rgba(TrayGlyph glyph) {
  static std::mutex mu;
  static std::map<TrayGlyph, std::string> cache;
  // The lock covers lookup and drawing, so each glyph is drawn once. The returned reference stays
  // valid after unlocking because map entries do not move and none is erased or changed here.
  std::lock_guard lk(mu);
  auto it = cache.find(glyph);
  if (it == cache.end()) it = cache.emplace(glyph, draw_glyph(glyph)).first;
  return it->second;
}

// Builds the whole menu from the input alone. Session and project slots start as disabled
// placeholders and the remote status as stopped; real values have to be applied afterwards by item
// id, so changing an id here breaks those lookups.
TrayMenu build_tray_menu_model(const TrayMenuInput& in) {
  const std::string& loc = in.locale;
  auto t = [&](std::string_view key) { return tray_text(key, loc); };

  // The number of slots is fixed, and the index in the id, as in "recent_session:0", is what ties
  // a slot to an entry.
  std::vector<TrayItem> sessions;
  for (size_t i = 0; i < kSessionSlots; ++i)
    sessions.push_back(item("recent_session:" + std::to_string(i), t("no_recent_sessions"), TrayGlyph::SessionSlot, false));
  std::vector<TrayItem> projects;
  for (size_t i = 0; i < kProjectSlots; ++i)
    projects.push_back(item("recent_project:" + std::to_string(i), t("no_recent_projects"), TrayGlyph::ProjectSlot, false));

  std::vector<TrayItem> providers;
  for (const auto& tool : tray_tool_ids()) {
    auto found = in.installed.find(tool);
    // A tool without an entry counts as installed; only an explicit false disables its row.
    bool installed = found == in.installed.end() || found->second;
    TrayItem check;
    check.kind = TrayItem::Kind::Check;
    check.id = "switch_provider:" + tool;
    check.label = tray_provider_label(tool) + (installed ? "" : t("not_installed_suffix"));
    check.enabled = installed;
    // An active provider that is not installed gets no check mark, so the menu may show none
    // checked.
    check.checked = installed && tool == in.active_provider;
    providers.push_back(std::move(check));
  }

  std::vector<TrayItem> remote{
      item("remote_status_label", t("remote_status_stopped"), TrayGlyph::RingGrey, false),
      separator(),
      item("remote_start", t("remote_start"), TrayGlyph::Play),
      item("remote_copy_url", t("remote_copy_url"), TrayGlyph::Link),
      item("remote_show_qr", t("remote_show_qr"), TrayGlyph::QrCode),
      item("emergency_stop_remote", t("remote_emergency_stop"), TrayGlyph::StopOctagon),
  };

  // The key hints in brackets are plain label text, added after translation; nothing here binds a
  // shortcut.
  return TrayMenu{
      item("tray_title", tray_title(in.version, in.instance, loc), TrayGlyph::AppIcon, false),
      separator(),
      item("show_window", t("show_window"), TrayGlyph::WindowOutline),
      item("hide_window", t("hide_window"), TrayGlyph::EyeStruck),
      separator(),
      item("new_session", t("new_session") + "  (Ctrl+N)", TrayGlyph::NewSession),
      submenu(t("recent_sessions_submenu"), TrayGlyph::RecentSessions, std::move(sessions)),
      submenu(t("recent_projects_submenu"), TrayGlyph::RecentProjects, std::move(projects)),
      submenu(t("switch_provider_submenu"), TrayGlyph::Robot, std::move(providers)),
      submenu(t("remote_submenu"), TrayGlyph::Phone, std::move(remote)),
      separator(),
      item("open_settings", t("open_settings") + "  (Ctrl+.)", TrayGlyph::Gear),
      item("check_update", t("check_update"), TrayGlyph::UpdateArrow),
      item("open_data_dir", t("open_data_dir"), TrayGlyph::OpenFolder),
      item("open_log_dir", t("open_log_dir"), TrayGlyph::Scroll),
      separator(),
      item("restart_app", t("restart_app"), TrayGlyph::Restart),
      item("quit", t("quit"), TrayGlyph::Power),
  };
}

// Searches depth first and returns the first match, or null. The pointer refers into `menu` and is
// valid only while its vectors are not resized or replaced.
TrayItem* find_tray_item(TrayMenu& menu, std::string_view id) {
  for (auto& it : menu) {
    // Separators and submenus have empty ids; without this check, looking up "" would return the
    // first of them.
    if (!it.id.empty() && it.id == id) return &it;
    if (auto* inner = find_tray_item(it.children, id)) return inner;
  }
  return nullptr;
}

// A title that is empty or only whitespace becomes "(untitled)" in both languages. Others are
// trimmed first, so surrounding blanks do not use up the length limit.
std::string session_slot_label(std::string_view title) {
  std::string_view trimmed = text::trim(title);
  if (trimmed.empty()) return "(untitled)";
  return cut(trimmed, 37, 35);
}

// Shows the name with its parent folder to tell projects of equal name apart: "C:\work\app" named
// "app" gives "app  ·  …/work". A path without a slash, or directly under the root like "/app",
// gives the name alone.
std::string project_slot_label(std::string_view path, std::string_view name) {
  std::string p(path);
  for (auto& ch : p)
    if (ch == '\\') ch = '/';
  std::string parent;
  if (auto last = p.rfind('/'); last != std::string::npos) {
    std::string head = p.substr(0, last);
    auto inner = head.rfind('/');
    parent = inner == std::string::npos ? head : head.substr(inner + 1);
  }
  std::string label = std::string(name);
  if (!parent.empty()) label += "  \u00B7  \u2026/" + parent;
  // The limit applies to the joined label, so a long name pushes the parent folder out first.
  return cut(label, 49, 47);
}

// The base picture is drawn once and copied on each call, so the dot never marks the shared
// original.
std::string tray_icon_image(bool running) {
  static const std::string picture = draw_tray_picture();
  std::string image = picture;
  if (!running) return image;
  for (int y = 21; y <= 30; ++y)
    for (int x = 21; x <= 30; ++x) {
      float dx = static_cast<float>(x) - 25.5f, dy = static_cast<float>(y) - 25.5f;
      // The dot has radius 5 around (25.5, 25.5): (21, 25) lies about 4.53 away and is painted,
      // while (21, 21) at about 6.36 keeps the picture beneath.
      if (std::sqrt(dx * dx + dy * dy) > 5.0f) continue;
      // The 32 must match the canvas width in `draw_tray_picture`.
      size_t i = static_cast<size_t>((y * 32 + x) * 4);
      image[i] = static_cast<char>(80);
      image[i + 1] = static_cast<char>(200);
      image[i + 2] = static_cast<char>(120);
      image[i + 3] = static_cast<char>(255);
    }
  return image;
}

}  // namespace brinvel::desktop
