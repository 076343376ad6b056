#pragma once
// The dangerous-command guard: a hook script that Claude Code runs before
// each shell tool call, which asks the workbench through files in a private
// exchange directory; the watcher that forwards its requests to the
// interface; the answer writer; and the installer of the hook entry.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.h"
#include "base/json_file.h"
#include "base/result.h"

namespace brinvel::claude_chat {

namespace stdfs = std::filesystem;

inline constexpr const char* kGuardScriptName = "dangerous-command-guard.cjs";
inline constexpr std::chrono::milliseconds kDangerPollPeriod{250};

struct DangerRequest {
  std::string id;
  std::string command;
  std::string label;
  std::string session_id;
  std::int64_t ts = 0;
  static constexpr auto fields =
      std::make_tuple(field("id", &DangerRequest::id), field("command", &DangerRequest::command),
                      field("label", &DangerRequest::label), field("sessionId", &DangerRequest::session_id),
                      field("ts", &DangerRequest::ts));
};

// The embedded hook script.
const std::string& guard_script_text();

// "brinvel-danger-guard-{uid}" in the temporary directory: one per user, so
// that nobody else can read the commands or answer in our place.
stdfs::path danger_guard_dir();
// Creates the directory (0700) when missing and refuses one that is a
// symbolic link, belongs to another user or is open to others.
Status<> ensure_private_dir(const stdfs::path& dir);

bool is_danger_guard_entry(const Json& entry);
// True when settings.json of the configuration directory holds a guard entry.
bool danger_guard_installed(const stdfs::path& config_dir);
Status<> install_danger_guard(const stdfs::path& config_dir);
Status<> uninstall_danger_guard(const stdfs::path& config_dir);
// Rewrites the script when the guard is installed (start-up); failures ignored.
void refresh_danger_guard_script(const stdfs::path& config_dir);
Status<> respond_danger_command(const stdfs::path& dir, const std::string& id, bool approved);

// One pass of the watcher: every complete request is removed and handed to
// `emit` once; unreadable or malformed ones are removed silently.
void danger_watch_pass(const stdfs::path& dir, const std::function<void(const DangerRequest&, const Json&)>& emit);
// One request file's text as the hook script wrote it (from Claude Code's
// hook input): the request and the payload the interface gets; none when it
// is no request.
std::optional<std::pair<DangerRequest, Json>> read_danger_request(std::string_view text);

// Claude Code's settings.json read as the settings editors read it: a missing
// or blank file is an empty object; "读取文件失败: {}", "解析 JSON 失败: {}".
using ::brinvel::read_json_file;
std::string not_object_text(const stdfs::path& path);

}  // namespace brinvel::claude_chat
