#pragma once
// Codex's two files in its home: where they are, the stamped copies taken
// before each write, and the writers. Every write goes through a temporary
// file and a rename and keeps the file's mode; auth.json (a credential) and
// its copies are never wider than 0600.
#include "base/toml.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/result.h"

namespace brinvel::codex_config {

namespace stdfs = std::filesystem;

inline constexpr const char* kLogTarget = "brinvel_lib::services::codex_config";

// agents::codex_home_dir, created when missing.
Result<stdfs::path> ensure_codex_home_dir();
Result<stdfs::path> codex_config_toml_path();
Result<stdfs::path> codex_auth_json_path();

// Local time "%Y%m%d-%H%M%S".
std::string backup_stamp();
// Copies auth.json (when present) to "auth.json.bak.<stamp>" (0600; "-001",
// "-002"... within one second, so no copy is ever overwritten) and keeps the three newest.
Status<> backup_codex_auth_json();
// Backs config.toml up (a failed copy is only logged) and replaces it
// atomically; text that does not parse as TOML is refused with nothing written.
Status<> write_codex_config_toml(const std::string& text);
// Read-modify-write of the local config.toml through the guarded update, so a
// change another writer makes meanwhile (a second workbench process, Codex)
// is kept: `edit` changes the parsed table (a missing file is an empty one; a
// file that does not parse is refused). An edit that leaves the serialised
// table as it was writes nothing; the new text must parse back before it is
// written, and the old one is kept in a stamped copy. Answers whether the file was written.
// An edit that puts a credential in the file says so with `holds_secret`; a
// table that holds one after any edit (headers, tokens, a program's
// environment) counts the same: the file and its stamped copy then end up
// 0600 whatever mode the file had.
using TableEdit = std::function<Status<>(toml::table& t)>;
Result<bool> update_codex_config_toml(const TableEdit& edit, bool holds_secret = false);
// Replaces auth.json atomically; the file ends up 0600 whatever it was.
Status<> write_codex_auth_json(const std::string& text);

// Parses config.toml text; "" gives an empty table. The failure names the parser's reason.
Result<toml::table> parse_config_text(const std::string& text);
std::string serialize_config(const toml::table& t);
// Refuses a table with a key holding a line break or another control
// character ("名称「…」含换行或控制字符…"): such a key would not read back.
Status<> check_config_table(const toml::table& t);

// The local config.toml for a read-modify-write: a missing file is an empty
// table; text that does not parse is refused, so a rewrite never drops what
// the user had.
Result<toml::table> load_config_for_write();
// The local config.toml for reading: missing is empty, unparsable is an error.
Result<toml::table> load_config_for_read();

// Reads a whole file; nullopt when it does not exist.
Result<std::optional<std::string>> read_if_exists(const stdfs::path& p);

// The file-name stamp of a set-aside file: nanoseconds since 1970.
std::string nanos_stamp();
// Among the entries of the file's directory named "<file name><infix>...",
// keeps the three most recently modified.
void prune_archives(const stdfs::path& file, const std::string& infix);

}  // namespace brinvel::codex_config
