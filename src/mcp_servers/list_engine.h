#pragma once
// One engine for the agents' MCP lists: a user level and, for some agents, a
// project level, each an object of servers by name in a document (a JSON
// file, or a part of another file read and written as JSON). A project entry
// hides a user entry of the same name; a new entry goes to the level the row
// names; an edit, switch or removal of an existing entry goes to the file
// that holds it (the project's when it has the name). What differs by agent
// is data in its table: where the files are and where the servers sit in
// them, how an entry is read and written, how a server is switched off, and
// the agent's own refusals.
#include "mcp_servers/common.h"
#include "mcp_servers/requests.h"

namespace brinvel::mcp_servers {

enum class Level { User, Project };

// Where one operation looks: the workspace's files and the project the row
// is open in (absent when blank).
struct ListSite {
  const RemoteShells& hosts;
  Where where;
  OptText project;
};

struct McpListTable {
  // The file of a level (Project is asked only with a project).
  Result<AgentFile> (*file)(const ListSite&, Level);
  // An entry as the list shows it, with its own switch.
  McpServerInfoCamel (*read)(const std::string& name, const Json& entry, const std::string& scope);
  // A new entry for the form's server.
  Json (*new_entry)(const ServerSpec&);
  // An existing entry rewritten for the form's server; its other keys stay.
  void (*reshape)(Json& entry, const ServerSpec&);
  // Switches a server of a level on or off.
  Status<> (*toggle)(const ListSite&, Level, const std::string& name, bool disabled);
  // Names a level's document (or another file) switches off; null: none.
  Strings (*switched_off)(const ListSite&, const Json& doc, Level) = nullptr;
  // What else in a document follows an entry's rename (to set) or removal; null: nothing.
  Status<> (*follow)(Json& doc, const std::string& name, const OptText& renamed_to) = nullptr;
  // Work before a file is edited (its folder made); null: none.
  Status<> (*prepare)(const ListSite&, Level, const AgentFile&) = nullptr;
  // Work after a removal has been written; its failure does not undo it. Null: none.
  void (*after_remove)(const ListSite&, Level, const std::string& name) = nullptr;

  // The member of a level's document that holds the servers by name.
  const char* servers_key = "mcpServers";
  // The member the list's answer carries a server's kind under, and whether
  // the answer names each server's level.
  const char* kind_key = kCamelKindKey;
  bool answers_scope = true;
  // The checks of a server before it is written (`replacing`: an update);
  // null: a name that is not blank and, for HTTP, a url that is not blank.
  Status<> (*check)(const ServerSpec&, bool replacing) = nullptr;
  // The refusal of a name already taken; null: the engine's own text.
  std::string (*taken)(const std::string& name) = nullptr;
  // The refusal of an update or removal of a name the level does not have;
  // null: an update adds it, a removal has nothing to do.
  std::string (*absent)(const std::string& name) = nullptr;
  // The refusal of such an edit in a document without servers (with `absent`).
  const char* no_servers = nullptr;
  // The refusal of an addition to servers that are not an object; null: they become one.
  const char* bad_servers = nullptr;
  // Whether a listed entry is shown; null: every entry. With
  // `unlisted_hides_level`, one entry not shown hides its whole level (the
  // agent refuses such a file whole).
  bool (*listed)(const Json& entry) = nullptr;
  bool unlisted_hides_level = false;
  // A listing fails when a level's file cannot be read or parsed (else that level shows nothing).
  bool refuses_unreadable = false;
  // The refusal of an addition to a document that is not an object; null: it becomes one.
  const char* bad_document = nullptr;
  // What the document keeps of an updated entry, given the entry as it was
  // (`name` is `original` unless renamed); null: `follow` on a rename.
  Status<> (*carry)(Json& doc, const ListSite&, const std::string& original, const std::string& name,
                    const Json& old_entry) = nullptr;
  // Both levels in one file, a project's servers under its path as a key
  // rather than in a folder: the row names the level of every edit, and each
  // level lists its own entries (a project's does not hide a user's).
  bool one_file_levels = false;
  // Where a level's servers are in its document when not at `servers_key`:
  // for an addition (`make`: made where missing), or the servers an edit or a
  // listing works in (refused where missing).
  Result<Json*> (*servers_at)(Json& doc, const ListSite&, Level, bool make) = nullptr;
  // A list kept in a file that is not JSON: a level's document is read and
  // edited as JSON through these instead of `file` (a read that fails fails
  // the listing too).
  Result<Json> (*load)(const ListSite&, Level) = nullptr;
  Status<> (*store)(const ListSite&, Level, const DocumentEdit&) = nullptr;
  // Servers kept as an array of whole records at `servers_key`, each naming
  // itself under this member (null: an object of servers by name). The list
  // shows them in file order, namesakes included; an update or switch changes
  // the first of a name, a removal drops every one.
  const char* record_name_key = nullptr;
  // Work after an addition, update or switch has been written (not after a
  // removal); its failure is answered, the written list stays. Null: none.
  Status<> (*after_change)(const ListSite&, Level) = nullptr;
};

// The listing as the list's rows answer it: each server under the table's
// kind key, with or without its level.
Result<Json> list_answer(const RemoteShells& hosts, const McpListTable& table, const McpTarget& target);
Result<std::vector<McpServerInfoCamel>> list_servers(const RemoteShells& hosts, const McpListTable& table,
                                                     const McpTarget& target);
Status<> add_server(const RemoteShells& hosts, const McpListTable& table, const McpTarget& target,
                    const ServerSpec& server);
Status<> update_server(const RemoteShells& hosts, const McpListTable& table, const McpTarget& target,
                       const std::string& original, const ServerSpec& server);
Status<> toggle_server(const RemoteShells& hosts, const McpListTable& table, const McpTarget& target,
                       const std::string& name, bool disabled);
Status<> remove_server(const RemoteShells& hosts, const McpListTable& table, const McpTarget& target,
                       const std::string& name);

// The same edits for a list whose rows take a record of their own: an entry
// the caller made and checked, and an update that reshapes the stored entry
// (an update never adds). `after_change` runs when asked.
Status<> add_entry(const RemoteShells& hosts, const McpListTable& table, const McpTarget& target,
                   const std::string& name, const Json& entry, bool then_after_change = true);
Status<> update_entry(const RemoteShells& hosts, const McpListTable& table, const McpTarget& target,
                      const std::string& original, const std::string& name,
                      const std::function<void(Json&)>& reshape);
// The table's `after_change` for a target's level, when it has one.
Status<> after_change(const RemoteShells& hosts, const McpListTable& table, const McpTarget& target);

// The pieces the tables share.
// No host connected: for callers that only ever edit this machine's files.
const RemoteShells& no_hosts();
// This machine's files, no project.
ListSite this_machine();
// A level's document; one that cannot be located, read or parsed is {} (the
// list shows nothing from it, where an edit refuses it).
Json document_or_empty(const McpListTable& table, const ListSite& site, Level level);
// Read-modify-write of a level's file (it ends 0600 with its backup, as every agent file does).
Status<> edit_level(const McpListTable& table, const ListSite& site, Level level, const DocumentEdit& edit);
// The document's "mcpServers", made an object when it is not one.
Json& server_map(Json& doc);
// The same for the table's `servers_key`.
Json& server_map(const McpListTable& table, Json& doc);
// A switch kept in the entry itself: `key` set to `off` while it is off.
Status<> toggle_entry_key(const McpListTable& table, const ListSite& site, Level level, const std::string& name,
                          const char* key, const Json& off, bool disabled);
// A list of names as JSON: `name` added once, or dropped.
void set_name_listed(Json& list, const std::string& name, bool listed);

}  // namespace brinvel::mcp_servers
