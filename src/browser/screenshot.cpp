/*
 * Takes native snapshots of browser tabs and windows, saves them as PNG files and answers with the
 * file path, or with a data URL for link previews. The tab captures check the label first, then go
 * through snapshot() for the bytes and save() for the file. The link preview adds a hidden window
 * that is created once and steered to each new address, and it reuses the ordinary panel capture
 * for the picture. That window is shared state: one mutex covers a whole capture as well as the
 * delayed close, and a generation counter tells a pending close whether a later capture has used
 * the window.
 */
#include "browser/screenshot.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/encoding.h"
#include "base/fs.h"
#include "base/text.h"
#include "browser/automation.h"
#include "browser/error_log.h"
#include "browser/tabs.h"
#include "browser/url.h"
#include "desktop/webview_snapshot.h"
#include "platform/paths.h"
#include "base/task_owner.h"

namespace brinvel::browser {

namespace {

namespace fsys = std::filesystem;

R<fsys::path> screenshot_dir() {
  auto cache = platform::app_cache_dir();
  if (!cache) return err(std::string("取 app_cache_dir 失败: no cache directory"));
  fsys::path dir = *cache / kScreenshotDir;
  std::error_code ec;
  fsys::create_directories(dir, ec);
  if (ec) return err("建截图目录失败: " + AppError::io_message(ec));
  return dir;
}

// Panel pictures older than a week go; other files stay.
void prune_old(const fsys::path& dir) {
  // Two error codes are kept apart: ec ends the walk, while e2 belongs to one file, so an
  // unreadable or undeletable picture is skipped and the rest are still looked at.
  std::error_code ec;
  auto now = fsys::file_time_type::clock::now();
  for (fsys::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".png") continue;
    std::error_code e2;
    auto t = fsys::last_write_time(it->path(), e2);
    if (!e2 && now - t > std::chrono::seconds(604800)) fsys::remove(it->path(), e2);
  }
}

// Writing to an existing name replaces that picture. Pruning is asked for by panel captures alone,
// so old element and design pictures also go when a later panel capture runs.
R<std::string> save(const std::string& png, const std::string& name, bool prune) {
  TRY_ASSIGN(auto dir, screenshot_dir());
  if (prune) prune_old(dir);
  fsys::path path = dir / name;
  auto w = fs::write_file_atomic(path, png);
  if (!w.ok()) return err("写截图失败: " + w.error().text());
  return path.string();
}

// Browser windows are brought up first so the engine has something to draw.
void raise_window(shell::AppHandle& app, const std::string& label) {
  if (!text::starts_with(label, kExtBrowserPrefix)) return;
  auto w = app.get_window(label);
  if (!w) return;
  (void)w->unminimize();
  (void)w->show();
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
}

R<std::string> snapshot(shell::AppHandle& app, const std::string& label, std::optional<desktop::SnapshotRect> rect,
                        desktop::SnapshotRegion region = desktop::SnapshotRegion::Visible) {
  auto png = desktop::capture_webview_snapshot(app, label, rect, desktop::kSnapshotLimit, region);
  if (!png.ok()) return err(png.error().text());
  return std::move(*png);
}

// A missing or non-numeric field reads as 0: for x or y that means the edge, for width or height
// it makes the caller refuse the element as having no size.
double screenshot_number_or_zero(const Json& v, const char* key) {
  return v.is_object() && v.contains(key) && v[key].is_number() ? v[key].get<double>() : 0;
}

}  // namespace

R<std::string> capture_panel_screenshot(shell::AppHandle& app, const std::string& label, bool full_page) {
  raise_window(app, label);
  // A tab that is still loading is pictured once its page is there and
  // parsed (the evaluation waits for both), not as the empty view before it.
  if (text::starts_with(label, kEmbedPrefix)) (void)eval_value(app, label, "true");
  TRY_ASSIGN(auto png, snapshot(app, label, std::nullopt,
                                full_page ? desktop::SnapshotRegion::FullDocument : desktop::SnapshotRegion::Visible));
  // A whole page is kept apart from the view's picture, so neither replaces the other.
  return save(png, label + (full_page ? "-full.png" : ".png"), true);
}

R<std::string> browser_screenshot(shell::AppHandle& app, const std::string& label, bool full_page) {
  TRY(require_preview_or_embed_label(label));
  auto r = capture_panel_screenshot(app, label, full_page);
  if (!r.ok()) push_browser_error("browser_screenshot", label, r.error());
  return r;
}

R<std::string> browser_screenshot_element_body(shell::AppHandle& app, const std::string& label,
                                               const std::string& selector) {
  TRY(require_preview_or_embed_label(label));
  // The script scrolls before it measures, because getBoundingClientRect is relative to the
  // viewport and scrolling changes it. It answers null when nothing matches the selector.
  TRY_ASSIGN(auto v, eval_value(app, label,
                                fill_script("(function(){var el=__FIND__(__SEL__)"
                                    ";if(!el)return null;el.scrollIntoView({block:'center',inline:'center'});var "
                                    // An element of a frame is placed by its frames' places in the tab.
                                    "r=el.getBoundingClientRect(),o=__OFFSET__(el);"
                                    "return {x:r.left+o.x,y:r.top+o.y,width:r.width,height:r.height};})()",
                                            {{"SEL", js_single_quote(selector)}})));
  if (v.is_null()) return err(not_found_element(app, label, selector));
  desktop::SnapshotRect rect{screenshot_number_or_zero(v, "x"), screenshot_number_or_zero(v, "y"),
                             screenshot_number_or_zero(v, "width"), screenshot_number_or_zero(v, "height")};
  // An element with display:none matches the selector but measures 0 by 0, so it is refused here
  // instead of being sent on as an empty rectangle.
  if (rect.height < 1 || rect.width < 1) return err("元素尺寸为 0（不可见?）: " + selector);
  raise_window(app, label);
  TRY_ASSIGN(auto png, snapshot(app, label, rect));
  return save(png, label + "-element.png", false);
}

R<std::string> browser_design_capture(shell::AppHandle& app, const std::string& label, double x, double y,
                                      double width, double height, std::optional<double>) {
  TRY(require_preview_or_embed_label(label));
  if (width < 1 || height < 1) return err(std::string("选中区域尺寸为 0"));
  TRY_ASSIGN(auto png, snapshot(app, label, desktop::SnapshotRect{x, y, width, height}));
  // The milliseconds in the name keep successive picks of one tab apart, unlike the fixed names of
  // panel and element pictures.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  return save(png, "design-" + label + "-" + std::to_string(ms.count()) + ".png", false);
}

// ---- pictures of addresses for link previews ---------------------------------

namespace {

// One capture at a time uses the hidden window; the idle close waits its turn.
std::mutex& url_capture_lock() {
  // Not recursive: nothing that runs while it is held may call capture_url_screenshot.
  static std::mutex m;
  return m;
}
// Goes up once per capture, failed ones included, while the lock is held. If capture 1 ends at 0 s
// and capture 2 at 100 s, the first close task wakes at 180 s, finds 2 instead of 1 and leaves;
// the second closes the window at 280 s.
std::atomic<std::uint64_t> url_capture_generation{0};

// Closes the hidden window 180 s after the capture of `generation`, unless a
// later capture used it since.
void retire_url_hover_window(shell::AppHandle& app, std::uint64_t generation) {
  tasks::spawn("url hover window", tasks::kNoWait, [&app, generation](std::stop_token stop) {
    if (!tasks::sleep_for(stop, std::chrono::seconds(180))) return;
    std::lock_guard lk(url_capture_lock());
    if (url_capture_generation.load() != generation) return;
    auto w = app.get_window(kUrlHoverWindow);
    if (!w) return;
    (void)w->close();
    // Waits up to 40 × 50 ms = 2 s for the window to disappear, still under the lock, so that a
    // new capture does not find the closing window and try to reuse it.
    for (int i = 0; i < 40 && app.get_window(kUrlHoverWindow); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // note_tab_url ignores an address equal to the noted one, so a stale entry would silence the
    // event when a new window opens at the same address.
    forget_tab_url(kUrlHoverWindow);
  });
}

// Steers the existing window or creates one, waits for the page, and returns the picture as a data
// URL. The caller must hold the capture lock and does the hiding and blanking afterwards, on
// failure too.
R<std::string> capture_in_hidden_window(shell::AppHandle& app, const std::string& address) {
  if (auto w = app.get_window(kUrlHoverWindow)) {
    if (auto r = w->eval("try{window.location.assign(" + js_single_quote(address) + ");}catch(e){}"); !r.ok())
      return err("导航失败: " + r.error().text());
  } else {
    shell::WindowOptions o;
    o.label = kUrlHoverWindow;
    o.title = "url-preview";
    o.url = address;
    o.width = 1200;
    o.height = 800;
    o.visible = false;
    o.decorations = false;
    o.focus = false;
    o.skip_taskbar = true;
    if (auto made = app.create_window(o); !made.ok()) return err("建预览窗失败: " + made.error().text());
  }
  note_tab_url(app, kUrlHoverWindow, address);
  auto w = app.get_window(kUrlHoverWindow);
  if (!w) return err(std::string("预览窗丢失"));
  // Drawn off every screen, so it renders without being seen.
  (void)w->set_position({-4000, -4000});
  (void)w->show();
  // At most 24 pauses of 250 ms, 6 s plus the evaluations. Sleeping before the first look gives
  // the navigation time to leave the previous, already complete page. Running out of looks is no
  // error: whatever the window shows by then is pictured.
  for (int i = 0; i < 24; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    auto state = eval_value(app, kUrlHoverWindow, "document.readyState");
    if (state.ok() && *state == Json("complete")) break;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  // The file has the same name for every address, so it must be read back before the lock is
  // released and another capture overwrites it.
  TRY_ASSIGN(auto file, capture_panel_screenshot(app, kUrlHoverWindow, false));
  auto png = fs::read_file(file);
  if (!png.ok()) return err("读截图失败: " + png.error().text());
  return "data:image/png;base64," + encoding::base64_encode(*png);
}

}  // namespace

R<std::string> capture_url_screenshot(shell::AppHandle& app, const std::string& url) {
  // The scheme is checked on the normalized address, the same string the window will load.
  TRY_ASSIGN(auto address, normalize_browser_url(url));
  if (!text::starts_with(address, "http://") && !text::starts_with(address, "https://"))
    return err(std::string("仅支持 http/https 链接"));
  std::lock_guard lk(url_capture_lock());
  // The result is held, not returned at once on failure, so the cleanup below also runs after a
  // failed capture.
  auto out = capture_in_hidden_window(app, address);
  // Whatever happened: hidden, blanked, and closed later when unused.
  if (auto w = app.get_window(kUrlHoverWindow)) {
    (void)w->hide();
    (void)w->eval("try{window.location.replace('about:blank');}catch(e){}");
  }
  retire_url_hover_window(app, ++url_capture_generation);
  return out;
}

}  // namespace brinvel::browser
