/*
 * Settles which instance this process runs as, and derives the paths that belong to any instance.
 * select_instance clears old slot records, then claims a lock file through InstanceLock::try_take;
 * the claim lasts only while the returned lock object lives, so it has to be moved into
 * longer-lived state. The path functions build everything from a root, a home directory, an
 * optional number and a dev flag, where no number means the default instance. The listing
 * functions combine both sides: they find numbers on disk, turn them into paths and leave out the
 * running instance.
 */
#include "app/instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "agents/paths.h"
#include "platform/logs.h"
#include "base/env.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/text.h"

namespace brinvel::app {

std::string instance_lock_file(std::uint32_t n) { return "instance-" + std::to_string(n) + ".lock"; }

// Drops the lock this object already holds before taking over the other one. The source is set to
// -1 so that its destructor does not close the descriptor that now belongs here.
InstanceLock& InstanceLock::operator=(InstanceLock&& o) noexcept {
  if (this != &o) {
    release();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

std::optional<InstanceLock> InstanceLock::try_take(const stdfs::path& file) {
  // Close-on-exec: a child (an agent, a shell) must never keep an instance
  // locked after this process has gone.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::nullopt;
  // flock ties the lock to this open of the file, so a second try_take on the same file fails even
  // within one process. LOCK_NB makes a taken lock return at once, which lets the callers move on
  // to the next number.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  return InstanceLock(fd);
}

// Closing the descriptor is what gives up the lock; there is no separate unlock. The reset to -1
// makes a second call, or the destructor after a manual release, do nothing.
void InstanceLock::release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// The result becomes part of a slot record's file name, so separators and dots are dropped, not
// replaced: "a/b.c-1" gives "abc-1".
std::optional<std::string> filter_endpoint_id(std::string_view raw) {
  std::string out;
  for (char c : raw) {
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '-')
      out.push_back(c);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

InstanceEnv InstanceEnv::from_process() {
  InstanceEnv e;
  e.supervised = env::present("BRINVEL_SUPERVISED");
  // Kept as found apart from the blank check; select_instance filters it before it is used in a
  // file name.
  e.endpoint_id = env::get_nonblank("BRINVEL_PTY_HOST_ENDPOINT_ID");
  return e;
}

namespace {

// The standard unsigned parse: decimal digits with an optional leading "+".
std::optional<std::uint32_t> parse_u32(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after every digit, so v is at most 4294967295 before the next multiplication and
    // cannot overflow 64 bits. "4294967295" is accepted, "4294967296" is not, and leading zeros
    // are harmless: "007" gives 7.
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

}  // namespace

// The first match decides, even when its value is bad: "--instance x --instance=3" gives nullopt,
// not 3. The caller cannot tell that from having no argument at all.
std::optional<std::uint32_t> parse_instance_args(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a == "--instance") {
      if (i + 1 < args.size()) return parse_u32(args[i + 1]);
      return std::nullopt;
    }
    // 11 is the length of "--instance=".
    if (text::starts_with(a, "--instance=")) return parse_u32(a.substr(11));
  }
  return std::nullopt;
}

std::size_t recycle_stale_slot_records(const stdfs::path& data_dir, stdfs::file_time_type now) {
  std::error_code ec;
  stdfs::directory_iterator it(data_dir, ec);
  // A directory that cannot be opened counts as having nothing to remove, so start-up goes on.
  if (ec) return 0;
  std::size_t removed = 0;
  const auto limit = std::chrono::seconds(604800);
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    auto name = it->path().filename().string();
    if (!text::starts_with(name, kSlotRecordPrefix)) continue;
    std::error_code tec;
    auto mtime = stdfs::last_write_time(it->path(), tec);
    // A record with an unreadable time or one in the future is kept, since its age cannot be told.
    if (tec || mtime > now) continue;
    if (now - mtime > limit) {
      std::error_code rec;
      if (stdfs::remove(it->path(), rec)) ++removed;
    }
  }
  return removed;
}

namespace {

std::optional<InstanceChoice> take_default(const stdfs::path& dir) {
  if (auto l = InstanceLock::try_take(dir / kDefaultLockFile)) return InstanceChoice{std::nullopt, std::move(*l)};
  return std::nullopt;
}

std::optional<InstanceChoice> take_numbered(const stdfs::path& dir, std::uint32_t n) {
  if (auto l = InstanceLock::try_take(dir / instance_lock_file(n))) return InstanceChoice{n, std::move(*l)};
  return std::nullopt;
}

// Tries the default first and then counts from 2, so number 1 is never handed out automatically;
// it can still be asked for explicitly.
std::optional<InstanceChoice> take_first_free(const stdfs::path& dir) {
  if (auto c = take_default(dir)) return c;
  for (std::uint32_t n = 2; n <= kLastAutoInstance; ++n)
    if (auto c = take_numbered(dir, n)) return c;
  return std::nullopt;
}

}  // namespace

Result<InstanceChoice> select_instance(const stdfs::path& data_dir,
                                                    std::optional<std::uint32_t> explicit_instance,
                                                    const InstanceEnv& env) {
  // Runs before the slot record is read below, so an expired record no longer steers the choice.
  if (auto removed = recycle_stale_slot_records(data_dir); removed > 0)
    platform::append_startup_log("已回收 " + std::to_string(removed) + " 个过期实例槽位记录");

  // An explicit number has no fallback: the caller asked for that instance's data, and another one
  // would not do.
  if (explicit_instance) {
    if (auto l = InstanceLock::try_take(data_dir / instance_lock_file(*explicit_instance)))
      return InstanceChoice{explicit_instance, std::move(*l)};
    return err("实例 " + std::to_string(*explicit_instance) + " 已在另一个进程中运行，不能再次启动");
  }

  // An id with no usable character left counts as no id, and the process is then treated like an
  // unsupervised one.
  std::optional<std::string> slot_id = env.endpoint_id ? filter_endpoint_id(*env.endpoint_id) : std::nullopt;
  if (env.supervised && slot_id) {
    // A process restarted by the watchdog comes back as the instance it had.
    auto slot = data_dir / (std::string(kSlotRecordPrefix) + *slot_id);
    // A missing or unreadable record, one that does not parse, or one whose instance is locked all
    // fall through to the first free instance.
    if (auto textv = fs::read_file(slot); textv.ok()) {
      auto recorded = text::trim(*textv);
      if (recorded == "default") {
        if (auto c = take_default(data_dir)) return std::move(*c);
      } else if (auto n = parse_u32(recorded)) {
        if (auto c = take_numbered(data_dir, *n)) return std::move(*c);
      }
    }
    if (auto c = take_first_free(data_dir)) {
      // Overwrites the old record, so the next restart looks for the instance taken now. A failed
      // write is ignored: this process already has its lock, and only the memory for the next
      // restart is lost.
      std::string record = c->instance ? std::to_string(*c->instance) : "default";
      (void)fs::write_file_atomic(slot, record, {.backup = false});
      return std::move(*c);
    }
  }

  if (auto c = take_first_free(data_dir)) return std::move(*c);
  // Reached when the default and 2 to 99 are all taken, so the first try is 100. These instances
  // get no slot record.
  for (std::uint32_t n = kLastAutoInstance + 1; n <= kLastOverflowInstance; ++n)
    if (auto c = take_numbered(data_dir, n)) return std::move(*c);
  return err("没有可用的实例：" + std::to_string(kLastOverflowInstance) + " 号以内的实例都在运行");
}

// ---- directories -------------------------------------------------------------

AgentDirs agent_dirs_for(const stdfs::path& home, std::optional<std::uint32_t> instance) {
  // The directory each agent's variable names, for this instance.
  auto at = [&](const agents::Agent& a) {
    return instance ? agents::instance_home(a, home, *instance) : home / a.default_home;
  };
  AgentDirs d;
  d.claude = at(agents::kClaude);
  d.codex = at(agents::kCodex);
  d.gemini = at(agents::kGemini);
  // The agent's home is the parent directory here, and the data sits in its "opencode" child, as
  // in instance_data_dir_in.
  d.opencode = at(agents::kOpenCodeData) / "opencode";
  d.grok = at(agents::kGrok);
  d.kimi = at(agents::kKimiCode);
  d.codebuddy = at(agents::kCodeBuddy);
  d.pi = at(agents::kPi);
  return d;
}

process::EnvOverlay agent_env_overlay(const stdfs::path& home, std::optional<std::uint32_t> instance,
                                      const AgentDirs&) {
  process::EnvOverlay o;
  if (!instance) return o;
  // Uses the same instance_home call as agent_dirs_for, so agents are started on the directories
  // that the program itself looks in.
  for (const agents::Agent* a : agents::kAgentHomes) o[a->home_var] = agents::instance_home(*a, home, *instance).string();
  return o;
}

// Only computes paths and creates nothing. Instance 3 of the dev tree gives root/dev/instance-3,
// .claude-dev-instance-3 and .local/share/opencode-dev-instance-3/opencode.
InstanceDirs instance_data_dir_in(const stdfs::path& root, const stdfs::path& home,
                                  std::optional<std::uint32_t> instance, bool dev) {
  const std::string s = dev ? "-dev" : "";
  stdfs::path base = dev ? root / "dev" : root;
  InstanceDirs d;
  d.instance = instance;
  d.dev = dev;
  if (instance) {
    std::string n = std::to_string(*instance);
    d.data_dir = base / ("instance-" + n);
    d.claude_dir = home / (".claude" + s + "-instance-" + n);
    d.claude_account_file = d.claude_dir / ".claude.json";
    d.codex_home = home / (".codex" + s + "-instance-" + n);
    d.gemini_home = home / (".gemini" + s + "-instance-" + n);
    d.opencode_data = home / ".local" / "share" / ("opencode" + s + "-instance-" + n) / "opencode";
  } else if (dev) {
    d.data_dir = base;
    d.claude_dir = home / (".claude" + s);
    d.claude_account_file = d.claude_dir / ".claude.json";
    d.codex_home = home / (".codex" + s);
    d.gemini_home = home / (".gemini" + s);
    d.opencode_data = home / ".local" / "share" / ("opencode" + s) / "opencode";
  } else {
    d.data_dir = base;
    d.claude_dir = home / ".claude";
    // Only the plain default instance has its account file beside the Claude directory; the other
    // two branches put it inside.
    d.claude_account_file = home / ".claude.json";
    d.codex_home = home / ".codex";
    d.gemini_home = home / ".gemini";
    d.opencode_data = home / ".local" / "share" / "opencode";
  }
  d.db_path = d.data_dir / "sessions.db";
  return d;
}

Result<InstanceDirs> instance_data_dir(const stdfs::path& root, std::optional<std::uint32_t> instance,
                                                    bool dev) {
  auto home = env::home_dir();
  if (!home) return err("无法获取用户主目录");
  return instance_data_dir_in(root, *home, instance, dev);
}

std::string instance_label(std::optional<std::uint32_t> instance, bool dev) {
  std::string label = dev ? "[开发] " : "";
  label += instance ? "实例 " + std::to_string(*instance) : std::string("默认实例");
  return label;
}

std::string path_text(const stdfs::path& p) { return text::lossy_utf8(p.native()); }

// The files of all instances share one root, so the number has to be in the name.
stdfs::path mcp_endpoint_file(const stdfs::path& data_root, std::optional<std::uint32_t> instance) {
  if (!instance) return data_root / "mcp-rpc.json";
  return data_root / ("mcp-rpc-instance-" + std::to_string(*instance) + ".json");
}

InstanceInfo get_instance_info(const InstanceState& s) {
  InstanceInfo i;
  i.instance_id = s.instance;
  i.claude_config_dir = path_text(s.dirs.claude);
  i.codex_home = path_text(s.dirs.codex);
  i.gemini_home = path_text(s.dirs.gemini);
  i.opencode_data_home = path_text(s.dirs.opencode);
  i.grok_home = path_text(s.dirs.grok);
  i.kimi_home = path_text(s.dirs.kimi);
  i.codebuddy_home = path_text(s.dirs.codebuddy);
  i.pi_agent_dir = path_text(s.dirs.pi);
  i.rpc_endpoint = path_text(mcp_endpoint_file(s.data_dir, s.instance));
  return i;
}

ImportableInstanceInfo importable_info(const InstanceDirs& d) {
  ImportableInstanceInfo i;
  i.instance_id = d.instance;
  i.label = instance_label(d.instance, d.dev);
  i.crossEnv = d.dev;
  i.db_path = path_text(d.db_path);
  std::error_code ec;
  // The error_code overload turns a failed check into false instead of an exception.
  i.db_exists = stdfs::exists(d.db_path, ec);
  i.claude_config_dir = path_text(d.claude_dir);
  i.codex_home = path_text(d.codex_home);
  i.gemini_home = path_text(d.gemini_home);
  i.opencode_data_home = path_text(d.opencode_data);
  return i;
}

Status<> scan_importable_instances(const InstanceState& state, bool dev,
                                   std::vector<ImportableInstanceInfo>& out) {
  stdfs::path base = dev ? state.data_dir / "dev" : state.data_dir;
  // The default instance sorts first (nullopt < any number).
  std::set<std::optional<std::uint32_t>> candidates{std::nullopt};
  std::error_code ec;
  stdfs::directory_iterator it(base, ec);
  // An unreadable base directory is not an error; the default instance is still checked below.
  if (!ec) {
    for (; it != stdfs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      auto name = path_text(it->path().filename());
      if (!text::starts_with(name, "instance-")) continue;
      // The whole rest of the name must be a number, so the lock file "instance-2.lock" is passed
      // over. The set merges names such as "instance-3" and "instance-03".
      if (auto n = parse_u32(std::string_view(name).substr(9))) candidates.insert(*n);
    }
  }
  for (const auto& c : candidates) {
    // The running instance is skipped only in the ordinary tree; the same number under dev is a
    // different instance.
    if (!dev && c == state.instance) continue;
    // Passes the data root and not base, because instance_data_dir adds "dev" itself.
    TRY_ASSIGN(auto dirs, instance_data_dir(state.data_dir, c, dev));
    std::error_code e;
    // One surviving directory is enough to be listed, even without a database; db_exists tells the
    // two cases apart.
    bool any = stdfs::exists(dirs.db_path, e) || stdfs::exists(dirs.claude_dir, e) ||
               stdfs::exists(dirs.codex_home, e) || stdfs::exists(dirs.gemini_home, e) ||
               stdfs::exists(dirs.opencode_data, e);
    if (any) out.push_back(importable_info(dirs));
  }
  return ok_unit();
}

// Ordinary instances come before dev ones. An error in either scan discards the whole list.
Result<std::vector<ImportableInstanceInfo>> list_importable_instances(const InstanceState& state) {
  std::vector<ImportableInstanceInfo> out;
  TRY(scan_importable_instances(state, false, out));
  TRY(scan_importable_instances(state, true, out));
  return out;
}

}  // namespace brinvel::app
