// The broker's inspection tools: the project card (stack, CLAUDE.md outline,
// skills, slash commands, hooks, documents), skills ranked against a request,
// and one skill's instructions with its attached files. All read-only.
#include <algorithm>
#include <set>
#include <vector>

#include "base/casefold.h"
#include "base/fs.h"
#include "base/path_arg.h"
#include "base/text.h"
#include "base/text_arg.h"
#include "project_broker/paths.h"
#include "project_broker/tools.h"

namespace brinvel::project_broker {

// Reads front matter line by line without a YAML parser: a key counts only at the very start of a
// line, and a repeated key overwrites the earlier value. If the first line is not "---" or no
// closing "---" follows, the body is the whole input unchanged, byte-order mark included, and name
// and description keep their defaults.
SkillFrontMatter read_skill_front_matter(std::string_view input) {
  std::string text(input);
  while (text::starts_with(text, "\xEF\xBB\xBF")) text.erase(0, 3);
  std::vector<std::string> lines;
  for (auto line : text::split(text, '\n')) {
    // Without this, a file with CRLF line ends would have "---\r" as its first line and its front
    // matter would not be recognised.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
  }
  // A final line feed ends the last line; it does not start another.
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  SkillFrontMatter out;
  out.body = std::string(input);
  if (lines.empty() || lines[0] != "---") return out;
  std::size_t close = 1;
  while (close < lines.size() && lines[close] != "---") ++close;
  if (close >= lines.size()) return out;
  out.body.clear();
  // The body is joined again with plain line feeds and has none at its end: lines "A" and "B"
  // after the closing "---" give "A\nB".
  for (std::size_t i = close + 1; i < lines.size(); ++i) {
    if (i > close + 1) out.body += "\n";
    out.body += lines[i];
  }
  // Strips every double quote at either end, not just one matching pair; single quotes stay.
  auto unquote = [](std::string_view v) {
    v = text::trim(v);
    while (!v.empty() && v.front() == '"') v.remove_prefix(1);
    while (!v.empty() && v.back() == '"') v.remove_suffix(1);
    return std::string(v);
  };
  // The loop header does not advance i because a block description consumes several lines. Each
  // branch must move i itself, or the loop would never end.
  for (std::size_t i = 1; i < close;) {
    const std::string& line = lines[i];
    if (text::starts_with(line, "name:")) {
      out.name = unquote(std::string_view(line).substr(5));
      ++i;
    } else if (text::starts_with(line, "description:")) {
      auto rest = text::trim(std::string_view(line).substr(12));
      ++i;
      // An empty value or a block marker means the text follows on indented lines. "|" and ">" are
      // treated alike: line breaks are kept, so "  a" and "  b" under ">" give "a\nb".
      if (rest.empty() || rest == "|" || rest == ">" || rest == "|-" || rest == ">-") {
        std::vector<std::string> block;
        while (i < close) {
          const std::string& l = lines[i];
          // Blank lines are kept as empty entries because first_paragraph_summary looks for "\n\n"
          // to find the end of the first paragraph. The first line that is not indented ends the
          // block and is left for the outer loop, which may find a key in it. Testing for blank
          // first also makes l[0] valid.
          if (text::trim(l).empty()) block.emplace_back("");
          else if (l[0] == ' ' || l[0] == '\t') block.emplace_back(text::trim(l));
          else break;
          ++i;
        }
        std::string joined;
        for (std::size_t k = 0; k < block.size(); ++k) joined += (k ? "\n" : "") + block[k];
        out.description = std::string(text::trim(joined));
      } else {
        out.description = unquote(rest);
      }
    } else {
      ++i;
    }
  }
  return out;
}

namespace {

using mcp_tool::ToolError;
using mcp_tool::ToolResult;

// The argument records of the tools below: what agents may pass.
struct ProjectPathArgs {
  FolderPath path;
  static constexpr const char* record_name = "ProjectPathArgs";
  static constexpr auto fields = std::make_tuple(
      mcp_tool::arg("path", &ProjectPathArgs::path, "目标项目根目录的绝对路径（如 D:\\work\\my-app）。"));
};

struct MatchSkillsArgs {
  FolderPath path;
  NonBlank query;
  std::optional<std::uint32_t> limit;
  static constexpr const char* record_name = "MatchSkillsArgs";
  static constexpr auto fields =
      std::make_tuple(mcp_tool::arg("path", &MatchSkillsArgs::path, "目标项目根目录绝对路径。"),
                      mcp_tool::arg("query", &MatchSkillsArgs::query, "你要做的事 / 需求描述，用于匹配该项目的技能。"),
                      mcp_tool::arg("limit", &MatchSkillsArgs::limit, "最多返回几条匹配技能，默认 5。"));
};

struct ReadSkillArgs {
  FolderPath path;
  NonBlank name;
  std::optional<std::uint32_t> max_chars;
  static constexpr const char* record_name = "ReadSkillArgs";
  static constexpr auto fields = std::make_tuple(
      mcp_tool::arg("path", &ReadSkillArgs::path, "目标项目根目录绝对路径。"),
      mcp_tool::arg("name", &ReadSkillArgs::name,
                    "技能名（= .claude/skills/<name>/，来自 inspect_project / match_project_skills）。"),
      mcp_tool::arg("max_chars", &ReadSkillArgs::max_chars, "正文最大字符数，默认 12000。"));
};

// The error_code overload does not throw for a path that cannot be examined; such a path counts as
// absent.
bool exists(const stdfs::path& root, const char* rel) {
  std::error_code ec;
  return stdfs::exists(root / rel, ec);
}
bool regular(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::is_regular_file(p, ec);
}

// A missing or unreadable folder gives an empty list, and an error midway keeps the entries
// gathered so far. The order is whatever the file system delivers, so callers that need a fixed
// order must sort.
std::vector<stdfs::directory_entry> entries_of(const stdfs::path& dir) {
  std::vector<stdfs::directory_entry> out;
  std::error_code ec;
  for (stdfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) out.push_back(*it);
  return out;
}

// `keep` is a plain function pointer, so filters passed here must be lambdas without captures.
// Names are sorted by byte value, which puts upper-case ASCII before lower-case.
std::vector<std::string> sorted_names(const stdfs::path& dir, bool (*keep)(const stdfs::directory_entry&)) {
  std::vector<std::string> names;
  for (const auto& e : entries_of(dir))
    if (keep(e)) names.push_back(text::lossy_utf8(e.path().filename().string()));
  std::sort(names.begin(), names.end());
  return names;
}

// An unreadable file and one without a description both give "", so the project card still lists
// the entry by name.
std::string description_summary(const stdfs::path& file, std::size_t max) {
  auto body = fs::read_file(file);
  if (!body.ok()) return "";
  auto fm = read_skill_front_matter(*body);
  return fm.description ? first_paragraph_summary(*fm.description, max) : "";
}

// Only a root that cannot be resolved fails the call. Any other missing file or folder shows up in
// the card as false, 0 or an empty list.
ToolResult inspect_project(const mcp_tool::ToolContext&, const ProjectPathArgs& a) {
  TRY_ASSIGN(auto root, root_argument(a.path));
  Json stack = Json::array();
  // Keeps labels unique and in the order they were detected.
  auto label = [&](const char* l) {
    if (std::find(stack.begin(), stack.end(), l) == stack.end()) stack.push_back(l);
  };
  if (exists(root, "src-tauri/tauri.conf.json") || exists(root, "src-tauri/Cargo.toml")) label("tauri");
  // "src-tauri/Cargo.toml" counts for both tests, so a project with just that file is labelled
  // "tauri" and "rust".
  if (exists(root, "Cargo.toml") || exists(root, "src-tauri/Cargo.toml")) label("rust");
  if (exists(root, "package.json")) {
    label("node");
    if (auto pkg = fs::read_file(root / "package.json"); pkg.ok()) {
      // These are searches in the raw text, so a package.json that is not valid JSON still yields
      // labels. The quotes keep "react-dom" alone from counting as "react"; "typescript" is
      // searched without quotes and so also matches inside longer package names.
      if (pkg->find("\"react\"") != std::string::npos) label("react");
      if (pkg->find("\"vue\"") != std::string::npos) label("vue");
      if (pkg->find("\"vite\"") != std::string::npos) label("vite");
      if (pkg->find("typescript") != std::string::npos) label("typescript");
    }
  }
  if (exists(root, "requirements.txt") || exists(root, "pyproject.toml")) label("python");
  if (exists(root, "go.mod")) label("go");
  if (exists(root, "pom.xml") || exists(root, "build.gradle")) label("java");

  Json claude_md{{"bytes", 0}, {"exists", false}, {"outline", Json::array()}};
  // "exists" depends on the file being there, not on reading it: an unreadable CLAUDE.md is
  // reported as existing with 0 bytes and no outline.
  if (regular(root / "CLAUDE.md")) {
    auto body = fs::read_file(root / "CLAUDE.md").value_or("");
    claude_md["exists"] = true;
    claude_md["bytes"] = body.size();
    for (auto line : text::split(body, '\n')) {
      // Limits the outline to 40 headings; "bytes" still gives the size of the whole file.
      if (claude_md["outline"].size() >= 40) break;
      while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
      // The space after the marks is part of the test, so levels one to three match while "#### x"
      // and "#tag" do not.
      if (text::starts_with(line, "# ") || text::starts_with(line, "## ") || text::starts_with(line, "### "))
        claude_md["outline"].push_back(std::string(line));
    }
  }
  auto skills_dir = root / ".claude/skills";
  Json skills = Json::array();
  for (const auto& name : sorted_names(skills_dir, [](const stdfs::directory_entry& e) {
         std::error_code ec;
         return e.is_directory(ec);
       }))
    skills.push_back(Json{{"desc", description_summary(skills_dir / name / "SKILL.md", 160)}, {"name", name}});
  Json commands = Json::array();
  auto commands_dir = root / ".claude/commands";
  // The extension test is case-sensitive, and the name reported below drops it: "deploy.md"
  // becomes "deploy".
  for (const auto& name : sorted_names(commands_dir, [](const stdfs::directory_entry& e) {
         return e.path().extension() == ".md";
       }))
    commands.push_back(Json{{"desc", description_summary(commands_dir / name, 160)},
                            {"name", stdfs::path(name).stem().string()}});
  Json hooks = Json::array();
  for (const auto& name : sorted_names(root / ".claude/hooks", [](const stdfs::directory_entry& e) {
         std::error_code ec;
         return e.is_regular_file(ec);
       }))
    hooks.push_back(name);
  Json docs = Json::array();
  if (regular(root / "README.md")) docs.push_back("README.md");
  auto doc_names = sorted_names(root / "docs", [](const stdfs::directory_entry& e) {
    std::error_code ec;
    return e.is_regular_file(ec) && e.path().extension() == ".md";
  });
  // The cap covers the docs folder alone, so the list can hold 21 entries with README.md.
  // Subfolders of docs are not searched.
  for (std::size_t i = 0; i < doc_names.size() && i < 20; ++i) docs.push_back("docs/" + doc_names[i]);
  // Depends on skill folders alone: a project with only commands or hooks reports false.
  bool has_claude = !skills.empty();
  auto count = skills.size();
  return Json{{"claudeMd", claude_md},
              {"commands", commands},
              {"docs", docs},
              {"exists", true},
              {"hasClaudeSystem", has_claude},
              {"hooks", hooks},
              {"name", text::lossy_utf8(root.filename().string())},
              {"note", "用 match_project_skills 按需求选技能 → read_project_skill 取正文；list_project_dir/"
                       "read_project_file 看源码；write/edit_project_file 改源码。"},
              {"path", root.string()},
              {"skills", Json{{"count", count}, {"items", skills}}},
              {"stack", stack}};
}

// Covers the block U+4E00 to U+9FFF only. Kana and Hangul lie outside it, so words written purely
// in them take the whole-word path in skill_query_tokens.
bool is_cjk(char32_t c) { return c >= 0x4E00 && c <= 0x9FFF; }

// The code points of a UTF-8 text, each with its bytes.
std::vector<std::pair<char32_t, std::string>> code_points(std::string_view s) {
  std::vector<std::pair<char32_t, std::string>> out;
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length and each further byte adds six bits. For "中" (E4 B8 AD) the
    // length is 3, and the value goes 0x4, 0x138, 0x4E2D.
    std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    // A character cut off at the end of the text is shortened to the bytes left, so the reads
    // below stay inside it.
    len = std::min(len, s.size() - i);
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.emplace_back(cp, std::string(s.substr(i, len)));
    i += len;
  }
  return out;
}

}  // namespace

// Splits a request into search tokens. Chinese is written without spaces, so a piece containing it
// yields each pair of neighbouring characters plus the whole piece, and part of a phrase can still
// match. "修复登录 Bug" gives 修复, 复登, 登录, 修复登录 and bug.
std::vector<std::string> skill_query_tokens(std::string_view query) {
  static const std::set<std::string> kSeparators = {"，", "。", "、", ",", ".", ";", "；", ":", "：",
                                                    "/", "\\", "|", "(", ")", "（", "）", "[", "]",
                                                    "【", "】", "\"", "'", "`", "<", ">"};
  std::vector<std::string> pieces{""};
  for (const auto& [cp, bytes] : code_points(query)) {
    bool space = cp == ' ' || cp == '\t' || cp == '\n' || cp == '\r' || cp == '\v' || cp == '\f' || cp == 0x3000 ||
                 cp == 0xA0;
    // Neighbouring separators leave empty pieces behind, which the next loop skips.
    if (space || kSeparators.count(bytes)) pieces.emplace_back();
    else pieces.back() += bytes;
  }
  std::vector<std::string> tokens;
  for (const auto& raw : pieces) {
    std::string piece(text::trim(raw));
    if (piece.empty()) continue;
    auto cps = code_points(piece);
    if (std::any_of(cps.begin(), cps.end(), [](const auto& p) { return is_cjk(p.first); })) {
      // Writing i + 1 on the left avoids subtracting from an unsigned size. A single Chinese
      // character forms no pair and is kept as the whole piece, whereas a single character of
      // another kind is dropped.
      for (std::size_t i = 0; i + 1 < cps.size(); ++i) tokens.push_back(cps[i].second + cps[i + 1].second);
      tokens.push_back(piece);
    } else if (cps.size() >= 2) {
      tokens.push_back(text::fold_case(piece));
    }
  }
  // Sorting is what lets unique remove all duplicates, so a word repeated in the request scores
  // once.
  std::sort(tokens.begin(), tokens.end());
  tokens.erase(std::unique(tokens.begin(), tokens.end()), tokens.end());
  return tokens;
}

namespace {

// Ranks skills by plain substring hits of the request's tokens. Folders whose SKILL.md cannot be
// read are passed over here, although inspect_project still lists them.
ToolResult match_project_skills(const mcp_tool::ToolContext&, const MatchSkillsArgs& a) {
  TRY_ASSIGN(auto root, root_argument(a.path));
  const std::string& query = a.query;
  std::uint64_t limit = a.limit.value_or(5);
  // An absent limit means 5, while an explicit 0 is raised to 1.
  if (limit == 0) limit = 1;
  auto skills_dir = root / ".claude/skills";
  std::error_code ec;
  // Here a missing skills folder is an error, so the agent can tell it apart from a search that
  // matched nothing.
  if (!stdfs::is_directory(skills_dir, ec)) return ToolError{ToolError::Kind::Error, "该项目没有 .claude/skills 技能体系"};
  auto tokens = skill_query_tokens(query);
  struct Hit {
    std::string name, desc;
    int score;
  };
  std::vector<Hit> hits;
  for (const auto& e : entries_of(skills_dir)) {
    std::error_code ec2;
    if (!e.is_directory(ec2)) continue;
    auto name = text::lossy_utf8(e.path().filename().string());
    auto body = fs::read_file(e.path() / "SKILL.md");
    if (!body.ok()) continue;
    auto description = read_skill_front_matter(*body).description.value_or("");
    auto name_lc = text::fold_case(name);
    auto hay = text::fold_case(name + " " + description);
    int score = 0;
    // The combined text includes the name, so a token found in the name earns 5 + 2 = 7 and one
    // found only in the description earns 2. For "deploy app", a skill "deploy" described as "Ship
    // the app" scores 7 + 2 = 9.
    for (const auto& t : tokens) {
      if (name_lc.find(t) != std::string::npos) score += 5;
      if (hay.find(t) != std::string::npos) score += 2;
    }
    if (score > 0) hits.push_back({name, first_paragraph_summary(description, 200), score});
  }
  // Equal scores keep the order in which the folder was read, which is not necessarily
  // alphabetical.
  std::stable_sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) { return a.score > b.score; });
  Json matched = Json::array();
  for (std::size_t i = 0; i < hits.size() && i < limit; ++i)
    matched.push_back(Json{{"desc", hits[i].desc}, {"name", hits[i].name}, {"score", hits[i].score}});
  // "total" counts all hits before the limit, so the agent can see that more skills matched than
  // were returned.
  return Json{{"matched", matched},
              {"note", "命中后用 read_project_skill(name) 取技能正文，照其规范动手。"},
              {"total", hits.size()}};
}

// Lists files depth first in name order. `out` is shared by the whole recursion, so 100 is the
// limit for the complete walk. The starting folder has depth 0 and folders down to depth 4 are
// read, which also ends a cycle of links inside the project. `skip` is compared as a path, so it
// must be built from the same `dir` the walk starts with.
void walk_skill_files(const stdfs::path& root, const stdfs::path& dir, const stdfs::path& skip, int depth, Json& out) {
  if (depth > 4 || out.size() >= 100) return;
  auto entries = entries_of(dir);
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename().string() < b.path().filename().string(); });
  for (const auto& e : entries) {
    std::error_code ec;
    if (e.is_directory(ec)) {
      // A linked folder that leads out of the project is not listed.
      auto target = stdfs::canonical(e.path(), ec);
      // The target is used only for the check. The walk goes on with the entry's own path, so
      // listed files keep their place under the skill folder.
      if (!ec && lies_under(target, root)) walk_skill_files(root, e.path(), skip, depth + 1, out);
    } else if (e.path() != skip) {
      auto size = e.file_size(ec);
      // A size that cannot be read is reported as 0 and the file stays in the list.
      out.push_back(Json{{"bytes", ec ? 0 : size}, {"file", relative_text(e.path(), root)}});
    }
    // Checked after each entry because a nested call may have filled the list.
    if (out.size() >= 100) return;
  }
}

// Returns the instructions without their front matter and lists the other files by path and size
// only; the agent fetches their contents separately.
ToolResult read_project_skill(const mcp_tool::ToolContext&, const ReadSkillArgs& a) {
  TRY_ASSIGN(auto root, root_argument(a.path));
  const std::string& name = a.name;
  std::uint64_t max_chars = a.max_chars.value_or(0);
  // Absent and 0 both mean 12000, unlike the limit of match_project_skills, where 0 becomes 1.
  if (max_chars == 0) max_chars = 12000;
  // The name must stay a single folder name. The path resolver would refuse ".." by itself but
  // would accept "a/b", which names a folder deeper inside a skill.
  if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos ||
      name.find("..") != std::string::npos || text::trim(name).empty())
    return mcp_tool::tool_error_of(broker_refused("非法技能名: " + name));
  // The skill folder goes through the same checks as any file, so a linked
  // skill cannot lead out of the project.
  auto dir = resolve_project_file(root, ".claude/skills/" + name);
  if (!dir.ok()) return mcp_tool::tool_error_of(dir.error());
  auto skill_md = *dir / "SKILL.md";
  auto body = fs::read_file(skill_md);
  // The resolver accepts names that do not exist yet, so a misspelt skill name is first noticed
  // here and answered as not found.
  if (!body.ok()) return mcp_tool::tool_error_of(broker_missing("读不到技能 " + name + " 的 SKILL.md: " + body.error().message()));
  auto fm = read_skill_front_matter(*body);
  // The limit applies to the body after the front matter; the description has its own cut of 300
  // characters.
  auto [text_body, truncated] = truncate_chars(fm.body, max_chars);
  Json references = Json::array();
  walk_skill_files(root, *dir, skill_md, 0, references);
  return Json{{"body", text_body},
              {"desc", fm.description ? first_paragraph_summary(*fm.description, 300) : ""},
              {"name", name},
              {"note", "references 是技能附属文件（路径相对项目根），按需用 read_project_file 读。"},
              {"references", references},
              {"truncated", truncated}};
}

}  // namespace

// The descriptions are text for the agent and refer to other tools by name, as do the "note"
// fields in the results. Renaming a tool means updating these strings as well.
void register_skill_tools(mcp_tool::ToolRegistry& registry) {
  registry.add(
      mcp_tool::tool<ProjectPathArgs>(
          "inspect_project",
          "【了解任意本机项目的总入口】读取目标项目的『项目名片』：技术栈 + 是否有 .claude 技能体系 + CLAUDE.md 大纲 + "
          "技能清单(名+简介) + 命令 + hooks + 文档清单。当用户说「了解/看看 X 项目」「X "
          "项目是干嘛的/怎么组织的」「帮我在 X 项目里搞点事」而该项目**不是当前工作目录**时用它（不用切目录）。path "
          "传项目根绝对路径。拿到后：match_project_skills 找该用哪个技能、read_project_skill "
          "读技能正文、list_project_dir/read_project_file 看源码、write/edit_project_file 改源码。"),
      inspect_project, mcp_tool::kProjectToolAccess);
  registry.add(
      mcp_tool::tool<MatchSkillsArgs>("match_project_skills",
                                      "用『目标项目自己的技能体系』判断完成某需求该用哪个技能（等价于在对方项目里跑一遍"
                                      "技能评估）。按 query 匹配该项目 .claude/skills 各技能的名称+描述，返回 top-N { "
                                      "name, desc, score }。命中后用 read_project_skill(name) 取正文，照其规范动手。"),
      match_project_skills, mcp_tool::kProjectToolAccess);
  registry.add(mcp_tool::tool<ReadSkillArgs>("read_project_skill",
                                             "读取目标项目某个技能的 SKILL.md 全文 —— "
                                             "等价于『在对方项目里激活该技能』，把它的做法/规范喂进你的上下文。先用 "
                                             "inspect_project / match_project_skills 拿 name。返回 { name, desc, body, "
                                             "references(技能附属文件，按需再 read_project_file), truncated }。"),
               read_project_skill, mcp_tool::kProjectToolAccess);
}

}  // namespace brinvel::project_broker
