#include "browser/devtools_probe.h"

#include <atomic>
#include <thread>

#include "base/env.h"
#include "base/fs.h"
#include "base/http.h"
#include "base/log.h"
#include "platform/paths.h"

namespace brinvel::browser {

namespace {

constexpr const char* kProbeLog = "brinvel_lib::browser";
// No public page: the probe is about the port, and this machine's tests
// reach no outside address.
constexpr const char* kSpikeAddress = "about:blank";
constexpr double kSpikeWidth = 460, kSpikeHeight = 320, kSpikeMargin = 16, kSpikeTop = 44;

std::atomic<std::int64_t> spike_delay_ms{3000};

// What one look at the listing found, as the report file says it.
std::string probe_listing() {
  http::Request req;
  req.url = "http://127.0.0.1:" + std::to_string(kSpikePort) + "/json/list";
  req.timeout = std::chrono::seconds(5);
  req.proxy = std::nullopt;  // no proxy at all, not even the environment's
  auto r = http::send(req);
  if (!r.ok())
    return "连 CDP " + std::to_string(kSpikePort) +
           " 失败（子 webview 可能被迫共享主窗 environment、无独立端口）: " + r.error().message +
           "\n本平台的内置浏览器是系统 WebKit（WebKitGTK）：它不接受 --remote-debugging-port 之类的参数，也不开 DevTools "
           "端口，所以这个端口没有应答。";
  std::string body = r->body;
  std::string head = body.size() > 800 ? body.substr(0, 800) : body;
  return "CDP " + std::to_string(kSpikePort) + " OK (" + std::to_string(body.size()) + " 字节):\n" + head;
}

}  // namespace

std::filesystem::path embed_spike_report_path() { return env::temp_dir() / kSpikeReportFile; }

void set_embed_spike_delay_for_tests(std::chrono::milliseconds delay) { spike_delay_ms = delay.count(); }

R<std::string> embed_spike(shell::AppHandle& app) {
  auto main = app.get_window("main");
  if (!main) return err(std::string("主窗 main 不存在"));
  auto* views = child_views(app);
  if (!views) return err(std::string("add_child 失败: this shell has no child web views"));
  shell::ChildViewOptions o;
  o.host = "main";
  o.label = kSpikeLabel;
  o.url = kSpikeAddress;
  // The remote-debugging arguments of engines that take them have no
  // counterpart here; the view keeps the tabs' data folder.
  if (auto cache = platform::app_cache_dir()) o.data_dir = (*cache / "preview-cdp-embed").string();
  auto inner = main->inner_size();
  if (!inner.ok()) return err("读主窗尺寸失败: " + inner.error());
  // The shell reports the inner size in logical pixels already.
  o.bounds = {std::max(0.0, inner->width - kSpikeWidth - kSpikeMargin), kSpikeTop, kSpikeWidth, kSpikeHeight};
  o.focus = false;
  if (auto added = views->add(o); !added.ok()) return err("add_child 失败: " + added.error());
  std::chrono::milliseconds delay(spike_delay_ms.load());
  std::thread([delay, report = embed_spike_report_path()] {
    std::this_thread::sleep_for(delay);
    auto text = probe_listing();
    if (auto w = fs::write_file_atomic(report, text); !w.ok())
      log::warn(kProbeLog, "[browser] 写探针报告失败: " + w.error().text());
  }).detach();
  return std::string("子 webview 已嵌入主窗右上角(120,80 520×400)；3s 后探测 CDP 9334 写 temp/brinvel-embed-spike.txt");
}

}  // namespace brinvel::browser
