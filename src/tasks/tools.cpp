/*
 * Answers three agent calls over MCP: listing a project's stored tasks, scanning its folder for
 * candidate commands, and choosing a task and starting it. Choosing goes by id, then command, then
 * intent, with word lists giving each task a category and a score to rank it by. A start runs no
 * process here: it sends an event with an acknowledgement id to the main window and blocks until
 * `report_task_started` delivers the receipt for that id or ten seconds pass. The waiting starts
 * sit in one process-wide map behind a mutex, and an entry must be there before its event goes
 * out.
 */
#include "tasks/tools.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>

#include "tasks/event_decls.h"
#include "base/casefold.h"
#include "base/path_arg.h"
#include "base/text.h"
#include "base/text_arg.h"
#include "tasks/scanner.h"

namespace brinvel::tasks {
namespace {

using mcp_tool::ToolContext;
using mcp_tool::ToolError;
using mcp_tool::ToolResult;

// The argument records of the tools below: what agents may pass.
struct ProjectTasksArgs {
  FolderPath project_path;
  static constexpr const char* record_name = "ProjectTasksArgs";
  static constexpr auto fields = std::make_tuple(
      mcp_tool::arg("project_path", &ProjectTasksArgs::project_path, "项目根目录绝对路径（通常 = 你当前工作目录）。"));
};

// When several of the three selectors are given, `resolve_tool` takes `task_id` before `command`
// and `command` before `intent`. The name, port and source matter only on the command path.
struct ResolveStartTaskArgs {
  FolderPath project_path;
  std::optional<NonBlank> intent;
  std::optional<std::int64_t> task_id;
  std::optional<NonBlank> command;
  std::optional<std::string> name;
  std::optional<std::uint16_t> port_hint;
  std::optional<std::string> source;
  static constexpr const char* record_name = "ResolveStartTaskArgs";
  // What to start: a task by its id, a command, or an intent to match.
  static constexpr auto any_of = std::array{"intent", "task_id", "command"};
  static constexpr auto fields = std::make_tuple(
      mcp_tool::arg("project_path", &ResolveStartTaskArgs::project_path,
                    "项目根目录绝对路径（通常 = 你当前工作目录）。"),
      mcp_tool::arg(
          "intent", &ResolveStartTaskArgs::intent,
          "启动意图，如 \"后端\" / \"前端\" / \"移动端\" / \"软件\"，也可自由文本（按任务名/命令子串匹配）。\n只给 "
          "intent = 智能匹配；给了 task_id / command 则忽略 intent 走显式启动。"),
      mcp_tool::arg("task_id", &ResolveStartTaskArgs::task_id,
                    "显式启动某个已有任务（用户从「多个匹配」里选定后回调用）。"),
      mcp_tool::arg("command", &ResolveStartTaskArgs::command,
                    "显式新建并启动一条任务的命令（用户从扫描候选里选定后回调用）。给了 command 时 intent 可省。"),
      mcp_tool::arg("name", &ResolveStartTaskArgs::name,
                    "新建任务的显示名（仅配合 command；省略 = 用 command 本身）。"),
      mcp_tool::arg("port_hint", &ResolveStartTaskArgs::port_hint, "新建任务的期望端口（仅配合 command）。"),
      mcp_tool::arg("source", &ResolveStartTaskArgs::source,
                    "新建任务来源标记（仅配合 command；省略 = \"mcp:resolve_and_start\"）。"));
};

// Plain byte search with no folding and no word boundaries, so the words must be written in lower
// case and the text folded beforehand.
bool has_any(const std::string& s, std::initializer_list<const char*> words) {
  for (const char* w : words)
    if (s.find(w) != std::string::npos) return true;
  return false;
}

// The spaces between the parts matter: a word such as " dev" can match at the start of the command
// or source, but not at the very start of the name, which has nothing before it.
std::string joined_lower(const std::string& a, const std::string& b, const std::string& c) {
  return text::fold_case(a + " " + b + " " + c);
}

// Start requests waiting for the interface's receipt, by acknowledgement id.
struct Waiters {
  // Guards `pending` only; `next` is atomic and is read without it.
  std::mutex mu;
  // An entry lives from just before its event is sent until its receipt comes, the send fails or
  // the wait times out.
  std::map<std::uint64_t, std::promise<TaskStartReceipt>> pending;
  std::atomic<std::uint64_t> next{1};
};
// Built on first use; the language guarantees a single construction even when several calls arrive
// at once.
Waiters& waiters() {
  static Waiters* w = new Waiters;  // never destroyed: receipts may arrive during exit
  return *w;
}

// The service's own wording, without the kind's words in front.
ToolError classify_task_error(const AppError& e) { return ToolError{mcp_tool::tool_error_kind(e.kind()), e.message()}; }

// A scan refuses only a path that is not a directory: for an agent, a
// project that is not there.
ToolError classify_scan_error(const AppError& e) {
  return ToolError{e.kind() == AppError::Kind::InvalidInput ? ToolError::Kind::NotFound : ToolError::Kind::Error,
                   e.message()};
}

// A missing port is written as null, so the key is present in each result.
Json port_json(std::optional<std::uint16_t> p) { return p ? Json(*p) : Json(nullptr); }

// The category is worked out afresh from the task's texts and port, as it is not a stored field. A
// missing source counts as empty text there but is reported as null.
Json task_to_json(const ProjectTask& t) {
  return Json{{"category", task_category(t.name, t.command, t.source.value_or(""), t.port_hint)},
              {"command", t.command},
              {"id", t.id},
              {"name", t.name},
              {"port_hint", port_json(t.port_hint)},
              {"source", t.source ? Json(*t.source) : Json(nullptr)}};
}

// Has no id because a candidate is not stored; the agent starts one by passing its command back.
Json candidate_to_json(const TaskCandidate& c) {
  return Json{{"category", task_category(c.name, c.command, c.source, c.port_hint)},
              {"command", c.command},
              {"name", c.name},
              {"port_hint", port_json(c.port_hint)},
              {"source", c.source}};
}

int task_score(const ProjectTask& t) { return dev_server_score(t.name, t.command, t.source.value_or("")); }

// The project of a call, as the tasks are stored under it.
Result<std::string, ToolError> project_path_arg(const std::string& project_path) {
  return std::string(text::trim(project_path));
}

ToolResult list_tool(const ToolContext& ctx, const ProjectTasksArgs& a, const RuntimePtr& rt) {
  TRY_ASSIGN(auto path, project_path_arg(a.project_path));
  if (!ctx.db) return ToolError{ToolError::Kind::Error, "数据库不可用"};
  auto tasks = list_project_tasks_checked(*ctx.db, path);
  if (!tasks.ok()) return classify_task_error(tasks.error());
  // Without a runtime the map is empty and each task reads as idle.
  const auto running = rt ? rt->running() : std::map<std::int64_t, RunningTask>{};
  Json list = Json::array();
  for (const auto& t : tasks.value()) {
    Json j = task_to_json(t);
    j["status"] = running.count(t.id) ? "running" : "idle";
    list.push_back(mcp_tool::sorted_keys(std::move(j)));
  }
  return Json{{"count", list.size()}, {"projectPath", path}, {"tasks", list}};
}

ToolResult scan_tool(const ProjectTasksArgs& a) {
  TRY_ASSIGN(auto path, project_path_arg(a.project_path));
  // Needs no database, so a scan also works when the list tool has to refuse.
  auto found = scan_project_tasks_at(path);
  if (!found.ok()) return classify_scan_error(found.error());
  Json list = Json::array();
  for (const auto& c : found.value()) list.push_back(candidate_to_json(c));
  return Json{{"candidates", list}, {"count", list.size()}, {"projectPath", path}};
}

// Registers a waiter, sends the event, then turns the receipt, or its absence, into a status.
// `created` only passes through to the answer, telling the agent whether the row is new.
ToolResult start_via_interface(const ToolContext& ctx, const ProjectTask& task, bool created) {
  const Json task_json = task_to_json(task);
  // With no way to send events this answers at once, before any waiter is registered; the task's
  // row stays stored for later.
  if (!ctx.emit)
    return Json{{"created", created},
                {"note", "任务已就绪，但 Brinvel 主窗口未运行，无法立即启动；下次打开 Brinvel 会在侧边栏看到它。"},
                {"started", false},
                {"status", "created_pending"},
                {"task", task_json}};
  auto& w = waiters();
  // Gives the value before the increment, so the first id is 1 and concurrent starts never share
  // one.
  const std::uint64_t ack = w.next.fetch_add(1);
  std::future<TaskStartReceipt> receipt;
  {
    std::lock_guard lock(w.mu);
    // Must come before the event is sent: a quick receipt would otherwise find no entry, be
    // dropped, and leave this call waiting out the full timeout.
    receipt = w.pending[ack].get_future();
  }
  // For the paths where no receipt was taken. Without it the entry would stay in the map for good;
  // once it is gone, a late receipt is simply dropped.
  auto forget = [&] {
    std::lock_guard lock(w.mu);
    w.pending.erase(ack);
  };
  auto sent = mcp_tool::emit_event(ctx, kOpenTaskTerminal, {ack, task.id, task.name, task.project_path});
  if (!sent.ok()) {
    forget();
    return sent.error();
  }
  // Shared by two outcomes: no receipt in time, with a null pid, and a receipt that reports
  // failure, with whatever pid it carries.
  auto pending = [&](Json pid, std::string note) {
    return Json{{"created", created}, {"note", std::move(note)}, {"pid", std::move(pid)},
                {"started", false},   {"status", "pending"},      {"task", task_json}};
  };
  // Blocks the calling thread without holding the mutex, which `report_task_started` needs in
  // order to deliver.
  if (receipt.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    forget();
    return pending(nullptr,
                   "已请求启动，但未在超时内收到前端就绪回执（可能主窗口未聚焦 / 事件丢失）。请在 Brinvel "
                   "侧边栏查看该任务是否已在跑。");
  }
  // No `forget` is needed from here on, since `report_task_started` erased the entry when it set
  // the value.
  const auto r = receipt.get();
  const Json pid = r.pid ? Json(*r.pid) : Json(nullptr);
  if (r.ok)
    return Json{{"created", created},
                {"note", "已在 Brinvel 任务终端 Tab 启动该任务（已确认 PTY 就绪）。"},
                {"pid", pid},
                {"started", true},
                {"status", "started"},
                {"task", task_json}};
  return pending(pid, "已请求启动，但前端回报任务终端未能就绪" + (r.err ? "：" + *r.err : std::string()) +
                          "。请在 Brinvel 任务终端查看详情。");
}

// Tries the selectors from the most explicit to the vaguest. An intent starts a task only if one
// match stands out; otherwise it returns choices and creates nothing.
ToolResult resolve_tool(const ToolContext& ctx, const ResolveStartTaskArgs& a) {
  TRY_ASSIGN(auto path, project_path_arg(a.project_path));
  if (!ctx.db) return ToolError{ToolError::Kind::Error, "数据库不可用"};
  const auto& db = *ctx.db;
  // Handled before the project's list is read, so a failure to read that list cannot stop a start
  // by id.
  if (a.task_id) {
    auto task = db_get_project_task(db, *a.task_id);
    if (!task.ok()) return classify_task_error(task.error());
    return start_via_interface(ctx, task.value(), false);
  }
  auto tasks = list_project_tasks_checked(db, path);
  if (auto command = mcp_tool::nonblank(text_of(a.command))) {
    const std::string name = mcp_tool::nonblank(a.name).value_or(*command);
    const std::string source = mcp_tool::nonblank(a.source).value_or("mcp:resolve_and_start");
    const std::optional<std::uint16_t> port = a.port_hint;
    if (!tasks.ok()) return classify_task_error(tasks.error());
    // The same command is started as it stands, whatever name, port or source came with the call.
    // Only surrounding blanks of the stored command are ignored; case counts.
    for (const auto& t : tasks.value())
      if (text::trim(t.command) == *command) return start_via_interface(ctx, t, false);
    const std::string cat = task_category(name, *command, source, port);
    // A stored task of the same known category is preferred to adding another row. "other" is left
    // out because it only means that nothing was recognised, not that two tasks are alike.
    if (cat != "other") {
      // The `>=` lets a later task replace an equal one: with scores 50, 100, 100 the third is
      // chosen.
      const ProjectTask* best = nullptr;
      for (const auto& t : tasks.value())
        if (task_category(t.name, t.command, t.source.value_or(""), t.port_hint) == cat &&
            (!best || task_score(t) >= task_score(*best)))
          best = &t;
      if (best) return start_via_interface(ctx, *best, false);
    }
    // Positional, so it depends on the member order of `CreateProjectTaskInput`; the two empty
    // values are `cwd` and `env`, which these arguments cannot carry.
    auto created = db_insert_project_task(db, {path, name, *command, std::nullopt, std::nullopt, port, source});
    if (!created.ok()) return classify_task_error(created.error());
    return start_via_interface(ctx, created.value(), true);
  }
  // The record has one of task_id, command and intent: here it is the intent.
  const std::optional<std::string> intent = std::string(text::trim(a.intent ? a.intent->value : std::string()));
  if (!tasks.ok()) return classify_task_error(tasks.error());
  const auto cat = intent_category(*intent);
  const std::string keys = intent_keywords(*intent);
  std::vector<ProjectTask> matches;
  if (cat)
    for (const auto& t : tasks.value())
      if (task_category(t.name, t.command, t.source.value_or(""), t.port_hint) == *cat) matches.push_back(t);
  // Keywords are a fallback for when the category found nothing. The check for empty `keys` is
  // needed because an empty string is found in every text and would match all tasks.
  if (matches.empty() && !keys.empty())
    for (const auto& t : tasks.value())
      if (text::fold_case(t.name).find(keys) != std::string::npos ||
          text::fold_case(t.command).find(keys) != std::string::npos)
        matches.push_back(t);
  if (matches.size() == 1) return start_via_interface(ctx, matches.front(), false);
  if (matches.size() > 1) {
    // Stable, so tasks of equal score keep their display order in the list offered to the user.
    std::stable_sort(matches.begin(), matches.end(),
                     [](const ProjectTask& a, const ProjectTask& b) { return task_score(a) > task_score(b); });
    // After the sort, comparing the first two is enough to see whether the best is unique. Scores
    // 100 and -100 start the first; 100 and 100 return `need_choice` with all the matches.
    if (task_score(matches[0]) > task_score(matches[1])) return start_via_interface(ctx, matches.front(), false);
    Json list = Json::array();
    for (const auto& t : matches) list.push_back(task_to_json(t));
    return Json{{"intent", *intent},
                {"matches", list},
                {"note", "匹配到多个同等优先级的任务。请把这些选项列给用户，让 ta 选定后，用 "
                         "resolve_and_start_task(task_id=…) 再调一次启动。"},
                {"status", "need_choice"}};
  }
  // Reached only when no stored task matched the intent.
  auto found = scan_project_tasks_at(path);
  if (!found.ok()) return classify_scan_error(found.error());
  std::vector<TaskCandidate> picked;
  // The same two steps as for stored tasks: category first, keywords only if that finds nothing.
  if (cat)
    for (const auto& c : found.value())
      if (task_category(c.name, c.command, c.source, c.port_hint) == *cat) picked.push_back(c);
  if (picked.empty() && !keys.empty())
    for (const auto& c : found.value())
      if (text::fold_case(c.name).find(keys) != std::string::npos ||
          text::fold_case(c.command).find(keys) != std::string::npos)
        picked.push_back(c);
  // With no match the whole scan is offered, so the user still has something to pick from; the
  // list is empty only if the scan found nothing.
  if (picked.empty()) picked = found.value();
  std::stable_sort(picked.begin(), picked.end(), [](const TaskCandidate& a, const TaskCandidate& b) {
    return dev_server_score(a.name, a.command, a.source) > dev_server_score(b.name, b.command, b.source);
  });
  Json list = Json::array();
  for (const auto& c : picked) list.push_back(candidate_to_json(c));
  return Json{{"candidates", list},
              {"intent", *intent},
              {"note", "该项目还没有匹配的任务。请把候选列给用户确认；选定后用 resolve_and_start_task(command=…, "
                       "name=…, source=…, port_hint=…) 创建并启动。不要替用户自动创建。"},
              {"status", "need_create"}};
}

}  // namespace

// The groups are tried in order and the first hit wins, so the specific toolkits must stay ahead
// of the general words. "tauri dev" is "desktop" although " dev" further down would make it
// "frontend".
std::string task_category(const std::string& name, const std::string& command, const std::string& source,
                          std::optional<std::uint16_t> port_hint) {
  const std::string s = joined_lower(name, command, source);
  // The blank in "expo " keeps "export" from counting as mobile.
  if (has_any(s, {"android", "xcodebuild", "harmony", "hvigor", "uniapp", "unpackage", "react-native", "expo ",
                  "flutter", "assembledebug", "installdebug", ".apk"}))
    return "mobile";
  if (has_any(s, {"tauri", "electron", "cmake", "qmake", "mingw32-make", ".exe", "构建 + 启动", "（已构建）"}))
    return "desktop";
  // "gradle" alone is not enough, since it also builds: "gradle build" does not count as backend
  // here, while "gradle run" does.
  if (has_any(s, {"spring-boot", "springboot", "bootrun", "java -jar", "java -cp", "-cp ", "quarkus", "cargo run",
                  "go run", "uvicorn", "flask", "manage.py"}) ||
      (has_any(s, {"gradle"}) && has_any(s, {"run"})))
    return "backend";
  if (has_any(s, {"vite", "next", "nuxt", "ng serve", "vue-cli", "react-scripts", "astro", "storybook", "webpack",
                  " run dev", " run start", " dev", " start"}))
    return "frontend";
  // The port decides only when no word did: 8080 gives "backend", 5173 gives "frontend", and 9000
  // falls through to "other".
  if (port_hint) {
    for (std::uint16_t p : {8080, 8000, 5000, 5500, 3001})
      if (*port_hint == p) return "backend";
    for (std::uint16_t p : {5173, 3000, 4200, 4321, 6006})
      if (*port_hint == p) return "frontend";
  }
  return "other";
}

// Order settles intents that fit several groups: "web server" is "backend" because "server" is
// tested before "web". No hit gives an empty value rather than "other", which sends the caller to
// the keywords.
std::optional<std::string> intent_category(const std::string& intent) {
  const std::string s = text::fold_case(intent);
  if (has_any(s, {"移动", "手机", "mobile", "安卓", "android", "ios", "鸿蒙", "harmony", "小程序", "uniapp", "app"}))
    return "mobile";
  if (has_any(s, {"后端", "backend", "服务端", "server", "接口", "api"})) return "backend";
  if (has_any(s, {"前端", "frontend", "web", "页面", "界面"})) return "frontend";
  if (has_any(s, {"软件", "桌面", "desktop", "客户端", "应用", "exe", "tauri", "qt"})) return "desktop";
  return std::nullopt;
}

// Strips verbs and filler so that what remains can be searched for in names and commands. "启动我的
// admin 项目" becomes "admin", and an intent made only of filler becomes empty.
std::string intent_keywords(const std::string& intent) {
  std::string s = text::fold_case(intent);
  // Order matters: "打开" must go before "开", or a lone "打" would be left behind as a keyword.
  for (const char* w : {"启动", "打开", "运行", "跑一下", "跑", "开一下", "开", "start", "run", "launch", "项目",
                        "一下", "我的", "这个", "那个"}) {
    const std::string word = w;
    // A blank is put in rather than nothing, so that the texts on either side do not run together;
    // the search resumes just after it.
    for (size_t p = s.find(word); p != std::string::npos; p = s.find(word, p + 1)) s.replace(p, word.size(), " ");
  }
  std::string out;
  size_t i = 0;
  // Joins the remaining pieces with single blanks, so callers look for them as one phrase. The
  // cast to unsigned char is required because `isspace` is undefined for negative values, which
  // UTF-8 bytes can give.
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    size_t j = i;
    while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) ++j;
    // Trailing blanks leave `j` equal to `i`, and then nothing is added.
    if (j > i) out += (out.empty() ? "" : " ") + s.substr(i, j - i);
    i = j;
  }
  return out;
}

// Ranks long-running dev commands above one-off ones. The callers here only compare the numbers
// with each other, so their order matters, not their size.
int dev_server_score(const std::string& name, const std::string& command, const std::string& source) {
  const std::string s = joined_lower(name, command, source);
  if (has_any(s, {"tauri dev", "cargo run", "spring-boot:run", "bootrun", "quarkus", "go run", "uvicorn", "runserver",
                  "flask", "electron", "vite", "ng serve", "nuxt", "next dev", " dev", " serve", "serve ", "watch",
                  "run dev", "pnpm dev", "yarn dev", "npm run dev"}))
    return 100;
  // Tested before "run" and "start", so that "npm run build" gets -100 and not 50.
  if (has_any(s, {"build", "clean", "test", "lint", "format", " fmt", "check", "package", "assemble", "bundle",
                  "preview", "qmake", "make clean"}))
    return -100;
  if (has_any(s, {"run", "start"})) return 50;
  return 0;
}

// Called while the start waits on its future. Setting the value and erasing the entry under one
// lock means a second receipt for the same id finds nothing; setting a promise twice would throw.
void report_task_started(std::uint64_t req_id, TaskStartReceipt receipt) {
  auto& w = waiters();
  std::lock_guard lock(w.mu);
  auto it = w.pending.find(req_id);
  if (it == w.pending.end()) return;
  it->second.set_value(std::move(receipt));
  // The promise can go now: the value lives in the state shared with the waiting future.
  w.pending.erase(it);
}

// Only the list tool uses `runtime`, to mark running tasks; its handler keeps its own copy, which
// may be null.
void register_task_tools(mcp_tool::ToolRegistry& registry, RuntimePtr runtime) {
  registry.add(
      mcp_tool::tool<ProjectTasksArgs>(
          "list_project_tasks",
          "列某项目已配置的「任务」（dev server / build / 启动命令等）+ 运行态。返回 { projectPath, "
          "tasks:[{id,name,command,port_hint,source,category(backend/frontend/mobile/desktop/other),status(running/"
          "idle)}], count }。用户说「启动后端/前端/移动端/软件」前，可先用它看该项目有没有现成任务。project_path "
          "传你当前工作目录。"),
      [runtime](const ToolContext& ctx, const ProjectTasksArgs& a) { return list_tool(ctx, a, runtime); },
      mcp_tool::kTaskToolAccess);
  registry.add(
      mcp_tool::tool<ProjectTasksArgs>(
          "scan_project_tasks",
          "扫描项目目录推断可启动的命令候选（只读，不落库）：识别 Node(package.json "
          "scripts)/Cargo/Maven(SpringBoot)/Gradle/Docker/Python/Go/Qt/CMake/Android/iOS/鸿蒙/uniapp 等。返回 { "
          "projectPath, candidates:[{name,command,port_hint,source,category}], count }。当 list_project_tasks "
          "没有匹配任务时用它给用户建议候选。"),
      [](const ToolContext&, const ProjectTasksArgs& a) { return scan_tool(a); }, mcp_tool::kTaskToolAccess);
  registry.add(
      mcp_tool::tool<ResolveStartTaskArgs>(
          "resolve_and_start_task",
          "在 Brinvel 里启动一个项目任务（后端/前端/移动端/桌面软件）—— 用户说「brinvel 启动后端项目 / 启动前端 / "
          "启动移动端 / 启动软件 / 把它跑起来」时用它。改动型：会在 Brinvel 开一个任务终端 Tab "
          "跑命令（进程树清理/端口/重启都由 Brinvel 托管），比你自己在 shell 里 spawn 更不容易留孤儿进程。三种用法：① "
          "只给 intent(如\"后端\")+project_path → 智能匹配已有任务：唯一命中直接启(status=started)；多个命中返回 "
          "status=need_choice + matches（把选项报给用户，选定后用 task_id 再调）；无任务返回 status=need_create + "
          "candidates（扫描建议，报给用户，选定后用 command 再调）。② 给 task_id → 直接启动该已有任务。③ 给 "
          "command(+name/port_hint/source) → 新建并启动该任务。⚠️ 除唯一命中外不要替用户自动启动/创建，按返回的 "
          "need_choice/need_create 把选项交给用户拍板。project_path 传你当前工作目录。started=false 表示 Brinvel "
          "主窗口没开（任务已落库，下次可见）。"),
      resolve_tool, mcp_tool::kTaskToolAccess);
}

}  // namespace brinvel::tasks
