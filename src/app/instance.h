#pragma once
// Instances: several copies of the program can run side by side on one
// account, each with its own database, master key and agent directories.
// At start-up a process picks its instance and holds that instance's lock
// file for its whole life; an extra instance's agents get their own
// configuration directories through an environment overlay.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "base/result.h"

namespace brinvel::app {

namespace stdfs = std::filesystem;

inline constexpr const char* kDefaultLockFile = "default.lock";
inline constexpr const char* kSlotRecordPrefix = ".instance-slot-";
inline constexpr std::uint32_t kLastAutoInstance = 99;
// Beyond the automatic range, further instances are numbered up to this one.
inline constexpr std::uint32_t kLastOverflowInstance = 999;

// "instance-{}.lock"
std::string instance_lock_file(std::uint32_t n);

// An exclusive advisory lock on an instance's lock file; released when destroyed.
class InstanceLock {
 public:
  InstanceLock() = default;
  explicit InstanceLock(int fd) : fd_(fd) {}
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  InstanceLock(InstanceLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  InstanceLock& operator=(InstanceLock&& o) noexcept;
  ~InstanceLock() { release(); }

  // Opens (creating, truncating) and locks without waiting; nullopt when the
  // file cannot be opened or another holder has it.
  static std::optional<InstanceLock> try_take(const stdfs::path& file);
  bool held() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void release();

 private:
  int fd_ = -1;
};

// The parts of the environment that instance selection looks at.
struct InstanceEnv {
  bool supervised = false;                 // BRINVEL_SUPERVISED present
  std::optional<std::string> endpoint_id;  // BRINVEL_PTY_HOST_ENDPOINT_ID, trimmed, not blank
  static InstanceEnv from_process();
};

// The characters 0-9, A-Z, a-z, "_" and "-" of a text; nullopt when none is left.
std::optional<std::string> filter_endpoint_id(std::string_view raw);

// The value of the first "--instance N" / "--instance=N" of the arguments
// (argv[0] excluded); nullopt when there is none or it does not parse.
std::optional<std::uint32_t> parse_instance_args(const std::vector<std::string>& args);

// Deletes slot records older than seven days; returns how many went.
std::size_t recycle_stale_slot_records(const stdfs::path& data_dir,
                                       stdfs::file_time_type now = stdfs::file_time_type::clock::now());

struct InstanceChoice {
  std::optional<std::uint32_t> instance;  // none: the default instance
  InstanceLock lock;                      // held for the life of the process
};

// Picks the instance: the explicit number, else the slot record of a
// supervised process, else the default, else the first free of 2..99, else
// the first free from 100 on. A process never runs as an instance whose lock
// another process holds (it would share that instance's database and files):
// an explicit instance that is taken, or no free instance at all, is an error.
Result<InstanceChoice> select_instance(const stdfs::path& data_dir,
                                                    std::optional<std::uint32_t> explicit_instance,
                                                    const InstanceEnv& env);

// ---- directories -----------------------------------------------------------

// The eight agent configuration directories of one instance.
struct AgentDirs {
  stdfs::path claude, codex, gemini, opencode, grok, kimi, codebuddy, pi;
};
AgentDirs agent_dirs_for(const stdfs::path& home, std::optional<std::uint32_t> instance);

// The variables an extra instance's agents get; empty for the default instance.
process::EnvOverlay agent_env_overlay(const stdfs::path& home, std::optional<std::uint32_t> instance,
                                      const AgentDirs& dirs);


// The directories of any instance, for listing and import: data directory,
// database, Claude Code directory and account file, Codex, Gemini and
// OpenCode homes. Fails with "无法获取用户主目录" without a home directory.
struct InstanceDirs {
  stdfs::path data_dir;
  stdfs::path db_path;
  stdfs::path claude_dir;
  stdfs::path claude_account_file;
  stdfs::path codex_home;
  stdfs::path gemini_home;
  stdfs::path opencode_data;
  std::optional<std::uint32_t> instance;
  bool dev = false;
};
Result<InstanceDirs> instance_data_dir(const stdfs::path& root, std::optional<std::uint32_t> instance,
                                                    bool dev);
InstanceDirs instance_data_dir_in(const stdfs::path& root, const stdfs::path& home,
                                  std::optional<std::uint32_t> instance, bool dev);

// "默认实例" / "实例 {}", with "[开发] " in front for the development tree.
std::string instance_label(std::optional<std::uint32_t> instance, bool dev);

// ---- the running instance ----------------------------------------------------

// What start-up settles about this process's instance; managed state for the
// life of the process (it owns the instance lock).
struct InstanceState {
  stdfs::path data_dir;      // the base data directory, the same for every instance
  stdfs::path instance_dir;  // data_dir, or data_dir/instance-N
  stdfs::path db_path;       // instance_dir/sessions.db
  stdfs::path home;
  std::optional<std::uint32_t> instance;
  AgentDirs dirs;
  InstanceLock lock;
};

struct InstanceInfo {
  std::optional<std::uint32_t> instance_id;
  std::string claude_config_dir, codex_home, gemini_home, opencode_data_home, grok_home, kimi_home, codebuddy_home,
      pi_agent_dir, rpc_endpoint;
  static constexpr auto fields = std::make_tuple(
      field("instance_id", &InstanceInfo::instance_id), field("claude_config_dir", &InstanceInfo::claude_config_dir),
      field("codex_home", &InstanceInfo::codex_home), field("gemini_home", &InstanceInfo::gemini_home),
      field("opencode_data_home", &InstanceInfo::opencode_data_home), field("grok_home", &InstanceInfo::grok_home),
      field("kimi_home", &InstanceInfo::kimi_home), field("codebuddy_home", &InstanceInfo::codebuddy_home),
      field("pi_agent_dir", &InstanceInfo::pi_agent_dir), field("rpc_endpoint", &InstanceInfo::rpc_endpoint));
};

struct ImportableInstanceInfo {
  std::optional<std::uint32_t> instance_id;
  std::string label;
  bool crossEnv = false;
  std::string db_path;
  bool db_exists = false;
  std::string claude_config_dir, codex_home, gemini_home, opencode_data_home;
  static constexpr auto fields = std::make_tuple(
      field("instance_id", &ImportableInstanceInfo::instance_id), field("label", &ImportableInstanceInfo::label),
      field("crossEnv", &ImportableInstanceInfo::crossEnv), field("db_path", &ImportableInstanceInfo::db_path),
      field("db_exists", &ImportableInstanceInfo::db_exists),
      field("claude_config_dir", &ImportableInstanceInfo::claude_config_dir),
      field("codex_home", &ImportableInstanceInfo::codex_home),
      field("gemini_home", &ImportableInstanceInfo::gemini_home),
      field("opencode_data_home", &ImportableInstanceInfo::opencode_data_home));
};

// The MCP endpoint file of an instance: "mcp-rpc.json" / "mcp-rpc-instance-{}.json" in the data root.
stdfs::path mcp_endpoint_file(const stdfs::path& data_root, std::optional<std::uint32_t> instance);

InstanceInfo get_instance_info(const InstanceState& state);
ImportableInstanceInfo importable_info(const InstanceDirs& dirs);
Status<> scan_importable_instances(const InstanceState& state, bool dev,
                                   std::vector<ImportableInstanceInfo>& out);
Result<std::vector<ImportableInstanceInfo>> list_importable_instances(const InstanceState& state);

// Lossy text of a path (bytes that are not UTF-8 become U+FFFD).
std::string path_text(const stdfs::path& p);

}  // namespace brinvel::app
