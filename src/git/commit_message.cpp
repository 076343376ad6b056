/*
 * Turns a diff into suggested commit messages by running a provider's command-line agent once and
 * reading its answer. The diff is written to a private patch file, the prompt names that file or
 * carries the diff itself, and the finished answer goes through a JSON reader with a plain-text
 * reader behind it. The patch file lives as long as its PatchFile object, so that object has to
 * outlast the agent. CommitDrafts, guarded by one mutex, lets another thread stop a running draft
 * by its request id. Patches left by processes that have ended are removed by a separate sweep.
 */
#include "git/commit_message.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cctype>
#include <cstring>
#include <fstream>

#include "base/log.h"
#include "base/text.h"
#include "base/uuid.h"

namespace brinvel::git {

namespace stdfs = std::filesystem;

namespace {

constexpr const char* kLogTarget = "brinvel_lib::commands::git";

// A raw literal, so each \n in the JSON samples reaches the agent as backslash and n, the way a
// JSON string must spell a line break. The plain )" delimiter works because the Chinese text uses
// full-width parentheses before quotes; an ASCII ) followed by " would end the literal here. The
// English text contains exactly that in its schema, which is why it needs the EN delimiter.
const char* kInstructions = R"(⚠️ 严格 JSON-only 模式 ⚠️

你的整个回复**必须且只能是一个合法 JSON 对象**。
- 第一个字符必须是 `{`
- 最后一个字符必须是 `}`
- **严禁** 在 JSON 前/后添加任何文字、解释、问候
- **严禁** 用 markdown 代码块（``` 或 ```json）包裹 JSON
- 如果违反上述任何一条，整个响应都将被视为失败

## 任务
请阅读 patch 文件的 diff 内容，分析改动语义，按"独立功能"拆成多个 commit 建议，输出如下 JSON：

## JSON Schema（严格遵守字段名）
{
  "commits": [
    {
      "files": ["相对路径1", "相对路径2"],
      "message": "type(scope): subject\n\nbody（可选）"
    }
  ]
}

## 完整示例（你必须模仿这种纯 JSON 结构）
输入 diff 同时改了 src/components/DailyPanel.tsx（新增视图）和 src/components/AiWriteMenu.tsx（修 bug）→ 输出：
{"commits":[{"files":["src/components/DailyPanel.tsx"],"message":"feat(daily): 新增「全部」视图\n\n按年月折叠展示所有日记，模式持久化到 localStorage"},{"files":["src/components/AiWriteMenu.tsx"],"message":"fix(editor): 修复拖选期间 sticky bar 抖动\n\n忽略 selectionUpdate 直到 mouseup"}]}

## 拆分规则（极其重要）
- diff 涉及 **多个互不相关的功能/模块** → 必须在 commits[] 输出**多个元素**，每个对应一个功能
- 单一连贯改动（同一个 bug 修了 5 个相关文件）→ 输出 1 个元素
- **严禁** 把多个独立功能塞同一 message（不要 `(a,b)` 多 scope，不要正文里 +号 列两件事）
- files 数组必须从 patch 的 `diff --git a/<path>` 行精确提取，路径用正斜杠 /

## 每个 message 的 Conventional Commits 规范
- 首行：type(scope): subject
- type 9 选 1：feat / fix / refactor / perf / docs / style / test / chore / build
- scope **单选**：cpp / react / gtk / caps / deps / workspace / commit / sidebar / editor / diff / statusbar / titlebar / daily / business 等
- 严禁多 scope（不要逗号/斜杠/加号）；不合适就省略 () 直接 `type: subject`
- subject ≤ 50 字符，祈使句动词开头，句末无句号
- body（可选）：JSON 字符串里用 \n 字符表示换行；每行 ≤ 72 字符

## 再次强调输出格式
- **不要** 在 JSON 外加任何文字（哪怕是"以下是 JSON："这种）
- **不要** 用 markdown 代码块包裹
- 第一个字符 = `{`，最后一个字符 = `}`)";

// The same instructions for a person who reads English: the messages come back in English.
const char* kInstructionsEnglish = R"EN(STRICT JSON-ONLY MODE

Your whole reply **must be exactly one valid JSON object**.
- The first character must be `{`
- The last character must be `}`
- **Never** add any text, explanation or greeting before or after the JSON
- **Never** wrap the JSON in a markdown code block (``` or ```json)
- Breaking any of these rules makes the whole reply a failure

## Task
Read the diff in the patch file, work out what the changes mean, split them by independent feature into commit suggestions, and output this JSON:

## JSON schema (use these field names exactly)
{
  "commits": [
    {
      "files": ["relative/path1", "relative/path2"],
      "message": "type(scope): subject\n\nbody (optional)"
    }
  ]
}

## Complete example (imitate this pure JSON structure)
The diff changes src/components/DailyPanel.tsx (a new view) and src/components/AiWriteMenu.tsx (a bug fix) → output:
{"commits":[{"files":["src/components/DailyPanel.tsx"],"message":"feat(daily): add the All view\n\nFold every diary entry by year and month and keep the mode in localStorage"},{"files":["src/components/AiWriteMenu.tsx"],"message":"fix(editor): stop the sticky bar jittering while dragging a selection\n\nIgnore selectionUpdate until mouseup"}]}

## Splitting rules (very important)
- The diff touches **several unrelated features or modules** → output **several elements** in commits[], one per feature
- One coherent change (one bug fixed across 5 related files) → output 1 element
- **Never** put several independent features into one message (no `(a,b)` multi-scope, no listing two things in the body with +)
- The files array must be taken exactly from the patch's `diff --git a/<path>` lines, with forward slashes /

## Conventional Commits rules for each message
- First line: type(scope): subject
- type is one of 9: feat / fix / refactor / perf / docs / style / test / chore / build
- **One** scope: cpp / react / gtk / caps / deps / workspace / commit / sidebar / editor / diff / statusbar / titlebar / daily / business and the like
- Never several scopes (no commas, slashes or plus signs); if none fits, leave out () and write `type: subject`
- Subject at most 50 characters, starts with an imperative verb, no full stop at the end
- Body (optional): line breaks as \n inside the JSON string; each line at most 72 characters
- Write every message in English

## Once more: the output format
- **No** text outside the JSON (not even "Here is the JSON:")
- **No** markdown code block around it
- First character = `{`, last character = `}`)EN";

// The mobile edition's module folders.
using providers::kTarvoFrontend;
using providers::kTarvoMobileA;
using providers::kTarvoMobileB;

// Used by the plain-text reader. The list is wider than the types the prompts allow: ci and revert
// are recognised too. Order is free, since a type counts only when !, ( or : follows it directly.
const char* const kTypes[] = {"feat", "fix", "refactor", "perf", "docs", "style", "test", "chore", "build", "ci", "revert"};

// Cuts the end only, so the indentation of a body line survives.
std::string rtrim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  // The cast to unsigned char in the loop matters for UTF-8 text: passing a negative char to
  // isspace is undefined.
  return std::string(s);
}

bool is_dir(const stdfs::path& p) {
  // The error_code overload answers false for a missing or unreadable path instead of throwing.
  std::error_code ec;
  return stdfs::is_directory(p, ec);
}

// peer's words: the system's reason for the error number
std::string os_error(int e) { return AppError::io_message(std::error_code(e, std::generic_category())); }

// The plain-text reader: each line that starts with a conventional-commit
// type starts a message that runs to the next such line.
std::vector<std::string> cut_plain_messages(const std::string& answer) {
  // Byte offsets into the answer where each message starts, taken after the list marks in front of
  // the type.
  std::vector<std::size_t> headers;
  std::size_t offset = 0;
  while (offset < answer.size()) {
    auto nl = answer.find('\n', offset);
    std::size_t end = nl == std::string::npos ? answer.size() : nl;
    std::string_view line(answer.data() + offset, end - offset);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    // Steps over list marks, quotes, backticks and numbering: for "1. `feat(ui): x" skip ends at
    // 4, on the f. strchr also finds the terminating zero of its set, so the extra test stops the
    // scan at a NUL byte in the answer.
    std::size_t skip = 0;
    while (skip < line.size() && std::strchr(" \t*-.>`0123456789", line[skip]) && line[skip] != '\0') ++skip;
    auto rest = line.substr(skip);
    for (const char* t : kTypes) {
      std::string_view type(t);
      // The character after the type decides: "fix: x", "fix(ui): x" and "fix!: x" start a
      // message, while "fixed the bar" does not.
      if (text::starts_with(rest, type) && rest.size() > type.size() &&
          (rest[type.size()] == '!' || rest[type.size()] == '(' || rest[type.size()] == ':')) {
        headers.push_back(offset + skip);
        break;
      }
    }
    if (nl == std::string::npos) break;
    offset = nl + 1;
  }
  // Openings of closing remarks an agent tends to add after its messages. They are tested only
  // once a message has its first line, and the first hit ends that message.
  static const char* const kStops[] = {"如需", "建议", "以上", "可分别", "推荐", "说明:", "Note:", "Suggested"};
  std::vector<std::string> messages;
  for (std::size_t i = 0; i < headers.size(); ++i) {
    // The next header's offset lies past its own list marks, so those marks fall at the end of
    // this segment. With "1. feat: a\n2. fix: b" the headers are 3 and 14, and the first segment
    // is "feat: a\n2. "; the marks-only test below drops the leftover "2.".
    std::size_t end = i + 1 < headers.size() ? headers[i + 1] : answer.size();
    std::string_view segment(answer.data() + headers[i], end - headers[i]);
    std::vector<std::string> lines;
    for (auto raw : output_lines(segment)) {
      auto line = rtrim(raw);
      auto t = text::trim(line);
      // Drops fence lines, bare or with a short language word such as ```json. A line of 17 bytes
      // or more that starts with a fence is kept as text.
      if (t == "```" || (text::starts_with(t, "```") && t.size() < 17)) continue;
      bool stop = false;
      if (!lines.empty())
        for (const char* s : kStops)
          if (text::starts_with(t, s)) stop = true;
      if (stop) break;
      // Drops lines made up only of list marks and digits. Empty lines pass, because the blank
      // line between subject and body belongs to the message.
      if (!t.empty() && t.find_first_not_of(" \t\r\n0123456789*-.>`") == std::string_view::npos) continue;
      lines.push_back(line);
    }
    while (!lines.empty() && text::trim(lines.back()).empty()) lines.pop_back();
    if (lines.empty()) continue;
    // Opening backticks were already stepped over when the header was found; a closing one, as in
    // `feat: x`, is still on the line and goes here.
    std::string_view first = text::trim(lines[0]);
    while (!first.empty() && first.front() == '`') first.remove_prefix(1);
    while (!first.empty() && first.back() == '`') first.remove_suffix(1);
    lines[0] = std::string(text::trim(first));
    std::string joined;
    for (std::size_t k = 0; k < lines.size(); ++k) joined += (k ? "\n" : "") + lines[k];
    auto message = std::string(text::trim(joined));
    if (message.empty()) continue;
    // An agent may give full messages and then list their headers again. A one-line message is
    // dropped when an earlier message with a body has the same key. The key is the text before the
    // colon, so type and scope are compared and the subject is not. Messages with a body are kept
    // whatever their key.
    bool multi = message.find('\n') != std::string::npos;
    auto key = commit_header_key(message);
    bool drop = false;
    if (!multi && key) {
      for (const auto& m : messages)
        if (m.find('\n') != std::string::npos && commit_header_key(m) == key) drop = true;
    }
    if (!drop) messages.push_back(std::move(message));
  }
  return messages;
}

// The patch folder: created 0700; an existing one must be a directory of
// ours (not a link) and is narrowed to 0700.
Status<> ensure_private_folder(const stdfs::path& folder) {
  // Makes one level only, so the parent must exist. EEXIST is not an error yet: the checks below
  // decide whether the existing entry is acceptable.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return err(os_error(errno));
  struct stat st {};
  // lstat describes a link itself, not its target, so a link to a directory fails the next test.
  if (::lstat(folder.c_str(), &st) != 0) return err(os_error(errno));
  if (!S_ISDIR(st.st_mode)) return err(folder.string() + " 不是目录");
  if (st.st_uid != ::geteuid()) return err(folder.string() + " 属于其他用户");
  // Runs after the owner test, so only a folder of this user is changed. It also restores owner
  // bits that the umask took from a folder just made.
  if ((st.st_mode & 0777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) return err(os_error(errno));
  return ok_unit();
}

}  // namespace

// Used on the whole answer and again on each message inside the JSON. The opening line goes
// entirely, language word included: "```json\n{}\n```" becomes "{}". Text without a leading fence,
// or a fence with no line break after it, comes back merely trimmed, and a missing closing fence
// is accepted.
std::string strip_code_fence(std::string_view input) {
  auto t = text::trim(input);
  if (!text::starts_with(t, "```") || t.find('\n') == std::string_view::npos) return std::string(t);
  auto rest = std::string_view(t).substr(t.find('\n') + 1);
  auto s = rtrim(rest);
  if (text::ends_with(s, "```")) s = rtrim(std::string_view(s).substr(0, s.size() - 3));
  return s;
}

// The part of the first line before its first colon, without trailing exclamation marks:
// "feat(ui)!: x" gives "feat(ui)", so a breaking change matches its plain form. There is no key
// when the first line has no colon, even if a later line has one.
std::optional<std::string> commit_header_key(std::string_view message) {
  auto nl = message.find('\n');
  auto first = message.substr(0, nl);
  auto colon = first.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto key = text::trim(first.substr(0, colon));
  while (!key.empty() && key.back() == '!') key.remove_suffix(1);
  return std::string(key);
}

namespace {

// Follows the same order as the Chinese branch of commit_instructions: fixed text, the user's
// opening, framework rules. A rule changed in one language needs the same change in the other.
std::string english_instructions(const std::optional<std::string>& user_prefix,
                                 const std::optional<std::pair<std::string, std::string>>& framework) {
  std::string out = kInstructionsEnglish;
  if (user_prefix && !text::trim(*user_prefix).empty())
    out += "\n\nThe beginning the user already wrote (continue its tone and direction):\n" +
           std::string(text::trim(*user_prefix));
  if (framework) {
    // The platform prefixes are the framework's own markers and stay as they are.
    out += "\n\n[" + framework->first + " rules (put before each message's first line)]\n";
    out += "- Each commit message's first line starts with the platform prefix and a space:\n";
    out += "- files all in tarvo-*/        → prefix `后端 `\n";
    out += std::string("- files all in ") + kTarvoFrontend + "/        → prefix `前端 `\n";
    out += std::string("- files all in ") + kTarvoMobileA + "/|" + kTarvoMobileB + "/ → prefix `移动端 `\n";
    out += "- across two of them → `后端&前端 ` / `后端&移动端 ` / `前端&移动端 `\n";
    out += "- across all three → `全栈 `\n";
    out += "- example: `后端 feat(business): add coupon management`";
  }
  return out;
}

}  // namespace

std::string commit_instructions(const std::optional<std::string>& user_prefix,
                                const std::optional<std::pair<std::string, std::string>>& framework,
                                db::Language language) {
  // Every language other than English gets the Chinese text.
  if (language == db::Language::English) return english_instructions(user_prefix, framework);
  std::string out = kInstructions;
  // A prefix of blanks only counts as none; otherwise the agent would be told to continue an empty
  // opening.
  if (user_prefix && !text::trim(*user_prefix).empty())
    out += "\n\n用户已经写的开头（请尽量延续这个语气/方向）：\n" + std::string(text::trim(*user_prefix));
  if (framework) {
    out += "\n\n【" + framework->first + " 专属规则（嵌入每个 message 首行前）】\n";
    out += "▸ 每个 commit 的 message 首行必须前置「平台前缀 + 空格」：\n";
    out += "- 文件全在 tarvo-*/        → 前缀 `后端 `\n";
    out += std::string("- 文件全在 ") + kTarvoFrontend + "/        → 前缀 `前端 `\n";
    out += std::string("- 文件全在 ") + kTarvoMobileA + "/|" + kTarvoMobileB + "/ → 前缀 `移动端 `\n";
    out += "- 跨两端 → `后端&前端 ` / `后端&移动端 ` / `前端&移动端 `\n";
    out += "- 跨三端 → `全栈 `\n";
    out += "▸ 示例：`后端 feat(business): 新增优惠券管理`";
  }
  return out;
}

std::string commit_prompt(const std::string& provider, const std::string& patch_path, const std::string& diff,
                          const std::string& instructions, db::Language language) {
  if (language == db::Language::English) {
    // A provider that cannot read files gets the diff inside the prompt; the others get only the
    // path, so for them the patch must still exist while they run.
    if (!agents::one_shot_reads_files(provider)) {
      std::string part = diff;
      if (diff.size() > kGeminiDiffLimit)
        part = diff.substr(0, kGeminiDiffLimit) + "\n\n... [diff too long, " +
               std::to_string(diff.size() - kGeminiDiffLimit) + " characters cut]";
      return "Write English commit messages following Conventional Commits for the git diff below.\n" + instructions +
             "\n\n=== git diff ===\n" + part + "\n=== end ===";
    }
    return "Use the Read tool to read the patch file " + patch_path +
           ", then write English commit messages following Conventional Commits from its diff.\n" + instructions;
  }
  if (!agents::one_shot_reads_files(provider)) {
    std::string part = diff;
    // Bounds the prompt. Limit and remainder are both taken from size(), so they count bytes: a
    // diff 10 bytes over the limit is cut by 10 and the note says 10.
    if (diff.size() > kGeminiDiffLimit) {
      part = diff.substr(0, kGeminiDiffLimit) + "\n\n... [diff 过长，已截断 " +
             std::to_string(diff.size() - kGeminiDiffLimit) + " 字符]";
    }
    return "请根据下面这段 git diff 生成 Conventional Commits 规范的中文提交消息。\n" + instructions +
           "\n\n=== git diff ===\n" + part + "\n=== end ===";
  }
  return "请用 Read 工具读取 " + patch_path +
         " 这个 patch 文件的内容，然后根据 diff 内容生成符合 Conventional Commits 规范的中文提交消息。\n" + instructions;
}

// Tries strict JSON first, then the plain-text reader, and as a last resort takes the whole text
// as one message. The raw answer is kept in each case, and commits holds at least one item on
// return.
CommitSuggestion read_commit_answer(const std::string& answer) {
  CommitSuggestion out;
  out.raw = answer;
  auto c = strip_code_fence(answer);
  // From the first { to the last }, so a greeting before the object or a remark after it does no
  // harm as long as it holds no braces.
  auto open = c.find('{');
  auto close = c.rfind('}');
  // The order test matters for text such as "} {": without it the length given to substr would
  // wrap around.
  if (open != std::string::npos && close != std::string::npos && close > open) {
    auto parsed = parse_json(std::string_view(c).substr(open, close - open + 1));
    if (parsed.ok() && parsed->is_object() && parsed->contains("commits") && (*parsed)["commits"].is_array()) {
      std::vector<CommitSuggestionItem> items;
      // One malformed element rejects the whole list rather than returning part of it; the answer
      // then goes to the plain-text reader.
      bool bad = false;
      for (const auto& el : (*parsed)["commits"]) {
        if (!el.is_object()) {
          bad = true;
          break;
        }
        CommitSuggestionItem item;
        // Missing or null files leave the list empty and are not an error, and the message is
        // treated the same way. A value of the wrong type is an error.
        if (el.contains("files") && !el["files"].is_null()) {
          auto files = decode<std::vector<std::string>>(el["files"]);
          if (!files.ok()) {
            bad = true;
            break;
          }
          item.files = std::move(*files);
        }
        if (el.contains("message") && !el["message"].is_null()) {
          if (!el["message"].is_string()) {
            bad = true;
            break;
          }
          item.message = strip_code_fence(el["message"].get<std::string>());
        }
        items.push_back(std::move(item));
      }
      // An empty commits array counts as unread, so the fallback still gets a chance to find
      // messages.
      if (!bad && !items.empty()) {
        out.commits = std::move(items);
        out.parsed = true;
        return out;
      }
    }
  }
  // Reads the untouched answer, not the fence-stripped copy, since the reader skips fence lines
  // itself. Messages found this way carry no file list.
  auto messages = cut_plain_messages(answer);
  log::warn(kLogTarget, "[AI commit] JSON 解析失败，按 conventional-commits 前缀粗暴拆分得 " +
                            std::to_string(messages.size()) + " 条");
  for (auto& m : messages) out.commits.push_back({{}, std::move(m)});
  // No line looked like a commit header: the answer without its outer fence becomes the single
  // suggestion.
  if (out.commits.empty()) out.commits.push_back({{}, c});
  return out;
}

namespace {
// Both the writer and the sweep find the folder here, so they must be given the same override to
// meet. The user id in the default name keeps accounts that share a temporary directory apart.
stdfs::path patch_folder(const std::optional<stdfs::path>& folder) {
  return folder ? *folder : stdfs::temp_directory_path() / ("brinvel-commit-" + std::to_string(::geteuid()));
}
}  // namespace

Result<std::unique_ptr<PatchFile>> PatchFile::create(const std::string& diff, std::optional<stdfs::path> folder) {
  stdfs::path dir = patch_folder(folder);
  if (auto ok = ensure_private_folder(dir); !ok.ok()) return err("创建临时目录失败: " + ok.error().text());
  // The writer's process id in the name: a patch left by a process that was
  // killed is told from one another instance is still using.
  auto path = dir / ("diff-" + std::to_string(::getpid()) + "-" + uuid::new_v4() + ".patch");
  // O_EXCL insists on a new file and O_NOFOLLOW refuses a link at that name. O_CLOEXEC keeps the
  // descriptor out of programs started meanwhile; the agent opens the file by its path.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return err("写 patch 临时文件失败: " + os_error(errno));
  std::unique_ptr<PatchFile> file(new PatchFile(path));  // from here on the file goes on every path
  std::size_t done = 0;
  // write may take fewer bytes than offered, so the loop continues from the count done so far and
  // repeats a call that a signal interrupted.
  while (done < diff.size()) {
    auto n = ::write(fd, diff.data() + done, diff.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return err("写 patch 临时文件失败: " + os_error(e));
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only on close. Returning here destroys the PatchFile,
  // which removes the incomplete patch.
  if (::close(fd) != 0) return err("写 patch 临时文件失败: " + os_error(errno));
  return file;
}

// Returns how many patches were removed. A file goes only if its name fits the pattern
// PatchFile::create uses and the process named in it no longer exists.
std::size_t sweep_stale_patches(const std::optional<stdfs::path>& folder) {
  const auto dir = patch_folder(folder);
  struct stat st {};
  // Only a folder of ours is swept (never one a link or another user put there).
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return 0;
  std::size_t removed = 0;
  std::error_code ec;
  for (const auto& entry : stdfs::directory_iterator(dir, ec)) {
    const auto name = entry.path().filename().string();
    // Prefix and suffix take 5 and 6 characters, so 12 is the shortest name with anything between
    // them; the length test also keeps the substr start in range.
    if (name.rfind("diff-", 0) != 0 || name.size() < 12 || name.substr(name.size() - 6) != ".patch") continue;
    // The uuid has dashes too, so the first one after the prefix ends the process id. In
    // "diff-4242-<uuid>.patch" it is at 9, which leaves "4242"; a dash at 5 means the id is empty.
    const auto dash = name.find('-', 5);
    if (dash == std::string::npos || dash == 5) continue;
    const auto pid_text = name.substr(5, dash - 5);
    // Digits only and at most nine of them, so stol cannot throw and the value fits a 32-bit
    // pid_t.
    if (pid_text.find_first_not_of("0123456789") != std::string::npos || pid_text.size() > 9) continue;
    // Signal 0 delivers nothing and only tests whether the process exists. An id that has since
    // been given to another process counts as running, so that patch waits for a later sweep.
    const auto pid = static_cast<pid_t>(std::stol(pid_text));
    // A process that still runs (or that is not ours to signal) keeps its patch.
    if (::kill(pid, 0) == 0 || errno == EPERM) continue;
    std::error_code gone;
    // Counts only what this call removed; a file that is already gone returns false without an
    // error.
    if (stdfs::remove(entry.path(), gone)) ++removed;
  }
  if (removed > 0) log::info(kLogTarget, "[AI commit] 清理了 " + std::to_string(removed) + " 个残留的 patch 临时文件");
  return removed;
}

PatchFile::~PatchFile() {
  // Takes the error_code overload because a destructor must not throw; a file already deleted is
  // no problem.
  std::error_code ec;
  stdfs::remove(path_, ec);
}

void CommitDrafts::add(const std::string& id, const std::shared_ptr<process::PipedChild>& child) {
  std::lock_guard lk(mu_);
  // The entry is weak: the draft owns its child, and the registry does not keep it alive. A second
  // draft under the same id replaces the first.
  running_[id] = child;
}

// Clears the cancelled mark as well, so a later draft that reuses the id does not start out
// cancelled.
void CommitDrafts::remove(const std::string& id) {
  std::lock_guard lk(mu_);
  running_.erase(id);
  cancelled_.erase(id);
}

// True only when the child still existed. An unknown id is not marked, but a known one is marked
// even if its child has just gone, so the draft still reports a cancellation.
bool CommitDrafts::cancel(const std::string& id) {
  std::shared_ptr<process::PipedChild> child;
  {
    std::lock_guard lk(mu_);
    auto it = running_.find(id);
    if (it == running_.end()) return false;
    child = it->second.lock();
    cancelled_.insert(id);
  }
  // Killed after the lock is released, so other callers do not wait on it; the local shared_ptr
  // keeps the child alive for the call.
  if (child) (void)child->kill();
  return child != nullptr;
}

// Has to be asked before remove, which erases the mark.
bool CommitDrafts::was_cancelled(const std::string& id) {
  std::lock_guard lk(mu_);
  return cancelled_.count(id) > 0;
}

// Marks every registered draft and gathers the live children under the lock, then kills them
// outside it, as cancel does.
void CommitDrafts::cancel_all() {
  std::vector<std::shared_ptr<process::PipedChild>> children;
  {
    std::lock_guard lk(mu_);
    for (auto& [id, weak] : running_) {
      cancelled_.insert(id);
      if (auto c = weak.lock()) children.push_back(c);
    }
  }
  for (auto& c : children) (void)c->kill();
}

Result<CommitSuggestion> generate_commit_message(const DraftRequest& req, CommitDrafts* drafts,
                                                 const std::function<void(const std::string&)>& on_chunk) {
  // Refused before a file is written or a process started.
  if (text::trim(req.diff).empty()) return err("diff 为空，无可生成的提交内容");
  // Declared before the child and the registration, hence destroyed after them: the patch stays on
  // disk until the agent's run has been dealt with on each return path.
  TRY_ASSIGN(auto patch, PatchFile::create(req.diff, req.patch_folder));
  auto framework = detect_tarvo_project(req.project_path);
  log::info(kLogTarget, "[AI commit] provider=" + req.provider + ", patch_file=" + patch->path().string() +
                            ", diff_len=" + std::to_string(req.diff.size()) +
                            ", framework=" + (framework ? "Some(\"" + framework->first + "\")" : std::string("None")));
  auto prompt = commit_prompt(req.provider, patch->path().string(), req.diff,
                              commit_instructions(req.user_prefix, framework, req.language), req.language);
  auto call = agents::agent_call(req.provider, prompt);
  process::Command cmd(req.program, call.args);
  // A project on a host has no local folder: the agent then works beside the patch.
  cmd.cwd = is_dir(req.project_path) ? stdfs::path(req.project_path) : patch->path().parent_path();
  for (const auto& [k, v] : req.env) cmd.env[k] = v;
  // Set after the request's own variables, so this PATH wins over one in req.env.
  if (req.path) cmd.env["PATH"] = *req.path;
  auto spawned = agents::start_one_shot(cmd);
  if (!spawned.ok()) return err("启动 " + req.provider + " CLI 失败: " + spawned.error().text());
  std::shared_ptr<process::PipedChild> child = std::move(*spawned);
  if (drafts && !req.request_id.empty()) drafts->add(req.request_id, child);
  // Takes the draft out of the registry on every return below, including the early ones inside
  // TRY_ASSIGN. It holds a reference to the request's id, which is valid because req outlives this
  // call.
  struct Unregister {
    CommitDrafts* d;
    const std::string& id;
    ~Unregister() {
      if (d && !id.empty()) d->remove(id);
    }
  } unregister{drafts, req.request_id};

  agents::OneShotRead how;
  how.stream_json = call.stream_json;
  how.strict_utf8 = true;
  how.on_answer = on_chunk;
  TRY_ASSIGN(auto run, agents::finish_one_shot(*child, how));
  const auto& status = run.status;
  const auto& stderr_text = run.stderr_text;
  // Asked before the read error and the exit status: a killed child would otherwise be reported as
  // a provider failure.
  if (drafts && !req.request_id.empty() && drafts->was_cancelled(req.request_id)) return err("已取消生成提交消息");
  if (run.read_error) return err(*run.read_error);

  if (!status.success()) {
    // A process ended by a signal has no exit code to show.
    std::string exit_text = status.exited ? std::to_string(status.code) : "signal";
    std::string e;
    auto se = std::string(text::trim(stderr_text));
    // The most telling text wins: stderr, then the first 400 bytes of a partial answer, then a
    // list of usual causes when the agent printed nothing.
    if (!se.empty()) e = req.provider + " CLI 失败 (exit=" + exit_text + "): " + se;
    else if (!text::trim(run.answer).empty())
      e = req.provider + " CLI 失败 (exit=" + exit_text + ")，部分输出：" + run.answer.substr(0, 400);
    else
      e = req.provider + " CLI 失败 (exit=" + exit_text +
          ")，无任何输出。可能原因：\n1) CLI 未安装或不在 PATH（在主窗口设置 → Provider 查看检测结果）\n2) "
          "未完成认证（需要先在主窗口跑一次会话登录）\n3) 网络代理问题（设置 → 网络 → " +
          req.provider + " 启用代理）";
    log::error(kLogTarget, "[AI commit] " + e);
    return err(e);
  }
  auto answer = std::string(text::trim(run.answer));
  // An exit code of 0 does not prove there is an answer; stderr is added because it may hold the
  // only explanation.
  if (answer.empty())
    return err(req.provider + " CLI 退出 0 但未生成任何内容（stderr: " + std::string(text::trim(stderr_text)) + "）");
  return read_commit_answer(answer);
}

}  // namespace brinvel::git
