#pragma once
// The two searches of recorded sessions: the content search of the Claude
// Code transcripts and the search of one agent's own store. Declared apart
// from the rows beside them (the session library's, the providers') so that
// a program taking only these two — the brinvel-invoke front, for a search
// from a script — takes nothing that reaches SSH, the keyring or transfers.
// A host's sessions are reached only through the connected hosts the
// program's start-up registers (sessions::RemoteHosts).
#include "module/command_table.h"

namespace brinvel::commands {

// Each adds its one row; the session library and the providers' rows call
// them where the rows stand in their lists.
void register_session_content_search(CommandTable& t);
void register_provider_session_search(CommandTable& t);

}  // namespace brinvel::commands
