/*
 * Reads a /proc tree into plain records, groups the running programs by application and ends
 * chosen ones. reclaim_candidates works on a process table handed to it, while close_processes
 * reads a fresh one through read_processes. Both apply own_process_tree and is_protected_process,
 * so a change to either filter affects the offer and the closing together. Processes can end at
 * any moment, so an unreadable status or stat file is taken as a process that is gone, not as an
 * error.
 */
#include "app/memory.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <array>
#include <charconv>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "base/casefold.h"
#include "base/log.h"
#include "base/text.h"

namespace brinvel::app {

namespace {

// The workbench's own executables: their processes and everything under them
// belong to the workbench (another instance's included) and are never offered.
constexpr std::array<std::string_view, 5> kOwn = {"brinvel", "brinvel-pty-host", "brinvel-mcp", "brinvel-mcp-dev",
                                                  "brinvel-watchdog"};
// The service managers and the session's own layer: never offered, and a
// program started from them forms its own group beneath them.
constexpr std::array<std::string_view, 13> kProtected = {
    "systemd",      "init",         "gnome-shell",   "gnome-session-binary", "plasmashell",
    "kwin_wayland", "kwin_x11",     "xfce4-session", "xwayland",             "xorg",
    "dbus-daemon",  "dbus-broker",  "sshd"};
// Editors, IDEs, office and design programs: closing them may lose work.
constexpr std::array<std::string_view, 27> kRisky = {
    "code",     "cursor",   "idea64", "pycharm64", "webstorm64",   "goland64",  "clion64",   "rider64",   "devenv",
    "studio64", "sublime_text", "notepad++", "notepad", "atom", "zed", "hbuilderx", "winword", "excel",
    "powerpnt", "wps",      "et",     "wpp",       "photoshop",    "illustrator", "figma",   "obsidian",  "typora"};

// Exact comparison against lower-case lists, so callers fold the name first.
template <size_t N>
bool in(const std::array<std::string_view, N>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Reads to the end of the stream instead of asking for a size, because files under /proc report a
// size of zero. An empty file gives an empty string, not nullopt.
std::optional<std::string> read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Parses the leading digits and ignores what follows them, so "12ab" gives 12. No digits at the
// start, or a value beyond 64 bits, gives nullopt.
std::optional<std::uint64_t> number(std::string_view s) {
  s = text::trim(s);
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc()) return std::nullopt;
  return v;
}

// "Key:   1234 kB" -> 1234 (the unit is read by the caller).
std::optional<std::uint64_t> field_value(const std::string& text, std::string_view key) {
  for (auto line : text::split(text, '\n')) {
    // The colon must follow the key directly, so a longer field name that merely begins with the
    // key does not match.
    if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == ':') {
      auto rest = text::trim(line.substr(key.size() + 1));
      auto space = rest.find(' ');
      return number(space == std::string_view::npos ? rest : rest.substr(0, space));
    }
  }
  return std::nullopt;
}

// Unlike field_value this keeps the whole rest of the line, so a process name with spaces stays
// complete.
std::optional<std::string> text_field(const std::string& text, std::string_view key) {
  for (auto line : text::split(text, '\n')) {
    if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == ':') {
      auto rest = line.substr(key.size() + 1);
      while (!rest.empty() && (rest.front() == '\t' || rest.front() == ' ')) rest.remove_prefix(1);
      return std::string(rest);
    }
  }
  return std::nullopt;
}

// The name a process is known by: its program file's name (the kernel's
// own name is cut at 15 characters), else that kernel name.
std::string program_name(const ProcessEntry& p) {
  if (!p.args.empty() && !p.args[0].empty()) {
    std::string_view first = p.args[0];
    // "sshd: user@pts/0" and the like: the program's name before its title.
    if (auto colon = first.find(": "); colon != std::string_view::npos) first = first.substr(0, colon);
    // Runs after the title is cut off: "/usr/sbin/sshd: user@pts/0" gives "sshd", while searching
    // for the slash first would give "0".
    if (auto slash = first.rfind('/'); slash != std::string_view::npos) first.remove_prefix(slash + 1);
    if (!first.empty()) return std::string(first);
  }
  return p.name;
}

// Kernel threads have no command line and hang under kthreadd (pid 2).
bool kernel_thread(const ProcessEntry& p) { return p.pid == 2 || (p.parent == 2u && p.args.empty()); }

}  // namespace

MemoryInfo read_memory_info(const std::filesystem::path& proc_root) {
  MemoryInfo m;
  auto text = read_file(proc_root / "meminfo");
  if (!text) return m;
  std::uint64_t total = field_value(*text, "MemTotal").value_or(0) * 1024;
  std::uint64_t available = field_value(*text, "MemAvailable").value_or(0) * 1024;
  // More available than total (a racy reading) counts as nothing used.
  std::uint64_t used = available > total ? 0 : total - available;
  m.total_memory = total;
  // Equals MemAvailable in the normal case and is capped at the total otherwise: total 8000 with
  // available 9000 reports 8000 and 0 percent used.
  m.available_memory = total - used;
  m.usage_percent = total == 0 ? 0.0 : static_cast<double>(used) / static_cast<double>(total) * 100.0;
  return m;
}

// Builds the table from the numeric directories, sorted by pid. A root that cannot be opened gives
// an empty list.
std::vector<ProcessEntry> read_processes(const std::filesystem::path& proc_root) {
  std::vector<ProcessEntry> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(proc_root, ec)) {
    auto name = entry.path().filename().string();
    auto pid = number(name);
    // number accepts trailing characters, so the name is also required to hold digits only.
    if (!pid || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process that ended while the list was taken is simply not in it.
    auto status = read_file(entry.path() / "status");
    if (!status) continue;
    ProcessEntry p;
    p.pid = static_cast<std::uint32_t>(*pid);
    p.name = text_field(*status, "Name").value_or("");
    // A parent id of 0 means there is no parent and is stored as nullopt, which ends the climb in
    // reclaim_candidates.
    if (auto ppid = field_value(*status, "PPid"); ppid && *ppid != 0) p.parent = static_cast<std::uint32_t>(*ppid);
    p.resident_bytes = field_value(*status, "VmRSS").value_or(0) * 1024;
    // The line holds several ids separated by tabs; number stops at the first tab, which leaves
    // the real user id.
    if (auto uid = field_value(*status, "Uid")) p.uid = static_cast<std::uint32_t>(*uid);
    if (auto cmdline = read_file(entry.path() / "cmdline")) {
      std::string_view rest = *cmdline;
      // The arguments are separated by NUL bytes: "a\0b\0" gives "a" and "b". The final NUL adds
      // no empty argument, but an empty one in the middle is kept.
      while (!rest.empty()) {
        auto nul = rest.find('\0');
        p.args.emplace_back(rest.substr(0, nul));
        if (nul == std::string_view::npos) break;
        rest.remove_prefix(nul + 1);
      }
    }
    out.push_back(std::move(p));
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
  return out;
}

namespace {

constexpr const char* kLog = "brinvel_lib::desktop";

// Collects the pids of this program, of the processes whose name is in kOwn, and of all their
// descendants in the table, walking down from these roots with a stack.
std::unordered_set<std::uint32_t> own_process_tree(const std::vector<ProcessEntry>& processes,
                                                    std::uint32_t self_pid) {
  std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> children;
  std::vector<std::uint32_t> stack;
  for (const auto& p : processes) {
    if (p.parent) children[*p.parent].push_back(p.pid);
    if (p.pid == self_pid || in(kOwn, text::fold_ascii(program_name(p)))) stack.push_back(p.pid);
  }
  // This program may be missing from a table taken from another root (a fixture).
  stack.push_back(self_pid);
  std::unordered_set<std::uint32_t> own;
  while (!stack.empty()) {
    auto pid = stack.back();
    stack.pop_back();
    // A pid can be pushed both as a root and as a child. Skipping the ones already seen avoids
    // repeated work and ends the walk even if parent links form a loop.
    if (!own.insert(pid).second) continue;
    if (auto it = children.find(pid); it != children.end())
      for (auto c = it->second.rbegin(); c != it->second.rend(); ++c) stack.push_back(*c);
  }
  return own;
}

// The user check applies only when both ids are known; a process without a uid is judged by its
// pid, parent and name.
bool is_protected_process(const ProcessEntry& p, std::optional<std::uint32_t> uid) {
  if (p.pid <= 1 || kernel_thread(p)) return true;
  // Another user's processes cannot be closed from here (and must not be, when running as root).
  if (uid && p.uid && *p.uid != *uid) return true;
  return in(kProtected, text::fold_ascii(program_name(p)));
}

// Whether the process still runs: present and neither a zombie nor dead.
bool running(const std::filesystem::path& proc_root, std::uint32_t pid) {
  auto stat = read_file(proc_root / std::to_string(pid) / "stat");
  if (!stat) return false;
  // "pid (comm) S ...": the state follows the last ')' (comm may hold one).
  auto close = stat->rfind(')');
  if (close == std::string::npos || close + 2 >= stat->size()) return false;
  // A zombie keeps its /proc entry until its parent collects it. Counting it as running would make
  // close_processes wait in vain and report it as a survivor.
  char state = (*stat)[close + 2];
  return state != 'Z' && state != 'X' && state != 'x';
}

}  // namespace

// Sorts each process into one of three: the workbench's own sum, skipped as protected, or a group
// named after its topmost ancestor that may be offered. The size limit and the ordering are
// applied to finished groups.
ReclaimCandidates reclaim_candidates(const std::vector<ProcessEntry>& processes, std::uint64_t min_mb,
                                     const std::string& data_dir, std::uint32_t self_pid,
                                     std::optional<std::uint32_t> uid) {
  ReclaimCandidates out;
  std::unordered_map<std::uint32_t, const ProcessEntry*> by_pid;
  for (const auto& p : processes) by_pid[p.pid] = &p;
  auto own = own_process_tree(processes, self_pid);
  for (const auto& p : processes)
    if (own.count(p.pid)) ++out.ownProcessCount;

  std::string lowered_dir = data_dir.empty() ? "" : text::fold_case(data_dir);
  std::string marker_back, marker_slash;
  if (!lowered_dir.empty()) {
    // The closing separator keeps sibling directories apart: with data_dir "/home/u/data",
    // "--user-data-dir=/home/u/data/web" matches and "--user-data-dir=/home/u/data2/web" does not.
    // Both separator styles are tried.
    marker_back = lowered_dir + "\\";
    marker_slash = lowered_dir;
    std::replace(marker_slash.begin(), marker_slash.end(), '\\', '/');
    marker_slash += "/";
  }
  std::vector<ProcessGroup> groups;
  std::map<std::string, size_t> index;
  for (const auto& p : processes) {
    // Whole mebibytes, rounded down for each process: 1572864 bytes count as 1, and a process
    // below one mebibyte adds 0 to its group.
    std::uint64_t mb = p.resident_bytes >> 20;
    if (own.count(p.pid)) {
      out.ownCommitMb += mb;
      continue;
    }
    if (!lowered_dir.empty()) {
      bool webview = std::any_of(p.args.begin(), p.args.end(), [&](const std::string& a) {
        std::string l = text::fold_case(a);
        return text::starts_with(l, "--user-data-dir") &&
               (l.find(marker_back) != std::string::npos || l.find(marker_slash) != std::string::npos);
      });
      if (webview) {
        out.ownCommitMb += mb;
        continue;
      }
    }
    if (is_protected_process(p, uid)) continue;
    const ProcessEntry* cur = &p;
    // Climbs while the parent is known, not protected and not the workbench's own, so a browser's
    // helper processes fall under the browser and not under systemd. The limit of 16 steps also
    // ends a loop in the parent links.
    for (int step = 0; step < 16; ++step) {
      if (!cur->parent) break;
      auto parent = by_pid.find(*cur->parent);
      if (parent == by_pid.end() || is_protected_process(*parent->second, uid) || own.count(parent->first)) break;
      cur = parent->second;
    }
    std::string owner = program_name(*cur);
    std::string key = text::fold_ascii(owner);
    // groups.size() is the index the new group is about to get, so the push_back has to follow
    // before groups changes again. An existing key keeps its old index. Indexes stay valid when
    // the vector grows, where pointers would not.
    auto [it, fresh] = index.emplace(key, groups.size());
    if (fresh) {
      ProcessGroup g;
      // Names that differ only in ASCII case share a group, which shows the spelling met first.
      g.name = owner;
      g.risky = in(kRisky, key);
      groups.push_back(std::move(g));
    }
    auto& g = groups[it->second];
    ++g.count;
    ++g.blockedCount;
    // Both figures take the resident size, the only memory figure a ProcessEntry carries.
    g.commitMb += mb;
    g.workingSetMb += mb;
    g.pids.push_back(p.pid);
  }
  // The limit applies to the group's sum: three processes of 40 reach a min_mb of 100 together.
  for (auto& g : groups)
    if (g.commitMb >= min_mb) out.groups.push_back(std::move(g));
  // A stable sort keeps groups of equal size in the order they were first met.
  std::stable_sort(out.groups.begin(), out.groups.end(),
                   [](const ProcessGroup& a, const ProcessGroup& b) { return a.commitMb > b.commitMb; });
  return out;
}


CloseResult close_processes(const std::vector<std::uint32_t>& pids, std::uint32_t self_pid,
                            std::chrono::milliseconds grace, const std::filesystem::path& proc_root) {
  CloseResult out;
  // The ids may come from an older list, so the filters are applied to the processes that hold
  // them now.
  auto table = read_processes(proc_root);
  std::unordered_map<std::uint32_t, const ProcessEntry*> by_pid;
  for (const auto& p : table) by_pid[p.pid] = &p;
  auto own = own_process_tree(table, self_pid);
  const std::optional<std::uint32_t> uid = static_cast<std::uint32_t>(::getuid());
  std::vector<std::uint32_t> signalled;
  std::unordered_set<std::uint32_t> seen;
  for (auto pid : pids) {
    // A repeated id is handled once, so it cannot be signalled or counted twice.
    if (!seen.insert(pid).second) continue;
    auto it = by_pid.find(pid);
    if (it == by_pid.end() || !running(proc_root, pid)) continue;  // already gone
    if (own.count(pid) || is_protected_process(*it->second, uid)) {
      log::warn(kLog, "[memory] 拒绝结束受保护的进程 pid=" + std::to_string(pid) + " (" + program_name(*it->second) + ")");
      out.survivors.push_back(pid);
      continue;
    }
    if (::kill(static_cast<pid_t>(pid), SIGTERM) != 0) {
      // ESRCH means the process ended after the check above and counts in neither result; other
      // errors leave it a survivor.
      if (errno != ESRCH) out.survivors.push_back(pid);
      continue;
    }
    signalled.push_back(pid);
  }
  auto all_gone = [&] {
    return std::none_of(signalled.begin(), signalled.end(), [&](auto pid) { return running(proc_root, pid); });
  };
  // Polls every 50 ms and returns as soon as all signalled processes are gone, so the limit is an
  // upper bound. With nothing signalled it returns at once.
  auto wait_gone = [&](std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!all_gone() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  };
  wait_gone(grace);
  // What did not end on the polite request is ended outright.
  for (auto pid : signalled)
    if (running(proc_root, pid)) ::kill(static_cast<pid_t>(pid), SIGKILL);
  // SIGKILL does not take effect instantly, so the result is read only after a second wait. With
  // the default grace the two waits last about five seconds at most.
  wait_gone(std::chrono::seconds(2));
  // Each signalled pid ends up either in survivors or in closed, judged by its state now and not
  // by which signal ended it.
  for (auto pid : signalled) {
    if (running(proc_root, pid)) out.survivors.push_back(pid);
    else ++out.closed;
  }
  log::info(kLog, "[memory] 结束进程: closed=" + std::to_string(out.closed) +
                      " survivors=" + std::to_string(out.survivors.size()));
  return out;
}

}  // namespace brinvel::app
