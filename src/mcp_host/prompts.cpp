/*
 * Offers ready-made prompts from two tables: one describes each prompt and its arguments for
 * listing, the other holds its text as lines with the markers {0} and {1}. Rendering finds the
 * text by name, derives the two values from the caller's arguments and fills them in. The tables
 * and the value rules are joined only by the prompt's name, so a new prompt needs an entry in both
 * tables and, if it uses a marker, a branch in placeholders. No tool is run here; the text tells
 * the agent which ones to call.
 */
#include "mcp_host/prompts.h"

#include <vector>

#include "base/text.h"

namespace brinvel::mcp_host {

namespace {

struct PromptArgDef {
  const char* name;
  const char* description;
  // Only announced to the client. Rendering does not refuse a call without a required argument;
  // prompt_arg puts a visible filler in its place.
  bool required;
};
struct PromptDef {
  const char* name;
  const char* description;
  // Left empty for a prompt without arguments; prompt_list then omits the "arguments" key
  // altogether.
  std::vector<PromptArgDef> arguments;
};

const std::vector<PromptDef>& prompt_table() {
  // A function-local static is built once, at the first call, and lives until exit, so the
  // returned reference stays valid.
  static const std::vector<PromptDef> table = {
      {"resume-last", "恢复上次会话上下文 —— 找最近活跃的 N 个会话，给我用一句话总结每个",
       {{"limit", "返回会话数（默认 5）", false}}},
      {"cost-this-week", "本周 token 费用分析 + 给优化建议", {}},
      {"find-snippet", "按关键词找 snippet（先列后取详情）", {{"keyword", "snippet title / category 关键词", true}}},
      {"switch-profile", "切换 API Profile（按名字模糊匹配）",
       {{"name", "目标 profile 名字片段（如 'sonnet' / '生产'）", true}}},
      {"project-summary", "某项目最近活动总结（会话 + 记忆）", {{"project_path", "项目绝对路径", true}}},
      {"recall-experience",
       "回忆「以前怎么解决类似问题」—— 分级检索（先记忆、再会话元数据、最后正文片段），token 可控",
       {{"topic", "要回忆的主题 / 问题关键词（如 'oauth 刷新' / 'pty 卡死'）", true},
        {"project_path", "限定项目绝对路径（省略 = 跨项目全局找）", false}}},
      {"distill-experience", "把历史会话提炼成项目记忆（解决经验库冷启动）—— 扫会话 → 读正文 → add_memory 沉淀",
       {{"project_path", "要提炼的项目绝对路径", true},
        {"limit", "最多处理几个会话（默认 5，建议别一次太多，费 token）", false}}},
      {"spawn-agents", "并行开多个自主会话，每个跑一个模块/任务 —— 拆解任务后多次 start_agent_session",
       {{"tasks", "要并行处理的任务清单（自由文本，用 / 或换行分隔，如 '前端登录页 / 后端用户API / 移动端首页'）", true},
        {"project_path", "项目根目录绝对路径（各任务的工作目录基准；省略 = 用你当前工作目录）", false}}},
  };
  return table;
}

struct Template {
  const char* name;
  // One entry per line of the prompt, joined with newlines on rendering; an empty string makes a
  // blank line. A marker has to sit inside a single entry, since each is filled separately.
  std::vector<const char*> lines;
};

// Names must match those in prompt_table: a listed prompt without a template here would be offered
// to clients and then render as unknown.
const std::vector<Template>& templates() {
  static const std::vector<Template> t = {
    {"resume-last",
     {"请用 brinvel 工具帮我快速回忆最近的工作上下文。按顺序：",
      "",
      "1. `recent_projects(limit={0})` 取最近开过的项目",
      "2. 对每个项目调 `list_sessions(project_path=..., limit=3)` 拿 top 3 会话",
      "3. 用 markdown 列表汇总：「项目 → 会话标题 / 模型 / 最近一句话」",
      "",
      "不要 get_session 拉完整对话（费 token）；汇总后问我「想看哪个会话详情？」"}},
    {"cost-this-week",
     {"请用 brinvel 工具分析我本周的 token 消费。按顺序：",
      "",
      "1. `token_stats()` 取总览（input/output/cache + cost + 按模型分布）",
      "2. `dashboard_summary()` 取会话数趋势",
      "",
      "分析重点：",
      "- top 3 最贵项目，分别花了多少美元？",
      "- 各模型占比；Opus 用得是否过多（最贵）？",
      "- cache token 比例（高 = 复用 prompt 节省了 cost）",
      "- 给 3 条具体可执行的省钱建议（如「X 项目下次换 Sonnet」）"}},
    {"find-snippet",
     {"请用 brinvel 工具找跟「{0}」相关的 snippet：",
      "",
      "1. `list_snippets()` 列所有 snippet 头部",
      "2. 自己过滤 title / category 含「{0}」的（不区分大小写）",
      "3. 命中 ≤3 条：直接 `get_snippet(id)` 取每条完整 content 一并展示",
      "4. 命中 >3 条：先列名称问我选哪个再 get_snippet",
      "5. 完全没命中：告诉我「没找到，要不要我帮你 save_snippet 新建一个？」"}},
    {"switch-profile",
     {"请帮我切换 API Profile 到「{0}」：",
      "",
      "1. `list_api_profiles()` 列所有 profile（不返 apiKey，安全）",
      "2. 找 name 含「{0}」的 profile（不区分大小写；按 model 名也算匹配）",
      "3. 0 个匹配 → 把所有 profile 列给我看，问我「你想切到哪个？」",
      "4. 1 个匹配 → 报告「找到 'X'，模型 Y，确认切换吗？」等我说「好」再调 `switch_api_profile(id)`",
      "5. 多个匹配 → 列出选项让我选",
      "",
      "**切完后告诉我**「DB 已切；OAuth envelope 重建需要你在 Brinvel UI 再点一次（GUI 路径处理 auth.json 还原）」"}},
    {"project-summary",
     {"请总结项目「{0}」的最近活动：",
      "",
      "1. `list_sessions(project_path=\"{0}\", limit=10)` 拿最近 10 个会话",
      "2. `list_memories(projectPath=\"{0}\", limit=20)` 拿项目记忆",
      "3. 输出按时间倒序的 markdown 列表：",
      "- 会话部分：标题 + 模型 + 收藏标记",
      "- 记忆部分：title + category + tags + isAuto（区分用户手写 vs AI 沉淀）",
      "4. 末尾给一句「整体看，这个项目最近主要在做 X」的判断",
      "",
      "不调 token_stats（项目费用太细，AI 自己读会话标题就能判断关注度）。"}},
    {"recall-experience",
     {"我想回忆一下「{0}」以前是怎么处理的。请**严格按下面的分级顺序**做，每一级够用就停，别一上来就读正文（费 token）：",
      "",
      "**第 1 级 · 记忆（最省，优先）**：{1}，挑 title/tags 跟「{0}」相关的，命中就 AI 自己读条目内容（list 返回已含摘要级信息）。够回答就直接答，并标注「来自项目记忆」。",
      "",
      "**第 2 级 · 会话元数据（便宜）**：第 1 级不够 → `search_sessions(query=\"{0}\", limit=15)`，按 title / projectPath / 命中片段挑出最相关的 1-3 个会话 id。",
      "",
      "**第 3 级 · 正文片段（按需，最贵）**：确实需要细节 → 对挑出的会话调 `read_session_transcript(id=…, grep=\"{0}\")` 只取命中片段；还不够再 `read_session_transcript(id=…, page=N)` 翻页。**最多读 2 个会话**，别全翻。",
      "",
      "最后输出：「针对『{0}』，我找到的经验是 …（要点） / 来源：记忆 X 条 + 会话 Y 个」。如果三级都没找到，老实说「没有相关历史经验」，别编。"}},
    {"distill-experience",
     {"请帮我把项目「{0}」的历史会话提炼成可复用的项目记忆。**这会读会话正文，费 token，所以严格限量**：",
      "",
      "1. `list_sessions(project_path=\"{0}\", limit={1})` 拿最近 {1} 个会话（只处理这些，别扩量）。",
      "2. 先 `list_memories(projectPath=\"{0}\")` 看已有哪些记忆，**避免重复沉淀**。",
      "3. 对每个会话：`read_session_transcript(id=…, pageSize=40)` 读前若干条（一般首页够判断主题；真的长再翻 1 页）。判断这个会话**解决了什么值得记的问题**（踩坑/决策/可复用方案）。",
      "4. 值得记的 → `add_memory(projectPath=\"{0}\", title=\"一句话主题\", content=\"问题→怎么解决→教训/可复用点\", category=\"summary|bug|decision|pattern\", tags=\"逗号分隔\")`。**一个会话最多沉淀 1-2 条**，宁缺毋滥；纯闲聊/没结论的会话直接跳过。",
      "5. 全部处理完，汇报：「扫了 N 个会话，新增 M 条记忆（列 title），跳过 K 个（无值得记的）」。",
      "",
      "注意：content 要精炼（几句话），不要把整段对话粘进去 —— 记忆是「提炼」不是「存档」。"}},
    {"spawn-agents",
     {"我要【并行开多个自主会话】，每个会话各自跑一个任务。任务清单：",
      "「{0}」",
      "",
      "{1}",
      "",
      "请按下面做：",
      "",
      "1. **拆解**：把任务清单拆成 N 个独立子任务，每个给出 ① 工作目录绝对路径 ② 一段**自包含**的提示词（会话拿到后会自动执行，所以要写清目标 + 约束 + 完成标准，别依赖当前对话上下文）。",
      "2. **确认**：把「N 个会话 → 各自目录 + 提示词摘要」列成表给我看一眼。若拆解有歧义（目录不明 / 粒度不清）**先问我**，别瞎开。",
      "3. **开跑**：对每个子任务调 `start_agent_session(project_path=…, prompt=…)`（默认全自动：会开新 Tab、启 CLI、就绪后自动喂提示词跑到底）。要指定工具/模型时带 `provider_id` / `model`。",
      "4. **汇报**：列出每个调用的返回（started / title / providerId）。若某个 `started=false` 说明 Brinvel 主窗口没开，提醒我。",
      "",
      "⚠️ 全自动会话会自动批准文件改动/命令，只对可信任务用。开完后看进展：`list_sessions(project_path=…)` 找会话 + `read_session_transcript(id=…)` 读它干到哪了。",
      "",
      "🔴 **拆解时先看这些任务会不会改到同一个仓库**：并行改同一个 git 仓库的多个会话会互相卷进对方的改动（共用 index 与编译产物）。若发现有两个以上子任务要改同一个仓库，**在第 2 步就告诉我**，建议我改成串行、或按仓库分组分批开。只读类任务（调研 / 出方案 / 审计）没有这个问题，尽管并行。"}},
  };
  return t;
}

// The argument as given: a string that is not blank, untrimmed.
std::optional<std::string> given(const Json& args, const char* name) {
  // Arguments that are null or not an object count as none given, so a call without any still
  // renders.
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(name);
  // Only strings count. A limit sent as the JSON number 10 is taken as not given and the default
  // applies; the string "10" is used.
  if (it == args.end() || !it->is_string()) return std::nullopt;
  const auto& s = it->get_ref<const std::string&>();
  if (text::trim(s).empty()) return std::nullopt;
  return s;
}

// The texts {0} and {1} of one prompt.
std::pair<std::string, std::string> placeholders(const std::string& name, const Json& args) {
  // Only recall-experience and spawn-agents use this. There the path is optional and picks between
  // two whole sentences for {1}, so a missing path gives the agent another instruction instead of
  // a gap.
  auto path = given(args, "project_path");
  // The limit is inserted as text and never parsed, so whatever non-blank string the caller sent
  // ends up in the prompt.
  if (name == "resume-last") return {given(args, "limit").value_or("5"), ""};
  if (name == "find-snippet") return {prompt_arg(args, "keyword"), ""};
  if (name == "switch-profile") return {prompt_arg(args, "name"), ""};
  if (name == "project-summary") return {prompt_arg(args, "project_path"), ""};
  if (name == "recall-experience")
    return {prompt_arg(args, "topic"),
            path ? "`list_memories(projectPath=\"" + *path + "\", limit=30)`"
                 : std::string("对几个最相关项目分别 `list_memories(projectPath=…)`（先用 recent_projects 拿候选）")};
  // Here {1} is the limit itself, and the template uses it twice in one line: as the tool's
  // argument and in the sentence around it.
  if (name == "distill-experience") return {prompt_arg(args, "project_path"), given(args, "limit").value_or("5")};
  if (name == "spawn-agents")
    return {prompt_arg(args, "tasks"),
            path ? "工作目录基准 = 「" + *path + "」（子模块在子目录就用对应子目录的绝对路径）。"
                 : std::string("未指定项目路径 → 用你当前工作目录作基准；不确定就先问我。")};
  // Reached by cost-this-week, whose text has no markers to fill.
  return {"", ""};
}

}  // namespace

// The filler lets the agent see that a value is missing, where an empty string would leave a
// sentence with an unexplained hole.
std::string prompt_arg(const Json& args, const char* name) { return given(args, name).value_or("<未填>"); }

Json prompt_list() {
  Json out = Json::array();
  for (const auto& p : prompt_table()) {
    Json entry = Json{{"name", p.name}, {"description", p.description}};
    // The key is added only when there are arguments, so a client sees either a filled list or
    // none.
    if (!p.arguments.empty()) {
      Json list = Json::array();
      for (const auto& a : p.arguments)
        list.push_back(Json{{"name", a.name}, {"description", a.description}, {"required", a.required}});
      entry["arguments"] = std::move(list);
    }
    out.push_back(std::move(entry));
  }
  return out;
}

// No value means that no template has this name; missing arguments never cause it.
std::optional<std::string> render_prompt(const std::string& name, const Json& args) {
  for (const auto& t : templates()) {
    if (name != t.name) continue;
    auto [zero, one] = placeholders(name, args);
    std::string out;
    for (std::size_t i = 0; i < t.lines.size(); ++i) {
      // A newline goes between lines and not after the last, so the prompt does not end in one.
      if (i) out += '\n';
      // One pass: a value put in place of a placeholder is never read again.
      std::string line = t.lines[i];
      std::string filled;
      // Walks the template, not the result. With "a {0}" and the value "x{1}" the output is "a
      // x{1}": the inserted marker stays plain text, where replacing {0} and then {1} over the
      // whole line would fill it too.
      for (std::size_t pos = 0; pos < line.size();) {
        // Near the end of the line compare sees fewer than three characters and simply does not
        // match, so no length check is needed.
        if (line.compare(pos, 3, "{0}") == 0) {
          filled += zero;
          pos += 3;
        } else if (line.compare(pos, 3, "{1}") == 0) {
          filled += one;
          pos += 3;
        } else {
          // Copies one byte at a time. The markers are plain ASCII, which never occurs inside a
          // multi-byte UTF-8 character, so the Chinese text comes through whole.
          filled += line[pos++];
        }
      }
      out += filled;
    }
    return out;
  }
  return std::nullopt;
}

}  // namespace brinvel::mcp_host
