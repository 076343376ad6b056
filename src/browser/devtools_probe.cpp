#include "browser/devtools_probe.h"

#include <atomic>
#include <cmath>
#include <thread>

#include "base/env.h"
#include "base/fs.h"
#include "base/http.h"
#include "base/log.h"
#include "browser/windows.h"
#include "platform/paths.h"
#include "base/task_owner.h"

namespace brinvel::browser {

namespace {

constexpr const char* kProbeLog = "brinvel_lib::browser";
// No public page: the probe is about the port, and this machine's tests
// reach no outside address.
constexpr const char* kSpikeAddress = "about:blank";
constexpr double kSpikeWidth = 460, kSpikeHeight = 320, kSpikeMargin = 16, kSpikeTop = 44;

std::atomic<std::int64_t> spike_delay_ms{3000};

// What one look at the listing found, written as the report file says it, in
// the language of the person who asked; a port that does not answer is told
// in the transfer's own words.
Status<> write_probe_report(const std::filesystem::path& report, db::Language language) {
  const bool english = language == db::Language::English;
  const std::string port = std::to_string(kSpikePort);
  http::Request req;
  req.url = "http://127.0.0.1:" + port + "/json/list";
  req.timeout = std::chrono::seconds(5);
  req.proxy = std::nullopt;  // no proxy at all, not even the environment's
  auto r = http::send(req);
  if (!r.ok()) {
    FailureText said =
        english
            ? "No answer from the DevTools port " + port +
                  " (the child web view may have to share the main window's environment and so have no port of "
                  "its own): " +
                  r.error().message +
                  "\nThe built-in browser on this platform is the system WebKit (WebKitGTK): it takes no "
                  "--remote-debugging-port argument and opens no DevTools port, so this port does not answer."
            : "连 CDP " + port + " 失败（子 webview 可能被迫共享主窗 environment、无独立端口）: " + r.error().message +
                  "\n本平台的内置浏览器是系统 WebKit（WebKitGTK）：它不接受 --remote-debugging-port 之类的参数，"
                  "也不开 DevTools 端口，所以这个端口没有应答。";
    return FailureSink<fs::ReportFile>::write(report, said);
  }
  std::string body = r->body;
  std::string head = body.size() > 800 ? body.substr(0, 800) : body;
  const std::string size = std::to_string(body.size());
  if (english)
    return fs::write_file_atomic(report, "DevTools port " + port + " answered (" + size + " bytes):\n" + head);
  return fs::write_file_atomic(report, "CDP " + port + " OK (" + size + " 字节):\n" + head);
}

std::string whole(double v) { return std::to_string(std::lround(v)); }

}  // namespace

std::filesystem::path embed_spike_report_path() { return env::temp_dir() / kSpikeReportFile; }

void set_embed_spike_delay_for_tests(std::chrono::milliseconds delay) { spike_delay_ms = delay.count(); }

R<std::string> embed_spike(shell::AppHandle& app) {
  // A diagnostic a person reads as it comes: its answer, its failures and
  // its report are in the interface's language.
  const auto language = reader_language(app);
  const auto say = [language](const char* zh, const char* en) { return std::string(db::in_language(language, zh, en)); };
  auto main = app.get_window("main");
  auto shown = main ? main->is_visible() : shell::ShellResult<bool>(false);
  // Without a window on screen there is nowhere to place the view, and a
  // report would speak of a view nobody saw.
  if (!shown.ok() || !*shown)
    return say("主窗不在屏幕上：没有放置测试视图，也没有探测端口、没有写报告。",
               "The main window is not on screen: no test view was placed, no port probed and no report written.");
  auto views = app.state().try_get<shell::ChildViews>();
  if (!views) return err(say("add_child 失败: ", "Adding the test view failed: ") + "this shell has no child web views");
  shell::ChildViewOptions o;
  o.host = "main";
  o.label = kSpikeLabel;
  o.url = kSpikeAddress;
  // The remote-debugging arguments of engines that take them have no
  // counterpart here; the view keeps the tabs' data folder.
  if (auto cache = platform::app_cache_dir()) o.data_dir = (*cache / "preview-cdp-embed").string();
  auto inner = main->inner_size();
  if (!inner.ok()) return err(say("读主窗尺寸失败: ", "Reading the main window's size failed: ") + inner.error().text());
  // The shell reports the inner size in logical pixels already.
  o.bounds = {std::max(0.0, inner->width - kSpikeWidth - kSpikeMargin), kSpikeTop, kSpikeWidth, kSpikeHeight};
  o.focus = false;
  if (auto added = views->add(o); !added.ok())
    return err(say("add_child 失败: ", "Adding the test view failed: ") + added.error().text());
  std::chrono::milliseconds delay(spike_delay_ms.load());
  auto report = embed_spike_report_path();
  // The view has served its purpose once the probe has reported: it leaves
  // the main window's interface free again.
  tasks::spawn("devtools probe", tasks::kNoWait, [delay, report, language, views](std::stop_token stop) {
    if (!tasks::sleep_for(stop, delay)) return;
    if (auto w = write_probe_report(report, language); !w.ok())
      log::warn(kProbeLog, "[browser] 写探针报告失败: " + w.error().text());
    if (views->exists(kSpikeLabel)) (void)views->close(kSpikeLabel);
  });
  // Where the view is and when and where the probe reports, as they are.
  const std::string where = "(" + whole(o.bounds.x) + "," + whole(o.bounds.y) + " " + whole(o.bounds.width) + "×" +
                            whole(o.bounds.height) + ")";
  const std::string seconds = std::to_string(delay.count() / 1000);
  const std::string port = std::to_string(kSpikePort);
  if (language == db::Language::English)
    return "Test web view placed in the main window's top right corner " + where + "; in " + seconds +
           " s port " + port + " is probed for a DevTools listing, the outcome written to " + report.string() +
           " and the view closed";
  return "子 webview 已嵌入主窗右上角" + where + "；" + seconds + " 秒后探测 CDP " + port + "，结果写入 " +
         report.string() + "，随后关闭这个视图";
}

}  // namespace brinvel::browser
