/*
 * Reads memory and process figures from a proc-style directory and sorts processes by who answers
 * for their memory. read_memory_info stands alone; reclaim_candidates works on a list such as
 * read_processes returns and opens no files itself. It tests each process in a fixed order: the
 * program's own tree, webviews started on its data directory, the restartable shell, protected
 * system names, and last the groups named after an owning application. The first match decides, so
 * no process is counted in two places.
 */
#include "desktop/memory.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string_view>
#include <unordered_map>

#include "base/casefold.h"
#include "base/text.h"

namespace brinvel::desktop {

namespace {

// Seeds of the program's own tree: reclaim_candidates adds every descendant of a process named
// here. Entries are lower case because names are folded before the lookup.
constexpr std::array<std::string_view, 5> kOwn = {"brinvel.exe", "brinvel-pty-host.exe", "brinvel-mcp.exe",
                                                  "brinvel-mcp-dev.exe", "brinvel-watchdog.exe"};
// A name here works twice in reclaim_candidates: the process itself joins no group, and the climb
// to an owner stops below it, so applications started by a system process don't merge into one
// group.
constexpr std::array<std::string_view, 32> kProtected = {"system",
                                                         "registry",
                                                         "smss.exe",
                                                         "csrss.exe",
                                                         "wininit.exe",
                                                         "winlogon.exe",
                                                         "services.exe",
                                                         "lsass.exe",
                                                         "lsaiso.exe",
                                                         "svchost.exe",
                                                         "sihost.exe",
                                                         "userinit.exe",
                                                         "explorer.exe",
                                                         "dwm.exe",
                                                         "fontdrvhost.exe",
                                                         "shellexperiencehost.exe",
                                                         "startmenuexperiencehost.exe",
                                                         "searchhost.exe",
                                                         "searchindexer.exe",
                                                         "textinputhost.exe",
                                                         "applicationframehost.exe",
                                                         "runtimebroker.exe",
                                                         "ctfmon.exe",
                                                         "msmpeng.exe",
                                                         "nissrv.exe",
                                                         "securityhealthservice.exe",
                                                         "securityhealthsystray.exe",
                                                         "audiodg.exe",
                                                         "memory compression",
                                                         "wudfhost.exe",
                                                         "dllhost.exe",
                                                         "conhost.exe"};
// Tested against the group's owner, not each member, so a helper started by code.exe falls in a
// risky group too. Such a group is marked, not left out.
constexpr std::array<std::string_view, 27> kRisky = {
    "code.exe",     "cursor.exe",   "idea64.exe", "pycharm64.exe", "webstorm64.exe",   "goland64.exe",
    "clion64.exe",  "rider64.exe",  "devenv.exe", "studio64.exe",  "sublime_text.exe", "notepad++.exe",
    "notepad.exe",  "atom.exe",     "zed.exe",    "hbuilderx.exe", "winword.exe",      "excel.exe",
    "powerpnt.exe", "wps.exe",      "et.exe",     "wpp.exe",       "photoshop.exe",    "illustrator.exe",
    "figma.exe",    "obsidian.exe", "typora.exe"};

// Exact comparison: callers fold the name to lower case first.
template <size_t N>
bool in(const std::array<std::string_view, N>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

std::optional<std::string> read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Reads the leading digits and ignores what follows them, so "12abc" gives 12; a caller that needs
// digits only must check that itself. No digits, or a value beyond 64 bits, gives nothing.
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
    // The colon right after the key keeps a key from matching a longer one that begins with it;
    // the size test comes first so that line[key.size()] exists.
    if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == ':') {
      auto rest = text::trim(line.substr(key.size() + 1));
      auto space = rest.find(' ');
      return number(space == std::string_view::npos ? rest : rest.substr(0, space));
    }
  }
  return std::nullopt;
}

// Like field_value, but keeps the whole rest of the line, since a process name may contain spaces.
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

// Only for display; grouping uses the full folded name. Just the two spellings tested are cut, so
// "App.Exe" stays whole.
std::string strip_exe(const std::string& name) {
  if (text::ends_with(name, ".exe") || text::ends_with(name, ".EXE")) return name.substr(0, name.size() - 4);
  return name;
}

}  // namespace

MemoryInfo read_memory_info(const std::filesystem::path& proc_root) {
  MemoryInfo m;
  auto text = read_file(proc_root / "meminfo");
  // Without a readable meminfo the caller gets a default MemoryInfo, not an error.
  if (!text) return m;
  // The file counts in kB, the result in bytes. A missing field reads as 0, and the percentage
  // below guards against dividing by a zero total.
  std::uint64_t total = field_value(*text, "MemTotal").value_or(0) * 1024;
  std::uint64_t available = field_value(*text, "MemAvailable").value_or(0) * 1024;
  // More available than total (a racy reading) counts as nothing used.
  std::uint64_t used = available > total ? 0 : total - available;
  m.total_memory = total;
  // Taken from used rather than from the reading, so it can't exceed the total: with total 1000
  // and available 1200, used is 0 and this gives 1000.
  m.available_memory = total - used;
  m.usage_percent = total == 0 ? 0.0 : static_cast<double>(used) / static_cast<double>(total) * 100.0;
  return m;
}

std::vector<ProcessEntry> read_processes(const std::filesystem::path& proc_root) {
  std::vector<ProcessEntry> out;
  std::error_code ec;
  // With the error code, a directory that can't be opened yields an empty list instead of an
  // exception.
  for (const auto& entry : std::filesystem::directory_iterator(proc_root, ec)) {
    auto name = entry.path().filename().string();
    auto pid = number(name);
    // number() alone would accept an entry such as "12abc", so the name must also consist of
    // digits throughout.
    if (!pid || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process that ended while the list was taken is simply not in it.
    auto status = read_file(entry.path() / "status");
    if (!status) continue;
    ProcessEntry p;
    p.pid = static_cast<std::uint32_t>(*pid);
    p.name = text_field(*status, "Name").value_or("");
    // PPid 0 means no parent; leaving it unset keeps such processes from looking like children of
    // a process 0.
    if (auto ppid = field_value(*status, "PPid"); ppid && *ppid != 0) p.parent = static_cast<std::uint32_t>(*ppid);
    // Kernel threads have no VmRSS line and count as 0 bytes.
    p.resident_bytes = field_value(*status, "VmRSS").value_or(0) * 1024;
    if (auto cmdline = read_file(entry.path() / "cmdline")) {
      std::string_view rest = *cmdline;
      // Arguments are separated by NUL: "a\0b\0" gives "a" and "b", the last NUL leaving nothing
      // to read. Text without a closing NUL is still taken as the final argument, and empty
      // arguments are kept.
      while (!rest.empty()) {
        auto nul = rest.find('\0');
        p.args.emplace_back(rest.substr(0, nul));
        if (nul == std::string_view::npos) break;
        rest.remove_prefix(nul + 1);
      }
    }
    out.push_back(std::move(p));
  }
  // Directory order isn't guaranteed; sorting by pid fixes the order in which reclaim_candidates
  // meets processes, and with it the pids in a group and the order of equal groups.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
  return out;
}

// min_mb applies to a group's total, not to single processes. An empty data_dir turns the webview
// test off.
ReclaimCandidates reclaim_candidates(const std::vector<ProcessEntry>& processes, std::uint64_t min_mb,
                                     const std::string& data_dir) {
  ReclaimCandidates out;
  // Points into the caller's vector, which must not change while this function runs.
  std::unordered_map<std::uint32_t, const ProcessEntry*> by_pid;
  std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> children;
  std::vector<std::uint32_t> seeds;
  for (const auto& p : processes) {
    by_pid[p.pid] = &p;
    if (p.parent) children[*p.parent].push_back(p.pid);
    if (in(kOwn, text::fold_ascii(p.name))) seeds.push_back(p.pid);
  }
  // Also the visited mark of the walk: a seed below another seed, or a loop in the parent links,
  // is expanded once.
  std::unordered_map<std::uint32_t, bool> own;
  std::vector<std::uint32_t> stack(seeds.rbegin(), seeds.rend());
  while (!stack.empty()) {
    auto pid = stack.back();
    stack.pop_back();
    if (own.count(pid)) continue;
    own[pid] = true;
    auto it = children.find(pid);
    if (it != children.end())
      for (auto c = it->second.rbegin(); c != it->second.rend(); ++c) stack.push_back(*c);
  }
  // Taken before the webview test, so webviews found by their arguments add to ownCommitMb but not
  // to this count.
  out.ownProcessCount = own.size();

  std::string lowered_dir = data_dir.empty() ? "" : text::fold_case(data_dir);
  std::string marker_back, marker_slash;
  if (!lowered_dir.empty()) {
    // The closing separator keeps a sibling directory from matching: for "C:\Data\App" the markers
    // are "c:\data\app\" and "c:/data/app/", and neither is found in "c:\data\app2\x".
    marker_back = lowered_dir + "\\";
    marker_slash = lowered_dir;
    std::replace(marker_slash.begin(), marker_slash.end(), '\\', '/');
    marker_slash += "/";
  }
  std::uint64_t shell_count = 0, shell_mb = 0;
  std::vector<ProcessGroup> groups;
  std::map<std::string, size_t> index;
  for (const auto& p : processes) {
    // Whole megabytes, rounded down per process before summing: two processes of 1.9 MB add up to
    // 2, not 3.
    std::uint64_t mb = p.resident_bytes >> 20;
    std::string n = text::fold_ascii(p.name);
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
    // Must come before the protected test, which also lists explorer.exe and would drop it.
    if (n == "explorer.exe") {
      ++shell_count;
      shell_mb += mb;
      continue;
    }
    if (in(kProtected, n)) continue;
    const ProcessEntry* cur = &p;
    // Climbs to the topmost ancestor that is listed and not protected: a helper under app.exe
    // under explorer.exe is owned by app.exe. The step limit also ends the climb when parent links
    // form a loop, as reused pids can make them.
    for (int step = 0; step < 16; ++step) {
      if (!cur->parent) break;
      auto parent = by_pid.find(*cur->parent);
      if (parent == by_pid.end() || in(kProtected, text::fold_ascii(parent->second->name))) break;
      cur = parent->second;
    }
    std::string owner = in(kProtected, text::fold_ascii(cur->name)) ? p.name : cur->name;
    std::string key = text::fold_ascii(owner);
    // emplace leaves an existing entry alone, so it->second is the group's position either way.
    // Positions stay valid while groups grows, where pointers would not.
    auto [it, fresh] = index.emplace(key, groups.size());
    if (fresh) {
      ProcessGroup g;
      // The first process met decides the spelling shown; later ones that differ only in case join
      // the same group.
      g.name = strip_exe(owner);
      g.risky = in(kRisky, key);
      groups.push_back(std::move(g));
    }
    auto& g = groups[it->second];
    ++g.count;
    ++g.blockedCount;
    // Both sizes come from the resident bytes, so they are equal here.
    g.commitMb += mb;
    g.workingSetMb += mb;
    g.pids.push_back(p.pid);
  }
  for (auto& g : groups)
    if (g.commitMb >= min_mb) out.groups.push_back(std::move(g));
  // Largest first; stable, so groups of equal size keep the order in which they were first met.
  std::stable_sort(out.groups.begin(), out.groups.end(),
                   [](const ProcessGroup& a, const ProcessGroup& b) { return a.commitMb > b.commitMb; });
  if (shell_count > 0) {
    // Each shell process is assumed to need 280 MB again after a restart, and only the rest counts
    // as gain: two shells with 700 MB give 140. Below the reserve the gain is 0, as the unsigned
    // subtraction would wrap.
    std::uint64_t reserve = 280 * shell_count;
    out.shell = RestartableShell{shell_count, shell_mb, shell_mb > reserve ? shell_mb - reserve : 0};
  }
  return out;
}

}  // namespace brinvel::desktop
