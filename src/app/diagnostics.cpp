/*
 * Gathers a snapshot of the running program and packs the logs for sharing. The collector pulls
 * figures from /proc/meminfo, the database file, the log directory and a set of optional
 * callbacks, and a source that is absent or fails leaves a default or a message in the report
 * instead of ending it. Panel probes run one after another inside that collection, so a stuck web
 * view makes the whole report slower. The bundle export is separate: it takes the report as ready
 * text from its caller, adds the log files, and stops at the first archive error.
 */
#include "app/diagnostics.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/logs.h"
#include "platform/paths.h"
#include "base/fs.h"
#include "base/process.h"
#include "base/library_message.h"
#include "base/text.h"

namespace brinvel {

// The report is where a panel's failed probe is shown: its first 200
// characters, whole ones, so that one page's long exception does not fill it.
template <>
struct FailureSink<app::PanelProbe> {
  // Bytes that are not UTF-8 are made valid before the cut, so the 200 counts characters and
  // cannot split one.
  static void write(app::PanelProbe& probe, const FailureText& words) {
    probe.eval_error = FailureText(std::string(text::head_chars(text::lossy_utf8(words.shown(FailureText::Key())), 200)));
  }
};

namespace app {
namespace stdfs = std::filesystem;

// Both figures stay 0 when /proc/meminfo cannot be opened or lacks the line; callers have to treat
// a total of 0 as unknown.
MemoryFigures read_memory_figures() {
  MemoryFigures m;
  std::ifstream in("/proc/meminfo");
  std::string key;
  std::uint64_t value = 0;
  std::string unit;
  // Each turn takes a name and a number, then getline drops the rest of the line. Lines with a
  // unit (" kB") and lines without one therefore both leave the stream at the next name.
  while (in >> key >> value) {
    std::getline(in, unit);
    // The kernel reports kB meaning 1024 bytes: "MemTotal: 16384 kB" becomes 16777216.
    if (key == "MemTotal:") m.total = value * 1024;
    else if (key == "MemAvailable:") m.available = value * 1024;
  }
  return m;
}

// Reads the whole file and checks all of it as UTF-8, so one invalid byte anywhere yields "", even
// when it lies before the wanted lines.
std::string read_log_tail(const stdfs::path& path, std::size_t n) {
  auto textv = fs::read_file(path);
  if (!textv.ok() || !text::is_valid_utf8(*textv)) return "";
  std::vector<std::string_view> lines;
  for (auto l : text::split(*textv, '\n')) lines.push_back(l);
  // A final line feed makes split yield an empty last piece; "a\nb\n" must count as two lines, not
  // three.
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  std::string out;
  // With 60 lines and n = 50 the loop starts at index 10; with 50 or fewer it starts at 0.
  for (size_t i = lines.size() > n ? lines.size() - n : 0; i < lines.size(); ++i) {
    auto l = lines[i];
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    // Testing the index as well as `out` keeps leading blank lines: after an empty first line
    // `out` is still empty, yet the separator is due.
    if (!out.empty() || i != (lines.size() > n ? lines.size() - n : 0)) out.push_back('\n');
    out.append(l);
  }
  return out;
}

// Returns one entry for each label, skipped panels included. An empty `clock` means the steady
// clock; a given one drives only the budget, not the limits handed to the probes.
std::vector<PanelProbe> probe_panels(const platform::DiagnosticsSources& src,
                                     std::function<std::chrono::steady_clock::time_point()> clock) {
  auto now = [&] { return clock ? clock() : std::chrono::steady_clock::now(); };
  std::vector<PanelProbe> out;
  if (!src.embed_panel_labels) return out;
  auto labels = src.embed_panel_labels();
  // A fixed order also fixes which panels lose out when the budget runs short: the last ones by
  // label.
  std::sort(labels.begin(), labels.end());  // bytewise
  auto deadline = now() + std::chrono::seconds(10);
  for (const auto& label : labels) {
    PanelProbe p;
    p.label = label;
    // The budget is checked only before a panel: probes that started run to their own limits.
    if (now() >= deadline || !src.probe_panel_eval) {
      // `probed` stays false here, which tells a skipped panel from one that was tried and failed.
      // If each panel hangs for its full 3 s, four start at 0, 3, 6 and 9 s, and the fifth, at 12
      // s, lands here.
      p.eval_error = "未探测：自检总预算已用尽（多半是前面的面板卡住了）";
      out.push_back(p);
      continue;
    }
    auto r = src.probe_panel_eval(label, "1+1", std::chrono::milliseconds(3000));
    if (!r.ok()) {
      FailureSink<PanelProbe>::write(p, r.error().text());
    } else {
      // Evaluating "1+1" has to come back as the integer 2, which shows that the script ran and
      // its result made the way back. Another answer leaves the flag false with no error text.
      p.eval_roundtrip_ok = r->is_number_integer() && r->get<std::int64_t>() == 2;
      if (p.eval_roundtrip_ok) {
        // Asked only of a panel that just answered, so a dead one does not cost a second 3 s wait.
        // A failure here is not reported; it reads as no monitor.
        auto mon = src.probe_panel_eval(label, "!!window.__brinvelMon", std::chrono::milliseconds(3000));
        p.monitor_installed = mon.ok() && mon->is_boolean() && mon->get<bool>();
      }
    }
    p.probed = true;
    out.push_back(p);
  }
  return out;
}

// Runs the probes on the calling thread, so a call can last beyond the 10-second budget when the
// last panel started is slow.
DiagnosticReport collect_diagnostics(const platform::DiagState& diag, const InstanceState* state,
                                     const platform::DiagnosticsSources& src) {
  DiagnosticReport r;
  r.app_version = platform::kVersion;
  if (src.active_pty_count) r.active_pty_count = src.active_pty_count();
  if (src.count_live_sessions) {
    auto c = src.count_live_sessions();
    // A failed count is shown as 0, the same as no sessions.
    r.db_session_count = c.ok() ? *c : 0;
  }
  if (state) {
    std::error_code ec;
    auto size = stdfs::file_size(state->db_path, ec);
    // On failure file_size returns the largest value of its type, so the error code decides and 0
    // is reported.
    r.db_size_bytes = ec ? 0 : size;
  }
  auto mem = read_memory_figures();
  std::uint64_t used = mem.available > mem.total ? mem.total : mem.total - mem.available;
  r.total_memory = mem.total;
  r.available_memory = mem.total - used;
  // A total of 0 would divide by zero. With 16 GiB in total and 4 GiB available, 12 GiB are used
  // and this gives 75.0.
  r.memory_usage_percent = mem.total == 0 ? 0.0 : static_cast<double>(used) / static_cast<double>(mem.total) * 100.0;
  auto dir = platform::resolve_log_dir();
  r.recent_startup_log = read_log_tail(dir / platform::kStartupLog, 50);
  r.recent_panic_log = read_log_tail(dir / platform::kPanicLog, 20);
  r.log_dir = text::lossy_utf8(dir.native());
  r.uptime_secs = diag.uptime_secs();
  r.frontend_heartbeat_count = diag.heartbeat_count.load();
  r.frontend_heartbeat_age_secs = diag.heartbeat_age_secs();
  if (src.browser_capabilities) {
    auto caps = src.browser_capabilities();
    // An answer of another shape leaves the backend at "unknown" instead of failing the report.
    if (caps.is_object() && caps.contains("backend") && caps["backend"].is_string())
      r.browser.backend = caps["backend"].get<std::string>();
  }
  r.browser.panels = probe_panels(src);
  if (src.recent_browser_errors) r.browser.recent_errors = src.recent_browser_errors();
  // This platform has no web-view runtime whose version is tracked.
  r.webview_runtime = Json{{"baseline_version", nullptr},
                           {"current_version", nullptr},
                           {"changed", false},
                           {"supported", false},
                           {"loaded_runtime_modules", Json::array()}};
  return r;
}

namespace {

// Owns one libarchive writer. After a false from `add`, `error` has to be read before the next
// archive call can replace the message.
struct ArchiveWriter {
  archive* a = archive_write_new();
  ~ArchiveWriter() { archive_write_free(a); }
  std::string error() const { return text::library_message(archive_error_string(a), "unknown archive error"); }
  bool add(const std::string& name, std::string_view bytes) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    // The size goes into the header ahead of the data, so it has to equal the bytes written below.
    archive_entry_set_size(e, static_cast<la_int64_t>(bytes.size()));
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_mtime(e, std::time(nullptr), 0);
    bool ok = archive_write_header(a, e) == ARCHIVE_OK;
    // Freed before the result is looked at, so both outcomes release the entry.
    archive_entry_free(e);
    if (!ok) return false;
    if (!bytes.empty() && archive_write_data(a, bytes.data(), bytes.size()) != static_cast<la_ssize_t>(bytes.size()))
      return false;
    return archive_write_finish_entry(a) == ARCHIVE_OK;
  }
};

}  // namespace

// The zip is made whole in memory and then takes the chosen place through the
// atomic writer: a bundle that fails part way (a full disk, a log that cannot
// be packed) never leaves the person's earlier file at that path truncated.
// It carries the logs and the person's report, so only its owner reads it.
Result<std::uint32_t> export_diagnostic_bundle(const std::string& save_path,
                                              const std::optional<std::string>& report) {
  auto dir = platform::resolve_log_dir();
  const stdfs::path target(save_path);
  // The save dialog names a file in a folder that exists; a folder missing is
  // refused as the system refuses it, never made on the person's disk.
  if (auto parent = target.parent_path(); !parent.empty()) {
    // A bare file name has an empty parent and skips this check. `pec` stays clear when the parent
    // exists but is no directory; that case borrows the "no such file" message.
    std::error_code pec;
    if (!stdfs::is_directory(parent, pec))
      return err("创建压缩包失败: " + AppError::io_message(pec ? pec : std::make_error_code(std::errc::no_such_file_or_directory)));
  }
  // Declared before the writer, so it is destroyed after it: freeing an unfinished archive on an
  // early return can still call `append`, which writes into this string.
  std::string zip;
  ArchiveWriter w;
  archive_write_set_format_zip(w.a);
  archive_write_set_options(w.a, "zip:compression=deflate");
  // Whole blocks, not padded: the zip is the bytes written.
  archive_write_set_bytes_in_last_block(w.a, 1);
  auto append = [](archive*, void* out, const void* bytes, size_t n) -> la_ssize_t {
    static_cast<std::string*>(out)->append(static_cast<const char*>(bytes), n);
    return static_cast<la_ssize_t>(n);
  };
  if (archive_write_open2(w.a, &zip, nullptr, append, nullptr, nullptr) != ARCHIVE_OK)
    return err("创建压缩包失败: " + w.error());
  std::uint32_t count = 0;
  // Trimming only decides whether there is a report; the text is stored as given.
  if (report && !text::trim(*report).empty()) {
    if (!w.add("diagnostic-report.txt", *report)) return err("写入报告失败: " + w.error());
    ++count;
  }
  std::error_code ec;
  stdfs::directory_iterator it(dir, ec);
  // A log directory that cannot be listed is no error: the bundle then holds the report alone, or
  // nothing.
  if (!ec) {
    for (; it != stdfs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const auto& p = it->path();
      // Matches the last extension exactly, so "a.log" goes in while "a.log.1" and "a.LOG" stay
      // out.
      if (p.extension() != ".log") continue;
      std::error_code fec;
      if (!stdfs::is_regular_file(p, fec)) continue;
      auto name = p.filename().string();
      if (!text::is_valid_utf8(name)) continue;
      auto contents = fs::read_file(p);
      // A log that cannot be read is passed over and not counted, whereas an archive error ends
      // the export.
      if (!contents.ok()) continue;
      if (!w.add(name, *contents)) return err("写入日志失败: " + w.error());
      ++count;
    }
  }
  // Closing writes the zip's central directory into `zip`; before this the bytes are no complete
  // archive, so the file is written only afterwards.
  if (archive_write_close(w.a) != ARCHIVE_OK) return err("完成压缩包失败: " + w.error());
  auto written = fs::write_file_atomic(target, zip, fs::AtomicWriteOptions{.backup = false, .new_file_mode = 0600, .private_file = true});
  if (!written.ok()) return err("完成压缩包失败: " + written.error().text());
  // Counts the entries: a report and two logs give 3.
  return count;
}


Status<> open_log_dir() {
  auto dir = platform::resolve_log_dir();
  std::error_code ec;
  // Made first so that there is a folder to open before anything has been logged; one that exists
  // already is no error.
  stdfs::create_directories(dir, ec);
  if (ec) return err("创建日志目录失败: " + AppError::io_message(ec));
  auto started = process::start_detached({"xdg-open", text::lossy_utf8(dir.native())});
  if (!started.ok()) return err("打开文件失败: " + started.error().text());
  return ok_unit();
}

}  // namespace app
}  // namespace brinvel
