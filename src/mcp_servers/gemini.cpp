/*
 * Supplies the list engine's table for Gemini CLI: where settings.json is, how an entry becomes a
 * record, and how updates, renames and switches change the document. Whether a server is off is
 * held apart from its entry, as a name in the mcp.excluded array, so renames and switches must
 * edit that array too. set_excluded does that edit for the carry, follow and toggle functions, on
 * a document in memory. gemini_toggle gets its document from edit_level.
 */
#include "mcp_servers/gemini.h"

#include <algorithm>

#include "agents/paths.h"
#include "base/text.h"

namespace brinvel::mcp_servers {

namespace {

Result<AgentFile> gemini_file(const ListSite& site, Level) {
  const Where& w = site.where;
  AgentFile f{.local = {}, .remote = agents::remote_path(agents::kGemini, "settings.json"), .remote_is_expression = true,
              .label = "gemini settings.json", .final_newline = false};
  // The local path is looked up for this machine alone, so a failure to find it cannot stop work
  // on a remote host.
  if (!w.is_remote()) {
    TRY_ASSIGN(f.local, agents::gemini_settings_path());
  }
  return f;
}

// A "disabled" left in an entry must be a boolean because gemini_read asks for it as one.
bool entry_ok(const Json& e) {
  if (!stdio_fields_well_formed(e)) return false;
  return !e.contains("disabled") || e["disabled"].is_boolean();
}

// Gemini CLI refuses a whole settings.json whose server entry has a key it
// does not know ("disabled" among them); a server is off when its name is in
// "mcp.excluded", which Gemini CLI reads and shows as blocked.
bool excluded(const Json& doc, const std::string& name) {
  if (!doc.is_object() || !doc.contains("mcp") || !doc["mcp"].is_object()) return false;
  const Json& list = doc["mcp"].value("excluded", Json::array());
  return list.is_array() && std::find(list.begin(), list.end(), Json(name)) != list.end();
}

Status<> set_excluded(Json& doc, const std::string& name, bool off) {
  if (doc.contains("mcp") && !doc["mcp"].is_object()) return err("gemini settings.json 的 mcp 不是对象，未改动文件");
  // Leaving here keeps doc["mcp"] below from adding an empty member when a server that is already
  // on is switched on.
  if (!off && !excluded(doc, name)) return ok_unit();
  Json& mcp = doc["mcp"];
  // A null here is a member that operator[] has just created; an explicit null was refused above.
  if (mcp.is_null()) mcp = Json::object();
  if (mcp.contains("excluded") && !mcp["excluded"].is_array())
    return err("gemini settings.json 的 mcp.excluded 不是数组，未改动文件");
  Json& list = mcp["excluded"];
  if (list.is_null()) list = Json::array();
  Json kept = Json::array();
  // The list is rebuilt without the name, so duplicates go too. With ["a","b","a"], switching "a"
  // off gives ["b","a"] and switching it on gives ["b"].
  for (const auto& n : list)
    if (n != Json(name)) kept.push_back(n);
  if (off) kept.push_back(name);
  list = std::move(kept);
  return ok_unit();
}

// Moves an entry's "disabled": true of an earlier write into mcp.excluded.
Status<> lift_disabled_key(Json& doc, const std::string& name, Json& entry) {
  if (!entry.is_object() || !entry.contains("disabled")) return ok_unit();
  // Only a true boolean counts as off, but the key is erased whatever it held. The entry may live
  // inside doc, so it is finished with before set_excluded adds members there.
  bool off = entry["disabled"] == true;
  entry.erase("disabled");
  return off ? set_excluded(doc, name, true) : ok_unit();
}

McpServerInfoCamel gemini_read(const std::string& name, const Json& e, const std::string& scope) {
  return camel(server_info_of(name, e, scope, e.value("disabled", false)));
}

Strings gemini_switched_off(const ListSite&, const Json& doc, Level) {
  if (!doc.is_object() || !doc.contains("mcp") || !doc["mcp"].is_object()) return {};
  return string_elements(doc["mcp"].value("excluded", Json::array()));
}

Json gemini_new_entry(const ServerSpec& server) { return shared_entry(server, false); }

// An update replaces the entry whole, its env included even when empty.
void gemini_reshape(Json& e, const ServerSpec& server) { e = shared_entry(server, true); }

// A server that was off stays off under its new name; the old name leaves the list.
Status<> gemini_carry(Json& doc, const ListSite&, const std::string& original, const std::string& name, const Json& old) {
  // The state is read before the old name is taken out. Renaming "a" to "b" with ["a","c"]
  // excluded gives ["c"], then ["c","b"].
  const bool off = excluded(doc, original) || (old.is_object() && old.contains("disabled") && old["disabled"] == true);
  if (name != original) {
    TRY(set_excluded(doc, original, false));
  }
  return off ? set_excluded(doc, name, true) : ok_unit();
}

Status<> gemini_follow(Json& doc, const std::string& name, const OptText&) { return set_excluded(doc, name, false); }

Status<> gemini_toggle(const ListSite& site, Level level, const std::string& name, bool disabled) {
  return edit_level(gemini_mcp_list(), site, level, [&](Json& doc) -> Status<> {
    // Existence is tested first because operator[] below would create a missing entry.
    if (!doc.is_object() || !doc.contains("mcpServers") || !doc["mcpServers"].is_object() ||
        !doc["mcpServers"].contains(name))
      return err(missing_msg(name));
    Json& e = doc["mcpServers"][name];
    // A null entry passes: it has no key to lift, and its name can still be listed.
    if (!e.is_null() && !e.is_object()) return err("Server \"" + name + "\" 的配置不是对象，未改动文件");
    // The old key is lifted before the wanted state is set, so the request wins. Enabling an entry
    // with "disabled": true first lists its name, then removes it again.
    TRY(lift_disabled_key(doc, name, e));
    return set_excluded(doc, name, disabled);
  });
}

}  // namespace

const McpListTable& gemini_mcp_list() {
  static const McpListTable table{.file = gemini_file,
                                  .read = gemini_read,
                                  .new_entry = gemini_new_entry,
                                  .reshape = gemini_reshape,
                                  .toggle = gemini_toggle,
                                  .switched_off = gemini_switched_off,
                                  .follow = gemini_follow,
                                  .kind_key = kSnakeKindKey,
                                  .check = check_entry,
                                  .taken = exists_msg,
                                  .absent = missing_msg,
                                  .no_servers = "未找到 mcpServers 配置",
                                  .bad_servers = "gemini settings.json 的 mcpServers 不是对象，未改动文件",
                                  .listed = entry_ok,
                                  .unlisted_hides_level = true,
                                  .refuses_unreadable = true,
                                  .bad_document = "gemini settings.json 不是 JSON 对象，未改动文件",
                                  .carry = gemini_carry};
  return table;
}

}  // namespace brinvel::mcp_servers
