#include "platform/logs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>

#include "platform/paths.h"
#include "base/env.h"
#include "base/text.h"

namespace brinvel::platform {
namespace stdfs = std::filesystem;

namespace {
std::mutex captured_mu;
std::optional<stdfs::path> captured_dir;

stdfs::path compute_log_dir() {
  if (auto v = env::get_nonblank("BRINVEL_LOG_DIR")) return stdfs::path(*v);
  if (auto x = env::get("XDG_DATA_HOME"); x && !text::trim(*x).empty())
    return stdfs::path(*x) / kIdentifier / "logs";
  if (auto home = env::home_dir()) return *home / ".local/share" / kIdentifier / "logs";
  return env::temp_dir();
}
}  // namespace

stdfs::path resolve_log_dir() {
  {
    std::lock_guard lk(captured_mu);
    if (captured_dir) return *captured_dir;
  }
  return compute_log_dir();
}

void capture_log_dir() {
  auto dir = compute_log_dir();
  std::lock_guard lk(captured_mu);
  if (!captured_dir) captured_dir = std::move(dir);
}

std::string local_timestamp() {
  using namespace std::chrono;
  auto now = system_clock::now();
  std::time_t t = system_clock::to_time_t(now);
  auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  char out[48];
  std::snprintf(out, sizeof out, "%s.%03d", buf, static_cast<int>(ms));
  return out;
}

namespace {

void append_line(const stdfs::path& file, std::string_view line) {
  // fopen in append mode creates with 0666 reduced by the umask.
  FILE* f = std::fopen(file.c_str(), "a");
  if (!f) return;
  std::fwrite(line.data(), 1, line.size(), f);
  std::fclose(f);
}

std::string stamped(std::string_view message) {
  std::string s = "[" + local_timestamp() + "] ";
  s.append(message);
  s.push_back('\n');
  return s;
}

stdfs::path ensured_dir() {
  auto dir = resolve_log_dir();
  std::error_code ec;
  stdfs::create_directories(dir, ec);
  return dir;
}

bool inside(const stdfs::path& dir, const stdfs::path& base) {
  auto d = dir.lexically_normal();
  auto b = base.lexically_normal();
  auto di = d.begin();
  for (auto bi = b.begin(); bi != b.end(); ++bi, ++di) {
    if (bi->empty()) continue;  // a trailing separator
    if (di == d.end() || *di != *bi) return false;
  }
  return true;
}

}  // namespace

void append_startup_log(std::string_view message) { append_line(ensured_dir() / kStartupLog, stamped(message)); }

void write_forensics_log(std::string_view message) {
  auto dir = ensured_dir();
  auto file = dir / kForensicsLog;
  struct stat st {};
  if (::stat(file.c_str(), &st) == 0 && static_cast<std::uintmax_t>(st.st_size) > kForensicsLimit) {
    std::error_code ec;
    stdfs::remove(dir / kForensicsOldLog, ec);
    stdfs::rename(file, dir / kForensicsOldLog, ec);
  }
  append_line(file, stamped(message));
}

void write_run_error(std::string_view error_text) {
  append_line(ensured_dir() / kPanicLog, "[" + local_timestamp() + "] RUN ERROR: " + std::string(error_text) + "\n");
}

void record_panic(std::string_view description, std::string_view file, int line, int column) {
  auto dir = resolve_log_dir();
  std::fprintf(stderr, "[brinvel] PANIC: %.*s\n[brinvel] 日志目录: %s\n", static_cast<int>(description.size()),
               description.data(), dir.c_str());
  std::error_code ec;
  stdfs::create_directories(dir, ec);
  append_line(dir / kPanicLog, "[" + local_timestamp() + "] PANIC: " + std::string(description) + "\n  at " +
                                   std::string(file) + ":" + std::to_string(line) + ":" + std::to_string(column) + "\n");
  append_startup_log("PANIC: " + std::string(description));
}

void install_panic_hook() {
  std::set_terminate([] {
    std::string what = "terminate called";
    if (auto ep = std::current_exception()) {
      try {
        std::rethrow_exception(ep);
      } catch (const std::exception& e) {
        what = std::string("uncaught exception: ") + e.what();
      } catch (...) {
        what = "uncaught exception of unknown type";
      }
    }
    record_panic(what, "<unknown>", 0, 0);
    std::abort();
  });
}

void renew_startup_log() {
  auto dir = ensured_dir();
  std::error_code ec;
  stdfs::remove(dir / kStartupPrevLog, ec);
  stdfs::rename(dir / kStartupLog, dir / kStartupPrevLog, ec);
  if (FILE* f = std::fopen((dir / kStartupLog).c_str(), "w")) std::fclose(f);
  append_startup_log("=== Brinvel 启动 ===");
  append_startup_log(std::string("版本: ") + kVersion);
  std::fprintf(stderr, "[brinvel] 日志目录: %s\n", dir.c_str());
  append_startup_log("日志目录: " + dir.string());
  auto show = [](const char* name) { return env::get(name).value_or("(未设置)"); };
  append_startup_log("HOME=" + show("HOME") + " TMPDIR=" + show("TMPDIR"));
  if (inside(dir, env::temp_dir())) {
    std::string warning = "警告：家目录解析失败，日志已降级写入临时目录（会被系统定期清理）：" + dir.string() +
                          "。可设环境变量 BRINVEL_LOG_DIR 指定一个固定位置。";
    std::fprintf(stderr, "[brinvel] %s\n", warning.c_str());
    append_startup_log(warning);
  }
  write_forensics_log(std::string("=== 启动 v") + kVersion + " ===");
}

}  // namespace brinvel::platform
