#pragma once
// The command modules of the session library, registered in this order by
// register_session_library_commands (modules.h).
#include <memory>
#include <optional>
#include <string>

#include "commands/dispatcher.h"
#include "sessions/remote.h"

namespace brinvel::commands {

void register_session_commands(CommandTable& t);
void register_claude_session_commands(CommandTable& t);
void register_session_export_commands(CommandTable& t);
void register_checkpoint_commands(CommandTable& t);
void register_snippet_commands(CommandTable& t);

// The session in focus (set_active_session); the MCP host reads it.
std::optional<std::string> active_session_id();

namespace session_library {

// The remote seam when the SSH subsystem registered one.
inline sessions::RemoteSessionLibrary* remote_of(shell::AppHandle& app) {
  return app.state().try_get<sessions::RemoteSessionLibrary>().get();  // owned by the state registry
}

// Runs blocking work; an escaping exception becomes "{prefix}{what}".
template <class F>
auto guarded(const char* prefix, F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const std::exception& e) {
    return err(std::string(prefix) + e.what());
  }
}
inline constexpr const char* kBlockingFailed = "阻塞任务执行失败: ";
inline constexpr const char* kExportFailed = "导出任务执行失败: ";
inline constexpr const char* kScanFailed = "扫描任务异常退出: ";

// A service error as the record the interface tests a code of.
template <class T>
Result<T, CommandError> as_command(Result<T> r) {
  if (!r.ok()) return r.error().to_command_error();
  return std::move(r).value();
}
template <class T>
Result<T, std::string> as_text(Result<T> r) {
  if (!r.ok()) return err(r.error().text());
  return std::move(r).value();
}

}  // namespace session_library
}  // namespace brinvel::commands
