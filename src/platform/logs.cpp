/*
 * Writes the program's log files by two separate roads. Ordinary messages are stamped with local
 * time and appended by a function that opens and closes the file for each line. A fatal signal
 * cannot use that road, so install_panic_hook copies the paths into fixed global buffers
 * beforehand and the handler builds its text on the stack without allocating. capture_log_dir pins
 * the directory and has to run before the hook if both roads are to be sure of agreeing.
 * g_panic_recorded joins them, so a panic that ends in abort is recorded once.
 */
#include "platform/logs.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <ctime>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "platform/paths.h"
#include "base/env.h"
#include "base/fs.h"
#include "base/private_files.h"
#include "base/text.h"

namespace brinvel::platform {
namespace stdfs = std::filesystem;

namespace {
std::mutex captured_mu;
// Empty until capture_log_dir runs; until then each lookup works the directory out from the
// environment again.
std::optional<stdfs::path> captured_dir;

stdfs::path compute_log_dir() {
  // The first usable source wins: the explicit variable, then the XDG data directory, then the
  // home directory, then the temporary one. A blank variable counts as unset.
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
  // The first capture wins, so a later change of the environment cannot split one run's logs over
  // two directories.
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
  // The logs name projects, hosts and prompts: created 0600.
  int fd = fs::open_private(file, O_WRONLY | O_APPEND);
  if (fd < 0) return;
  FILE* f = ::fdopen(fd, "a");
  // When fdopen fails the descriptor still belongs to this function; once it succeeds, fclose
  // closes both.
  if (!f) {
    ::close(fd);
    return;
  }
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
  // The program's own log folder (and its data folder around it) is private;
  // a folder the user named, or the temporary one, keeps its mode.
  if (!env::get_nonblank("BRINVEL_LOG_DIR") && dir != env::temp_dir() && dir.filename() == "logs") {
    (void)fs::ensure_private_dir(dir.parent_path());
    (void)fs::ensure_private_dir(dir);
  }
  // Covers the directories the private branch leaves alone. A failure is ignored here: the open
  // that follows then fails and the line is dropped.
  stdfs::create_directories(dir, ec);
  return dir;
}

// Compares whole path components, so "/tmp/logs" is inside "/tmp" but "/tmpfoo" is not. The test
// is on the text alone and follows no symbolic links.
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
  // The size is checked before the append, so the file can pass the limit by the last line
  // written. One older file is kept, and the previous one is removed to make room.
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

namespace {
// Set once a panic is on record, so that the abort that follows it is not
// recorded a second time as a fatal signal.
std::atomic<bool> g_panic_recorded{false};

// What the fatal-signal handler needs, prepared while it is safe to allocate:
// it may only call async-signal-safe functions (open, write, clock_gettime).
struct SignalLogTargets {
  char dir[1024] = {};
  char panic_log[1200] = {};
  char startup_log[1200] = {};
  long utc_offset_secs = 0;  // local time = UTC + offset, taken at install
};
SignalLogTargets g_signal_targets;

// A fixed-size text built without allocation.
struct SafeText {
  char buf[1600];
  size_t len = 0;
  // Text that doesn't fit is cut off silently, and no terminator is written; readers must use len
  // or add their own.
  void add(const char* s) {
    while (*s && len < sizeof buf) buf[len++] = *s++;
  }
  // Digits are collected from the lowest up and then copied out in reverse, with zeros added up to
  // width: 7 with width 2 is stored as '7', '0' and comes out as "07".
  void add_num(long long v, int width = 0) {
    char digits[24];
    int n = 0;
    bool neg = v < 0;
    // Negating in unsigned arithmetic also works for the smallest long long, whose positive value
    // has no signed form.
    unsigned long long u = neg ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
    do {
      digits[n++] = static_cast<char>('0' + u % 10);
      u /= 10;
    } while (u && n < 20);
    while (n < width) digits[n++] = '0';
    if (neg && len < sizeof buf) buf[len++] = '-';
    while (n > 0 && len < sizeof buf) buf[len++] = digits[--n];
  }
};

// "%Y-%m-%d %H:%M:%S.mmm" in local time from the clock and the offset taken
// at install (localtime itself is not safe inside a signal handler).
void add_signal_safe_timestamp(SafeText& t) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  long long secs = static_cast<long long>(ts.tv_sec) + g_signal_targets.utc_offset_secs;
  long long days = secs / 86400, rem = secs % 86400;
  // Division rounds toward zero, so a time before 1970 needs correcting: -1 second gives day 0,
  // rest -1, and becomes day -1, rest 86399.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  // Civil date from days since 1970-01-01.
  long long z = days + 719468;
  long long era = (z >= 0 ? z : z - 146096) / 146097;
  long long doe = z - era * 146097;
  long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long long y = yoe + era * 400;
  long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  long long mp = (5 * doy + 2) / 153;
  long long d = doy - (153 * mp + 2) / 5 + 1;
  long long m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  t.add_num(y, 4);
  t.add("-");
  t.add_num(m, 2);
  t.add("-");
  t.add_num(d, 2);
  t.add(" ");
  t.add_num(rem / 3600, 2);
  t.add(":");
  t.add_num(rem / 60 % 60, 2);
  t.add(":");
  t.add_num(rem % 60, 2);
  t.add(".");
  t.add_num(ts.tv_nsec / 1000000, 3);
}

void append_safe(const char* path, const SafeText& t) {
  int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // The whole record goes out in one write, so it lands as one piece at the end of the file. The
  // result is dropped because a dying process has no way to act on it.
  ssize_t ignored = ::write(fd, t.buf, t.len);
  (void)ignored;
  ::close(fd);
}

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGABRT: return "SIGABRT";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    default: return "signal";
  }
}

constexpr int kFatalSignals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL};

void on_fatal_signal(int sig) {
  // The exchange lets just one caller record. After record_panic has set the flag, the SIGABRT
  // from std::abort skips straight to the default action below.
  if (!g_panic_recorded.exchange(true)) {
    SafeText desc;
    desc.add("fatal signal ");
    desc.add_num(sig);
    desc.add(" (");
    desc.add(signal_name(sig));
    desc.add(")");
    // Terminated by hand because desc is read back as a C string below; the min keeps the index in
    // range when the buffer is full.
    desc.buf[std::min(desc.len, sizeof desc.buf - 1)] = '\0';

    SafeText err;
    err.add("[brinvel] PANIC: ");
    err.add(desc.buf);
    err.add("\n[brinvel] 日志目录: ");
    err.add(g_signal_targets.dir);
    err.add("\n");
    ssize_t ignored = ::write(2, err.buf, err.len);
    (void)ignored;

    // The directory with all missing parents, one component at a time.
    char partial[sizeof g_signal_targets.dir];
    for (size_t i = 0; i < sizeof partial && g_signal_targets.dir[i]; ++i) {
      partial[i] = g_signal_targets.dir[i];
      bool end = g_signal_targets.dir[i + 1] == '\0';
      // For "/a/b" this makes "/a" and then "/a/b"; a directory that exists just makes mkdir fail,
      // which is ignored. The i > 0 test skips a leading slash. The next round overwrites the
      // terminator, so the path keeps growing.
      if ((g_signal_targets.dir[i + 1] == '/' || end) && i > 0) {
        partial[i + 1] = '\0';
        ::mkdir(partial, 0700);
      }
    }
    SafeText panic;
    panic.add("[");
    add_signal_safe_timestamp(panic);
    panic.add("] PANIC: ");
    panic.add(desc.buf);
    panic.add("\n  at <signal>:0:0\n");
    append_safe(g_signal_targets.panic_log, panic);

    SafeText startup;
    startup.add("[");
    add_signal_safe_timestamp(startup);
    startup.add("] PANIC: ");
    startup.add(desc.buf);
    startup.add("\n");
    append_safe(g_signal_targets.startup_log, startup);
  }
  // The signal's own end follows, so the watchdog sees how the program died.
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// A path that is too long is cut to size - 1 bytes, so the result is always terminated; size must
// be at least 1.
void copy_path(char* out, size_t size, const stdfs::path& p) {
  const std::string& s = p.native();
  size_t n = std::min(s.size(), size - 1);
  std::memcpy(out, s.data(), n);
  out[n] = '\0';
}

void install_fatal_signal_handlers() {
  g_panic_recorded.store(false);
  auto dir = resolve_log_dir();
  // Copied once: a directory captured after this point does not reach the handler.
  copy_path(g_signal_targets.dir, sizeof g_signal_targets.dir, dir);
  copy_path(g_signal_targets.panic_log, sizeof g_signal_targets.panic_log, dir / kPanicLog);
  copy_path(g_signal_targets.startup_log, sizeof g_signal_targets.startup_log, dir / kStartupLog);
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  g_signal_targets.utc_offset_secs = tm.tm_gmtoff;
  // A stack of its own, so that a stack overflow can still be recorded.
  static std::vector<char> alt_stack(64 * 1024);
  // The buffer is static because the kernel keeps using it after this function returns.
  stack_t ss{};
  ss.ss_sp = alt_stack.data();
  ss.ss_size = alt_stack.size();
  ::sigaltstack(&ss, nullptr);
  struct sigaction sa {};
  sa.sa_handler = on_fatal_signal;
  sigemptyset(&sa.sa_mask);
  // SA_ONSTACK selects the stack above. SA_RESETHAND restores the default action on entry, so the
  // handler runs at most once for each signal number after an install.
  sa.sa_flags = SA_ONSTACK | SA_RESETHAND;
  for (int sig : kFatalSignals) ::sigaction(sig, &sa, nullptr);
}
}  // namespace

void record_panic(std::string_view description, std::string_view file, int line, int column) {
  // Set before anything is written, so a crash while recording does not add a second record.
  g_panic_recorded.store(true);
  auto dir = resolve_log_dir();
  std::fprintf(stderr, "[brinvel] PANIC: %.*s\n[brinvel] 日志目录: %s\n", static_cast<int>(description.size()),
               description.data(), dir.c_str());
  std::error_code ec;
  stdfs::create_directories(dir, ec);
  append_line(dir / kPanicLog, "[" + local_timestamp() + "] PANIC: " + std::string(description) + "\n  at " +
                                   std::string(file) + ":" + std::to_string(line) + ":" + std::to_string(column) + "\n");
  append_startup_log("PANIC: " + std::string(description));
}

}  // namespace brinvel::platform

namespace brinvel {
// This and the two functions below take the text out with a key and pass it on. The view is built
// inside the call, so a temporary string would live until the call returns.
void FailureSink<platform::PlainLogs>::append_startup_log(const FailureText& words) {
  platform::append_startup_log(std::string_view(words.shown(FailureText::Key())));
}
void FailureSink<platform::PlainLogs>::write_run_error(const FailureText& error_text) {
  platform::write_run_error(std::string_view(error_text.shown(FailureText::Key())));
}
void FailureSink<platform::PlainLogs>::record_panic(const FailureText& description, std::string_view file, int line,
                                                     int column) {
  platform::record_panic(std::string_view(description.shown(FailureText::Key())), file, line, column);
}
}  // namespace brinvel

namespace brinvel::platform {

void install_panic_hook() {
  install_fatal_signal_handlers();
  std::set_terminate([] {
    std::string what = "terminate called";
    // The pointer is null when terminate was called with no exception in flight, and the general
    // wording stays. Otherwise rethrowing is the way to get at the exception's type and message.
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
  // O_TRUNC gives this run an empty log even when the rename above failed; on a first run there is
  // nothing to rename, and that error is ignored too.
  if (int fd = fs::open_private(dir / kStartupLog, O_WRONLY | O_TRUNC); fd >= 0) ::close(fd);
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
  // The forensics log is not renewed at start but grows across runs, so this line marks where each
  // run begins.
  write_forensics_log(std::string("=== 启动 v") + kVersion + " ===");
}

}  // namespace brinvel::platform
