#include "workspace/project_commands.h"

#include <algorithm>
#include <filesystem>
#include <set>

#include <toml++/toml.h>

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

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  for (auto line : text::split(text, '\n')) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
  }
  return out;
}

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

bool user_invocable(std::string_view text) {
  auto block = front_matter_lines(text);
  if (!block) return false;
  for (auto line : *block) {
    if (!line.starts_with("user-invocable:")) continue;
    std::string v = unquote(line.substr(std::string_view("user-invocable:").size()));
    // Both kinds of quotation marks are stripped, one pair after the other.
    v = unquote(v);
    return text::fold_ascii(v) == "true";
  }
  return false;
}

std::string toml_description(const std::string& text) {
  try {
    auto doc = toml::parse(text);
    if (auto d = doc["description"].value<std::string>()) return *d;
  } catch (const toml::parse_error&) {
  }
  return {};
}

std::vector<ProjectCommand> scan_place(const Place& place) {
  std::vector<ProjectCommand> out;
  std::error_code ec;
  if (!stdfs::is_directory(place.dir, ec)) return out;
  stdfs::directory_iterator it(place.dir, ec);
  if (ec) return out;
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const stdfs::path& p = it->path();
    if (place.kind == PlaceKind::Skills) {
      if (!it->is_directory(ec)) continue;
      const stdfs::path skill = p / "SKILL.md";
      auto body = fs::read_file(skill);
      if (!body.ok() || !user_invocable(*body)) continue;
      auto fm = parse_skill_front_matter(*body);
      out.push_back({text::lossy_utf8(p.filename().native()), fm && fm->description ? *fm->description : "",
                     text::lossy_utf8(skill.native()), parse_slash_command_file(*body).takes_args});
      continue;
    }
    const std::string want = place.kind == PlaceKind::Toml ? ".toml" : ".md";
    if (p.extension() != want) continue;
    auto body = fs::read_file(p);
    if (!body.ok()) continue;
    std::string description;
    if (place.kind == PlaceKind::Toml) {
      description = toml_description(*body);
    } else if (auto fm = parse_skill_front_matter(*body); fm && fm->description) {
      description = *fm->description;
    }
    out.push_back({text::lossy_utf8(p.stem().native()), std::move(description), text::lossy_utf8(p.native()),
                   parse_slash_command_file(*body).takes_args});
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

// The agent's own directory by its descriptor's rule, the project's folder
// when there is no home directory at all.
stdfs::path agent_dir_or(const agents::Agent& agent, const stdfs::path& fallback) {
  auto dir = agents::home(agent);
  return dir.ok() ? *dir : fallback;
}

std::vector<Place> places_for(const stdfs::path& project, const std::string& provider) {
  using K = PlaceKind;
  if (provider == "codex") {
    auto home = agents::codex_home_dir();
    if (!home.ok()) return {};
    return {{*home / "prompts", K::Markdown}};
  }
  if (provider == "gemini") {
    std::vector<Place> out = {{project / ".gemini" / "commands", K::Toml}};
    if (auto home = agents::gemini_home_dir(); home.ok()) out.push_back({*home / "commands", K::Toml});
    return out;
  }
  if (provider == "opencode") return {{project / ".opencode" / "commands", K::Markdown}};
  if (provider == "grok") {
    auto g = agents::grok_home_dir();
    stdfs::path G = g.ok() ? *g : project / ".grok";
    return {{project / ".grok" / "skills", K::Skills},
            {project / ".grok" / "commands", K::Markdown},
            {G / "skills", K::Skills},
            {G / "commands", K::Markdown},
            {project / ".claude" / "commands", K::Markdown}};
  }
  if (provider == "kimi-code") {
    auto k = agents::kimi_code_home_dir();
    stdfs::path K_ = k.ok() ? *k : project / ".kimi-code";
    std::vector<Place> out = {{project / ".kimi-code" / "skills", K::Skills}, {K_ / "skills", K::Skills}};
    if (auto home = env::home_dir()) out.push_back({*home / ".agents" / "skills", K::Skills});
    return out;
  }
  if (provider == "codebuddy") {
    stdfs::path C = agent_dir_or(agents::kCodeBuddy, project / ".codebuddy");
    return {{project / ".codebuddy" / "commands", K::Markdown},
            {project / ".codebuddy" / "skills", K::Skills},
            {C / "commands", K::Markdown},
            {C / "skills", K::Skills}};
  }
  if (provider == "pi") {
    stdfs::path P = agent_dir_or(agents::kPi, project / ".pi");
    return {{project / ".pi" / "prompts", K::Markdown},
            {project / ".pi" / "skills", K::Skills},
            {P / "prompts", K::Markdown},
            {P / "skills", K::Skills}};
  }
  return {{project / ".claude" / "commands", K::Markdown}};
}

}  // namespace

Json to_json(const ProjectCommand& c) {
  return Json{{"name", c.name}, {"description", c.description}, {"file_path", c.file_path}, {"takes_args", c.takes_args}};
}

std::optional<FrontMatter> parse_skill_front_matter(std::string_view text) {
  auto block = front_matter_lines(text);
  if (!block) return std::nullopt;
  FrontMatter fm;
  const auto& lines = *block;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (line.empty() || line.front() == ' ' || line.front() == '\t' || line.front() == '#') continue;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = text::trim(line.substr(0, colon));
    if (key != "name" && key != "description") continue;
    std::string_view raw = text::trim(line.substr(colon + 1));
    std::string value;
    if (raw.starts_with('|') || raw.starts_with('>')) {
      // A block scalar: the indented lines after the key; ">" folds them into one line.
      const bool folded = raw.starts_with('>');
      std::vector<std::string> parts;
      while (i + 1 < lines.size() && (lines[i + 1].empty() || lines[i + 1].front() == ' ' || lines[i + 1].front() == '\t')) {
        parts.emplace_back(text::trim(lines[++i]));
      }
      while (!parts.empty() && parts.back().empty()) parts.pop_back();
      for (std::size_t k = 0; k < parts.size(); ++k) {
        if (k) value += folded ? (parts[k].empty() || parts[k - 1].empty() ? "\n" : " ") : "\n";
        value += parts[k];
      }
    } else {
      value = unquote(raw);
    }
    (key == "name" ? fm.name : fm.description) = value;
  }
  return fm;
}

SlashCommandFile parse_slash_command_file(std::string_view text) {
  SlashCommandFile out;
  if (auto block = front_matter_lines(text)) {
    for (auto line : *block)
      if (line.starts_with("argument-hint:")) {
        std::string hint = unquote(line.substr(std::string_view("argument-hint:").size()));
        if (!hint.empty()) out.argument_hint = hint;
      }
  }
  out.takes_args = text.find("$ARGUMENTS") != std::string_view::npos || text.find("{{args}}") != std::string_view::npos;
  return out;
}

std::vector<ProjectCommand> scan_project_commands(const std::string& project_path, const std::string& provider_id) {
  std::vector<ProjectCommand> out;
  std::set<std::string> seen;
  for (const auto& place : places_for(project_path, provider_id)) {
    for (auto& c : scan_place(place))
      if (seen.insert(c.name).second) out.push_back(std::move(c));
  }
  return out;
}

}  // namespace brinvel::workspace
