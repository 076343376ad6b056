// What the workbench knows outside any single project: snippets, the
// dashboard, and the Markdown resources of the MCP server. (The token
// statistics, the API profiles and the project memories answer from their
// own folders.)
#include <algorithm>

#include "base/encoding.h"
#include "base/json_access.h"
#include "base/log.h"
#include "base/text.h"
#include "base/text_arg.h"
#include "base/uuid.h"
#include "database/dashboard.h"
#include "mcp_host/executor.h"
#include "mcp_host/knowledge_tools.h"
#include "mcp_host/session_tools.h"
#include "sessions/records.h"

namespace brinvel::mcp_host {

namespace {

constexpr const char* kServicesLog = "brinvel_lib::services::mcp_host";
// parse_resource_uri strips this same prefix again. The dashboard entry in list_resources spells
// it out in its own literal, so a change here has to be made there too.
constexpr const char* kUriPrefix = "brinvel://";

using sessions::Snippet;

// The argument records of the tools below: what agents may pass.
struct ListSnippetsArgs {
  // Compared as a whole and case-sensitively in list_snippets, so "Prompt" does not match a
  // snippet filed under "prompt".
  std::optional<std::string> category;
  std::optional<std::uint32_t> limit;
  static constexpr const char* record_name = "ListSnippetsArgs";
  static constexpr auto fields =
      std::make_tuple(mcp_tool::arg("category", &ListSnippetsArgs::category, "按 category 过滤；省略 = 不过滤。"),
                      mcp_tool::arg("limit", &ListSnippetsArgs::limit, "默认 50。"));
};

// Only the title and the content have no optional type; save_snippet fills in a default for each
// of the other three when it is omitted.
struct SaveSnippetArgs {
  NonBlank title;
  std::string content;
  std::optional<std::string> category;
  std::optional<bool> is_template;
  // Passed on to storage as given, without a look at is_template; omitted means an empty list.
  std::optional<std::vector<std::string>> variables;
  static constexpr const char* record_name = "SaveSnippetArgs";
  static constexpr auto fields = std::make_tuple(
      mcp_tool::arg("title", &SaveSnippetArgs::title, "snippet 显示标题，必填。"),
      mcp_tool::arg("content", &SaveSnippetArgs::content, "snippet 内容正文（模板/Prompt 文本），必填。"),
      mcp_tool::arg("category", &SaveSnippetArgs::category, "分类标签；省略 = \"default\"。"),
      mcp_tool::arg("is_template", &SaveSnippetArgs::is_template, "是否为模板（含变量占位）；默认 false。"),
      mcp_tool::arg("variables", &SaveSnippetArgs::variables, "变量名列表（仅 is_template=true 时有意义）。"));
};

// Lends the context's database: the pointer is valid only as long as the context keeps its own, so
// handlers use it within the call and do not store it. With no database the tool answers an error,
// which TRY_ASSIGN in each handler passes straight on.
Result<const db::Database*, ToolError> database(const ToolContext& ctx) {
  if (!ctx.db) return tool_error("数据库不可用");
  return ctx.db.get();
}

// A snippet as the tools answer it; the list leaves the content out.
Json snippet_json(const Snippet& s, bool with_content) {
  Json j = Json{{"category", s.category}, {"id", s.id},           {"isTemplate", s.is_template},
                {"title", s.title},       {"useCount", s.use_count}, {"variables", s.variables}};
  if (with_content) j["content"] = s.content;
  // The content is added after the other keys, so the sort comes last; it places "content" between
  // "category" and "id".
  return sorted_keys(std::move(j));
}

// Shared by the list_snippets tool and the resource list, so both show the same order.
Result<std::vector<Snippet>, ToolError> snippets_by_use(const db::Database& db) {
  auto list = sessions::db_list_snippets(db);
  if (!list.ok()) return storage_error(list.error());
  auto v = std::move(list).value();
  // Stable, so snippets used equally often keep the order storage returned them in: counts 3, 5, 3
  // become 5, 3, 3 with the earlier 3 still first.
  std::stable_sort(v.begin(), v.end(), [](const Snippet& a, const Snippet& b) { return a.use_count > b.use_count; });
  return v;
}

ToolResult list_snippets(const ToolContext& ctx, const ListSnippetsArgs& a) {
  TRY_ASSIGN(auto db, database(ctx));
  const auto& category = a.category;
  auto limit = mcp_tool::limit_of(a.limit, 50, 500);
  TRY_ASSIGN(auto all, snippets_by_use(*db));
  Json out = Json::array();
  for (const auto& s : all) {
    // The limit counts snippets kept, not snippets looked at. With limit 2, filter "a" and
    // categories a, b, a, a, the first and third are returned and the loop stops at the fourth.
    // Because the list is already sorted, a short limit keeps the most used ones.
    if (out.size() >= limit) break;
    if (category && s.category != *category) continue;
    out.push_back(snippet_json(s, false));
  }
  return Json{{"snippets", out}};
}

ToolResult get_snippet(const ToolContext& ctx, const mcp_tool::IdOnly& a) {
  const std::string& id = a.id;
  TRY_ASSIGN(auto db, database(ctx));
  // Looks the id up by walking the whole list, so order does not matter here and the plain storage
  // call is enough.
  auto list = sessions::db_list_snippets(*db);
  if (!list.ok()) return storage_error(list.error());
  for (const auto& s : *list)
    if (s.id == id) return snippet_json(s, true);
  return ToolError{ToolError::Kind::NotFound, "snippet " + id + " 不存在"};
}

ToolResult save_snippet(const ToolContext& ctx, const SaveSnippetArgs& a) {
  // The trimmed title is both what is stored and what the answer reports; the content is left
  // exactly as passed.
  std::string trimmed(text::trim(a.title.value));
  TRY_ASSIGN(auto db, database(ctx));
  sessions::CreateSnippetInput in;
  in.title = trimmed;
  in.content = a.content;
  in.category = a.category.value_or("default");
  in.is_template = a.is_template.value_or(false);
  in.variables = a.variables.value_or(std::vector<std::string>{});
  // A fresh id on every call: saving the same title twice asks storage for a second snippet and
  // does not change the first.
  std::string id = uuid::new_v4();
  auto r = sessions::db_create_snippet(*db, id, in);
  if (!r.ok()) return storage_error(r.error());
  // in.category was filled by value_or above, so it holds a value here even when the caller gave
  // none, and the answer shows the category really used.
  return Json{{"category", *in.category}, {"id", id}, {"saved", true}, {"title", trimmed}};
}

ToolResult dashboard_summary(const ToolContext& ctx, const mcp_tool::NoArgs&) {
  TRY_ASSIGN(auto db, database(ctx));
  auto d = db::query_dashboard_stats(*db);
  if (!d.ok()) return storage_error(d.error());
  Json top = Json::array();
  for (const auto& p : d->top_projects)
    top.push_back(Json{{"lastUsed", p.last_used}, {"path", p.path}, {"useCount", p.use_count}});
  // topSnippetTitle is sent as null when there is none, so the set of keys stays the same for a
  // client reading it.
  return Json{{"activeSessions", d->active_sessions},
              {"monthSessions", d->month_sessions},
              {"streakDays", d->streak_days},
              {"todaySessions", d->today_sessions},
              {"topProjects", top},
              {"topSnippetTitle", d->top_snippet_title ? Json(*d->top_snippet_title) : Json()},
              {"totalSessions", d->total_sessions},
              {"totalSnippets", d->total_snippets},
              {"weekSessions", d->week_sessions}};
}

// ---- resources -------------------------------------------------------------------

std::string short_project_name(std::string path) {
  // Backslashes become slashes first so that Windows paths split too. The last two non-empty parts
  // are kept: "C:\work\app" gives "work/app" and "/srv/code/app/" gives "code/app". With fewer
  // than two parts there is nothing to shorten, so "/app" comes back as it is.
  std::replace(path.begin(), path.end(), '\\', '/');
  std::vector<std::string> parts;
  // Leading, trailing and doubled slashes produce empty parts; dropping them keeps a trailing
  // slash from making the name end in nothing.
  for (auto part : text::split(path, '/'))
    if (!part.empty()) parts.emplace_back(part);
  if (parts.size() < 2) return path;
  return parts[parts.size() - 2] + "/" + parts.back();
}

ToolResult list_resources(const ToolContext& ctx, const Json&) {
  // Filled section by section in a fixed order: dashboard, projects, sessions, snippets. A section
  // whose query fails is left out and the others are still answered, so a short list does not
  // prove that the library is empty.
  Json out = Json::array();
  auto resource = [&](std::string uri, std::string name, std::string description) {
    out.push_back(Json{{"description", std::move(description)},
                       {"mimeType", "text/markdown"},
                       {"name", std::move(name)},
                       {"uri", std::move(uri)}});
  };
  // The same scope rule as the session tools: only a token that may read the
  // local library sees its dashboard (its top projects and snippet), projects,
  // sessions and snippets.
  if (!scope_allows_local(ctx.scope)) return Json{{"resources", out}};
  resource("brinvel://dashboard", "Dashboard 总览", "当前账号 / 今日费用 / 本周/月统计 / 连续使用天数");
  // The dashboard is listed even without a database; reading it then answers the database error.
  if (!ctx.db) return Json{{"resources", out}};
  if (auto projects = sessions::db_list_recent_projects(*ctx.db, kLocalWorkspace); projects.ok()) {
    std::size_t n = 0;
    for (const auto& p : *projects) {
      if (n++ >= 30) break;
      // A path usually contains slashes, and the id is whatever follows the first slash after the
      // kind. Encoding it keeps the path in one piece; read_resource decodes it again and looks
      // for the identical path.
      resource(kUriPrefix + std::string("project/") + encoding::base64url_encode(p.path),
               "project: " + short_project_name(p.path),
               "最近使用 " + p.last_used + " · 使用次数 " + std::to_string(p.use_count));
    }
  }
  if (auto list = sessions::db_list_sessions(*ctx.db); list.ok()) {
    std::size_t n = 0;
    for (const auto& s : *list) {
      // Filtered before counting, so sessions outside the token's scope do not use up the 50
      // places.
      if (!session_in_scope(ctx.scope, s)) continue;
      if (n++ >= 50) break;
      resource(kUriPrefix + std::string("session/") + s.id, "session: " + s.title,
               s.project_path.value_or("(无项目)") + " · " + s.model);
    }
  }
  // Sorted by use, so when there are more than 50 snippets the least used ones drop out.
  if (auto snippets = snippets_by_use(*ctx.db); snippets.ok()) {
    std::size_t n = 0;
    for (const auto& s : *snippets) {
      if (n++ >= 50) break;
      resource(kUriPrefix + std::string("snippet/") + s.id, "snippet: " + s.title,
               "category=" + s.category + " · 使用次数 " + std::to_string(s.use_count));
    }
  }
  return Json{{"resources", out}};
}

// A call of the protocol's own (resources/read), never shown to agents: its
// one argument, {"uri": text}, is put there by the MCP host.
ToolResult read_resource(const ToolContext& ctx, const Json& args) {
  auto uri = string_member(args, "uri");
  if (!uri) return tool_error("缺少 uri 参数");
  // Only the shape of the URI is checked here; whether the kind is known and the object exists is
  // decided below.
  auto parsed = parse_resource_uri(*uri);
  if (!parsed) return ToolError{ToolError::Kind::NotFound, "无法解析 URI: " + *uri};
  const auto& [kind, id] = *parsed;
  // Wraps a page and repeats the URI exactly as asked for, so the client can match the answer to
  // its request. It captures by reference and must not outlive this call.
  auto page = [&](std::string text) {
    return Json{{"mimeType", "text/markdown"}, {"text", std::move(text)}, {"uri", *uri}};
  };
  if (kind == "dashboard") {
    // The dashboard_summary tool's rule, declared with it.
    if (!scope_allows_local(ctx.scope))
      return ToolError{ToolError::Kind::Denied, mcp_tool::kLocalLibraryNeedsLocalScope};
    TRY_ASSIGN(auto db, database(ctx));
    auto d = db::query_dashboard_stats(*db);
    if (!d.ok()) return storage_error(d.error());
    return page(render_dashboard_page(*d));
  }
  // Checked before scope and database, so a mistyped kind is reported as such whatever the token
  // may read.
  if (kind != "session" && kind != "snippet" && kind != "project")
    return ToolError{ToolError::Kind::NotFound, "未知 URI kind: " + kind + "（仅支持 session/snippet/project/dashboard）"};
  // One check for all three remaining kinds. Snippets and projects have no owner check of their
  // own below, so this line alone guards them; sessions are checked once more one by one.
  if (!scope_allows_local(ctx.scope)) return ToolError{ToolError::Kind::Denied, "该会话不在当前 token 的作用域内"};
  TRY_ASSIGN(auto db, database(ctx));
  if (kind == "session") {
    auto list = sessions::db_list_sessions(*db);
    if (!list.ok()) return storage_error(list.error());
    // One outside the token's scope answers as one that is not there.
    for (const auto& s : *list)
      if (s.id == id && session_in_scope(ctx.scope, s)) return page(render_session_page(s));
    return ToolError{ToolError::Kind::NotFound, "session " + id + " 不存在"};
  }
  if (kind == "snippet") {
    auto list = sessions::db_list_snippets(*db);
    if (!list.ok()) return storage_error(list.error());
    for (const auto& s : *list)
      if (s.id == id) return page(render_snippet_page(s));
    return ToolError{ToolError::Kind::NotFound, "snippet " + id + " 不存在"};
  }
  // Only the unpadded form is accepted: an id containing "=" is treated like one that does not
  // decode.
  auto path = id.find('=') == std::string::npos ? encoding::base64url_decode(id) : std::nullopt;
  // Decoded bytes can be anything, and the path goes into answer text further down, so bytes that
  // are not valid UTF-8 are turned away first. The message quotes the id, not the decoded bytes.
  if (!path || !text::is_valid_utf8(*path)) return ToolError{ToolError::Kind::NotFound, "project URI 的 base64 path 解码失败: " + id};
  auto projects = sessions::db_list_recent_projects(*db, kLocalWorkspace);
  if (!projects.ok()) return storage_error(projects.error());
  // The decoded path must equal a recent project's path exactly. A path that is not on that list
  // is answered as not found, so the URI cannot be used to ask about arbitrary directories.
  auto it = std::find_if(projects->begin(), projects->end(),
                         [&](const sessions::RecentProject& p) { return p.path == *path; });
  if (it == projects->end()) return ToolError{ToolError::Kind::NotFound, "project " + *path + " 不在 recent_projects"};
  auto list = sessions::db_list_sessions(*db);
  if (!list.ok()) return storage_error(list.error());
  // Has to run before rendering: the page takes the first ten sessions it is handed for the
  // project, so any left in would be shown or would push out permitted ones.
  std::erase_if(*list, [&](const sessions::Session& s) { return !session_in_scope(ctx.scope, s); });
  return page(render_project_page(*it, *list));
}

}  // namespace

std::optional<std::pair<std::string, std::string>> parse_resource_uri(const std::string& uri) {
  // rfind with position 0 can match only at the start, which makes it a prefix test.
  if (uri.rfind(kUriPrefix, 0) != 0) return std::nullopt;
  std::string rest = uri.substr(std::string(kUriPrefix).size());
  auto slash = rest.find('/');
  if (slash == std::string::npos) {
    if (rest.empty()) return std::nullopt;
    return std::make_pair(rest, std::string());
  }
  std::string kind = rest.substr(0, slash), id = rest.substr(slash + 1);
  if (kind.empty() || id.empty()) return std::nullopt;
  return std::make_pair(kind, id);
}

std::string render_dashboard_page(const db::DashboardStats& d) {
  std::string s = "# Brinvel Dashboard\n\n";
  s += "- 今日会话：**" + std::to_string(d.today_sessions) + "**\n";
  s += "- 本周会话：" + std::to_string(d.week_sessions) + "\n";
  s += "- 本月会话：" + std::to_string(d.month_sessions) + "\n";
  s += "- 总会话：" + std::to_string(d.total_sessions) + "\n";
  s += "- 活跃会话：" + std::to_string(d.active_sessions) + "\n";
  s += "- 连续使用天数：**" + std::to_string(d.streak_days) + "**\n";
  s += "- 总 snippets：" + std::to_string(d.total_snippets) + "\n";
  // The snippet line and the project section appear only when there is something to show, so a new
  // library gets a page without an empty heading.
  if (d.top_snippet_title) s += "- 最常用 snippet：`" + *d.top_snippet_title + "`\n";
  if (!d.top_projects.empty()) {
    s += "\n## Top 项目\n\n";
    for (const auto& p : d.top_projects)
      s += "- `" + p.path + "` · 用 " + std::to_string(p.use_count) + " 次 · 最近 " + p.last_used + "\n";
  }
  s += "\n（费用 / token 详情见 `token_stats` 工具）\n";
  return s;
}

std::string render_session_page(const sessions::Session& x) {
  std::string s = "# " + x.title + "\n\n";
  s += "- **ID**: `" + x.id + "`\n";
  // A missing path, effort, color or last message leaves its line out instead of printing an empty
  // value.
  if (x.project_path) s += "- **项目路径**: `" + *x.project_path + "`\n";
  s += "- **模型**: `" + x.model + "`\n";
  s += "- **Provider**: `" + x.provider_id + "`\n";
  s += "- **状态**: " + x.status + "\n";
  s += std::string("- **收藏**: ") + (x.is_favorite ? "★" : "—") + "\n";
  if (x.effort) s += "- **Effort**: " + *x.effort + "\n";
  if (x.color) s += "- **色标**: " + *x.color + "\n";
  if (x.last_message) s += "\n## 最近消息\n\n```\n" + *x.last_message + "\n```\n";
  return s;
}

std::string render_snippet_page(const sessions::Snippet& x) {
  std::string s = "# " + x.title + "\n\n";
  s += "- **ID**: `" + x.id + "`\n";
  s += "- **分类**: " + x.category + "\n";
  s += "- **使用次数**: " + std::to_string(x.use_count) + "\n";
  s += std::string("- **模板**: ") + (x.is_template ? "是" : "否") + "\n";
  if (!x.variables.empty()) {
    std::string joined;
    // The separator goes before every name but the first, so {"a", "b"} gives "a, b" with no
    // trailing comma.
    for (std::size_t i = 0; i < x.variables.size(); ++i) joined += (i ? ", " : "") + x.variables[i];
    s += "- **变量**: " + joined + "\n";
  }
  s += "\n## 内容\n\n```\n" + x.content + "\n```\n";
  return s;
}

std::string render_project_page(const sessions::RecentProject& p, const std::vector<sessions::Session>& all) {
  // Pointers into the caller's vector, which spares copying the sessions; they stay valid because
  // the vector is const here and outlives the call.
  std::vector<const sessions::Session*> listed;
  for (const auto& s : all) {
    if (listed.size() >= 10) break;
    // An empty project_path never equals a string, so sessions without a project are skipped.
    // Matches keep the caller's order, and this function does no sorting by time.
    if (s.project_path == p.path) listed.push_back(&s);
  }
  std::string s = "# Project: " + p.path + "\n\n";
  s += "- **最近使用**: " + p.last_used + "\n";
  s += "- **使用次数**: " + std::to_string(p.use_count) + "\n";
  s += "- **关联会话**: " + std::to_string(listed.size()) + " 条（最近 10 条见下）\n";
  if (!listed.empty()) {
    s += "\n## 最近会话\n\n";
    for (const auto* x : listed)
      s += std::string("- ") + (x->is_favorite ? "★ " : "") + "`" + x->id + "` · " + x->title + " · `" + x->model + "`\n";
  }
  return s;
}

void register_knowledge_tools(ToolRegistry& registry) {
  // The four handlers registered with kLocalLibraryAccess contain no scope check of their own; the
  // access rule passed here is what ties them to the token's scope. A new tool on the local
  // library needs it as well.
  registry.add(mcp_tool::tool<ListSnippetsArgs>(
                   "list_snippets",
                   "列代码片段（按 use_count DESC，常用的在前）。返回 { snippets: [{id, title, category, isTemplate, "
                   "variables, useCount}] }。content 不返回 —— 看到合适的 title 再 get_snippet 取正文。"),
               list_snippets, mcp_tool::kLocalLibraryAccess);
  registry.add(mcp_tool::tool<mcp_tool::IdOnly>("get_snippet",
                                                "取单条 snippet 完整 content + variables 定义。返回 { id, title, "
                                                "content, category, isTemplate, variables, useCount }。")
                   .refers("id", mcp_tool::kLocalLibraryObject),
               get_snippet, mcp_tool::kLocalLibraryAccess);
  registry.add(mcp_tool::tool<SaveSnippetArgs>("save_snippet",
                                               "创建新 snippet（不能更新/删除已有 —— 那是用户主动行为，避免 AI "
                                               "误删）。返回 { id, title, category, saved: true }。"),
               save_snippet, mcp_tool::kLocalLibraryAccess);
  registry.add(mcp_tool::tool<mcp_tool::NoArgs>("dashboard_summary",
                                                "返回 dashboard 汇总：今日/本周/本月会话计数 + 连续使用天数 + top 项目 "
                                                "+ 总 snippet 数。**不含** token 费用 —— 那走 token_stats。"),
               dashboard_summary, mcp_tool::kLocalLibraryAccess);
  // These two are registered without an access rule, so their handlers call scope_allows_local
  // themselves; removing those calls would leave nothing here that limits them.
  registry.add_unlisted("__list_brinvel_resources", list_resources);
  registry.add_unlisted("__read_brinvel_resource", read_resource);
}

}  // namespace brinvel::mcp_host
