/*
 * Tests whether something listens on a local TCP port and ends the processes that do. The test
 * makes a short non-blocking connection; the ending asks lsof, then ss, for process ids and reads
 * the rest from /proc. A candidate passes two filters before a signal is sent: first the program's
 * own process chain and pty host, then the user id. The start time from /proc goes with the id
 * from then on, because ids are reused.
 */
#include "tasks/ports.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "base/fs.h"
#include "base/process.h"
#include "base/text.h"

namespace brinvel::tasks {
namespace {

namespace stdfs = std::filesystem;

struct ProcInfo {
  std::uint32_t ppid = 0;
  std::uint64_t start_time = 0;
  std::uint32_t uid = 0;
};

// From /proc: the parent, the start time (clock ticks since boot) and the real user.
std::optional<ProcInfo> proc_info(std::uint32_t pid) {
  const stdfs::path dir = "/proc/" + std::to_string(pid);
  auto stat = fs::read_file(dir / "stat");
  if (!stat.ok()) return std::nullopt;
  const std::string& s = stat.value();
  // The command name may hold spaces and parentheses: fields start after the last ')'.
  auto close = s.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::vector<std::string> f;
  for (auto part : text::split(std::string_view(s).substr(close + 2), ' ')) f.emplace_back(part);
  // The cut at the last ')' leaves the state as f[0], which is field 3 of the stat line, so the
  // parent (field 4) is f[1] and the start time (field 22) is f[19]. That is why 20 parts are
  // required.
  if (f.size() < 20) return std::nullopt;
  ProcInfo info;
  info.ppid = static_cast<std::uint32_t>(std::strtoul(f[1].c_str(), nullptr, 10));
  info.start_time = std::strtoull(f[19].c_str(), nullptr, 10);
  auto status = fs::read_file(dir / "status");
  if (!status.ok()) return std::nullopt;
  // The Uid line lists four ids; strtoul skips the tab and stops after the first, the real one.
  for (auto line : text::split(status.value(), '\n'))
    if (text::starts_with(line, "Uid:")) info.uid = static_cast<std::uint32_t>(std::strtoul(std::string(line.substr(4)).c_str(), nullptr, 10));
  return info;
}

std::string exe_of(std::uint32_t pid) {
  std::error_code ec;
  auto p = stdfs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  return ec ? std::string() : p.string();
}

// This program and its ancestors (at most 32 steps up).
std::set<std::uint32_t> protected_chain() {
  std::set<std::uint32_t> out;
  std::uint32_t pid = static_cast<std::uint32_t>(::getpid());
  out.insert(pid);
  for (int i = 0; i < 32; ++i) {
    auto info = proc_info(pid);
    // Stops at the top of the tree, at an unreadable process, or when a parent was already seen.
    if (!info || info->ppid == 0 || out.count(info->ppid)) break;
    out.insert(info->ppid);
    pid = info->ppid;
  }
  return out;
}

// The pty host keeps every terminal of the workbench alive; a port it holds
// (it never should) is not a reason to end it.
bool is_pty_host(std::uint32_t pid) {
  const std::string exe = stdfs::path(exe_of(pid)).filename().string();
  // A prefix test still matches when the binary was replaced while running: the kernel then adds "
  // (deleted)" to the link.
  return text::starts_with(exe, "brinvel-pty-host");
}

std::string capture(const std::string& program, std::vector<std::string> args) {
  process::RunOptions opts;
  opts.timeout = std::chrono::seconds(5);
  opts.capture_stderr = false;
  auto r = process::run(process::Command(program, std::move(args)), opts);
  // A failed run gives the same empty text as one that found nothing, so stop_port_process goes on
  // from lsof to ss in both cases.
  return r.ok() ? r.value().out : std::string();
}

void run_kill(const char* signal, std::uint32_t pid) {
  process::RunOptions opts;
  opts.timeout = std::chrono::seconds(5);
  (void)process::run(process::Command("kill", {signal, std::to_string(pid)}), opts);
}

bool same_process(std::uint32_t pid, std::uint64_t start_time) {
  auto info = proc_info(pid);
  return info && info->start_time == start_time;
}

void add_unique(std::vector<std::uint32_t>& out, std::string_view digits) {
  // The largest 32-bit id, 4294967295, has ten digits, so the length limit keeps v from
  // overflowing and the range check below refuses 4294967296.
  if (digits.empty() || digits.size() > 10) return;
  std::uint64_t v = 0;
  for (char c : digits) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (v == 0 || v > 0xffffffffu) return;
  auto pid = static_cast<std::uint32_t>(v);
  if (std::find(out.begin(), out.end(), pid) == out.end()) out.push_back(pid);
}

}  // namespace

std::vector<std::uint32_t> parse_lsof_pids(const std::string& out) {
  std::vector<std::uint32_t> pids;
  for (auto line : text::split(out, '\n')) add_unique(pids, text::trim(line));
  return pids;
}

std::vector<std::uint32_t> parse_ss_pids(const std::string& out) {
  std::vector<std::uint32_t> pids;
  // From users:(("node",pid=4321,fd=19)) this takes 4321; the digits end at the comma. A process
  // listed for several sockets is added once.
  for (size_t p = out.find("pid="); p != std::string::npos; p = out.find("pid=", p + 4)) {
    size_t j = p + 4;
    while (j < out.size() && std::isdigit(static_cast<unsigned char>(out[j]))) ++j;
    add_unique(pids, std::string_view(out).substr(p + 4, j - p - 4));
  }
  return pids;
}

bool check_port_listening(std::uint16_t port) {
  if (port == 0) return false;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (rc == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    // A refused connection also makes the socket ready, so readiness alone proves nothing:
    // SO_ERROR tells whether the connect succeeded.
    if (::poll(&p, 1, 300) == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  ::close(fd);
  return ok;
}

Result<std::uint32_t> stop_port_process(std::uint16_t port) {
  if (port == 0) return AppError::invalid_input("端口号无效");
  const std::string p = std::to_string(port);
  auto pids = parse_lsof_pids(capture("lsof", {"-nP", "-iTCP:" + p, "-sTCP:LISTEN", "-t"}));
  if (pids.empty()) pids = parse_ss_pids(capture("ss", {"-H", "-lptn", "sport = :" + p}));
  if (pids.empty()) return 0u;
  const auto guarded = protected_chain();
  const auto me = static_cast<std::uint32_t>(::getuid());
  bool met_protected = false;
  std::uint32_t ended = 0;
  for (auto pid : pids) {
    if (guarded.count(pid) || is_pty_host(pid)) {
      met_protected = true;
      continue;
    }
    auto info = proc_info(pid);
    // Another user's process is not ours to end.
    if (!info || info->uid != me) continue;
    run_kill("-TERM", pid);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    bool gone = false;
    while (std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (!same_process(pid, info->start_time)) {
        gone = true;
        break;
      }
    }
    // Tested again right before the stronger signal, so that an id reused meanwhile is left alone.
    if (!gone && same_process(pid, info->start_time)) run_kill("-KILL", pid);
    ++ended;
  }
  // An error only if nothing was ended: with one protected holder and one ended process the result
  // is 1, and with only another user's process it is 0.
  if (ended == 0 && met_protected) return AppError::other("端口 " + p + " 被本应用自身占用，已拒绝终止");
  return ended;
}

}  // namespace brinvel::tasks
