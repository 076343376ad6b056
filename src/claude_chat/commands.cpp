// The Claude Code chat rows, the dangerous-command guard, the reply language
// and the hooks and instruction-file editors. The chat rows that talk to a
// process answer from a thread of their own: a control request may wait 25 s
// for its answer and must hold no thread of the shared pools meanwhile.
#include "base/content_arg.h"
#include <unistd.h>

#include <thread>
#include "base/path_arg.h"
#include "agents/paths.h"

#include "app/agent_repair.h"
#include "base/log.h"
#include "remote/shell.h"
#include "base/process.h"
#include "claude_chat/danger_guard.h"
#include "claude_chat/service.h"
#include "claude_chat/settings_files.h"
#include "claude_chat/module.h"
#include "platform/settings_store.h"
#include "platform/workspace.h"
#include "providers/claude_code/transcript_store.h"
#include "base/task_owner.h"

namespace brinvel::commands {

namespace {

using claude_chat::ClaudeStreamService;
using Svc = State<ClaudeStreamService>;
using Hosts = State<remote::RemoteShells>;
using Fields = std::vector<std::pair<std::string, Json>>;

// A status carries no value, so success is answered with JSON null.
Reply to_reply(const Result<Json>& r) { return r.ok() ? Reply::json(r.value()) : Reply::error(r.error()); }
Reply to_reply(const Status<>& r) { return r.ok() ? Reply::json(nullptr) : Reply::error(r.error()); }

// The work runs on a new thread and its result is sent when it returns, long after the handler is
// gone. So it must own all it uses: the callers capture by value, never the handler's references.
// Both lambdas are mutable because work and responder are moved onward, which a const capture
// would not allow.
template <class F>
Deferred answer_from_own_thread(F work) {
  return Deferred{[work = std::move(work)](Responder respond) mutable {
    tasks::spawn("chat command answer", tasks::kNoWait,
                 [work = std::move(work), respond = std::move(respond)]() mutable { respond(to_reply(work())); });
  }};
}

// Shared ownership instead of the reference the handler receives: the copy in the work keeps the
// service alive until a slow answer has been sent.
std::shared_ptr<ClaudeStreamService> service_of(shell::AppHandle& app) {
  return app.state().try_get<ClaudeStreamService>();
}

Result<std::filesystem::path> config_dir() { return agents::claude_config_dir(); }

// Gives the reply-language code just two operations, reading the settled mark and setting it,
// without the rest of the store. Both closures hold the store by reference, so the result may be
// used only while the store lives; here it is passed straight into a call.
claude_chat::SettingAccess chat_settings_of(platform::SettingsStore& store) {
  return {[&store] { return store.get(claude_chat::kDefaultSettledKey); },
          [&store] { return store.set(claude_chat::kDefaultSettledKey, true); }};
}

// The settings.json a workspace names: this machine's, or a connected host's.
Result<claude_chat::SettingsDocument> settings_document(const remote::RemoteShells& hosts,
                                                        const std::optional<std::string>& workspace) {
  // Every hooks row comes through here, so the rows themselves need not know whether the file is
  // local or remote. A host without a usable shell, or a missing config directory, ends in an
  // error before any document exists.
  auto where = platform::WorkspaceRef::parse(workspace);
  if (where.is_remote()) {
    TRY_ASSIGN(auto shell, remote::remote_shell_for(hosts, where.host()));
    return claude_chat::remote_settings_document(std::move(shell));
  }
  TRY_ASSIGN(auto dir, config_dir());
  return claude_chat::local_settings_document(dir);
}

}  // namespace

// Each row joins a command name, the kind of thread it runs on, its parameters and a handler. The
// handler's arguments stand in the order of params, so a change to one needs the same change in
// the other. The quoted argument names are part of the interface the callers use.
void register_claude_chat_commands(CommandTable& t) {
  t.add("claude_chat_start", Kind::Task, params(Svc{"svc"}, AppCtx{}, Arg<claude_chat::StartRequest>{"req"}),
        [](ClaudeStreamService&, shell::AppHandle& app, claude_chat::StartRequest req) {
          // The service parameter is left unnamed on purpose here and in the rows like it: its
          // reference ends with the handler, so the work takes the shared pointer from service_of.
          return answer_from_own_thread([svc = service_of(app), req] { return svc->start(req); });
        });
  t.add("claude_chat_send", Kind::Task,
        params(Svc{"svc"}, AppCtx{}, Arg<std::string>{"sessionKey"}, Arg<std::string>{"text"}),
        [](ClaudeStreamService&, shell::AppHandle& app, std::string key, std::string text) {
          return answer_from_own_thread([svc = service_of(app), key, text]() -> Status<> {
            // Checked inside the work, so a refused argument travels back by the same responder as
            // any later error.
            TRY(claude_chat::require_nonblank_arg("sessionKey", key));
            // Only a text of length zero is refused; one of spaces goes through, unlike a blank
            // session key.
            if (text.empty()) return err("参数 text 不能为空");
            // Plain text is sent as a list with a single text part, so both send rows end in the
            // same service call.
            return svc->send_user_content(key, {{"text", text, std::nullopt}});
          });
        });
  t.add("claude_chat_send_content", Kind::Task,
        params(Svc{"svc"}, AppCtx{}, Arg<std::string>{"sessionKey"},
               Arg<std::vector<claude_chat::UserContentPart>>{"parts"}),
        [](ClaudeStreamService&, shell::AppHandle& app, std::string key,
           std::vector<claude_chat::UserContentPart> parts) {
          return answer_from_own_thread([svc = service_of(app), key, parts]() -> Status<> {
            TRY(claude_chat::require_nonblank_arg("sessionKey", key));
            // An empty list would be a message without content and is refused before the service
            // is asked.
            if (parts.empty()) return err("参数 parts 不能为空");
            return svc->send_user_content(key, parts);
          });
        });
  t.add("claude_chat_interrupt", Kind::Task, params(Svc{"svc"}, Arg<std::string>{"sessionKey"}),
        [](ClaudeStreamService& svc, std::string key) { return svc.interrupt(key); });
  t.add("claude_chat_set_model", Kind::Task,
        params(Svc{"svc"}, Arg<std::string>{"sessionKey"}, Arg<std::optional<std::string>>{"model"}),
        [](ClaudeStreamService& svc, std::string key, std::optional<std::string> model) {
          return svc.set_model(key, model);
        });
  t.add("claude_chat_set_permission_mode", Kind::Task,
        params(Svc{"svc"}, AppCtx{}, Arg<std::string>{"sessionKey"}, Arg<std::string>{"mode"}),
        [](ClaudeStreamService&, shell::AppHandle& app, std::string key, std::string mode) {
          // Key and mode are passed on unchecked by this row; whatever the service returns for
          // them is the answer.
          return answer_from_own_thread(
              [svc = service_of(app), key, mode] { return svc->set_permission_mode(key, mode); });
        });
  // Builds the handler for rows that need only a session key and differ in the control request
  // they send. The subtype is kept as a bare pointer for as long as the table lives, so it must be
  // a string literal, as in the two rows below.
  auto strict = [](const char* subtype) {
    return [subtype](ClaudeStreamService&, shell::AppHandle& app, std::string key) {
      return answer_from_own_thread([svc = service_of(app), key, subtype]() -> Result<Json> {
        TRY(claude_chat::require_nonblank_arg("sessionKey", key));
        return svc->control_strict(key, subtype, {});
      });
    };
  };
  // The list of commands is read from the answer to an "initialize" request, so this row sends
  // that subtype and not one named after itself.
  t.add("claude_chat_list_commands", Kind::Task, params(Svc{"svc"}, AppCtx{}, Arg<std::string>{"sessionKey"}),
        strict("initialize"));
  t.add("claude_chat_mcp_status", Kind::Task, params(Svc{"svc"}, AppCtx{}, Arg<std::string>{"sessionKey"}),
        strict("mcp_status"));
  t.add("claude_chat_mcp_reconnect", Kind::Task,
        params(Svc{"svc"}, AppCtx{}, Arg<std::string>{"sessionKey"}, Arg<std::string>{"serverName"}),
        [](ClaudeStreamService&, shell::AppHandle& app, std::string key, std::string server) {
          return answer_from_own_thread([svc = service_of(app), key, server]() -> Result<Json> {
            TRY(claude_chat::require_nonblank_arg("sessionKey", key));
            TRY(claude_chat::require_nonblank_arg("serverName", server));
            // The name goes into the request as the field "serverName", spelled as in the row's
            // own argument. Both names are checked first, so a blank one is reported by its
            // argument name.
            return svc->control_soft(key, "mcp_reconnect", Fields{{"serverName", server}});
          });
        });
  t.add("claude_chat_mcp_toggle", Kind::Task,
        params(Svc{"svc"}, AppCtx{}, Arg<std::string>{"sessionKey"}, Arg<std::string>{"serverName"},
               Arg<bool>{"enabled"}),
        [](ClaudeStreamService&, shell::AppHandle& app, std::string key, std::string server, bool enabled) {
          return answer_from_own_thread([svc = service_of(app), key, server, enabled]() -> Result<Json> {
            TRY(claude_chat::require_nonblank_arg("sessionKey", key));
            TRY(claude_chat::require_nonblank_arg("serverName", server));
            // Despite the row's name this is no flip: enabled is the state wanted, so sending true
            // twice asks for the same thing twice.
            return svc->control_soft(key, "mcp_toggle", Fields{{"enabled", enabled}, {"serverName", server}});
          });
        });
  t.add("claude_chat_close", Kind::Task,
        params(Svc{"svc"}, Arg<std::string>{"sessionKey"}, Arg<std::optional<bool>>{"forget"}),
        [](ClaudeStreamService& svc, std::string key, std::optional<bool> forget) {
          // Without the argument the session is closed but not forgotten.
          return svc.close(key, forget.value_or(false));
        });
  t.add("claude_chat_status", Kind::Inline, params(Svc{"svc"}, Arg<std::optional<std::string>>{"sessionKey"}),
        [](ClaudeStreamService& svc, std::optional<std::string> key) { return svc.status(key); });
  t.add("claude_chat_process_usage", Kind::Inline, params(Svc{"svc"}),
        [](ClaudeStreamService& svc) { return svc.process_usage(); });

  // The dangerous-command guard.
  t.add("respond_danger_command", Kind::Inline, params(Arg<std::string>{"id"}, Arg<bool>{"approved"}),
        [](std::string id, bool approved) {
          // The answer goes by the guard's directory and the request's id, without the chat
          // service, so no session key is needed.
          return claude_chat::respond_danger_command(claude_chat::danger_guard_dir(), id, approved);
        });
  // Works on this machine's config directory only; unlike the hooks rows it takes no workspace, so
  // it does not reach a connected host.
  t.add("install_danger_guard", Kind::Inline, []() -> Status<> {
    TRY_ASSIGN(auto dir, config_dir());
    return claude_chat::install_danger_guard(dir);
  });
  t.add("uninstall_danger_guard", Kind::Inline, []() -> Status<> {
    TRY_ASSIGN(auto dir, config_dir());
    return claude_chat::uninstall_danger_guard(dir);
  });
  t.add("is_danger_guard_installed", Kind::Inline, [] {
    // A config directory that cannot be found is answered with false instead of an error. The test
    // of ok() must stay first, because value() may be read only after it.
    auto dir = config_dir();
    return dir.ok() && claude_chat::danger_guard_installed(dir.value());
  });
  t.add("claude_chat_skip_refused", Kind::Inline, [] { return claude_chat::skipping_refused_here(); });

  // The reply language and its compaction hook.
  t.add("get_claude_reply_language", Kind::Task, []() -> Result<claude_chat::ReplyLanguage> {
    TRY_ASSIGN(auto dir, config_dir());
    return claude_chat::get_claude_reply_language(dir);
  });
  t.add("set_claude_reply_language", Kind::Blocking,
        params(State<platform::SettingsStore>{"state"}, Arg<std::optional<std::string>>{"value"}),
        [](platform::SettingsStore& store, std::optional<std::string> value) -> Result<claude_chat::ReplyLanguage> {
          TRY_ASSIGN(auto dir, config_dir());
          // The settings access is a temporary made for this call, which suits its reference to
          // the store.
          return claude_chat::set_claude_reply_language(dir, chat_settings_of(store), value);
        })
      .on_failure("阻塞任务执行失败: ");
  t.add("apply_claude_reply_language_default", Kind::Blocking,
        params(State<platform::SettingsStore>{"state"}, Arg<std::string>{"uiLanguage"}),
        [](platform::SettingsStore& store, std::string ui) -> Status<> {
          // A default the person did not choose is written only once changes
          // in the agents' files are allowed.
          TRY_ASSIGN(auto answer, store.get(app::kAgentChangesSetting));
          // Comparing with a filled optional makes a setting that was never stored count as not
          // allowed. The row then reports success though nothing was written, so the caller cannot
          // tell the two cases apart by the answer.
          if (answer != std::optional<std::string>(app::kAgentChangesAllowed)) return ok_unit();
          TRY_ASSIGN(auto dir, config_dir());
          // Recorded with the allowed changes, so that taking them back takes this too.
          Status<> applied = ok_unit();
          // The two files named are the ones recorded around the write, and the earlier record is
          // passed in so that this change joins it. The write happens inside the callback, whose
          // result comes out through `applied`. A further file written by the default must be
          // added to the list, or it would be missing from the record.
          Json record = app::record_agent_file_writes(
              {dir / "settings.json", dir / "hooks" / claude_chat::kCompactScriptName}, app::agent_changes_record(store.get(app::kAgentChangesUndoSetting)),
              [&] { applied = claude_chat::apply_claude_reply_language_default(dir, chat_settings_of(store), ui); });
          // Decided by the record and not by `applied`, so files changed before a failure are
          // still kept for undoing. Failing to save the record is only logged; the answer remains
          // that of the write itself.
          if (app::agent_changes_undoable(record))
            if (auto w = store.set(app::kAgentChangesUndoSetting, record.dump()); !w.ok())
              log::warn("brinvel_lib", "保存 Claude Code 文件改动记录失败: " + w.error().text());
          return applied;
        })
      .on_failure("阻塞任务执行失败: ");

  // The hooks editor and the instruction files.
  t.add("get_claude_hooks", Kind::Task, params(Hosts{"pool"}, Arg<std::optional<std::string>>{"workspaceId"}),
        [](remote::RemoteShells& hosts, std::optional<std::string> workspace) -> Result<Json> {
          // The document stands for a local or a remote settings.json, and reading it is the same
          // call for both.
          TRY_ASSIGN(auto doc, settings_document(hosts, workspace));
          return claude_chat::get_claude_hooks(doc);
        });
  t.add("set_claude_hooks", Kind::Task,
        params(Hosts{"pool"}, Arg<std::optional<std::string>>{"workspaceId"}, Arg<Json>{"hooks"}),
        [](remote::RemoteShells& hosts, std::optional<std::string> workspace, Json hooks) -> Status<> {
          // Opened anew for each call, by the same lookup as the reading row, so the same
          // workspace id leads to the same file.
          TRY_ASSIGN(auto doc, settings_document(hosts, workspace));
          return claude_chat::set_claude_hooks(doc, hooks);
        });
  t.add("read_claude_md", Kind::Inline,
        params(Arg<FolderPath>{"projectPath"}, Arg<std::optional<std::string>>{"filename"}),
        [](std::string project, std::optional<std::string> filename) {
          // The folder arrives as a plain string, and the file name stays optional, so the default
          // name is chosen by the function called.
          return claude_chat::read_claude_md(project, filename);
        });
  t.add("write_claude_md", Kind::Inline,
        params(Arg<FolderPath>{"projectPath"}, Arg<Content>{"content"},
               Arg<std::optional<std::string>>{"filename"}),
        [](std::string project, std::string content, std::optional<std::string> filename) {
          return claude_chat::write_claude_md(project, content, filename);
        });
}

}  // namespace brinvel::commands
