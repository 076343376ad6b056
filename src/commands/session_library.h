#pragma once
// The command modules of the session library, registered in this order by
// register_session_library_commands (modules.h).
#include "module/command_table.h"

namespace brinvel::commands {

void register_session_commands(CommandTable& t);
void register_claude_session_commands(CommandTable& t);
void register_session_export_commands(CommandTable& t);
void register_checkpoint_commands(CommandTable& t);
void register_snippet_commands(CommandTable& t);

namespace session_library {

// What an escaped failure of a row's body reads as, before its own text.
inline constexpr const char* kBlockingFailed = "阻塞任务执行失败: ";
inline constexpr const char* kExportFailed = "导出任务执行失败: ";
inline constexpr const char* kScanFailed = "扫描任务异常退出: ";

}  // namespace session_library
}  // namespace brinvel::commands
