#pragma once
// The rows of `project_memories` that the sync reads and writes. The
// memories' own subsystem is not part of the program yet; until it is, these
// two statements are the only code that touches the table.
#include <vector>

#include "base/result.h"
#include "database/database.h"
#include "sync/format.h"

namespace brinvel::sync {

// Every memory, the most recently updated first.
Result<std::vector<ProjectMemory>> list_all_project_memories(const db::SharedConnection& conn);

// A new id is inserted whole; an existing one takes title, content, category
// and tags and keeps everything else.
Status<> upsert_imported_memory(const db::Connection& c, const ProjectMemory& m);

}  // namespace brinvel::sync
