// The Codex chat rows: most forward one request to the app-server and hand
// its result back unchanged; the approval, visibility and rule rows answer
// from the service's own tables.
#include "codex_app_server/service.h"
#include "codex_config/catalog.h"
#include "codex_app_server/module.h"
#include "base/log.h"
#include "base/path_arg.h"
#include "base/text.h"
#include "platform/app_state.h"

namespace brinvel::commands {

namespace {

using codex_app_server::AppServerService;
using codex_app_server::params_or_empty;
using codex_app_server::require_nonempty_arg;
using codex_app_server::set_params_field;
using AppServerSvc = State<AppServerService>;
using OptJson = std::optional<Json>;
using OptText = std::optional<std::string>;
// Three minutes for a resume against one minute for a start.
constexpr auto kResumeTimeout = std::chrono::milliseconds(180000);
constexpr auto kStartTimeout = std::chrono::milliseconds(60000);

// Checks run from the outside in: params is const, so "input" may be looked up only once params is
// known to be an object that has it. An empty array is refused like a missing one.
Status<> require_input(const Json& params) {
  if (!params.is_object() || !params.contains("input") || !params["input"].is_array() || params["input"].empty())
    return err("参数 input 必须是非空数组（UserInput[]）");
  return ok_unit();
}

// Takes raw JSON because an id may be a number or a string, and the two must stay distinct to
// match the waiting entry.
Result<json_rpc::RequestId> request_id(const Json& v) {
  if (auto id = json_rpc::RequestId::from_json(v)) return *id;
  // The reason depends on the JSON type: a refused number such as 1.5 reads "invalid value: 1.5,
  // expected i64 or string", while true is reported as an invalid type.
  std::string why = v.is_number() ? "invalid value: " + v.dump() + ", expected i64 or string"
                                  : "invalid type: " + json_detail::describe(v) + ", expected number or string";
  return err("反向请求 id 形状不对（应为 number 或 string）: " + v.dump() + " / " + why);
}

// Puts the argument's name in front of the decoder's error, so the caller can tell which argument
// was wrong.
Result<codex_app_server::RuleDecision> decision_of(const Json& v) {
  auto d = codex_app_server::decode_rule_decision(v);
  if (!d.ok()) return err("参数 decision 无效: " + d.error().text());
  return *d;
}

// Trimming serves only the test; kept strings go through unchanged and in order. {" a ", "  ",
// "b"} gives {" a ", "b"}.
std::vector<std::string> nonblank(const std::vector<std::string>& v) {
  std::vector<std::string> out;
  for (const auto& s : v)
    if (!text::trim(s).empty()) out.push_back(s);
  return out;
}

// Rows that send only their params (or {}) to one method.
void params_only(CommandTable& t, const char* name, const char* method) {
  // The handler captures the pointer, not the text, so method must outlive the table; the callers
  // here pass string literals.
  t.add(name, Kind::Task, params(AppServerSvc{"svc"}, Arg<OptJson>{"params"}),
        [method](AppServerService& s, OptJson p) { return s.request(method, params_or_empty(p)); });
}

// Rows that set threadId into their optional params.
void thread_params(CommandTable& t, const char* name, const char* method) {
  // threadId is a separate argument so that it can be checked before the request is built; params
  // may then be left out altogether.
  t.add(name, Kind::Task, params(AppServerSvc{"svc"}, Arg<std::string>{"threadId"}, Arg<OptJson>{"params"}),
        [method](AppServerService& s, std::string thread, OptJson p) -> Result<Json> {
          TRY(require_nonempty_arg("threadId", thread));
          auto body = params_or_empty(p);
          set_params_field(body, "threadId", thread);
          return s.request(method, body);
        });
}

// The thread's id is known only from the reply, so registering comes after the request. A failed
// request returns before anything is registered, bound or announced.
Result<Json> thread_start(AppServerService& s, OptJson p, OptText session) {
  auto o = codex_app_server::mcp_entry_to_codex_override(s.codex_home(), s.identifier(), session);
  TRY_ASSIGN(auto r, s.request_with_identity("thread/start", params_or_empty(p), kStartTimeout, o));
  // The override is bound to the thread only if r.second says so; otherwise the thread is bound
  // with no identity. A reply from which no thread could be registered is still returned to the
  // caller.
  if (auto id = s.register_result_thread(r.first)) s.bind_thread_identity(*id, r.second ? o : std::nullopt);
  s.emit_status();
  return r.first;
}

// Unlike thread_start, the id is known beforehand, so touching and binding use the requested id
// and not the one in the reply. None of it happens when the request fails.
Result<Json> thread_resume(AppServerService& s, std::string thread, OptJson p, OptText session) {
  TRY(require_nonempty_arg("threadId", thread));
  auto o = codex_app_server::mcp_entry_to_codex_override(s.codex_home(), s.identifier(), session);
  auto body = params_or_empty(p);
  set_params_field(body, "threadId", thread);
  // A provider named by the caller is kept without any check. Only when none is given is the
  // thread's own provider looked up, and the fallback is set only if that one can't be resolved;
  // otherwise the field stays absent and the app-server chooses.
  if (!body.contains("modelProvider")) {
    auto pre = codex_config::precheck_codex_resume(thread);
    if (!pre.resolvable) {
      log::info("brinvel_lib::services::codex_app_server",
                "[codex-appserver] 线程 " + thread + " 绑定的 provider " + pre.session_provider.value_or("None") +
                    " 已不可解析，改用 " + pre.fallback_provider + " 恢复");
      body["modelProvider"] = pre.fallback_provider;
    }
  }
  // The fallback has to be in body before this call, as the app-server reads the provider from the
  // request.
  TRY_ASSIGN(auto r, s.request_with_identity("thread/resume", body, kResumeTimeout, o));
  s.touch_thread(thread);
  s.register_result_thread(r.first);
  s.bind_thread_identity(thread, r.second ? o : std::nullopt);
  s.emit_status();
  return r.first;
}

}  // namespace

// The entries of params(...) line up by position with the handler's parameters, so adding or
// moving one means changing both. The quoted names are what the interface sends and the method
// strings are what the app-server knows; they can differ, as codex_thread_send and turn/start do.
void register_codex_app_server_commands(CommandTable& t) {
  t.add("codex_appserver_status", Kind::Inline, params(AppServerSvc{"svc"}),
        [](AppServerService& s) { return s.status(); });
  t.add("codex_appserver_restart", Kind::Task, params(AppServerSvc{"svc"}),
        [](AppServerService& s) { return s.restart(); });
  t.add("codex_thread_start", Kind::Task,
        params(State<platform::AppState>{"state"}, AppServerSvc{"svc"}, Arg<OptJson>{"params"},
               Arg<OptText>{"sessionId"}),
        [](platform::AppState&, AppServerService& s, OptJson p, OptText session) {
          return thread_start(s, std::move(p), std::move(session));
        });
  // Registered as Blocking, where the start row is a Task; thread_resume also runs the provider
  // precheck before it sends its request.
  t.add("codex_thread_resume", Kind::Blocking,
        params(State<platform::AppState>{"state"}, AppServerSvc{"svc"}, Arg<std::string>{"threadId"},
               Arg<OptJson>{"params"}, Arg<OptText>{"sessionId"}),
        [](platform::AppState&, AppServerService& s, std::string thread, OptJson p, OptText session) {
          return thread_resume(s, std::move(thread), std::move(p), std::move(session));
        });
  params_only(t, "codex_thread_list", "thread/list");
  thread_params(t, "codex_thread_turns_list", "thread/turns/list");
  t.add("codex_thread_loaded_list", Kind::Task, params(AppServerSvc{"svc"}, Arg<OptJson>{"params"}),
        [](AppServerService& s, OptJson p) -> Result<Json> {
          // Asking which threads are loaded must not start a server for it.
          auto c = s.connected_client();
          // No connection, or a child that has ended, counts as no loaded threads: the caller gets
          // an empty data list in place of an error.
          if (!c.ok() || !(*c)->is_alive()) return Json{{"data", Json::array()}};
          // Goes straight to the existing client, bypassing s.request, and waits at most five
          // seconds.
          auto r = (*c)->request_with_timeout("thread/loaded/list", params_or_empty(p), std::chrono::milliseconds(5000));
          if (!r.ok()) return err(r.error().text());
          return std::move(r).value();
        });
  params_only(t, "codex_mcp_server_status_list", "mcpServerStatus/list");
  params_only(t, "codex_account_rate_limits_read", "account/rateLimits/read");
  params_only(t, "codex_account_usage_read", "account/usage/read");
  // Starts a new turn. Here params is required, since a turn without input is refused before
  // anything is sent.
  t.add("codex_thread_send", Kind::Task, params(AppServerSvc{"svc"}, Arg<std::string>{"threadId"}, Arg<Json>{"params"}),
        [](AppServerService& s, std::string thread, Json p) -> Result<Json> {
          TRY(require_nonempty_arg("threadId", thread));
          TRY(require_input(p));
          set_params_field(p, "threadId", thread);
          return s.request("turn/start", p);
        });
  // Both ids are required, so an interrupt names the exact turn it is meant for.
  t.add("codex_thread_interrupt", Kind::Task,
        params(AppServerSvc{"svc"}, Arg<std::string>{"threadId"}, Arg<std::string>{"turnId"}),
        [](AppServerService& s, std::string thread, std::string turn) -> Result<Json> {
          TRY(require_nonempty_arg("threadId", thread));
          TRY(require_nonempty_arg("turnId", turn));
          return s.request("turn/interrupt", Json{{"threadId", thread}, {"turnId", turn}});
        });
  // Adds input to a turn under way. expectedTurnId travels with the input so that the app-server
  // can tell which turn the caller had in mind.
  t.add("codex_thread_steer", Kind::Task,
        params(AppServerSvc{"svc"}, Arg<std::string>{"threadId"}, Arg<std::string>{"expectedTurnId"},
               Arg<Json>{"params"}),
        [](AppServerService& s, std::string thread, std::string turn, Json p) -> Result<Json> {
          TRY(require_nonempty_arg("threadId", thread));
          TRY(require_nonempty_arg("expectedTurnId", turn));
          TRY(require_input(p));
          set_params_field(p, "threadId", thread);
          set_params_field(p, "expectedTurnId", turn);
          return s.request("turn/steer", p);
        });
  // Needs at least one key besides threadId: {"threadId": "t"} and {} are refused, {"model": "m"}
  // passes. Only the presence of a key counts, so a null value passes too. Anything that is not an
  // object leaves has_field false and is refused as well.
  t.add("codex_thread_settings_update", Kind::Task,
        params(AppServerSvc{"svc"}, Arg<std::string>{"threadId"}, Arg<Json>{"params"}),
        [](AppServerService& s, std::string thread, Json p) -> Result<Json> {
          TRY(require_nonempty_arg("threadId", thread));
          bool has_field = false;
          if (p.is_object())
            for (auto it = p.begin(); it != p.end(); ++it) has_field = has_field || it.key() != "threadId";
          if (!has_field) return err("参数 params 至少要带一个要改的字段（model / sandboxPolicy / approvalPolicy）");
          // Written after the check, so the added threadId can't be mistaken for a setting to
          // change.
          set_params_field(p, "threadId", thread);
          return s.request("thread/settings/update", p);
        });
  params_only(t, "codex_model_list", "model/list");
  t.add("codex_thread_compact_start", Kind::Task, params(AppServerSvc{"svc"}, Arg<std::string>{"threadId"}),
        [](AppServerService& s, std::string thread) -> Result<Json> {
          TRY(require_nonempty_arg("threadId", thread));
          return s.request("thread/compact/start", Json{{"threadId", thread}});
        });
  t.add("codex_thread_rollback", Kind::Task,
        params(AppServerSvc{"svc"}, Arg<std::string>{"threadId"}, Arg<std::uint32_t>{"numTurns"}),
        [](AppServerService& s, std::string thread, std::uint32_t n) -> Result<Json> {
          TRY(require_nonempty_arg("threadId", thread));
          // The count is unsigned, so this refuses just 0, a rollback that would change nothing.
          if (n < 1) return err("numTurns 必须 >= 1");
          return s.request("thread/rollback", Json{{"threadId", thread}, {"numTurns", n}});
        });
  thread_params(t, "codex_review_start", "review/start");
  thread_params(t, "codex_thread_fork", "thread/fork");
  // Passes the caller's own result or error to the waiting request. Use it where the reply isn't a
  // plain approval decision; codex_approval_decide builds the payload itself.
  t.add(
      "codex_respond_approval", Kind::Inline,
      params(AppServerSvc{"svc"}, Arg<Json>{"id"}, Arg<OptJson>{"result"},
             Arg<std::optional<std::int64_t>>{"errorCode"}, Arg<OptText>{"errorMessage"}),
      [](AppServerService& s, Json id, OptJson result, std::optional<std::int64_t> code, OptText message) -> Status<> {
        TRY_ASSIGN(auto rid, request_id(id));
        return s.respond_approval(rid, result, code, message);
      });
  // Visibility is kept by the service, so this row sends no request of its own to the app-server.
  t.add("codex_thread_set_visibility", Kind::Inline,
        params(AppServerSvc{"svc"}, Arg<std::string>{"threadId"}, Arg<codex_app_server::ThreadVisibility>{"visibility"}),
        [](AppServerService& s, std::string thread, codex_app_server::ThreadVisibility visibility) -> Status<> {
          return s.set_visibility(thread, visibility);
        });
  t.add("codex_thread_forget", Kind::Inline, params(AppServerSvc{"svc"}, Arg<std::string>{"threadId"}),
        [](AppServerService& s, std::string thread) -> Result<bool> {
          TRY(require_nonempty_arg("threadId", thread));
          return s.forget_thread(thread);
        });
  // The decision is decoded before the id, so if both are bad the decision is the one reported. A
  // request that has already been settled comes back with status "gone", not as an error.
  t.add("codex_approval_decide", Kind::Inline,
        params(AppServerSvc{"svc"}, Arg<Json>{"id"}, Arg<Json>{"decision"}, Arg<OptText>{"rejection"}),
        [](AppServerService& s, Json id, Json decision, OptText rejection) -> Result<Json> {
          TRY_ASSIGN(auto d, decision_of(decision));
          TRY_ASSIGN(auto rid, request_id(id));
          return s.approval_decide(rid, d, rejection);
        });
  // The rule list, delete and enable rows work on the database alone and need no running
  // app-server.
  t.add("codex_approval_rules_list", Kind::Inline, params(State<platform::AppState>{"state"}),
        [](platform::AppState& st) { return codex_app_server::load_rules(st.db); });
  // The id is that of a waiting approval, from which the command and directory are taken. Call
  // this before codex_approval_decide, because a sent decision removes the entry the rule is built
  // from.
  t.add("codex_approval_rule_create", Kind::Inline,
        params(AppServerSvc{"svc"}, State<platform::AppState>{"state"}, Arg<Json>{"id"}, Arg<Json>{"decision"},
               Arg<OptText>{"commandPrefix"}, Arg<std::optional<bool>>{"anyDirectory"}),
        [](AppServerService& s, platform::AppState&, Json id, Json decision, OptText prefix,
           std::optional<bool> any) -> Result<codex_app_server::CodexApprovalRule> {
          TRY_ASSIGN(auto d, decision_of(decision));
          TRY_ASSIGN(auto rid, request_id(id));
          // Without anyDirectory the rule is tied to the directory of the request, the narrower
          // choice.
          return s.rule_create(rid, d, prefix, any.value_or(false));
        });
  t.add("codex_approval_rule_delete", Kind::Inline, params(State<platform::AppState>{"state"}, Arg<std::int64_t>{"id"}),
        [](platform::AppState& st, std::int64_t id) { return codex_app_server::delete_rule(st.db, id); });
  // handle_server_request loads the rules anew for each approval with a command, so a change here
  // needs no restart of the child.
  t.add("codex_approval_rule_set_enabled", Kind::Inline,
        params(State<platform::AppState>{"state"}, Arg<std::int64_t>{"id"}, Arg<bool>{"enabled"}),
        [](platform::AppState& st, std::int64_t id, bool enabled) {
          return codex_app_server::set_rule_enabled(st.db, id, enabled);
        });
  // Takes the same kind of input as codex_thread_send but puts it in the thread's queue.
  t.add("codex_thread_queue_add", Kind::Task,
        params(AppServerSvc{"svc"}, Arg<std::string>{"threadId"}, Arg<Json>{"params"}),
        [](AppServerService& s, std::string thread, Json p) -> Result<Json> {
          TRY(require_nonempty_arg("threadId", thread));
          TRY(require_input(p));
          set_params_field(p, "threadId", thread);
          return s.request("thread/queue/add", p);
        });
  thread_params(t, "codex_thread_queue_list", "thread/queue/list");
  // The input is required again, so an update carries the content in full and can't be used to
  // send only the ids.
  t.add("codex_thread_queue_update", Kind::Task,
        params(AppServerSvc{"svc"}, Arg<std::string>{"threadId"}, Arg<std::string>{"queuedSubmissionId"},
               Arg<Json>{"params"}),
        [](AppServerService& s, std::string thread, std::string q, Json p) -> Result<Json> {
          TRY(require_nonempty_arg("threadId", thread));
          TRY(require_nonempty_arg("queuedSubmissionId", q));
          TRY(require_input(p));
          set_params_field(p, "threadId", thread);
          set_params_field(p, "queuedSubmissionId", q);
          return s.request("thread/queue/update", p);
        });
  t.add("codex_thread_queue_delete", Kind::Task,
        params(AppServerSvc{"svc"}, Arg<std::string>{"threadId"}, Arg<std::string>{"queuedSubmissionId"}),
        [](AppServerService& s, std::string thread, std::string q) -> Result<Json> {
          TRY(require_nonempty_arg("threadId", thread));
          TRY(require_nonempty_arg("queuedSubmissionId", q));
          return s.request("thread/queue/delete", Json{{"threadId", thread}, {"queuedSubmissionId", q}});
        });
  // Expects the complete new order, not just the moved items. Blank ids are dropped first, so
  // ["b", "", "a"] is sent as ["b", "a"], while a list of nothing but blanks is refused.
  t.add("codex_thread_queue_reorder", Kind::Task,
        params(AppServerSvc{"svc"}, Arg<std::string>{"threadId"}, Arg<std::vector<std::string>>{"queuedSubmissionIds"}),
        [](AppServerService& s, std::string thread, std::vector<std::string> ids) -> Result<Json> {
          TRY(require_nonempty_arg("threadId", thread));
          auto kept = nonblank(ids);
          if (kept.empty()) return err("参数 queuedSubmissionIds 至少要有一项（协议要的是完整新顺序）");
          return s.request("thread/queue/reorder", Json{{"threadId", thread}, {"queuedSubmissionIds", kept}});
        });
  t.add("codex_thread_queue_start", Kind::Task,
        params(AppServerSvc{"svc"}, Arg<std::string>{"threadId"}, Arg<OptText>{"queuedSubmissionId"}),
        [](AppServerService& s, std::string thread, OptText q) -> Result<Json> {
          TRY(require_nonempty_arg("threadId", thread));
          Json p{{"threadId", thread}};
          // A blank id is treated like a missing one: the key is left out, not sent as an empty
          // string.
          if (q && !text::trim(*q).empty()) p["queuedSubmissionId"] = *q;
          return s.request("thread/queue/start", p);
        });
  // The id is chosen by the caller and sent as sessionId; update and stop must repeat it to reach
  // the same search. It is unrelated to the sessionId argument of the thread rows.
  t.add("codex_fuzzy_search_start", Kind::Task,
        params(AppServerSvc{"svc"}, Arg<std::string>{"searchSessionId"}, Arg<PathList<FolderPath>>{"roots"}),
        [](AppServerService& s, std::string sid, std::vector<std::string> roots) -> Result<Json> {
          TRY(require_nonempty_arg("searchSessionId", sid));
          // Blank roots are dropped and the rest still searched; the call fails only if no root is
          // left.
          auto kept = nonblank(roots);
          if (kept.empty()) return err("参数 roots 至少要有一个非空目录");
          return s.request("fuzzyFileSearch/sessionStart", Json{{"sessionId", sid}, {"roots", kept}});
        });
  // The query is not checked, so an empty one, as after clearing the search box, is passed on.
  t.add("codex_fuzzy_search_update", Kind::Task,
        params(AppServerSvc{"svc"}, Arg<std::string>{"searchSessionId"}, Arg<std::string>{"query"}),
        [](AppServerService& s, std::string sid, std::string query) -> Result<Json> {
          TRY(require_nonempty_arg("searchSessionId", sid));
          return s.request("fuzzyFileSearch/sessionUpdate", Json{{"sessionId", sid}, {"query", query}});
        });
  // Ends the search begun under this id.
  t.add("codex_fuzzy_search_stop", Kind::Task, params(AppServerSvc{"svc"}, Arg<std::string>{"searchSessionId"}),
        [](AppServerService& s, std::string sid) -> Result<Json> {
          TRY(require_nonempty_arg("searchSessionId", sid));
          return s.request("fuzzyFileSearch/sessionStop", Json{{"sessionId", sid}});
        });
  params_only(t, "codex_skills_list", "skills/list");
}

}  // namespace brinvel::commands
