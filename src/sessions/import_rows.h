#pragma once
// Rows of the session library written by an import of the workbench's data
// from another machine: insert or update by id, on a connection the caller
// holds, so that a whole import can run inside one transaction.
#include "base/result.h"
#include "database/sqlite.h"
#include "sessions/records.h"

namespace brinvel::sessions {

// A new id is inserted with the imported columns (the others take the table's
// defaults); an existing one takes title, project path, favourite flag,
// status, last message, colour and provider, and keeps everything else.
Status<> upsert_imported_session(const db::Connection& c, const Session& s);

// A new id is inserted whole; an existing one takes title, content, category,
// template flag and variables, and keeps its use count and creation time.
Status<> upsert_imported_snippet(const db::Connection& c, const Snippet& s);

}  // namespace brinvel::sessions
