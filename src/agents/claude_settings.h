#pragma once
// Claude Code's settings files and how they are edited: settings.json in its
// directory, and the read-modify-write of a JSON object file that carries
// keys (settings.json, .claude.json). Files are replaced atomically with a
// backup, both 0600; a file that does not parse as a JSON object is refused,
// never overwritten.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/result.h"

namespace brinvel::agents {

namespace stdfs = std::filesystem;

Result<stdfs::path> claude_settings_json_path();

// A JSON object file: missing or blank reads as {}; anything that is not a
// JSON object is refused with `refusal` followed by the reason.
Result<Json> read_json_object_file(const stdfs::path& path, const std::string& refusal);
// The object a JSON file's text holds, by the rules of read_json_object_file
// (nullopt: the file does not exist).
Result<Json> json_object_of(const std::optional<std::string>& text, const std::string& refusal);
// Pretty JSON through the atomic writer; the file and its backup are 0600
// because these files carry keys.
Status<> write_private_json(const stdfs::path& path, const Json& value);
// Read-modify-write of such a file through the guarded update, so a change
// another writer makes meanwhile is kept: `edit` changes the document read
// by json_object_of; when it leaves the document as it was, nothing is
// written. Answers whether the file was written.
using JsonEdit = std::function<Status<>(Json& doc)>;
Result<bool> update_private_json(const stdfs::path& path, const std::string& refusal, const JsonEdit& edit);


// Puts a copy set aside (".claude.json.adding-new" while a new login is made)
// back in the file's place: written whole through the atomic writer, with a
// backup of what the file held, both 0600 and through a dotfile manager's
// link; the copy goes once it is in place. A copy that cannot be read (a FIFO,
// a folder) fails and the file stays as it is.
Status<> restore_private_file(const stdfs::path& saved, const stdfs::path& path);

}  // namespace brinvel::agents
