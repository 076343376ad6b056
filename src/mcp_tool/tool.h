#pragma once
// The MCP tool contract: what a subsystem needs to answer agents with tools,
// and nothing of any subsystem. A tool is a function of the call's context
// and its decoded arguments; its owner adds it to the registry from its own
// module. What a tool needs of other subsystems it finds through the
// context's services (the application's managed state, by type), and a
// family of tools with admission rules of its own (who may act on which of
// its objects) puts a guard in front of its tools. The MCP host runs the
// registry: it knows the catalogue, the tokens and the transport; the
// catalogue it publishes is generated from the declarations (`catalogue`).
#include <array>
#include "mcp_tool/event_decls.h"
#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "database/database.h"
#include "database/setting.h"
#include "mcp_tool/record.h"
#include "shell/state.h"

namespace brinvel::mcp_tool {

// The failure of one tool call: what a caller may decide on (its kind) and
// what an agent reads (its message). The kind crosses the wire as a word
// ("notfound", …: `kind_word`) in exactly one place, where a reply is encoded.
struct ToolError {
  enum class Kind { Error, NotFound, Denied, Timeout, Blocked, Approval, Unsupported };
  Kind kind = Kind::Error;
  FailureText message;
};
// The word agents see for a kind: "error", "notfound", "denied", "timeout",
// "blocked", "approval", "unsupported".
std::string_view kind_word(ToolError::Kind kind);
// The tool kind of a service failure's kind: a thing not there (NotFound,
// Gone) is "notfound", a time limit "timeout", a refusal (Refused,
// AuthFailed) "denied", an operation not offered "unsupported", anything
// else "error". The one mapping between the two.
ToolError::Kind tool_error_kind(AppError::Kind kind);
using ToolResult = Result<Json, ToolError>;

// None: full scope. A set: the workspaces an access token is limited to;
// "local" is this computer's session library.
using TokenScope = std::optional<std::set<std::string>>;
inline constexpr const char* kLocalWorkspace = "local";

// What one call sees of the application.
struct ToolContext {
  std::shared_ptr<const db::Database> db;  // null: no database (every storage tool fails)
  std::optional<std::uint32_t> instance;
  TokenScope scope;
  std::optional<std::string> caller_session_id;
  // Sends an event to the main window; empty until the window is up.
  std::function<Status<>(const shell::SentEvent& sent)> emit;
  // The services of the application (its managed state, which outlives
  // every call); null: none.
  const shell::StateRegistry* services = nullptr;

  // The service of type T, or null when the application holds none.
  template <class T>
  std::shared_ptr<T> service() const {
    return services ? services->try_get<T>() : nullptr;
  }
};

using ToolFn = std::function<ToolResult(const ToolContext& ctx, const Json& args)>;
// The judgement of a scoped call's objects (`ToolRegistry::dispatch`): a
// refusal, or none to go on.
using ObjectsJudge = std::function<std::optional<ToolError>()>;
// One declared tool's run: it reads the call's text into its record, then
// asks the judge, then makes the record's checks of the machine's state, then
// runs the handler. The order is the run's own, the same for every tool: an
// answer about the disk never comes before the one about an object the scope
// leaves out, and that one never before an answer about the call's text.
using ToolRun = std::function<ToolResult(const ToolContext& ctx, const Json& args, const ObjectsJudge& judge)>;

// What a tool asks of the token that calls it.
struct ToolAccess {
  // Set: a token limited to workspaces is refused with this text before the
  // tool reads its arguments.
  std::optional<std::string> full_scope_only;
  // Set: a token whose workspaces do not include this computer's library
  // ("local") is refused with this text before the tool reads its arguments.
  std::optional<std::string> local_library_only;

  bool operator==(const ToolAccess&) const = default;
};

// Every project tool reads or changes the disk of a project: a token limited
// to workspaces is refused before any of them runs.
inline constexpr const char* kProjectToolsNeedFullScope =
    "project_* 工具需完整作用域 token（per-install）；scoped token 不可跨项目读写磁盘";
inline const ToolAccess kProjectToolAccess{kProjectToolsNeedFullScope};

// The tools that start or drive agents' processes in projects (the project
// tasks and the orchestrated sessions) ask for a full-scope token alike.
inline constexpr const char* kTaskToolsNeedFullScope =
    "当前 MCP 连接用的是【受限作用域 token】，出于安全不允许它启动 / 扫描任意本机项目进程。项目任务类工具（list/scan/"
    "resolve_and_start_task、start_agent_session）需要【完整作用域 token】（per-install 全权 token）。请让用户在 "
    "Brinvel「设置 → MCP / 远程接入」里改用全权 token 接入本会话，再重连 brinvel 后重试。";
inline const ToolAccess kTaskToolAccess{kTaskToolsNeedFullScope};

// The tools that read or change what this computer keeps for the user (its
// snippets, project memories, API profiles, token statistics and the
// dashboard's projects) ask for a token that may read the local library, as
// the session tools and the library's resources do: a token limited to other
// workspaces is refused before any of them runs.
inline constexpr const char* kLocalLibraryNeedsLocalScope =
    "此工具读写本机资料库（snippet、项目记忆、API Profile、用量统计、dashboard），当前 token 的作用域不含 local";
inline const ToolAccess kLocalLibraryAccess{std::nullopt, kLocalLibraryNeedsLocalScope};

// Checks a family of tools makes around each call of its tools.
class ToolGuard {
 public:
  virtual ~ToolGuard() = default;
  // Before the call: a refusal, or none to let it run.
  virtual std::optional<ToolError> admit(const std::string& tool, const ToolContext& ctx, const Json& args) const = 0;
  // After a call that failed (not after a refusal of admit).
  virtual void failed(const std::string& tool, const Json& args, const ToolError& error) const = 0;
};

// An argument that names an object a token's scope may leave out (a
// session, a tab, a project path): the record's key and the kind of object
// it names. The dispatch resolves it for a token limited to workspaces before
// the handler runs, through the kind's check (`ToolRegistry::objects`).
struct ObjectRef {
  std::string field;
  std::string kind;
  bool operator==(const ObjectRef&) const = default;
};
// Kinds of object shared by several families. A listing's filter
// (`kListFilter`) names no object: the listing answers only what the scope
// holds, so a value of another workspace lists what a value of none lists.
// A name kept as given and never looked up (`kKeptAsGiven`: the session a
// tab is shared with) tells nothing either way. An object of this computer's
// library (`kLocalLibraryObject`: a snippet, a project memory, a local API
// profile) lies wholly in the workspace "local", which the tool's access
// rule (`kLocalLibraryAccess`) asks of the token.
inline constexpr const char* kListFilter = "list filter";
inline constexpr const char* kKeptAsGiven = "kept as given";
inline constexpr const char* kLocalLibraryObject = "local library object";

// What agents are told of a tool: its name, its description and its
// argument record. Made by `tool<Record>(name, description)`.
struct ToolSpec {
  std::string name;
  std::string description;
  std::string record;
  void (*describe)(RecordSet&, bool nested) = nullptr;
  // The arguments that name an object (`refers`).
  std::vector<ObjectRef> refs;
};
// The declaration of a tool whose handler receives the decoded record T.
template <ToolArgs T>
struct TypedToolSpec : ToolSpec {
  // Declares that the record's `field` names an object of `kind`.
  TypedToolSpec refers(std::string field, std::string kind) && {
    refs.push_back(ObjectRef{std::move(field), std::move(kind)});
    return std::move(*this);
  }
};
template <ToolArgs T>
TypedToolSpec<T> tool(std::string name, std::string description) {
  return {ToolSpec{std::move(name), std::move(description), T::record_name, &describe_record<T>}};
}

// The record a handler `(const ToolContext&, const Record&)` takes; void for
// a handler of the call's JSON.
template <class F>
struct HandlerRecord {
  using type = void;
};
template <class F>
  requires requires { &F::operator(); }
struct HandlerRecord<F> : HandlerRecord<decltype(&F::operator())> {};
template <class C, class R, class A>
struct HandlerRecord<R (C::*)(const ToolContext&, const A&) const> {
  using type = A;
};
template <class R, class A>
struct HandlerRecord<R (*)(const ToolContext&, const A&)> {
  using type = A;
};
template <class R, class A>
struct HandlerRecord<R(const ToolContext&, const A&)> {
  using type = A;
};

// The check of one kind of object for a token limited to workspaces: none
// when the object exists and the token's scope holds it; otherwise the answer
// the call gets, the same for an object outside the scope as for one that is
// not there (kind, words and work alike), so that the answer tells nothing of
// what other workspaces hold.
using ObjectCheck = std::function<std::optional<ToolError>(const ToolContext& ctx, const std::string& value)>;
// The check of a kind whose answer for a token limited to workspaces depends
// on the token alone, never on the object named (this computer's files for a
// token without that right): it decides before the call is read at all.
using ScopeRule = std::function<std::optional<ToolError>(const ToolContext& ctx)>;

// The answer to a call its record cannot read: "failed to deserialize
// parameters: {why}".
ToolError unreadable_args(const AppError& why);

class ToolRegistry {
 public:
  // Knows the checks of the contract's own kinds (kListFilter,
  // kKeptAsGiven, kLocalLibraryObject).
  ToolRegistry();
  // Declares (or replaces) a tool of the catalogue with a handler of the
  // decoded record: the call's arguments are read through the record's field
  // list, the one that wrote its schema.
  template <ToolArgs T, class F>
    requires std::same_as<typename HandlerRecord<std::remove_cvref_t<F>>::type, T>
  void add(TypedToolSpec<T> spec, F fn, ToolAccess access = {}) {
    add_entry(static_cast<ToolSpec>(std::move(spec)),
              ToolRun([fn = std::move(fn)](const ToolContext& ctx, const Json& args,
                                           const ObjectsJudge& judge) -> ToolResult {
                auto read = read_args<T>(args);
                if (!read.ok()) return unreadable_args(read.error());
                if (auto refused = judge()) return std::move(*refused);
                if (auto settled = settle_args(*read); !settled.ok()) return unreadable_args(settled.error());
                return fn(ctx, *read);
              }),
              std::move(access), [](const Json& args) -> Status<> {
                TRY(decode_args<T>(args));
                return ok_unit();
              });
  }
  // Whether the handler of `name` reads these arguments (decoded as the
  // catalogue decodes a call) into its record, without running it: the
  // record's decoding, the one `dispatch` runs, succeeds (it refuses a key
  // the record does not declare). None for a name without a record of its
  // own (an unlisted handler).
  std::optional<Status<>> reads_args(const std::string& name, const Json& args) const;
  // Adds (or replaces) the handler of a name agents are not shown in the
  // catalogue (ping, the protocol's own resource calls).
  void add_unlisted(const std::string& name, ToolFn fn);
  bool has(const std::string& name) const;
  // The names the program publishes, with what each asks of the token; a
  // call of one that has no handler yet is held to that rule and then
  // answers "not available yet", a call of any other name "unknown tool".
  void publish(const std::vector<std::pair<std::string, ToolAccess>>& names);
  // The guard of every tool whose name starts with `prefix`.
  void guard(const std::string& prefix, std::shared_ptr<const ToolGuard> guard);
  std::shared_ptr<const ToolGuard> guard_of(std::string_view tool) const;
  // The check of the objects of `kind` (see ObjectCheck, ScopeRule); a kind
  // has one or the other.
  void objects(const std::string& kind, ObjectCheck check);
  void objects_by_scope(const std::string& kind, ScopeRule rule);
  // The object references a declared tool's arguments carry; empty for an
  // unknown name or one without a declaration.
  std::vector<ObjectRef> refs_of(std::string_view name) const;
  // Runs one call: exact name, the tool's access rule, for a token limited
  // to workspaces the kinds of object named that it may not use whatever the
  // object (ScopeRule), the call's text read into the record, each object its
  // arguments name (ObjectCheck), the record's checks of the machine's
  // state, then the handler.
  ToolResult dispatch(const std::string& tool, const ToolContext& ctx, const Json& args) const;
  // The declared tools as the catalogue the MCP host compiles in: {"records":
  // {name: [fields]}, "tools": [{name, record, description}]}, the
  // tools sorted by name, each record once where first used. Fails on two
  // records of one name with different fields.
  Result<Json> catalogue() const;
  // The names added without a declaration.
  std::vector<std::string> unlisted() const;
  // The declared tools not published, or published with another access rule
  // than their declaration's (a call of a family not built in meets the
  // published one).
  std::vector<std::string> access_disagreements() const;

 private:
  using ArgsCheck = Status<> (*)(const Json&);
  void add_entry(ToolSpec spec, ToolRun run, ToolAccess access, ArgsCheck check);
  struct Entry {
    std::shared_ptr<const ToolRun> run;
    ToolAccess access;
    std::optional<ToolSpec> spec;
    ArgsCheck check = nullptr;
  };
  mutable std::shared_mutex mu_;
  std::map<std::string, Entry, std::less<>> tools_;
  std::map<std::string, ToolAccess, std::less<>> published_;
  std::vector<std::pair<std::string, std::shared_ptr<const ToolGuard>>> guards_;
  std::map<std::string, ObjectCheck, std::less<>> objects_;
  std::map<std::string, ScopeRule, std::less<>> scope_rules_;
};

// ---- the values of a decoded record -------------------------------------------
// A decoded limit clamped into [1, hi], or `fallback` when absent.
std::uint64_t limit_of(std::optional<std::uint32_t> limit, std::uint64_t fallback, std::uint64_t hi);
// A decoded count clamped into [lo, hi], or `fallback` when absent.
std::uint64_t clamped(std::optional<std::uint64_t> value, std::uint64_t fallback, std::uint64_t lo, std::uint64_t hi);
// A text a record's field decoded, trimmed; none when absent or blank.
std::optional<std::string> nonblank(const std::optional<std::string>& value);

// ---- reading a call's JSON by hand, for the handlers of the raw JSON not
// moved to a record yet (the browser's): a value of the wrong type is absent.
std::optional<std::string> arg_text(const Json& args, std::string_view key);
std::optional<bool> arg_bool(const Json& args, std::string_view key);
// A JSON number holding a non-negative integer; anything else is absent.
std::optional<std::uint64_t> arg_u64(const Json& args, std::string_view key);

bool scope_allows_local(const TokenScope& scope);
// Whether a scope holds a workspace ("local", "remote:{host}"): a full scope
// holds every one.
bool scope_allows(const TokenScope& scope, std::string_view workspace);
// The call's database, or the error every storage tool answers without one.
Result<const db::Database*, ToolError> tool_database(const ToolContext& ctx);
ToolError tool_error(FailureText message);  // kind "error"
// A service failure as a tool failure: its kind mapped, its display text.
ToolError tool_error_of(const AppError& e);
ToolError storage_error(const AppError& e);  // the same
// The text an agent reads of a failed call: "[{kind word}] {message}".
FailureText failure_text(std::string_view kind_word, const FailureText& message);
FailureText failure_text(const ToolError& e);
FailureText failure_text(const AppError& e);  // of tool_error_of(e)
// Emits through ctx.emit: "emit 失败: {e}" when it fails.
Result<bool, ToolError> emit_sent(const ToolContext& ctx, const shell::SentEvent& sent);
template <class P>
Result<bool, ToolError> emit_event(const ToolContext& ctx, const shell::Event<P>& event,
                                   const std::type_identity_t<P>& payload) {
  return emit_sent(ctx, shell::SentEvent(event, payload));
}
// The tools' objects serialise their members in ascending key order.
Json sorted_keys(Json value);

// Whether the agents that reach the workbench may have agents run without
// their approvals: the user's choice in Settings, off unless the user turned
// it on on this machine (the MCP host's module lists it). Without it an agent
// started for an agent keeps its own approval prompts (the user answers them
// in the window) and a delegated headless run may only read. False without a
// database or when the setting cannot be read.
inline constexpr db::Setting<bool> kApprovalBypassSetting{"mcp.allowApprovalBypass", "mcp_tool",
                                                          db::SettingTravel::MachineLocal, false};
bool approval_bypass_allowed(const ToolContext& ctx);
// The settings of the tools' contract, listed by the MCP host's module.
inline constexpr std::array<db::SettingDecl, 1> kMcpToolSettings{kApprovalBypassSetting};

}  // namespace brinvel::mcp_tool
