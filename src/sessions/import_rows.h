#pragma once
// Rows of the session library written by an import of the workbench's data
// from another machine: insert or update by id, on a connection the caller
// holds, so that a whole import can run inside one transaction.
#include <string_view>

#include "base/result.h"
#include "database/sqlite.h"
#include "sessions/records.h"

namespace brinvel::sessions {

// A project folder named by a document from outside (a session export file,
// a share, a sync file): absolute, without U+0000 or a `..` step, and not an
// existing file of another kind. Such a path is where an agent would be
// started and where its transcripts are kept; the refusal says why.
Status<> check_imported_project_path(std::string_view path);

// A new id is inserted with the imported columns (the others take the table's
// defaults); an existing one takes title, project path, favourite flag,
// status, last message, colour and provider, and keeps everything else.
Status<> upsert_imported_session(const db::Connection& c, const Session& s);

// A new id is inserted whole; an existing one takes title, content, category,
// template flag and variables, and keeps its use count and creation time.
Status<> upsert_imported_snippet(const db::Connection& c, const Snippet& s);

}  // namespace brinvel::sessions
