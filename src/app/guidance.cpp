/*
 * Keeps a versioned block of instructions for AI agents inside each agent's global instruction
 * file, between a begin and an end marker, and leaves the text around it to the person. A kind
 * leads to a file, the file's markers and version give its state, and applying replaces the block
 * or appends one. The notice reads those states again and compares a signature of version and text
 * with the one last dismissed in the settings store. Cursor has a text but no global file, so it
 * can only be copied by hand.
 */
#include "app/guidance.h"


#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "agents/agent.h"
#include "base/fs.h"
#include "base/hash.h"
#include "base/text.h"

namespace brinvel::app {

// Accepts a plain string such as "cursor" or an object with one key, {"cursor": null}; the value
// under the key is ignored. An empty object or one with two keys is refused.
Result<GuidanceKind> resolve_guidance_target(const Json& value) {
  const Json* v = &value;
  // Declared outside the branch because `v` may point to it until the end of the function.
  Json key;
  if (value.is_object()) {
    if (value.size() != 1) return err(std::string("expected an enum variant of GuidanceKind"));
    key = value.begin().key();
    v = &key;
  }
  if (!v->is_string()) return err("invalid type: " + json_detail::describe(*v) + ", expected enum GuidanceKind");
  auto s = v->get<std::string>();
  if (s == "claude_code") return GuidanceKind::ClaudeCode;
  if (s == agents::kCodex.id) return GuidanceKind::Codex;
  if (s == "cursor") return GuidanceKind::Cursor;
  return err("unknown variant `" + s + "`, expected one of `claude_code`, `codex`, `cursor`");
}

// The names are those `resolve_guidance_target` accepts, so a name sent out can come back as
// input. The empty string is reached only by a value outside the enum.
std::string guidance_kind_name(GuidanceKind k) {
  switch (k) {
    case GuidanceKind::ClaudeCode: return "claude_code";
    case GuidanceKind::Codex: return "codex";
    case GuidanceKind::Cursor: return "cursor";
  }
  return "";
}

// None for Cursor: callers have to check, or pass only the other two kinds as
// `guidance_update_notice` does.
std::optional<stdfs::path> guidance_file_name(const InstanceState& s, GuidanceKind k) {
  switch (k) {
    case GuidanceKind::ClaudeCode: return s.dirs.claude / "CLAUDE.md";
    case GuidanceKind::Codex: return s.dirs.codex / "AGENTS.md";
    case GuidanceKind::Cursor: return std::nullopt;
  }
  return std::nullopt;
}

// Only one sentence depends on the kind. Changing any wording changes the fingerprint but not the
// state of files already written: they count as outdated only once kGuidanceVersion is raised, so
// a new text needs both to reach people.
std::string guidance_body(GuidanceKind kind) {
  std::string sentence;
  switch (kind) {
    case GuidanceKind::ClaudeCode:
      sentence = "本段写在 Claude Code 全局记忆 `CLAUDE.md`，对所有项目生效。岚序的工具以 `mcp__brinvel__` 前缀出现。";
      break;
    case GuidanceKind::Codex:
      sentence =
          "本段写在 Codex 全局指令 `AGENTS.md`。岚序的工具可能收在 `codex_apps` 里 —— 需要时用 `tool_search` "
          "搜「brinvel list sessions」「brinvel browser」等直接取用。";
      break;
    case GuidanceKind::Cursor:
      sentence = "本段放到 Cursor 的**项目根** `AGENTS.md`（Cursor 会读），或 `.cursor/rules/`。岚序的工具以 `mcp__brinvel__` 前缀出现。";
      break;
  }
  return "# 岚序 Brinvel · AI 协作规则（由岚序自动写入，勿手改本区块内部）\n"
         "\n"
         "你已接入 **岚序 Brinvel** 的 MCP 服务。" +
         sentence +
         "\n"
         "岚序是本机的上下文中枢：会话历史、代码片段、Token 用量、API 档案、项目记忆，以及一个可编程的内置预览浏览器。\n"
         "遇到下面这些场景，优先用岚序的工具，而不是自己从头摸索。\n"
         "\n"
         "## 网页一律走内置浏览器\n"
         "\n"
         "- 用户让你打开、查看或操作网页时，用内置浏览器：先 `browser_open`，再 `browser_wait_for`，"
         "用 `browser_snapshot` 或 `browser_extract` 读取内容，用 `browser_click` 或 `browser_eval` 操作页面。\n"
         "- 「打开谷歌」指的是打开谷歌网站，不是启动 Chrome 程序。\n"
         "- 不要用外部浏览器（tolvarine `launch_app`、claude-in-chrome 的 `navigate` / `tabs_create_mcp`、chrome-devtools、"
         "opener、`start` 等），除非用户明确要求 Chrome 或系统浏览器、需要真实 Chrome 的抓包或性能分析，"
         "或者本会话里岚序的 `browser_*` 工具没有响应。\n"
         "\n"
         "## 用户贴来的图片路径 = 要你读图\n"
         "\n"
         "- 用户粘贴的图片会以临时文件路径的形式出现，文件名形如 `clipboard_img_<uuid>.png`（Windows 上在 `%TEMP%` 里）。\n"
         "- 看到这样的路径，先读取这张图片，再回答。\n"
         "\n"
         "## 找历史上下文：先索引、后详情（省 token）\n"
         "\n"
         "- 查过去做过的事要分阶段，够用就停：先 `list_memories`；再 `search_sessions`、`recent_projects` 或 `list_sessions`；"
         "最后只对一两个会话用 `get_session` 或 `read_session_transcript(id, grep=关键词)` 看详情。\n"
         "- 用户贴来的 `brinvel-session://` 引用，交给 `resolve_session_ref(ref=整串)`，跨实例也能解析。\n"
         "\n"
         "## 了解 / 改「别的项目」用 project broker（不用切目录）\n"
         "\n"
         "- 查看或修改其他项目时，用 `inspect_project`、`ask_project`、`read_project_file`、`list_project_dir`、"
         "`edit_project_file`，不需要切换工作目录。\n"
         "\n"
         "## 启动项目走任务系统\n"
         "\n"
         "- 启动后端、前端、移动端或开发服务器，一律用 `resolve_and_start_task`（由岚序管理的任务终端标签页），"
         "不要在 shell 里自己起进程。\n"
         "\n"
         "## 主动沉淀经验\n"
         "\n"
         "- 解决了值得记住的问题后，主动建议用 `add_memory` 记一条精炼的经验：问题、解法、教训。\n"
         "\n"
         "## 工具报错的 [前缀] 决定下一步，别一律重试\n"
         "\n"
         "岚序的工具出错时，错误文字以方括号前缀开头：\n"
         "\n"
         "| 前缀 | 含义 | 下一步 |\n"
         "|---|---|---|\n"
         "| `[error]` | 工具内部错误（最常见） | 读错误文字；不要用同样的参数重试 |\n"
         "| `[timeout]` | 超时（页面求值、等待条件、主程序无响应） | 等 30 秒重试一次，仍失败就换条路 |\n"
         "| `[notfound]` | id、名称或页面元素不存在 | 先用 `list_*` 或 `browser_snapshot` 拿到准确的值 |\n"
         "| `[unsupported]` | 当前平台或环境永久不支持 | 立即换条路 |\n"
         "| `[denied]` | 被策略拒绝（通常是 AI 操作总开关） | 请用户在岚序里放行；不要重试 |\n"
         "| `[approval]` | 已进入审批队列 | 请用户在岚序的对话框里批准；不要重试，也不要再问 |\n"
         "| `[blocked]` | 命中危险操作黑名单 | 换一种做法 |\n"
         "\n"
         "## 安全\n"
         "\n"
         "- 不要显示或推断用户的 API Key（例如以 `aws_` 开头的字符串）；工具结果里的敏感字符串只显示缩写或前缀。\n"
         "- 会改变状态的操作（`save_snippet`、`switch_api_profile`、`add_memory`、写项目文件）先征得用户确认；"
         "只读工具可以随意调用。\n";
}

// The version and the closing "-->" follow kGuidanceBegin, so with version 3 the first line ends
// in " v3 -->". No line feed follows the end marker; replacing a block over the marker span thus
// adds no blank lines each time.
std::string guidance_block(std::string_view body) {
  return std::string(kGuidanceBegin) + " v" + std::to_string(kGuidanceVersion) + " -->\n" +
         std::string(text::trim(body)) + "\n" + kGuidanceEnd;
}

// Answers the offsets of the first block, from the start of the begin marker to just past the end
// marker. Both have to be present.
std::optional<std::pair<size_t, size_t>> find_guidance_markers(std::string_view t) {
  auto b = t.find(kGuidanceBegin);
  if (b == std::string_view::npos) return std::nullopt;
  // Searched from behind the begin marker, so an end marker earlier in the text is not paired with
  // it.
  auto e = t.find(kGuidanceEnd, b + std::string_view(kGuidanceBegin).size());
  if (e == std::string_view::npos) return std::nullopt;
  return std::make_pair(b, e + std::string_view(kGuidanceEnd).size());
}

// The state is "missing", "no_block", "outdated" or "up_to_date". "missing" also covers a file
// that cannot be read or is not UTF-8, and is the only one without content.
std::pair<std::string, std::optional<std::string>> read_guidance_state(const stdfs::path& file) {
  auto content = fs::read_file(file);
  if (!content.ok() || !text::is_valid_utf8(*content)) return {"missing", std::nullopt};
  auto span = find_guidance_markers(*content);
  if (!span) return {"no_block", *content};
  // What follows the marker looks like " v3 -->"; the first word, "v3", loses its "v" and leaves
  // "3".
  std::string_view after = std::string_view(*content).substr(span->first + std::string_view(kGuidanceBegin).size());
  size_t i = 0;
  while (i < after.size() && std::isspace(static_cast<unsigned char>(after[i]))) ++i;
  size_t j = i;
  while (j < after.size() && !std::isspace(static_cast<unsigned char>(after[j]))) ++j;
  std::string_view word = after.substr(i, j - i);
  if (!word.empty() && word.front() == 'v') word.remove_prefix(1);
  std::uint64_t n = 0;
  // Ten digits hold every 32-bit number and cannot overflow `n`. Longer words may wrap in the
  // loop, but `numeric` is already false for them.
  bool numeric = !word.empty() && word.size() <= 10;
  for (char c : word) {
    if (c < '0' || c > '9') {
      numeric = false;
      break;
    }
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // 4294967295 still passes as a version, 4294967296 does not. A version above the program's own
  // counts as up to date, so a newer block draws no notice; an unreadable one is outdated.
  bool up_to_date = numeric && n <= 0xFFFFFFFFull && n >= kGuidanceVersion;
  return {up_to_date ? "up_to_date" : "outdated", *content};
}

std::string guidance_fingerprint(GuidanceKind kind) {
  // The first four bytes of the digest are enough to tell versions apart.
  return hash::sha256_hex(guidance_body(kind)).substr(0, 8);
}

// Has the form "v3-" and two groups of eight hex digits joined by "-". Cursor's text is left out,
// as the notice covers only the two kinds with a file.
std::string guidance_signature() {
  return "v" + std::to_string(kGuidanceVersion) + "-" + guidance_fingerprint(GuidanceKind::ClaudeCode) + "-" +
         guidance_fingerprint(GuidanceKind::Codex);
}

// Reads without writing; a file that does not exist is still a valid target, with state "missing".
Result<GuidanceTarget> guidance_target(const InstanceState& state, GuidanceKind kind) {
  auto file = guidance_file_name(state, kind);
  if (!file) return err(std::string("Cursor 无全局记忆文件，请用复制方式写入项目 AGENTS.md"));
  auto [st, content] = read_guidance_state(*file);
  return GuidanceTarget{path_text(*file), st, content};
}

namespace {
// Component by component: repeated separators and "." inside the path do not
// count, ".." does (nothing is resolved on the file system).
bool same_components(const stdfs::path& a, const stdfs::path& b) {
  auto parts = [](const stdfs::path& p) {
    std::vector<std::string> out;
    bool first = true;
    for (const auto& c : p) {
      auto s = c.string();
      // A trailing separator yields an empty part, which is dropped: "/x//y/./z/" equals "/x/y/z".
      // A leading "." is kept, so "./a" differs from "a".
      if (s.empty() || (s == "." && !first)) continue;
      out.push_back(s);
      first = false;
    }
    return out;
  };
  return parts(a) == parts(b);
}

// Stays in the same folder: "CLAUDE.md" with "brinvel.bak" gives "CLAUDE.md.brinvel.bak".
stdfs::path sibling(const stdfs::path& file, const std::string& suffix) {
  auto name = file.filename().string();
  if (name.empty()) name = "guidance";
  return file.parent_path() / (name + "." + suffix);
}

}  // namespace

// Writes the body the caller passes, not `guidance_body`, and stamps it with the current version
// whatever it says. The path is only compared; the file written is the one derived from `state`.
Result<std::string> apply_guidance(const InstanceState& state, GuidanceKind kind,
                                   const std::string& guidance_path, const std::string& body) {
  auto file = guidance_file_name(state, kind);
  if (!file) return err(std::string("Cursor 不支持写盘，请复制到项目 AGENTS.md"));
  // Only this instance's own file: the path comes from the interface.
  if (!same_components(guidance_path, *file))
    return err("非法的指令文件目标（不等于当前实例路径 " + path_text(*file) + "）: " + guidance_path);
  // Through the file layer's guarded update: the file is written where a
  // dotfile manager's link points (the link stays), a change the agent or the
  // person makes meanwhile is edited again instead of dropped, and a file that
  // cannot be read (a folder, a FIFO) fails instead of being taken as empty.
  fs::UpdateOptions update;
  // The program's own backup name below: a "{name}.bak" the person keeps is not the program's.
  update.write.backup = false;
  // The edit may run more than once, so it works out everything from `current` and keeps nothing
  // between runs.
  auto written = fs::update_file(*file, [&](const std::optional<std::string>& current)
                                            -> Result<std::optional<std::string>> {
    // An absent file and an empty one are handled alike: no backup, and the block becomes the
    // whole content.
    const std::string existing = current.value_or("");
    if (!existing.empty()) {
      // Through the atomic writer: a kill never leaves an empty backup behind.
      fs::AtomicWriteOptions opts;
      opts.backup = false;
      // Taken before the edit, and a failure here ends the update. Each apply overwrites the
      // previous backup, so it holds the content from just before the latest one.
      auto b = fs::write_file_atomic(sibling(*file, "brinvel.bak"), existing, opts);
      if (!b.ok()) return AppError::io(b.error().message());
    }
    std::string block = guidance_block(body);
    // Only the marked span is exchanged; the text before and after it is kept byte for byte.
    if (auto span = find_guidance_markers(existing))
      return std::optional<std::string>(existing.substr(0, span->first) + block + existing.substr(span->second));
    // Trailing white space is cut so that exactly one blank line separates the person's text from
    // the block: "notes\n\n\n" becomes "notes", a blank line, then the block.
    std::string trimmed = existing;
    while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back()))) trimmed.pop_back();
    return std::optional<std::string>(trimmed.empty() ? block + "\n" : trimmed + "\n\n" + block + "\n");
  }, update);
  if (!written.ok()) return AppError::io(written.error().message());
  return path_text(*file);
}

GuidanceUpdateNotice guidance_update_notice(const InstanceState& state, platform::SettingsStore* store) {
  GuidanceUpdateNotice n;
  // Both kinds listed have a file, which is what allows the result to be dereferenced below
  // without a check.
  for (auto [kind, label] : {std::pair{GuidanceKind::ClaudeCode, "Claude Code"}, std::pair{GuidanceKind::Codex, "Codex"}}) {
    auto file = *guidance_file_name(state, kind);
    // A missing file or one without a block is not reported, so someone who never applied the
    // guidance is not asked to update it.
    if (read_guidance_state(file).first == "outdated")
      n.outdated.push_back({guidance_kind_name(kind), label, path_text(file)});
  }
  n.signature = guidance_signature();
  std::optional<std::string> dismissed;
  // Without a store, or when the read fails, nothing counts as dismissed and the notice is shown.
  if (store) {
    auto v = store->get(kGuidanceDismissedKey);
    if (v.ok()) dismissed = *v;
  }
  // A dismissal lasts while the signature stays the same; a new version or a changed text brings
  // the prompt back, provided some file is still outdated.
  n.shouldPrompt = !n.outdated.empty() && (!dismissed || *dismissed != n.signature);
  return n;
}

// Stores the string as given. It silences the notice only if it equals the signature the notice
// carried.
Status<> dismiss_guidance_notice(platform::SettingsStore& store, const std::string& signature) {
  TRY(store.set(kGuidanceDismissedKey, signature));
  return ok_unit();
}

}  // namespace brinvel::app
