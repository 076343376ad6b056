/*
 * Collects the slash commands and skills an agent offers in a project. The agent's id selects an
 * ordered list of folders, each folder is scanned one level deep, and the first command of a name
 * wins, so the order of the folders is their precedence. Names come from the file system, while
 * descriptions and the argument flag come from the file text through small line-based parsers.
 * These do not read full YAML, and a file they cannot make sense of gives empty values, not an
 * error.
 */
#include "workspace/project_commands.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <set>

#include "base/toml.h"

#include "agents/paths.h"
#include "base/casefold.h"
#include "base/env.h"
#include "base/fs.h"
#include "base/text.h"

namespace brinvel::workspace {
namespace {

namespace stdfs = std::filesystem;

enum class PlaceKind { Markdown, Toml, Skills };
struct Place {
  stdfs::path dir;
  PlaceKind kind;
};

// The lines are views into the text, so the caller has to keep it alive. Files with CRLF endings
// give the same lines as those with LF.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  for (auto line : text::split(text, '\n')) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
  }
  return out;
}

// Strips one matching outer pair; a lone quote or a mixed pair stays. Blanks inside the quotes are
// kept.
std::string unquote(std::string_view v) {
  v = text::trim(v);
  if (v.size() >= 2 && ((v.front() == '"' && v.back() == '"') || (v.front() == '\'' && v.back() == '\'')))
    v = v.substr(1, v.size() - 2);
  return std::string(v);
}

// The lines between the opening "---" and the next "---", none without both.
std::optional<std::vector<std::string_view>> front_matter_lines(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  auto lines = lines_of(text);
  if (lines.empty() || text::trim(lines[0]) != "---") return std::nullopt;
  for (std::size_t i = 1; i < lines.size(); ++i)
    if (text::trim(lines[i]) == "---") return std::vector<std::string_view>(lines.begin() + 1, lines.begin() + i);
  return std::nullopt;
}

// The first line with the key decides, and whatever is not "true" in any letter case, such as
// "yes", is false. A skill without front matter is therefore not listed.
bool user_invocable(std::string_view text) {
  auto block = front_matter_lines(text);
  if (!block) return false;
  for (auto raw : *block) {
    std::string_view line = text::trim(raw);
    if (!line.starts_with("user-invocable:")) continue;
    // '"true"' in single quotes around double ones becomes "true" with its quotes here and the
    // bare word in the second call.
    std::string v = unquote(line.substr(std::string_view("user-invocable:").size()));
    // Both kinds of quotation marks are stripped, one pair after the other.
    v = unquote(v);
    return text::fold_ascii(v) == "true";
  }
  return false;
}

// A file that does not parse, or whose description is missing or not a string, gives an empty
// text, so the command stays in the list.
std::string toml_description(const std::string& text) {
  try {
    auto doc = parse_toml(text);
    if (auto d = doc["description"].value<std::string>()) return *d;
  } catch (const toml::parse_error&) {
  }
  return {};
}

std::vector<ProjectCommand> scan_place(const Place& place) {
  std::vector<ProjectCommand> out;
  std::error_code ec;
  // Most projects have few of these folders, so a missing one is an empty result and not a
  // failure.
  if (!stdfs::is_directory(place.dir, ec)) return out;
  stdfs::directory_iterator it(place.dir, ec);
  if (ec) return out;
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const stdfs::path& p = it->path();
    // A skill is a folder holding SKILL.md and is named after the folder, while a command is a
    // single file named after its stem.
    if (place.kind == PlaceKind::Skills) {
      if (!it->is_directory(ec)) continue;
      const stdfs::path skill = p / "SKILL.md";
      if (!stdfs::is_regular_file(skill, ec)) continue;
      auto body = fs::read_file(skill);
      // Unlike a command file, a skill that cannot be read is left out, because nothing shows that
      // the user may invoke it.
      if (!body.ok() || !user_invocable(*body)) continue;
      out.push_back({text::lossy_utf8(p.filename().native()), parse_skill_front_matter(*body).description.value_or(""),
                     text::lossy_utf8(skill.native()), parse_slash_command_file(*body).takes_args});
      continue;
    }
    const std::string want = place.kind == PlaceKind::Toml ? ".toml" : ".md";
    // The extension is compared exactly, so "deploy.md" becomes "deploy" and "deploy.MD" is passed
    // over.
    if (p.extension() != want) continue;
    if (!text::is_valid_utf8(p.stem().native())) continue;
    auto read = fs::read_file(p);
    // An unreadable command file is still listed, with no description and no arguments.
    const std::string body_text = read.ok() ? *read : std::string();
    const std::string* body = &body_text;
    std::string description;
    if (place.kind == PlaceKind::Toml) {
      description = toml_description(*body);
    } else {
      description = parse_skill_front_matter(*body).description.value_or("");
    }
    out.push_back({text::lossy_utf8(p.stem().native()), std::move(description), text::lossy_utf8(p.native()),
                   parse_slash_command_file(*body).takes_args});
  }
  return out;
}

// The agent's own directory by its descriptor's rule, the project's folder
// when there is no home directory at all.
stdfs::path agent_dir_or(const agents::Agent& agent, const stdfs::path& fallback) {
  auto dir = agents::home(agent);
  return dir.ok() ? *dir : fallback;
}

// The order matters: where a project folder and a home folder are both listed, the project's comes
// first and hides a command of the same name in the home folder.
std::vector<Place> places_for(const stdfs::path& project, const std::string& provider) {
  using K = PlaceKind;
  if (provider == agents::kCodex.id) {
    auto home = agents::codex_home_dir();
    // This agent has no project folder here, so without its home there is nothing to scan.
    if (!home.ok()) return {};
    return {{*home / "prompts", K::Markdown}};
  }
  if (provider == agents::kGemini.id) {
    std::vector<Place> out = {{project / ".gemini" / "commands", K::Toml}};
    if (auto home = agents::gemini_home_dir(); home.ok()) out.push_back({*home / "commands", K::Toml});
    return out;
  }
  if (provider == agents::kOpenCodeData.id) return {{project / ".opencode" / "commands", K::Markdown}};
  if (provider == agents::kGrok.id) {
    auto g = agents::grok_home_dir();
    // Without a home the fallback repeats the project's own folders; the second scan adds nothing,
    // as its names are already taken.
    stdfs::path G = g.ok() ? *g : project / ".grok";
    return {{project / ".grok" / "skills", K::Skills},
            {project / ".grok" / "commands", K::Markdown},
            {G / "skills", K::Skills},
            {G / "commands", K::Markdown},
            {project / ".claude" / "commands", K::Markdown}};
  }
  if (provider == agents::kKimiCode.id) {
    auto k = agents::kimi_code_home_dir();
    stdfs::path K_ = k.ok() ? *k : project / ".kimi-code";
    std::vector<Place> out = {{project / ".kimi-code" / "skills", K::Skills}, {K_ / "skills", K::Skills}};
    if (auto home = env::home_dir()) out.push_back({*home / ".agents" / "skills", K::Skills});
    return out;
  }
  if (provider == agents::kCodeBuddy.id) {
    stdfs::path C = agent_dir_or(agents::kCodeBuddy, project / ".codebuddy");
    return {{project / ".codebuddy" / "commands", K::Markdown},
            {project / ".codebuddy" / "skills", K::Skills},
            {C / "commands", K::Markdown},
            {C / "skills", K::Skills}};
  }
  if (provider == agents::kPi.id) {
    stdfs::path P = agent_dir_or(agents::kPi, project / ".pi");
    return {{project / ".pi" / "prompts", K::Markdown},
            {project / ".pi" / "skills", K::Skills},
            {P / "prompts", K::Markdown},
            {P / "skills", K::Skills}};
  }
  // Any other id gets this one folder.
  return {{project / ".claude" / "commands", K::Markdown}};
}

}  // namespace

Json to_json(const ProjectCommand& c) {
  return Json{{"name", c.name}, {"description", c.description}, {"file_path", c.file_path}, {"takes_args", c.takes_args}};
}

// Blank lines before the opening "---" are accepted here, while the check for invocable skills
// wants it on the first line.
FrontMatter parse_skill_front_matter(std::string_view text) {
  FrontMatter fm;
  auto lines = lines_of(text);
  auto heading = [](std::string_view line) {
    line = text::trim(line);
    while (line.starts_with('#')) line.remove_prefix(1);
    return std::string(text::trim(line));
  };
  std::size_t i = 0;
  while (i < lines.size() && text::trim(lines[i]).empty()) ++i;
  if (i == lines.size()) return fm;
  if (text::trim(lines[i]) != "---") {
    // Without front matter the first non-blank line serves as description: "# Fix tests" gives
    // "Fix tests".
    fm.description = heading(lines[i]);
    return fm;
  }
  std::size_t close = i + 1;
  for (; close < lines.size() && text::trim(lines[close]) != "---"; ++close) {
    // Trimming means that an indented key counts like one at the start of a line.
    std::string_view line = text::trim(lines[close]);
    for (const char* key : {"name:", "description:"}) {
      if (!line.starts_with(key)) continue;
      std::string value = unquote(line.substr(std::strlen(key)));
      // The last non-empty value wins; block scalars are taken as written.
      if (!value.empty()) (key[0] == 'n' ? fm.name : fm.description) = value;
    }
  }
  // An unclosed block keeps the values found so far but has no body to take a description from.
  if (fm.description || close >= lines.size()) return fm;
  for (std::size_t k = close + 1; k < lines.size(); ++k)
    if (!text::trim(lines[k]).empty()) {
      fm.description = heading(lines[k]);
      break;
    }
  return fm;
}

SlashCommandFile parse_slash_command_file(std::string_view text) {
  SlashCommandFile out;
  if (auto block = front_matter_lines(text)) {
    for (auto raw : *block) {
      std::string_view line = text::trim(raw);
      if (!line.starts_with("argument-hint:")) continue;
      std::string hint = unquote(line.substr(std::string_view("argument-hint:").size()));
      // An empty hint does not clear an earlier one; the last non-empty hint stays.
      if (!hint.empty()) out.argument_hint = hint;
    }
  }
  // These markers count anywhere in the file, even inside a code block; the stricter search below
  // is for "$1" and its like, which shell examples also use.
  if (out.argument_hint || text.find("$ARGUMENTS") != std::string_view::npos ||
      text.find("{{args}}") != std::string_view::npos) {
    out.takes_args = true;
    return out;
  }
  // "$1" to "$9" outside fenced code blocks (``` and ~~~ close only their own kind).
  std::string plain;
  std::string_view fence;
  for (auto line : lines_of(text)) {
    // A blank line has no such character, and the minimum turns npos into the line's length, which
    // leaves an empty view.
    std::string_view lead = line.substr(std::min(line.size(), line.find_first_not_of(" \t")));
    std::string_view mark = lead.starts_with("```") ? "```" : lead.starts_with("~~~") ? "~~~" : "";
    // With a ``` block open, a ~~~ line fails this test and is dropped as part of the code; the
    // next ``` line closes the block.
    if (!mark.empty() && (fence.empty() || fence == mark)) {
      fence = fence.empty() ? mark : std::string_view();
      continue;
    }
    if (fence.empty()) {
      plain += line;
      // The line break keeps a "$1" at the end of one line from reading as "$12" when the next
      // begins with 2.
      plain += '\n';
    }
  }
  for (std::size_t at = plain.find('$'); at != std::string::npos; at = plain.find('$', at + 1)) {
    // A second digit rules the match out, so "$1" and "$5." count while "$10" and "$100" are taken
    // as numbers or prices.
    if (at + 1 < plain.size() && plain[at + 1] >= '1' && plain[at + 1] <= '9' &&
        !(at + 2 < plain.size() && std::isdigit(static_cast<unsigned char>(plain[at + 2])))) {
      out.takes_args = true;
      break;
    }
  }
  return out;
}

std::vector<ProjectCommand> scan_project_commands(const std::string& project_path, const std::string& provider_id) {
  std::vector<ProjectCommand> out;
  std::set<std::string> seen;
  for (const auto& place : places_for(project_path, provider_id)) {
    for (auto& c : scan_place(place))
      if (seen.insert(c.name).second) out.push_back(std::move(c));
  }
  // Sorting comes after the duplicates are gone, so it cannot change which folder wins. It
  // compares bytes, which puts "Zip" before "add".
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

}  // namespace brinvel::workspace
