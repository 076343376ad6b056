#pragma once
// What the session library contributes to the program: its module, its rows,
// registered in this order by register_session_library_commands (module.cpp),
// and the two searches of recorded sessions.
#include "module/module.h"

namespace brinvel::commands {

void register_session_commands(CommandTable& t);
void register_claude_session_commands(CommandTable& t);
void register_session_export_commands(CommandTable& t);
void register_checkpoint_commands(CommandTable& t);
void register_snippet_commands(CommandTable& t);
// The five above, in order; kept apart from the rows themselves (module.cpp),
// so that a program taking only the session rows (the brinvel-invoke front)
// does not take the other four.
void register_session_library_commands(CommandTable& t);
Module sessions_module();

// The content search of the Claude Code transcripts and the search of one
// agent's own store, each one row, added where the session library's and the
// providers' rows stand in their lists. Defined apart from the rows beside
// them (search_commands.cpp) so that a program taking only these two — the
// brinvel-invoke front, for a search from a script — takes nothing that
// reaches SSH, the keyring or transfers. A host's sessions are reached only
// through the connected hosts the program's start-up registers
// (sessions::RemoteHosts).
void register_session_content_search(CommandTable& t);

namespace session_library {

// What an escaped failure of a row's body reads as, before its own text.
inline constexpr const char* kBlockingFailed = "阻塞任务执行失败: ";
inline constexpr const char* kExportFailed = "导出任务执行失败: ";
inline constexpr const char* kScanFailed = "扫描任务异常退出: ";

}  // namespace session_library
}  // namespace brinvel::commands
