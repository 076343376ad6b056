/*
 * Registers agent tools and routes each call to its handler, with helpers for reading arguments,
 * testing a token's scope and turning failures into tool errors. Registration fills the registry's
 * tables under an exclusive lock, and lookups share that lock. A dispatched call first copies its
 * entry out, then meets the refusals that depend on scope alone, then collects the object checks
 * its arguments call for and passes them to the handler's run as a judge. Rules, object checks and
 * runs are called by dispatch after the lock is released.
 */
#include "mcp_tool/tool.h"

#include <algorithm>
#include <mutex>

#include "base/json_access.h"
#include "base/text.h"
#include "database/settings.h"

namespace brinvel::mcp_tool {

// The first record under a name keeps its place, and equal fields added again are no problem. The
// false returned for a known name also stops describe_record from walking the nested records
// again, which ends the walk for a record that contains itself. Optional fields carry a null
// default only outside nesting, so one record with such a field, used both as a tool's own and as
// an array item, is reported as two different ones.
bool RecordSet::add(const std::string& name, Json fields) {
  auto it = records_.find(name);
  if (it == records_.end()) {
    records_[name] = std::move(fields);
    return true;
  }
  if (*it != fields) problems_.push_back("two argument records are named " + name);
  return false;
}

// Seeds the kinds that need no lookup of a single object. They need an entry even when they refuse
// nothing, because dispatch denies a workspace-limited call whose ref has a kind with neither a
// rule nor a check.
ToolRegistry::ToolRegistry() {
  auto tells_nothing = [](const ToolContext&) -> std::optional<ToolError> { return std::nullopt; };
  scope_rules_[kListFilter] = tells_nothing;
  scope_rules_[kKeptAsGiven] = tells_nothing;
  scope_rules_[kLocalLibraryObject] = [](const ToolContext& ctx) -> std::optional<ToolError> {
    if (scope_allows_local(ctx.scope)) return std::nullopt;
    return ToolError{ToolError::Kind::Denied, kLocalLibraryNeedsLocalScope};
  };
}

ToolError unreadable_args(const AppError& why) {
  return ToolError{ToolError::Kind::Error, "failed to deserialize parameters: " + why.text()};
}

// The name is copied before the spec is moved into the entry. Adding a name again replaces its
// entry; the run sits behind a shared pointer, so a call already dispatched keeps the old run
// alive.
void ToolRegistry::add_entry(ToolSpec spec, ToolRun run, ToolAccess access, ArgsCheck check) {
  std::unique_lock lock(mu_);
  auto name = spec.name;
  tools_[name] = Entry{std::make_shared<const ToolRun>(std::move(run)), std::move(access), std::move(spec), check};
}

// An empty optional means the tool is unknown or has no check, which differs from a Status that
// holds a failure. The check runs with the shared lock held, so it must not register anything.
std::optional<Status<>> ToolRegistry::reads_args(const std::string& name, const Json& args) const {
  std::shared_lock lock(mu_);
  auto it = tools_.find(name);
  if (it == tools_.end() || !it->second.check) return std::nullopt;
  return it->second.check(args);
}

void ToolRegistry::add_unlisted(const std::string& name, ToolFn fn) {
  std::unique_lock lock(mu_);
  // No record, so nothing names an object: the judge has nothing to say.
  tools_[name] = Entry{std::make_shared<const ToolRun>([fn = std::move(fn)](const ToolContext& ctx, const Json& args,
                                                                            const ObjectsJudge& judge) -> ToolResult {
                         if (auto refused = judge()) return std::move(*refused);
                         return fn(ctx, args);
                       }),
                       {},
                       std::nullopt};
}

// Two different records under one name fail the whole catalogue, with the problems joined by "; ",
// instead of leaving out the tools concerned.
Result<Json> ToolRegistry::catalogue() const {
  std::shared_lock lock(mu_);
  RecordSet records;
  Json tools = Json::array();
  for (const auto& [name, entry] : tools_) {
    if (!entry.spec) continue;
    const auto& spec = *entry.spec;
    // False marks the tool's own record; describe_record itself passes true for the records nested
    // in its arrays.
    spec.describe(records, false);
    Json declared{{"name", spec.name}, {"record", spec.record}, {"description", spec.description}};
    // The host publishes every tool under this rule before its family is
    // built in, so the rule travels with the declaration.
    if (entry.access.full_scope_only) declared["fullScopeOnly"] = *entry.access.full_scope_only;
    if (entry.access.local_library_only) declared["localLibraryOnly"] = *entry.access.local_library_only;
    tools.push_back(std::move(declared));
  }
  if (!records.problems().empty()) {
    std::string text;
    for (const auto& p : records.problems()) text += (text.empty() ? "" : "; ") + p;
    return err(text);
  }
  return Json{{"records", records.records()}, {"tools", std::move(tools)}};
}

std::vector<std::string> ToolRegistry::unlisted() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  for (const auto& [name, entry] : tools_)
    if (!entry.spec) out.push_back(name);
  return out;
}

// Names the listed tools whose registered access differs from the published one, including those
// never published. Dispatch goes by the registered access once an entry exists, so a difference
// would make the published rule untrue.
std::vector<std::string> ToolRegistry::access_disagreements() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  for (const auto& [name, entry] : tools_) {
    if (!entry.spec) continue;
    auto p = published_.find(name);
    if (p == published_.end() || p->second != entry.access) out.push_back(name);
  }
  return out;
}

bool ToolRegistry::has(const std::string& name) const {
  std::shared_lock lock(mu_);
  return tools_.count(name) > 0;
}

// Merges into what was published before: a repeated name takes the new access, and names not in
// this list stay.
void ToolRegistry::publish(const std::vector<std::pair<std::string, ToolAccess>>& names) {
  std::unique_lock lock(mu_);
  for (const auto& [name, access] : names) published_[name] = access;
}

void ToolRegistry::guard(const std::string& prefix, std::shared_ptr<const ToolGuard> guard) {
  std::unique_lock lock(mu_);
  for (auto& [p, g] : guards_)
    if (p == prefix) {
      // Replacing in place keeps the prefix's position, which decides the match in guard_of.
      g = std::move(guard);
      return;
    }
  guards_.emplace_back(prefix, std::move(guard));
}

// The first registered prefix that matches wins, not the longest: with "a_" registered before
// "a_b_", the tool "a_b_x" gets the guard of "a_".
std::shared_ptr<const ToolGuard> ToolRegistry::guard_of(std::string_view tool) const {
  std::shared_lock lock(mu_);
  for (const auto& [prefix, g] : guards_)
    if (tool.starts_with(prefix)) return g;
  return nullptr;
}

void ToolRegistry::objects(const std::string& kind, ObjectCheck check) {
  std::unique_lock lock(mu_);
  // A kind lives in one table at a time. Dispatch applies both a rule and a check when it finds
  // both, so a rule left behind would go on refusing.
  scope_rules_.erase(kind);
  objects_[kind] = std::move(check);
}

void ToolRegistry::objects_by_scope(const std::string& kind, ScopeRule rule) {
  std::unique_lock lock(mu_);
  objects_.erase(kind);
  scope_rules_[kind] = std::move(rule);
}

std::vector<ObjectRef> ToolRegistry::refs_of(std::string_view name) const {
  std::shared_lock lock(mu_);
  auto it = tools_.find(name);
  if (it == tools_.end() || !it->second.spec) return {};
  return it->second.spec->refs;
}

ToolResult ToolRegistry::dispatch(const std::string& tool, const ToolContext& ctx, const Json& args) const {
  Entry entry;
  {
    std::shared_lock lock(mu_);
    auto it = tools_.find(tool);
    if (it != tools_.end()) {
      // Copied so that the lock can be released before the handler runs; a long call then does not
      // hold up registration.
      entry = it->second;
    } else if (auto p = published_.find(tool); p != published_.end()) {
      // Only the access is filled in. The scope refusals below therefore apply to a tool not yet
      // registered, and its empty run then gives the Unsupported answer.
      entry.access = p->second;
    } else {
      return ToolError{ToolError::Kind::NotFound, "未知工具 " + tool};
    }
  }
  // The token's scope is checked before any argument is read, registered or not.
  if (ctx.scope && entry.access.full_scope_only) return ToolError{ToolError::Kind::Denied, *entry.access.full_scope_only};
  if (!scope_allows_local(ctx.scope) && entry.access.local_library_only)
    return ToolError{ToolError::Kind::Denied, *entry.access.local_library_only};
  // A published tool whose family has not been built into this program.
  if (!entry.run) return ToolError{ToolError::Kind::Unsupported, tool + ": not available yet"};
  // An unlisted tool declares no refs, so its run gets the same empty judge as a call with full
  // scope.
  if (!ctx.scope || !entry.spec) return (*entry.run)(ctx, args, [] { return std::optional<ToolError>(); });
  // A full scope holds every object; the handler's own lookup answers then.
  // For a token limited to workspaces, each argument that names an object
  // is judged by its kind, so that an object outside the scope answers as
  // one that is not there, whatever else the call says.
  struct Judged {
    std::vector<std::string> values;
    ObjectCheck check;
  };
  std::vector<Judged> judged;
  for (const auto& ref : entry.spec->refs) {
    std::vector<std::string> values;
    // Takes a string, or the strings of an array: ["a", 3, "b"] gives "a" and "b". An absent field
    // or a value of another type gives nothing to judge.
    if (auto it = args.is_object() ? args.find(ref.field) : args.end(); args.is_object() && it != args.end()) {
      if (it->is_string()) values.push_back(it->get<std::string>());
      if (it->is_array())
        for (const auto& v : *it)
          if (v.is_string()) values.push_back(v.get<std::string>());
    }
    ObjectCheck check;
    ScopeRule rule;
    {
      std::shared_lock lock(mu_);
      if (auto c = objects_.find(ref.kind); c != objects_.end()) check = c->second;
      if (auto r = scope_rules_.find(ref.kind); r != scope_rules_.end()) rule = r->second;
    }
    // The kinds whose refusal is the same for every object decide first,
    // before the call is read: their answer tells nothing of the object.
    // A kind nobody resolves here is refused whatever the value.
    if (!check && !rule)
      return ToolError{ToolError::Kind::Denied, tool + ": 受限作用域 token 不可用（" + ref.kind + " 无作用域检查）"};
    // A rule is asked only when the call gives a value for the field, while a kind with neither
    // rule nor check is refused above even when the field is absent.
    if (rule && !values.empty())
      if (auto refused = rule(ctx)) return std::move(*refused);
    if (check) judged.push_back(Judged{std::move(values), std::move(check)});
  }
  // The rest once the call's text is read and before any check that reads
  // the machine's state (the run keeps that order): an answer about the
  // call's text is the same whatever it names, and an answer about the disk
  // would tell a refused object from a missing one.
  auto judge = [&]() -> std::optional<ToolError> {
    // Goes by the order of the declared refs, then of the values within each, and stops at the
    // first refusal.
    for (const auto& j : judged)
      for (const auto& value : j.values)
        if (auto refused = j.check(ctx, value)) return refused;
    return std::nullopt;
  };
  // The judge refers to locals of this call, so the run must not keep it past its return.
  return (*entry.run)(ctx, args, judge);
}

// An absent key, a null and a value of another type all come back empty, so a caller cannot tell
// them apart.
std::optional<std::string> arg_text(const Json& args, std::string_view key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<bool> arg_bool(const Json& args, std::string_view key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

std::optional<std::uint64_t> arg_u64(const Json& args, std::string_view key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  // A non-negative number built in code from a signed integer is stored as signed and needs this
  // second branch. Negative numbers and floating-point ones such as 5.0 come back empty.
  if (it->is_number_integer()) {
    auto v = it->get<std::int64_t>();
    if (v >= 0) return static_cast<std::uint64_t>(v);
  }
  return std::nullopt;
}

// With hi 100, a limit of 0 becomes 1 and 250 becomes 100. The fallback is returned unclamped, and
// hi must be at least 1 because std::clamp requires ordered bounds.
std::uint64_t limit_of(std::optional<std::uint32_t> limit, std::uint64_t fallback, std::uint64_t hi) {
  if (!limit) return fallback;
  return std::clamp<std::uint64_t>(*limit, 1, hi);
}

std::uint64_t clamped(std::optional<std::uint64_t> value, std::uint64_t fallback, std::uint64_t lo, std::uint64_t hi) {
  if (!value) return fallback;
  return std::clamp(*value, lo, hi);
}

std::optional<std::string> nonblank(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string t(text::trim(*value));
  if (t.empty()) return std::nullopt;
  return t;
}

bool scope_allows_local(const TokenScope& scope) { return scope_allows(scope, kLocalWorkspace); }

// An absent scope allows every workspace, while a scope that is present but empty allows none.
bool scope_allows(const TokenScope& scope, std::string_view workspace) {
  return !scope || scope->count(std::string(workspace)) > 0;
}

Result<const db::Database*, ToolError> tool_database(const ToolContext& ctx) {
  if (!ctx.db) return tool_error("数据库不可用");
  // The pointer is borrowed from the context and must not be deleted by the caller.
  return ctx.db.get();
}

std::string_view kind_word(ToolError::Kind kind) {
  switch (kind) {
    case ToolError::Kind::Error: return "error";
    case ToolError::Kind::NotFound: return "notfound";
    case ToolError::Kind::Denied: return "denied";
    case ToolError::Kind::Timeout: return "timeout";
    case ToolError::Kind::Blocked: return "blocked";
    case ToolError::Kind::Approval: return "approval";
    case ToolError::Kind::Unsupported: return "unsupported";
  }
  return "error";
}

// Merges kinds that call for the same answer, such as Gone with NotFound; a kind not named here
// becomes a plain Error.
ToolError::Kind tool_error_kind(AppError::Kind kind) {
  switch (kind) {
    case AppError::Kind::NotFound:
    case AppError::Kind::Gone: return ToolError::Kind::NotFound;
    case AppError::Kind::TimedOut: return ToolError::Kind::Timeout;
    case AppError::Kind::Refused:
    case AppError::Kind::AuthFailed: return ToolError::Kind::Denied;
    case AppError::Kind::Unsupported: return ToolError::Kind::Unsupported;
    default: return ToolError::Kind::Error;
  }
}

ToolError tool_error(FailureText message) { return ToolError{ToolError::Kind::Error, std::move(message)}; }

ToolError tool_error_of(const AppError& e) { return ToolError{tool_error_kind(e.kind()), e.text()}; }

ToolError storage_error(const AppError& e) { return tool_error_of(e); }

FailureText failure_text(std::string_view kind_word, const FailureText& message) {
  return "[" + std::string(kind_word) + "] " + message;
}

FailureText failure_text(const ToolError& e) { return failure_text(kind_word(e.kind), e.message); }

FailureText failure_text(const AppError& e) { return failure_text(tool_error_of(e)); }

// False means the context has no emitter, which is not a failure; an emitter that fails gives a
// ToolError.
Result<bool, ToolError> emit_sent(const ToolContext& ctx, const shell::SentEvent& sent) {
  if (!ctx.emit) return false;
  auto r = ctx.emit(sent);
  if (!r.ok()) return tool_error("emit 失败: " + r.error().text());
  return true;
}

// The full qualification reaches the base function; the bare name would find this one and recurse.
Json sorted_keys(Json value) { return ::brinvel::sorted_keys(value); }

// A missing database or a failed read of the setting counts as not allowed.
bool approval_bypass_allowed(const ToolContext& ctx) {
  if (!ctx.db) return false;
  auto allowed = db::read_setting(ctx.db->conn, kApprovalBypassSetting);
  return allowed.ok() && *allowed;
}

}  // namespace brinvel::mcp_tool
