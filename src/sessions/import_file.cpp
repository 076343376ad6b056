#include "sessions/import_file.h"
#include "agents/agent.h"

#include "base/json.h"
#include "providers/utils.h"

namespace brinvel::sessions {

Result<std::vector<ImportedSession>> parse_session_export(std::string_view text,
                                                          const std::optional<std::string>& target_project_path) {
  auto root = parse_json(text);
  if (!root.ok()) return err("解析 JSON 失败: " + root.error().text());
  std::vector<Json> items;
  if (root->is_object() && root->contains("sessions") && (*root)["sessions"].is_array())
    for (const auto& item : (*root)["sessions"]) items.push_back(item);
  else
    items.push_back(*root);
  std::vector<ImportedSession> out;
  out.reserve(items.size());
  for (const auto& item : items) {
    const Json& s = item.is_object() && item.contains("session") ? item["session"] : item;
    // A member's text; one holding a NUL is refused, naming the session and
    // the member, since the stored title or the agent's arguments would be
    // cut there (the project folder is checked as a folder by the importer).
    std::optional<std::string> refused;
    auto text_of = [&](const char* key, bool folder = false) -> std::optional<std::string> {
      if (!s.is_object()) return std::nullopt;
      auto* v = str_member(s, key);
      if (!folder && v && json_detail::holds_nul(*v) && !refused)
        refused = std::to_string(out.size() + 1) + " 个会话的 " + key;
      return v ? std::optional<std::string>(*v) : std::nullopt;
    };
    ImportedSession row;
    row.title = text_of("title").value_or("导入的会话");
    row.project_path = target_project_path ? target_project_path : text_of("project_path", true);
    row.provider_id = text_of("provider_id").value_or(std::string(agents::kDefaultAgent.id));
    row.cli_args = text_of("cli_args");
    row.color = text_of("color");
    if (refused) return err("第 " + *refused + " 中含有 NUL 字符 (U+0000)，已拒绝，未导入任何会话");
    const Json* messages = item.is_object() && item.contains("messages") && item["messages"].is_array()
                               ? &item["messages"]
                               : nullptr;
    if (row.project_path && messages && !messages->empty()) {
      std::string body;
      for (const auto& m : *messages) {
        try {
          body += m.dump(-1, ' ', false, Json::error_handler_t::strict) + "\n";
        } catch (const std::exception&) {
          // a message that cannot be written as JSON is left out
        }
      }
      row.transcript = std::move(body);
    }
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace brinvel::sessions
