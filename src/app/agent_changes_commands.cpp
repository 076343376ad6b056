// The person's consent to the changes the workbench makes in the agents' own
// files: what they are, file by file, and the answer, which makes them at once
// when it is "allowed".
#include "agents/paths.h"
#include "app/agent_repair.h"
#include "base/log.h"
#include "base/text.h"
#include "app/module.h"
#include "platform/settings_store.h"

namespace brinvel::commands {

// Returns the settings directory, then the .claude.json path. An instance keeps that file inside
// its own Claude directory, while the main program uses the one directly under home.
std::pair<std::filesystem::path, std::filesystem::path> claude_files(const app::InstanceState& s) {
  std::filesystem::path dir = agents::claude_config_dir().value_or(s.dirs.claude);
  auto json = s.instance ? s.dirs.claude / ".claude.json" : s.home / ".claude.json";
  return {dir, json};
}

// An unreadable, absent or malformed setting gives an empty object, which counts as nothing to
// undo.
Json agent_changes_record(platform::SettingsStore& store) {
  return app::agent_changes_record(store.get(app::kAgentChangesUndoSetting));
}

// The stored record goes in and comes back extended, so a value changed in an earlier run keeps
// the state it had before the first write. A record with no files is not stored. A failed save is
// only logged, as the files are already written by then.
void apply_agent_changes_recorded(const app::InstanceState& s, platform::SettingsStore& store) {
  auto [dir, json] = claude_files(s);
  auto record = app::apply_agent_file_changes_recorded(dir, json, agent_changes_record(store));
  if (!app::agent_changes_undoable(record)) return;
  if (auto w = store.set(app::kAgentChangesUndoSetting, record.dump()); !w.ok())
    log::warn("brinvel_lib", "保存 Claude Code 文件改动记录失败: " + w.error().text());
}

namespace {

// A failed read of the answer is returned as an error, while a stored text that is neither known
// answer reads as "unasked".
Result<Json> consent_state(app::InstanceState& s, platform::SettingsStore& store) {
  TRY_ASSIGN(auto answer, store.get(app::kAgentChangesSetting));
  auto [dir, json] = claude_files(s);
  Json changes = Json::array();
  for (const auto& c : app::agent_file_changes(dir, json))
    changes.push_back({{"agent", c.agent}, {"file", text::lossy_utf8(c.file.native())}, {"change", c.change}});
  std::string state = "unasked";
  if (answer == std::optional<std::string>(app::kAgentChangesAllowed)) state = app::kAgentChangesAllowed;
  else if (answer == std::optional<std::string>(app::kAgentChangesDeclined)) state = app::kAgentChangesDeclined;
  return Json{{"state", state},
              {"changes", std::move(changes)},
              {"undoable", app::agent_changes_undoable(agent_changes_record(store))}};
}

}  // namespace

void register_app_agent_changes_commands(CommandTable& t) {
  using app::InstanceState;
  using platform::SettingsStore;
  t.add("get_agent_changes_consent", Kind::Inline, params(State<InstanceState>{"state"}, State<SettingsStore>{"state"}),
        [](InstanceState& s, SettingsStore& store) { return consent_state(s, store); });
  t.add("set_agent_changes_consent", Kind::Blocking,
        params(State<InstanceState>{"state"}, State<SettingsStore>{"state"}, Arg<bool>{"allowed"}),
        [](InstanceState& s, SettingsStore& store, bool allowed) -> Result<Json> {
          // The answer is stored before the files are touched: if that fails, TRY returns and no
          // agent file changes.
          TRY(store.set(app::kAgentChangesSetting, std::string(allowed ? app::kAgentChangesAllowed : app::kAgentChangesDeclined)));
          if (allowed) apply_agent_changes_recorded(s, store);
          // Read again after the writes, so "undoable" reflects the record just saved.
          return consent_state(s, store);
        })
      .on_failure("阻塞任务执行失败: ");
  // Taking the changes back withdraws the allowance too: the next start would make them again.
  t.add("undo_agent_file_changes", Kind::Blocking, params(State<InstanceState>{"state"}, State<SettingsStore>{"state"}),
        [](InstanceState& s, SettingsStore& store) -> Result<Json> {
          // Declining comes first, so a failure here leaves both the files and their record as
          // they were.
          TRY(store.set(app::kAgentChangesSetting, std::string(app::kAgentChangesDeclined)));
          auto undone = app::undo_agent_file_changes(agent_changes_record(store));
          // The record is removed only after the undo has read it; from then on consent_state
          // reports "undoable" as false.
          TRY(store.remove(app::kAgentChangesUndoSetting));
          TRY_ASSIGN(auto state, consent_state(s, store));
          // Tells the interface which files were restored, removed or failed, and which values
          // were kept because they had changed since.
          state["undo"] = app::to_json(undone);
          return state;
        })
      .on_failure("阻塞任务执行失败: ");
}

}  // namespace brinvel::commands
