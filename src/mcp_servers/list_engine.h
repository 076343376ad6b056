#pragma once
// One engine for the MCP lists an agent keeps in two JSON files: a user file
// and a file in the project, each with its "mcpServers" object. A project
// entry hides a user entry of the same name; a new entry goes to the level
// the row names; an edit, switch or removal of an existing entry goes to the
// file that holds it (the project's when it has the name). What differs by
// agent is data in its table: where the files are, how an entry is read and
// written, and how a server is switched off.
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
  void (*follow)(Json& doc, const std::string& name, const OptText& renamed_to) = nullptr;
  // Work before a file is edited (its folder made); null: none.
  Status<> (*prepare)(const ListSite&, Level, const AgentFile&) = nullptr;
  // Work after a removal has been written; its failure does not undo it. Null: none.
  void (*after_remove)(const ListSite&, Level, const std::string& name) = nullptr;
};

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

// The pieces the tables share.
// No host connected: for callers that only ever edit this machine's files.
const RemoteShells& no_hosts();
// This machine's files, no project.
ListSite this_machine();
// A level's document; one that cannot be located, read or parsed is {} (the
// list shows nothing from it, where an edit refuses it).
Json document_or_empty(const McpListTable& table, const ListSite& site, Level level);
// Read-modify-write of a level's file.
Status<> edit_level(const McpListTable& table, const ListSite& site, Level level, const DocumentEdit& edit);
// The document's "mcpServers", made an object when it is not one.
Json& server_map(Json& doc);
// A switch kept in the entry itself: `key` set to `off` while it is off.
Status<> toggle_entry_key(const McpListTable& table, const ListSite& site, Level level, const std::string& name,
                          const char* key, const Json& off, bool disabled);
// A list of names as JSON: `name` added once, or dropped.
void set_name_listed(Json& list, const std::string& name, bool listed);

}  // namespace brinvel::mcp_servers
