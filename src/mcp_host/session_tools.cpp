// The session library tools: find sessions and projects, open a session in
// the main window, read a transcript by id or through a session reference.
#include <algorithm>

#include "agents/agent.h"
#include "base/casefold.h"
#include "base/encoding.h"
#include "base/env.h"
#include "base/json_access.h"
#include "base/path_arg.h"
#include "base/text.h"
#include "mcp_host/executor.h"
#include "mcp_host/session_tools.h"
#include "providers/claude_code/transcript_store.h"
#include "providers/registry.h"
#include "providers/session_commands.h"
#include "providers/store_common.h"
#include "providers/utils.h"
#include "sessions/claude_sessions.h"
#include "sessions/records.h"

namespace brinvel::mcp_host {

namespace {

using sessions::Session;

// The argument records of the tools below: what agents may pass.
struct LimitOnly {
  // recent_projects passes this to limit_of with 10 as the default and 100 as the cap.
  std::optional<std::uint32_t> limit;
  static constexpr const char* record_name = "LimitOnly";
  static constexpr auto fields = std::make_tuple(mcp_tool::arg("limit", &LimitOnly::limit, "默认 10。"));
};

struct ListSessionsArgs {
  std::optional<FolderPath> project_path;
  std::optional<std::string> model;
  std::optional<bool> favorited;
  std::optional<std::uint32_t> limit;
  static constexpr const char* record_name = "ListSessionsArgs";
  static constexpr auto fields = std::make_tuple(
      mcp_tool::arg("project_path", &ListSessionsArgs::project_path, "仅返回此项目路径下的会话；省略 = 不过滤。"),
      mcp_tool::arg("model", &ListSessionsArgs::model, "仅返回某模型（如 \"claude-sonnet-4-6\"）；省略 = 不过滤。"),
      mcp_tool::arg("favorited", &ListSessionsArgs::favorited, "仅返回收藏 (favorited=true)；省略 / false = 不过滤。"),
      mcp_tool::arg("limit", &ListSessionsArgs::limit, "最多返回多少条，默认 20，上限 200。"));
};

// The optional members here and in ResolveSessionRefArgs must keep the same names and types,
// because transcript_ask_of reads them from either record through one template.
struct ReadTranscriptArgs {
  std::string id;
  std::optional<std::uint32_t> page;
  std::optional<std::uint32_t> page_size;
  std::optional<std::string> grep;
  std::optional<std::uint32_t> max_chars;
  static constexpr const char* record_name = "ReadTranscriptArgs";
  static constexpr auto fields = std::make_tuple(
      mcp_tool::arg("id", &ReadTranscriptArgs::id, "会话 id（DB id，来自 list_sessions / search_sessions）。"),
      mcp_tool::arg("page", &ReadTranscriptArgs::page, "分页页码（从 1 开始），默认 1；grep 模式下忽略。"),
      mcp_tool::arg("page_size", &ReadTranscriptArgs::page_size, "每页对话条数，默认 20，上限 100。"),
      mcp_tool::arg("grep", &ReadTranscriptArgs::grep,
                    "只返含此关键词的对话条（不区分大小写）；传了即走 grep 模式（忽略分页）。"),
      mcp_tool::arg("max_chars", &ReadTranscriptArgs::max_chars,
                    "每条正文最大字符数，默认 1500，上限 8000；超长截断。"));
};

struct ResolveSessionRefArgs {
  std::string ref;
  std::optional<std::uint32_t> page;
  std::optional<std::uint32_t> page_size;
  std::optional<std::string> grep;
  std::optional<std::uint32_t> max_chars;
  static constexpr const char* record_name = "ResolveSessionRefArgs";
  static constexpr auto fields = std::make_tuple(
      mcp_tool::arg("ref", &ResolveSessionRefArgs::ref,
                    "会话标识符串（由 Brinvel 会话右键「复制标识符」生成，形如 brinvel-session://v1/...）。"),
      mcp_tool::arg("page", &ResolveSessionRefArgs::page, "分页页码（从 1 开始），默认 1；grep 模式下忽略。"),
      mcp_tool::arg("page_size", &ResolveSessionRefArgs::page_size, "每页对话条数，默认 20，上限 100。"),
      mcp_tool::arg("grep", &ResolveSessionRefArgs::grep,
                    "只返含此关键词的对话条（不区分大小写）；传了即走 grep 模式（忽略分页）。"),
      mcp_tool::arg("max_chars", &ResolveSessionRefArgs::max_chars,
                    "每条正文最大字符数，默认 1500，上限 8000；超长截断。"));
};

struct SearchSessionsArgs {
  std::string query;
  std::optional<std::uint32_t> limit;
  static constexpr const char* record_name = "SearchSessionsArgs";
  static constexpr auto fields =
      std::make_tuple(mcp_tool::arg("query", &SearchSessionsArgs::query,
                                    "全文关键词（按 title + 项目路径 + 最近一段对话 case-insensitive LIKE）"),
                      mcp_tool::arg("limit", &SearchSessionsArgs::limit, "最多返回多少条，默认 20，上限 100。"));
};

// Used for session references, where the refusal depends on the token's scope and not on a
// particular session. A single session out of scope is answered as not found instead.
constexpr const char* kOutOfScope = "该会话不在当前 token 的作用域内";
// What get_session, open_session and read_session_transcript name by "id".
constexpr const char* kSessionObject = "session";
// What resolve_session_ref reads: a session of this computer's library or
// another instance's store on this computer, so the local library must be
// in the scope whatever the reference names.
constexpr const char* kSessionReference = "session reference";
// The format version is part of the prefix, so a reference of another version fails the prefix
// test in parse_session_ref before its payload is decoded.
constexpr const char* kRefPrefix = "brinvel-session://v1/";

// Writes an absent value as JSON null, so the member is still present in the answer and callers
// need not tell a missing key from an empty one.
Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(); }

// Loads the list without regard to the token's scope. Callers must pass each session through
// session_in_scope before it reaches an answer, as search_sessions and resolve_session_ref do.
Result<std::vector<Session>, ToolError> all_sessions(const ToolContext& ctx) {
  if (!ctx.db) return tool_error("数据库不可用");
  auto list = sessions::db_list_sessions(*ctx.db);
  if (!list.ok()) return storage_error(list.error());
  return std::move(list).value();
}

// The three results differ: no value means no restriction, an empty set means nothing may match,
// and otherwise the scope's own set is handed on. Returning no value for a scope without "local"
// would lift the filter instead of closing it.
std::optional<std::set<std::string>> session_workspaces(const TokenScope& scope) {
  if (!scope) return std::nullopt;
  if (!scope_allows_local(scope)) return std::set<std::string>{};
  return *scope;
}

// The lookup shared by get_session, open_session and read_session_transcript,
// and the scope's check of their session (kSessionObject). A session in the
// trash is never found, and one outside the token's scope answers exactly as
// one that is not there: the answer tells nothing of other workspaces.
Result<Session, ToolError> session_by_id(const ToolContext& ctx, const std::string& id) {
  if (!ctx.db) return tool_error("数据库不可用");
  auto found = sessions::db_get_session(*ctx.db, id);
  // A storage failure keeps its own error, so a broken database is not mistaken for a session that
  // does not exist.
  if (!found.ok()) return storage_error(found.error());
  if (!*found || (*found)->deleted_at || !session_in_scope(ctx.scope, **found))
    return ToolError{ToolError::Kind::NotFound, "会话 " + id + " 不存在"};
  return std::move(**found);
}

ToolResult recent_projects(const ToolContext& ctx, const LimitOnly& a) {
  auto limit = mcp_tool::limit_of(a.limit, 10, 100);
  if (!ctx.db) return tool_error("数据库不可用");
  auto list = sessions::db_list_recent_projects(*ctx.db, kLocalWorkspace);
  if (!list.ok()) return storage_error(list.error());
  Json projects = Json::array();
  // Recent projects are the local library's too: a token without "local" sees none.
  if (!scope_allows_local(ctx.scope)) return Json{{"projects", projects}};
  for (const auto& p : *list) {
    // The limit is applied while copying, after the query has returned its rows, so the projects
    // kept are the first ones in the query's order.
    if (projects.size() >= limit) break;
    projects.push_back(Json{{"lastUsed", p.last_used}, {"path", p.path}, {"useCount", p.use_count}});
  }
  return Json{{"projects", projects}};
}

ToolResult list_sessions(const ToolContext& ctx, const ListSessionsArgs& a) {
  sessions::SessionFilter filter{text_of(a.project_path), a.model, a.favorited, session_workspaces(ctx.scope)};
  auto limit = mcp_tool::limit_of(a.limit, 20, 200);
  if (!ctx.db) return tool_error("数据库不可用");
  Json out = Json::array();
  // Tells the note below whether the caller's own row survived the filters and the limit; without
  // it the caller could not tell "not listed" from "not known".
  bool you_listed = false;
  // The library is the workspace "local": other scopes see none of it. The
  // filters and the limit run in the query, in the library's own order.
  if (scope_allows_local(ctx.scope)) {
    auto list = sessions::db_list_session_cards_matching(*ctx.db, filter, static_cast<std::int64_t>(limit));
    if (!list.ok()) return storage_error(list.error());
    // Rows are appended straight to the underlying array, so the space can be reserved once for
    // the whole listing.
    auto& rows = out.get_ref<Json::array_t&>();
    rows.reserve(list->size());
    for (auto& s : *list) {
      // Compared before s.id is moved into the row below; after the move the comparison would read
      // a moved-from string.
      bool you = ctx.caller_session_id && *ctx.caller_session_id == s.id;
      you_listed = you_listed || you;
      // Members appended in their order, each value moved in: an
      // initializer list would build and copy a pair per member.
      Json row = Json::object();
      auto& m = row.get_ref<Json::object_t&>();
      // One slot for each of the eight members below. They are appended without a lookup for
      // duplicates, so the names must stay distinct, and they are written in alphabetical order.
      m.reserve(8);
      m.emplace_back("favorite", s.is_favorite);
      m.emplace_back("id", std::move(s.id));
      m.emplace_back("isYou", you);
      m.emplace_back("model", std::move(s.model));
      m.emplace_back("projectPath", s.project_path ? Json(std::move(*s.project_path)) : Json());
      m.emplace_back("provider", std::move(s.provider_id));
      m.emplace_back("status", std::move(s.status));
      m.emplace_back("title", std::move(s.title));
      rows.push_back(std::move(row));
    }
  }
  // Three cases: the caller's identity is unknown, it is known but its row was left out, or its
  // row is in the list. In the second case yourSessionId still carries the id.
  std::string note =
      !ctx.caller_session_id
          ? "isYou 全是 false：本次调用没带上发起会话身份（多半是 CLI 不由 Brinvel 启动）。"
          : (!you_listed ? "你自己那条不在上面的列表里（被过滤条件或 limit 挡掉了）—— 用 yourSessionId 字段。"
                         : "isYou=true 的那条就是你自己。要唤醒自己时用它，不必再按标题猜。");
  // Set member by member: an initializer list would copy the whole listing.
  Json result = Json::object();
  result["note"] = std::move(note);
  result["sessions"] = std::move(out);
  result["yourSessionId"] = opt(ctx.caller_session_id);
  return result;
}

ToolResult get_session(const ToolContext& ctx, const mcp_tool::IdOnly& a) {
  // TRY_ASSIGN leaves the function with the lookup's error, so below this point the session
  // exists, is not in the trash and lies within the scope.
  TRY_ASSIGN(auto s, session_by_id(ctx, a.id));
  return Json{{"color", opt(s.color)},
              {"effort", opt(s.effort)},
              {"favorite", s.is_favorite},
              {"hasMemory", s.has_memory},
              {"id", s.id},
              {"lastMessage", opt(s.last_message)},
              {"model", s.model},
              {"projectPath", opt(s.project_path)},
              {"provider", s.provider_id},
              {"status", s.status},
              {"title", s.title}};
}

ToolResult open_session(const ToolContext& ctx, const mcp_tool::IdOnly& a) {
  TRY_ASSIGN(auto s, session_by_id(ctx, a.id));
  // The event goes out after the lookup has succeeded, so no window is asked to open a session the
  // token may not see. A false result is not an error: the answer then says that the interface is
  // not ready.
  TRY_ASSIGN(bool opened, emit_event(ctx, mcp_tool::kOpenSessionInMain, {s.id}));
  return Json{{"id", s.id},
              {"note", opened ? "已请求 Brinvel 主窗口打开该会话（已有 tab 则切换，否则新建 tab 并启动 CLI）。"
                              : "主应用 UI 未就绪，无法打开（此能力仅在 Brinvel App 运行时可用）。"},
              {"opened", opened},
              {"title", s.title}};
}

ToolResult search_sessions(const ToolContext& ctx, const SearchSessionsArgs& a) {
  std::string trimmed(text::trim(a.query));
  // Blank input returns before the database is touched. An empty needle would be found at position
  // 0 of every title and so match the whole library.
  if (trimmed.empty()) return Json{{"sessions", Json::array()}};
  auto limit = mcp_tool::limit_of(a.limit, 20, 100);
  // Folded once here; each candidate text is folded in the loop, so both sides are compared in the
  // same form.
  std::string needle = text::fold_case(trimmed);
  TRY_ASSIGN(auto list, all_sessions(ctx));
  Json hits = Json::array();
  if (scope_allows_local(ctx.scope)) {
    for (const auto& s : list) {
      // Counts hits, not sessions looked at: with a limit of 20 the scan goes on until 20 match or
      // the list ends.
      if (hits.size() >= limit) break;
      if (!session_in_scope(ctx.scope, s)) continue;
      auto contains = [&](const std::string& t) { return text::fold_case(t).find(needle) != std::string::npos; };
      bool match = contains(s.title) || (s.project_path && contains(*s.project_path)) ||
                   (s.last_message && contains(*s.last_message));
      if (!match) continue;
      // The title is tried first and the last message second. A session that matched through its
      // project path alone gets a null snippet.
      auto snippet = snippet_around(s.title, needle);
      if (!snippet && s.last_message) snippet = snippet_around(*s.last_message, needle);
      hits.push_back(Json{{"id", s.id},
                          {"model", s.model},
                          {"projectPath", opt(s.project_path)},
                          {"snippet", opt(snippet)},
                          {"title", s.title}});
    }
  }
  return Json{{"query", trimmed}, {"sessions", hits}};
}

// ---- transcripts ---------------------------------------------------------------

constexpr const char* kPageNote =
    "正文按对话条截断（每条≤maxChars，tool_use/result 已折叠）。翻页用 page=N；找特定内容用 grep=关键词。读正文较费 token —— "
    "先用 list_memories / search_sessions 定位后再针对性读。";

// Adds the paging members behind those already in the object, which is why callers pass the result
// through sorted_keys. The page number and size are echoed in grep mode too, although they had no
// part in the selection there.
void put_page(Json& out, const TranscriptOptions& o, const TranscriptPage& page) {
  out["hasMore"] = page.has_more;
  out["matched"] = page.matched;
  out["messages"] = page.messages;
  out["mode"] = o.grep ? "grep" : "page";
  out["page"] = o.page;
  out["pageSize"] = o.page_size;
  out["totalMessages"] = page.total;
}

// The conversation of a library session, read as the library reads it: a
// Claude Code session across its /clear chain (and the archive of
// transcripts gone), every other agent's session through its provider.
Result<std::vector<TranscriptMessage>, ToolError> session_transcript(const ToolContext& ctx, const Session& s) {
  std::vector<TranscriptMessage> out;
  // Both optionals are dereferenced unchecked here, and so is ctx.db below. Callers must first
  // rule out a session without a project path or CLI id, and must have obtained the session
  // through a lookup that tests the database.
  const std::string& project = *s.project_path;
  const std::string& ref = *s.claude_session_id;
  // A session with no provider recorded is read as a Claude Code one.
  if (s.provider_id.empty() || s.provider_id == agents::kClaude.id) {
    auto messages = sessions::read_conversation_local(*ctx.db, project, ref);
    if (!messages.ok()) return tool_error_of(messages.error());
    for (const auto& m : *messages) add_transcript_message(out, m.role, m.content);
    return out;
  }
  std::shared_ptr<const providers::ProviderRegistry> registry = ctx.service<providers::ProviderRegistry>();
  // When the context offers no registry, one is built for this call and released with it.
  if (!registry) registry = providers::build_provider_registry();
  auto messages = providers::read_provider_messages(*registry, s.provider_id, ref, project);
  if (!messages.ok()) return tool_error_of(messages.error());
  for (const auto& m : *messages) add_transcript_message(out, m.role, m.content);
  return out;
}

// What a transcript record asks of the page.
template <class A>
TranscriptAsk transcript_ask_of(const A& a) {
  // Carries the raw, optional values over; defaults and bounds are applied later by
  // transcript_options.
  return {.page = a.page, .page_size = a.page_size, .max_chars = a.max_chars, .grep = a.grep};
}

ToolResult read_session_transcript(const ToolContext& ctx, const ReadTranscriptArgs& a) {
  TRY_ASSIGN(auto s, session_by_id(ctx, a.id));
  auto options = transcript_options(transcript_ask_of(a));
  // A session that was never started is a normal case, so it is answered with an empty list and a
  // note instead of an error. This must come before session_transcript, which relies on both
  // values being present.
  if (!s.project_path || !s.claude_session_id)
    return Json{{"messages", Json::array()},
                {"note", "该会话没有 CLI 正文记录（未启动过 / 历史未落盘）。"},
                {"sessionId", s.id},
                {"title", s.title},
                {"totalMessages", 0}};
  TRY_ASSIGN(auto messages, session_transcript(ctx, s));
  Json out = Json{{"note", kPageNote}, {"sessionId", s.id}, {"title", s.title}};
  // The page is cut from the full conversation, which is read again on each call; asking for a
  // smaller page shortens the answer but not the reading.
  put_page(out, options, build_transcript_page(messages, options));
  return sorted_keys(std::move(out));
}

// The decoded payload of a reference, still unchecked input. In particular cfg names a directory
// chosen by whoever wrote the reference and must pass checked_config_dir before anything is read
// from it.
struct SessionRef {
  std::string cfg, provider = std::string(agents::kClaude.id), title = "(无标题)";
  std::optional<std::string> project, claude_id, id;
};

Result<SessionRef, ToolError> parse_session_ref(const std::string& raw) {
  std::string ref(text::trim(raw));
  // Searching backwards from position 0 can match at the very start only, so this is a plain
  // starts-with test. The reference was trimmed first, since pasted text often carries spaces or a
  // line break.
  if (ref.rfind(kRefPrefix, 0) != 0)
    return tool_error("ref 格式不对：应为 brinvel-session://v1/ 开头的会话标识符");
  std::string payload = ref.substr(std::string(kRefPrefix).size());
  // Unpadded only: the decoder would take "=" as well.
  auto bytes = payload.find('=') == std::string::npos ? encoding::base64url_decode(payload) : std::nullopt;
  if (!bytes) return tool_error("ref 载荷 base64 解码失败");
  auto doc = parse_json(*bytes);
  if (!doc.ok()) return tool_error("ref 载荷不是合法 JSON: " + doc.error().text());
  SessionRef r;
  const Json& j = *doc;
  // Hides the outer text_of used by list_sessions within this function. A member that is missing
  // does not fail the parse: cfg becomes empty, which checked_config_dir refuses, and a missing
  // project or CLI id is reported by resolve_session_ref once it needs them.
  auto text_of = [&](const char* key) { return string_member(j, key); };
  r.cfg = text_of("cfg").value_or("");
  r.project = text_of("p");
  r.claude_id = text_of("c");
  r.provider = text_of("provider").value_or(std::string(agents::kDefaultAgent.id));
  r.id = text_of("id");
  r.title = text_of("t").value_or("(无标题)");
  return r;
}

// The local library is tried first and wins if it has the session. Otherwise the source instance's
// files are read directly, which works for Claude Code sessions alone and after the checks on
// session id and directory have passed. Both paths end in the same paging code.
ToolResult resolve_session_ref(const ToolContext& ctx, const ResolveSessionRefArgs& a) {
  TRY_ASSIGN(auto ref, parse_session_ref(a.ref));
  auto options = transcript_options(transcript_ask_of(a));
  TRY_ASSIGN(auto list, all_sessions(ctx));
  // A session outside the scope is not this instance's to the token.
  auto it = std::find_if(list.begin(), list.end(), [&](const Session& s) {
    // Either id is enough. The CLI id can match even when the reference comes from an instance
    // with a different database; if the two ids point at different sessions, the one listed first
    // is taken.
    return session_in_scope(ctx.scope, s) &&
           ((ref.claude_id && s.claude_session_id == *ref.claude_id) || (ref.id && s.id == *ref.id));
  });
  bool found = it != list.end();
  if (found) {
    const Session& s = *it;
    if (!s.project_path || !s.claude_session_id)
      return Json{{"found", true},
                  {"id", s.id},
                  {"messages", Json::array()},
                  {"note", "本实例已有该会话，但没有 CLI 正文记录（未启动过 / 历史未落盘）。可用 open_session 拉起。"},
                  {"origin", "local"},
                  {"title", s.title},
                  {"totalMessages", 0}};
    TRY_ASSIGN(auto messages, session_transcript(ctx, s));
    Json out = Json{{"claudeSessionId", *s.claude_session_id},
                    {"found", true},
                    {"id", s.id},
                    {"note", "该会话在本实例已存在：可直接 open_session(id) 在本应用拉起继续。正文已分页，翻页用 page=N、找内容用 grep。"},
                    {"origin", "local"},
                    {"projectPath", *s.project_path},
                    {"title", s.title}};
    put_page(out, options, build_transcript_page(messages, options));
    return sorted_keys(std::move(out));
  }
  // Tested after the local lookup on purpose: a reference to another agent's session still
  // resolves when this library holds it, and only the cross-instance reading is limited to one
  // provider.
  if (ref.provider != agents::kClaude.id) {
    return Json{{"found", false},
                {"id", Json()},
                {"messages", Json::array()},
                {"note", "暂只支持跨实例读取 claude-code 会话的正文（该引用 provider=" + ref.provider + "）。本实例没有这条会话。"},
                {"origin", "remote-instance"},
                {"title", ref.title},
                {"totalMessages", 0}};
  }
  if (!ref.project || !ref.claude_id) return tool_error("引用缺少 项目路径 / 会话 id，无法读取正文");
  // The session part names one file of the other instance's store: a plain name only.
  if (!providers::is_safe_session_id(*ref.claude_id))
    return ToolError{ToolError::Kind::Denied, providers::unsafe_session_id_error(*ref.claude_id).text()};
  // From here on the checked, canonical path is used and not ref.cfg, which serves the refusal
  // text alone.
  auto cfg = checked_config_dir(ref.cfg);
  if (!cfg) return ToolError{ToolError::Kind::Denied, "引用中的配置目录不在允许范围内，已拒绝读取: " + ref.cfg};
  auto records = providers::claude::find_claude_session_jsonl(*cfg, *ref.project, *ref.claude_id);
  if (!records.ok()) return tool_error_of(records.error());
  std::vector<TranscriptMessage> messages;
  for (const auto& m : providers::claude::chain_messages_from_records(*records))
    add_transcript_message(messages, m.role, m.content);
  // Here "found" is false although messages follow: it speaks of this instance's library. The id
  // is the one from the reference and may mean nothing to open_session here.
  Json out = Json{{"claudeSessionId", *ref.claude_id},
                  {"found", false},
                  {"id", opt(ref.id)},
                  {"note", "跨实例引用：已直读源实例（dev/prod 中的另一个）的 CLI 正文 —— 本实例 DB 无此会话，故 "
                           "open_session 不可用。要在本实例接着聊，把读到的历史作为上下文在新会话里继续。"},
                  {"origin", "remote-instance"},
                  {"projectPath", *ref.project},
                  {"title", ref.title}};
  put_page(out, options, build_transcript_page(messages, options));
  return sorted_keys(std::move(out));
}

// The nearest character start at or before (after) `pos`.
std::size_t back_to_boundary(const std::string& s, std::size_t pos) {
  while (pos > 0 && pos < s.size() && (static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80) --pos;
  // A position equal to the size is returned unmoved, since there is no byte to inspect. For the
  // two bytes C3 A9, position 1 is a continuation byte (A9 & C0 is 80) and moves back to 0.
  return pos;
}
// Continuation bytes have the form 10xxxxxx. In E4 BD A0, a single character, position 1 moves on
// to 3, so a cut there keeps the character whole instead of leaving broken UTF-8.
std::size_t forward_to_boundary(const std::string& s, std::size_t pos) {
  while (pos < s.size() && (static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80) ++pos;
  return pos;
}

}  // namespace

// Two conditions must hold: the scope admits "local", and it admits the session's own workspace. A
// scope of {"a"} therefore refuses even a session of workspace "a". An empty workspace id counts
// as "local".
bool session_in_scope(const TokenScope& scope, const sessions::Session& s) {
  return scope_allows_local(scope) &&
         scope_allows(scope, s.workspace_id.empty() ? std::string_view(kLocalWorkspace) : std::string_view(s.workspace_id));
}

// The needle must already be folded; it is compared as given. For 200 ASCII bytes with a 5-byte
// needle at 100, the cut runs from 60 to 145 with an ellipsis on both sides.
std::optional<std::string> snippet_around(const std::string& text, const std::string& lower_needle) {
  if (lower_needle.empty()) return std::nullopt;
  // The fold keeps every character's length, so a position in the folded
  // text is the same position in the original.
  auto pos = text::fold_case(text).find(lower_needle);
  if (pos == std::string::npos) return std::nullopt;
  // The test keeps the unsigned subtraction from wrapping: a hit at 30 starts the snippet at 0.
  // The 40 counts bytes, hence the move to a character boundary, which can widen the snippet by a
  // few bytes.
  std::size_t start = pos >= 40 ? back_to_boundary(text, pos - 40) : 0;
  std::size_t end = forward_to_boundary(text, std::min(text.size(), pos + lower_needle.size() + 40));
  std::string out;
  if (start > 0) out += "…";
  out += text.substr(start, end - start);
  if (end < text.size()) out += "…";
  return out;
}

TranscriptOptions transcript_options(const TranscriptAsk& ask) {
  TranscriptOptions o;
  // Page 0 becomes 1, which build_transcript_page relies on when it subtracts 1. Likewise a page
  // size of 0 becomes 1 and so cannot cause a division by zero there; 500 becomes 100, and a
  // max_chars of 50 becomes 100.
  o.page = std::max<std::uint64_t>(ask.page.value_or(1), 1);
  o.page_size = std::clamp<std::uint64_t>(ask.page_size.value_or(20), 1, 100);
  o.max_chars = std::clamp<std::uint64_t>(ask.max_chars.value_or(1500), 100, 8000);
  if (const auto& g = ask.grep) {
    auto lower = text::fold_case(*g);
    // A blank keyword leaves grep unset, so the request falls back to paging. Trimming serves the
    // test alone: the folded text is stored with its outer spaces, and they take part in the
    // match.
    if (!text::trim(lower).empty()) o.grep = lower;
  }
  return o;
}

void add_transcript_message(std::vector<TranscriptMessage>& out, std::string_view role, std::string_view text) {
  auto trimmed = text::trim(text);
  // Blank messages are dropped before numbering, so the numbers stay without gaps: "hi", "  ",
  // "ok" gives entries 0 and 1.
  if (trimmed.empty()) return;
  // The index is the size before the push, which equals the entry's position in the vector. The
  // role "human" is renamed to "user"; other roles pass through unchanged.
  out.push_back(TranscriptMessage{role == "human" ? std::string("user") : std::string(role), out.size(),
                                  std::string(trimmed)});
}

TranscriptPage build_transcript_page(const std::vector<TranscriptMessage>& all, const TranscriptOptions& o) {
  TranscriptPage page;
  page.total = all.size();
  // Points into the caller's vector, which stays unchanged during the call, so long texts are not
  // copied before they are shortened.
  std::vector<const TranscriptMessage*> selected;
  // Grep takes each match in the whole transcript and ignores page and page_size. The search runs
  // on the full text, so a keyword may lie in the part that is cut off below.
  if (o.grep) {
    for (const auto& m : all)
      if (text::fold_case(m.text).find(*o.grep) != std::string::npos) selected.push_back(&m);
  } else {
    // Saturating: a page number past every transcript selects nothing.
    std::uint64_t start = o.page - 1 > UINT64_MAX / o.page_size ? UINT64_MAX : o.page_size * (o.page - 1);
    // With 45 messages and a page size of 20, page 3 starts at 40 and takes the last five. The
    // saturated start is past the end, so the loop does not run.
    for (std::uint64_t i = start; i < all.size() && selected.size() < o.page_size; ++i) selected.push_back(&all[i]);
    // Compares the end of this page with the total: for 45 messages, page 2 gives 40 < 45 and
    // there is more, page 3 gives 60 and there is not. The division first rules out a product that
    // would wrap to a small number and claim more pages.
    page.has_more = (o.page > UINT64_MAX / o.page_size ? false : o.page_size * o.page < all.size());
  }
  for (const auto* m : selected) {
    // Length is counted in characters, not bytes, so Chinese text gets the same allowance as
    // English and no character is split. The truncation mark comes on top of max_chars.
    std::string t = providers::char_count(m->text) > o.max_chars
                        ? std::string(providers::take_chars(m->text, o.max_chars)) + "…[已截断]"
                        : m->text;
    // The number sent is the position in the whole transcript, not in the page, so a grep hit can
    // be located: with a page size of 20, entry 45 is on page 3.
    page.messages.push_back(Json{{"i", m->i}, {"role", m->role}, {"text", t}});
  }
  page.matched = selected.size();
  return page;
}

// Returns the canonical form of a directory inside the home whose name starts like an agent's
// configuration directory, or nothing. Callers should read through the returned path, because the
// checks were made on it and not on the text passed in.
std::optional<stdfs::path> checked_config_dir(const std::string& cfg) {
  if (cfg.empty()) return std::nullopt;
  auto home = env::home_dir();
  if (!home || home->empty()) return std::nullopt;
  stdfs::path p(cfg);
  if (!p.is_absolute()) return std::nullopt;
  // A path with ".." is refused outright, even where it would resolve to a place inside the home.
  for (const auto& part : p)
    if (part == "..") return std::nullopt;
  // Canonical forms, so a link inside the home cannot point the read elsewhere.
  std::error_code ec;
  auto canon_home = stdfs::weakly_canonical(*home, ec);
  if (ec) return std::nullopt;
  // The weak form also accepts a path whose last parts do not exist, so a missing directory is not
  // an error here; it shows up when the transcript is looked for.
  auto canon = stdfs::weakly_canonical(p, ec);
  if (ec) return std::nullopt;
  // Compared part by part and not as text: with the home /home/dev, the path /home/dev2/.claude
  // shares the text prefix but differs in its second name and is refused.
  auto h = canon_home.begin();
  auto c = canon.begin();
  for (; h != canon_home.end(); ++h, ++c)
    if (c == canon.end() || *c != *h) return std::nullopt;
  if (c == canon.end()) return std::nullopt;  // the home itself
  // Only the last part is tested, and by prefix: .claude-work passes, while .claude/projects ends
  // in "projects" and is refused. The name is taken from the canonical path, so a link is judged
  // by its target.
  auto last = canon.filename().string();
  if (last.rfind(".claude", 0) != 0 && last.rfind(".codex", 0) != 0 && last.rfind(".gemini", 0) != 0)
    return std::nullopt;
  return canon;
}

// Each tool ties its argument record to its handler. The kinds named through refers for "id" and
// "ref" must be the same constants the checks at the end are registered under.
void register_session_tools(ToolRegistry& registry) {
  registry.add(mcp_tool::tool<LimitOnly>("recent_projects",
                                         "列最近打开过的项目（按 last_used DESC）。返回 { projects: [{path, lastUsed, "
                                         "useCount}] }。用户说「最近开的项目 / 我那个 X 项目」时优先用这个找索引。"),
               recent_projects);
  registry.add(
      mcp_tool::tool<ListSessionsArgs>(
          "list_sessions",
          "列会话头部信息（不含完整对话历史，省 token）。可按 project_path / model / favorited 过滤。返回 { sessions: "
          "[{id, title, projectPath, model, provider, favorite, status, isYou}], yourSessionId, note }。拿到 id 后再用 "
          "get_session 取详情。\n\n🔴 **isYou=true 的那条就是你自己**，yourSessionId "
          "也直接给出（哪怕它被过滤条件挡在列表外）。需要自己的会话 id "
          "时用这两个字段，**不要按标题或项目路径去猜**——猜错的代价是把 watcher "
          "挂到别人身上，然后静默等到超时。（若两者都为空/false，说明你的 CLI 不是由 Brinvel 启动的，拿不到身份。）")
          .refers("project_path", mcp_tool::kListFilter),
      list_sessions);
  registry.add(mcp_tool::tool<mcp_tool::IdOnly>(
                   "get_session",
                   "取单条会话的详情（id + title + projectPath + model + provider + favorite + status + lastMessage + "
                   "color + hasMemory + effort）。不含完整对话历史 —— 那是另一个工具（暂未暴露，可按需追加）。")
                   .refers("id", kSessionObject),
               get_session);
  registry.add(mcp_tool::tool<SearchSessionsArgs>(
                   "search_sessions",
                   "全文搜会话（按 title + 项目路径 + lastMessage case-insensitive substring）。返回 { sessions: [{id, "
                   "title, projectPath, model, snippet}] }，snippet 含命中位置前后 80 字符。"),
               search_sessions);
  registry.add(
      mcp_tool::tool<mcp_tool::IdOnly>(
          "open_session",
          "让 Brinvel 主窗口打开/恢复指定会话（按 id）。改动型操作：会在 Brinvel 桌面 App "
          "里把该会话切到前台（已有标签页则切换，否则新建标签页并启动 CLI）。先用 list_sessions / search_sessions 拿到 "
          "id 再调。返回 { opened, id, title, note }；opened=false 表示 Brinvel 主窗口当前未运行。")
          .refers("id", kSessionObject),
      open_session);
  registry.add(mcp_tool::tool<ReadTranscriptArgs>(
                   "read_session_transcript",
                   "读某个历史会话的对话正文（只读，用于回忆「以前怎么解决的」）。token 友好：每条按 maxChars "
                   "截断、tool_use/result 已折叠，默认分页（page/pageSize），传 grep 则只返含该关键词的对话条。⚠️ "
                   "读正文比 list_memories/search_sessions 费 token —— 先用那两个定位到具体会话 id 再来读。返回 { "
                   "sessionId, title, totalMessages, mode, page, matched, hasMore, messages:[{i,role,text}], note }。")
                   .refers("id", kSessionObject),
               read_session_transcript);
  registry.add(
      mcp_tool::tool<ResolveSessionRefArgs>(
          "resolve_session_ref",
          "解析一段「会话标识符」(brinvel-session://… ，由 Brinvel 会话右键『复制标识符』生成) 并读取该会话的对话正文 "
          "—— 即使它来自另一个 Brinvel 实例（开发版↔正式版，两者 DB 不互通）。当用户把这种串贴给你、或说『继续这个会话 "
          "/ 接着这个会话聊 / 我在另一个 Brinvel 里聊到一半』时调用。返回 { origin(local=本实例已有 / "
          "remote-instance=跨实例直读), found, id, title, projectPath, totalMessages, messages:[{i,role,text}], "
          "hasMore, note }；origin=local 时可再用 open_session(id) 在本应用拉起。token 友好：分页(page/pageSize) + "
          "grep + maxChars 截断，与 read_session_transcript 一致。")
          .refers("ref", kSessionReference),
      resolve_session_ref);
  // No reference is parsed here: the scope alone decides, because resolving one searches the local
  // library first whatever it names.
  registry.objects_by_scope(kSessionReference, [](const ToolContext& ctx) -> std::optional<ToolError> {
    if (scope_allows_local(ctx.scope)) return std::nullopt;
    return ToolError{ToolError::Kind::Denied, kOutOfScope};
  });
  // Goes through the same lookup as the tools, so a session that is missing, in the trash or out
  // of scope is refused here in the same words. The session found is discarded, and the handlers
  // look it up again themselves.
  registry.objects(kSessionObject, [](const ToolContext& ctx, const std::string& id) -> std::optional<ToolError> {
    auto found = session_by_id(ctx, id);
    if (found.ok()) return std::nullopt;
    return std::move(found).error();
  });
}

}  // namespace brinvel::mcp_host
