#pragma once
// An agent's file in a workspace, on this machine or on a connected host, and
// its reading and editing. An edit of a file that cannot be read or does not
// parse fails and leaves the file as it is: it is never taken for an empty
// document and written back. Writes replace the file atomically (private
// temporary, rename; a backup on this machine), and the file and its backup
// end 0600 whatever mode the file had: any edit of an agent's file may put a
// token, a key or a header in it, and an opt-in per caller is missed by the
// next caller that writes one.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/result.h"
#include "platform/workspace.h"
#include "remote/shell.h"

namespace brinvel::remote {

namespace stdfs = std::filesystem;
using OptText = std::optional<std::string>;

// Where a workspace's files are: this machine or a host.
using Where = platform::WorkspaceRef;
// "remote:<id>" names a host; absent or anything else is this machine.
inline Where where_of(const OptText& workspace_id) { return Where::parse(workspace_id); }

// One agent file: its path on this machine and the path on a host. A remote
// path is a fixed expression of ours (it may use $HOME and ${VAR:-default},
// expanded by the host's shell) or a user path, which is single-quoted.
struct AgentFile {
  stdfs::path local;
  std::string remote;
  bool remote_is_expression = false;
  // Label in failure texts ("mcp.json", "gemini settings.json", ...).
  std::string label;
  // Claude Code's .claude.json is written without one, the others with it.
  bool final_newline = true;
  // A host's former file is copied to "<path>.bak" before it is replaced.
  bool remote_backup = false;
  // The start of the text of a document that does not parse; empty: "解析 {label} 失败: ".
  std::optional<FailureText> parse_failure;
};

// Missing or blank: {}; a leading byte-order mark is skipped. Text that does
// not parse fails with "解析 {label} 失败: {}".
Result<Json> parse_document(const std::string& text, const std::string& label);

// The text of a file; nullopt while it does not exist.
Result<std::optional<std::string>> read_text(const RemoteShells& hosts, const Where& w, const AgentFile& f);

// The document of a file; a missing file reads as {}.
Result<Json> read_document(const RemoteShells& hosts, const Where& w, const AgentFile& f);

// The document of a file on a host whose shell the caller already holds.
Result<Json> read_document(RemoteShell& shell, const AgentFile& f);
// Replaces a file on a host whose shell the caller holds with `text`, the way
// an edit writes it: for a caller that reads the document itself and writes
// it by a format of its own.
Status<> write_text(RemoteShell& shell, const AgentFile& f, const std::string& text);

// Read-modify-write of a file. `edit` changes the document; its failure ends
// the edit with nothing written. On this machine the program's own writers of
// the path are serialised and a change by another writer between read and
// write makes the edit run again on the new content.
using DocumentEdit = std::function<Status<>(Json& doc)>;
Status<> edit_document(const RemoteShells& hosts, const Where& w, const AgentFile& f, const DocumentEdit& edit);
// The same read-modify-write at the level of the text, for an agent whose
// file is read by rules of its own: `edit` gets the current text (nullopt
// while the file does not exist) and answers the text to write.
using TextEdit = std::function<Result<std::string>(const std::optional<std::string>& current)>;
Status<> edit_text(const RemoteShells& hosts, const Where& w, const AgentFile& f, const TextEdit& edit);

// The text written: two-blank pretty JSON with every object's members in
// ascending byte order of their names, and a final line break when asked.
std::string document_text(const Json& doc, bool final_newline);

}  // namespace brinvel::remote
