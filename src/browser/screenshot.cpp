#include "browser/screenshot.h"

#include <chrono>
#include <filesystem>
#include <system_error>
#include <thread>

#include "base/fs.h"
#include "base/text.h"
#include "browser/automation.h"
#include "browser/error_log.h"
#include "desktop/webview_snapshot.h"
#include "platform/paths.h"

namespace brinvel::browser {

namespace {

namespace fsys = std::filesystem;

R<fsys::path> screenshot_dir() {
  auto cache = platform::app_cache_dir();
  if (!cache) return err(std::string("取 app_cache_dir 失败: no cache directory"));
  fsys::path dir = *cache / kScreenshotDir;
  std::error_code ec;
  fsys::create_directories(dir, ec);
  if (ec) return err("建截图目录失败: " + ec.message());
  return dir;
}

// Panel pictures older than a week go; other files stay.
void prune_old(const fsys::path& dir) {
  std::error_code ec;
  auto now = fsys::file_time_type::clock::now();
  for (fsys::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".png") continue;
    std::error_code e2;
    auto t = fsys::last_write_time(it->path(), e2);
    if (!e2 && now - t > std::chrono::seconds(604800)) fsys::remove(it->path(), e2);
  }
}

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

R<std::string> snapshot(shell::AppHandle& app, const std::string& label, std::optional<desktop::SnapshotRect> rect) {
  auto png = desktop::capture_webview_snapshot(app, label, rect);
  if (!png.ok()) return err(png.error().text());
  return std::move(*png);
}

double screenshot_number_or_zero(const Json& v, const char* key) {
  return v.is_object() && v.contains(key) && v[key].is_number() ? v[key].get<double>() : 0;
}

}  // namespace

R<std::string> capture_panel_screenshot(shell::AppHandle& app, const std::string& label, bool) {
  raise_window(app, label);
  TRY_ASSIGN(auto png, snapshot(app, label, std::nullopt));
  return save(png, label + ".png", true);
}

R<std::string> browser_screenshot(shell::AppHandle& app, const std::string& label, bool full_page) {
  TRY(require_preview_or_embed_label(label));
  auto r = capture_panel_screenshot(app, label, full_page);
  if (!r.ok()) push_browser_error("browser_screenshot", label, classify_error_message(r.error()), r.error());
  return r;
}

R<std::string> browser_screenshot_element_body(shell::AppHandle& app, const std::string& label,
                                               const std::string& selector) {
  TRY(require_preview_or_embed_label(label));
  TRY_ASSIGN(auto v, eval_value(app, label,
                                "(function(){var el=document.querySelector(" + js_single_quote(selector) +
                                    ");if(!el)return null;el.scrollIntoView({block:'center',inline:'center'});var "
                                    "r=el.getBoundingClientRect();return "
                                    "{x:r.left,y:r.top,width:r.width,height:r.height};})()"));
  if (v.is_null()) return err("[notfound] 未找到元素: " + selector);
  desktop::SnapshotRect rect{screenshot_number_or_zero(v, "x"), screenshot_number_or_zero(v, "y"),
                             screenshot_number_or_zero(v, "width"), screenshot_number_or_zero(v, "height")};
  if (rect.height < 1 || rect.width < 1) return err("[error] 元素尺寸为 0（不可见?）: " + selector);
  raise_window(app, label);
  TRY_ASSIGN(auto png, snapshot(app, label, rect));
  return save(png, label + "-element.png", false);
}

R<std::string> browser_design_capture(shell::AppHandle& app, const std::string& label, double x, double y,
                                      double width, double height, std::optional<double>) {
  TRY(require_preview_or_embed_label(label));
  if (width < 1 || height < 1) return err(std::string("[error] 选中区域尺寸为 0"));
  TRY_ASSIGN(auto png, snapshot(app, label, desktop::SnapshotRect{x, y, width, height}));
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  return save(png, "design-" + label + "-" + std::to_string(ms.count()) + ".png", false);
}

}  // namespace brinvel::browser
