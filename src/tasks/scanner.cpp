/*
 * Turns a project folder into a list of runnable task candidates, each with a label, a shell
 * command, an optional port and the source it came from. The public scan takes the root first and
 * then walks its subfolders, and every folder visited goes through the same fixed series of rules.
 * The rules share no state but the output vector, to which they append, so their call order is the
 * order of the list. They run nothing: they test for marker files and search their text, mostly
 * line by line rather than with a real parser. A marker file that is missing makes its rule add
 * nothing.
 */
#include "tasks/scanner.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <set>

#include "base/casefold.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/text.h"

namespace brinvel::tasks {
namespace {

namespace stdfs = std::filesystem;

// Joins a subfolder and a task name in labels, as in "web · npm dev". It is for display and never
// becomes part of a command.
constexpr const char* kSep = " · ";
// 256 KiB. Script files of this size or more are not opened when looking for a port or a Python
// entry point.
constexpr std::uintmax_t kScriptReadLimit = 262144;

// The error_code overload keeps a missing or inaccessible path from throwing; it simply counts as
// no file. Links are followed, so a link to a regular file passes.
bool is_file(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::is_regular_file(p, ec);
}

// The whole file as UTF-8 text; nothing when unreadable or not UTF-8.
std::optional<std::string> read_text(const stdfs::path& p) {
  auto r = fs::read_file(p);
  if (!r.ok() || !text::is_valid_utf8(r.value())) return std::nullopt;
  return std::move(r).value();
}
// For rules that can go on without the text: a missing, unreadable or non-UTF-8 file looks the
// same as an empty one, so every search in it fails.
std::string read_or_empty(const stdfs::path& p) { return read_text(p).value_or(""); }

bool contains(std::string_view s, std::string_view n) { return s.find(n) != std::string_view::npos; }
std::string trimmed(std::string_view s) { return std::string(text::trim(s)); }

// Drops one trailing carriage return per line, so files with Windows line endings compare like the
// others. Empty lines are kept, and callers must expect them.
std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> out;
  for (auto l : text::split(s, '\n')) {
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    out.emplace_back(l);
  }
  return out;
}

// Directory entries in the file system's order.
std::vector<stdfs::directory_entry> list_dir(const stdfs::path& dir) {
  std::vector<stdfs::directory_entry> out;
  std::error_code ec;
  // A folder that cannot be opened gives an empty list, and an error midway ends the listing with
  // the entries gathered so far. Callers can therefore list "target" or "build" without checking
  // first that they exist.
  stdfs::directory_iterator it(dir, ec), end;
  if (ec) return out;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    out.push_back(*it);
  }
  return out;
}

// Accepts digits only, with no sign or spaces. The limit of five digits keeps the sum at 99999 or
// less, so it cannot overflow before the range check: "65535" passes, "65536" and "123456" give
// nothing, and "0" gives 0.
std::optional<std::uint16_t> parse_u16(std::string_view digits) {
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  unsigned v = 0;
  for (char c : digits) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

// An empty `rel` means the project root, whose tasks carry no prefix.
std::string prefixed(const std::string& rel, const std::string& name) {
  return rel.empty() ? name : rel + kSep + name;
}
// Always joins with "/", giving a path as seen from the project root.
std::string in_rel(const std::string& rel, const std::string& file) { return rel.empty() ? file : rel + "/" + file; }

// Names taken from project files are operands, never options: a script,
// target or service named "--help" or "-c" must not change what the runner
// does. Runners that end their options at "--" get it before such a name;
// file and module paths get "./" in front.
bool option_like(std::string_view name) { return !name.empty() && name.front() == '-'; }
// A target "build" stays "build", while "--help" becomes "-- --help". The marker has to stay
// outside the quoted word, or the shell would pass both as one argument.
std::string operand(const std::string& name) { return (option_like(name) ? "-- " : "") + shell_word(name); }
// A file "-x.pro" becomes "./-x.pro", which names the same file but no longer starts with a dash.
// The prefix goes in before quoting, so it is part of the same word.
std::string path_operand(const std::string& path) { return shell_word(option_like(path) ? "./" + path : path); }

// ---- rule 1: package.json scripts ------------------------------------------

std::optional<std::uint16_t> script_port(const std::string& key, const std::string& script) {
  // Three sources in falling order of trust: a number after "--port", a known tool named in the
  // script, then 3000 for the keys "dev" and "start". For "vite --port=5174" the text after the
  // option is "=5174", the scan skips "=" and returns 5174, so the table is not reached. With
  // "--port $PORT" there are no digits and the table decides.
  const std::string lower = text::fold_case(script);
  if (auto p = lower.find("--port"); p != std::string::npos) {
    std::string_view rest = std::string_view(lower).substr(p + 6);
    size_t i = 0;
    while (i < rest.size()) {
      while (i < rest.size() && !std::isdigit(static_cast<unsigned char>(rest[i]))) ++i;
      size_t j = i;
      while (j < rest.size() && std::isdigit(static_cast<unsigned char>(rest[j]))) ++j;
      // The last round can reach the end of the text without a digit, which leaves i equal to j;
      // only a real run of digits is parsed. A run that is no valid port is passed over and the
      // search goes on behind it.
      if (j > i)
        if (auto v = parse_u16(rest.substr(i, j - i))) return v;
      i = j;
    }
  }
  // Searched from the front, and the first needle found anywhere in the lowercased script wins, so
  // the order of the entries matters when a script names two tools.
  static const std::vector<std::pair<const char*, std::uint16_t>> table = {
      {"vite", 5173},   {"next", 3000},          {"nuxt", 3000},     {"astro", 4321},
      {"react-scripts", 3000}, {"vue-cli-service", 8080}, {"ng serve", 4200}, {"storybook", 6006}};
  for (const auto& [needle, port] : table)
    if (contains(lower, needle)) return port;
  if (key == "dev" || key == "start") return 3000;
  return std::nullopt;
}

void rule_package_json(const stdfs::path& dir, const std::string& rel, std::vector<TaskCandidate>& out) {
  if (!is_file(dir / "package.json")) return;
  auto text = read_text(dir / "package.json");
  if (!text) return;
  // With exceptions turned off, broken JSON comes back as a discarded value, which the next line
  // tests before anything is looked up in it.
  Json j = Json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("scripts") || !j["scripts"].is_object()) return;
  // The map orders the tasks by script name, whatever their order in the file. A value that is not
  // a string is kept as an empty script, so its port can come only from its key.
  std::map<std::string, std::string> scripts;
  for (auto it = j["scripts"].begin(); it != j["scripts"].end(); ++it)
    scripts[it.key()] = it->is_string() ? it->get<std::string>() : "";
  const std::string pm = detect_package_manager(dir);
  for (const auto& [key, script] : scripts) {
    if (text::starts_with(key, "pre") || text::starts_with(key, "post")) continue;
    // npm ends its options at "--"; the other managers are not known to, and
    // would read the name as one of their own options.
    if (option_like(key) && pm != "npm") {
      log::warn(kLogTarget, "[tasks] " + in_rel(rel, "package.json") + " 的脚本 \"" + key + "\" 以 - 开头，" + pm +
                                " 会把它当作自己的选项，未列为任务");
      continue;
    }
    // For folder "web", npm and the script "dev" this gives the label "web · npm dev", a command
    // that enters "web" and runs "npm run dev", and the source "web/package.json:scripts.dev".
    out.push_back({prefixed(rel, pm + " " + key), wrap_in_subdir(rel, pm + " run " + operand(key)),
                   script_port(key, script), in_rel(rel, "package.json") + ":scripts." + key});
  }
}

// ---- rule 2: Cargo ------------------------------------------------------------

void rule_cargo(const stdfs::path& dir, std::vector<TaskCandidate>& out) {
  if (!is_file(dir / "Cargo.toml")) return;
  auto text = read_text(dir / "Cargo.toml");
  if (!text) return;
  // A manifest without a package table, such as one that only lists workspace members, gets none
  // of these three tasks; its [[bin]] tables are still looked at below.
  if (contains(*text, "[package]")) {
    out.push_back({"cargo run", "cargo run", std::nullopt, "Cargo.toml:[package]"});
    out.push_back({"cargo test", "cargo test", std::nullopt, "Cargo.toml:[package]"});
    out.push_back({"cargo clippy", "cargo clippy --all-targets", std::nullopt, "Cargo.toml:[package]"});
  }
  // True only between a [[bin]] header and the next line that starts with "[", so a "name" key of
  // the package or of another table is not taken for a program. Several [[bin]] tables each give a
  // task.
  bool in_bin = false;
  for (const auto& raw : lines_of(*text)) {
    std::string line = trimmed(raw);
    if (text::starts_with(line, "[[bin]]")) {
      in_bin = true;
      continue;
    }
    if (text::starts_with(line, "[")) {
      in_bin = false;
      continue;
    }
    if (!in_bin || !text::starts_with(line, "name")) continue;
    // For the line name = "tool" the rest begins with the blanks and the equals sign; once they
    // are stripped, the text between the double quotes gives tool. A key that merely starts with
    // "name" fails the quote test, because other characters come before the quote.
    std::string_view rest = std::string_view(line).substr(4);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '=')) rest.remove_prefix(1);
    if (rest.empty() || rest.front() != '"') continue;
    rest.remove_prefix(1);
    std::string n(rest.substr(0, rest.find('"')));
    // The equals form ties a name that starts with a dash to --bin, so cargo cannot read it as a
    // separate option.
    std::string cmd = "cargo run --bin" + std::string(option_like(n) ? "=" : " ") + shell_word(n);
    out.push_back({cmd, cmd, std::nullopt, "Cargo.toml:[[bin]].name=" + n});
  }
}

// ---- rule 3: desktop-shell project --------------------------------------------

void rule_tauri(const stdfs::path& dir, const std::string& rel, std::vector<TaskCandidate>& out) {
  if (!is_file(dir / "src-tauri" / "tauri.conf.json")) return;
  const std::string pm = detect_package_manager(dir);
  out.push_back({prefixed(rel, pm + " tauri dev"), wrap_in_subdir(rel, pm + " tauri dev"), 1420,
                 in_rel(rel, "src-tauri/tauri.conf.json")});
}

// ---- rule 4: Maven --------------------------------------------------------------

std::vector<std::string> parse_pom_modules(const std::string& pom) {
  // Reads the first <modules> block only. A missing opening or closing tag gives an empty list,
  // which callers treat as a pom without modules.
  std::vector<std::string> out;
  auto open = pom.find("<modules>");
  if (open == std::string::npos) return out;
  auto close = pom.find("</modules>", open);
  if (close == std::string::npos) return out;
  std::string_view span = std::string_view(pom).substr(open, close - open);
  size_t pos = 0;
  while (true) {
    auto a = span.find("<module>", pos);
    if (a == std::string_view::npos) break;
    auto b = span.find("</module>", a);
    if (b == std::string_view::npos) break;
    // The 8 is the length of "<module>" and the 9 below that of "</module>". In
    // "<module>core</module>" a is 0 and b is 12, so four characters from 8 on give "core", and
    // the search resumes at 21.
    std::string m = trimmed(span.substr(a + 8, b - a - 8));
    if (!m.empty() && !text::starts_with(m, "<!--")) out.push_back(m);
    pos = b + 9;
  }
  return out;
}

// Finds the first element with exactly this tag and no attributes, at any nesting depth, so
// callers must cut the text down first when an outer and an inner element share a name. An empty
// value or one with markup inside counts as absent.
std::optional<std::string> pom_tag_text(std::string_view text, const std::string& tag) {
  auto a = text.find("<" + tag + ">");
  if (a == std::string_view::npos) return std::nullopt;
  auto b = text.find("</" + tag + ">", a);
  if (b == std::string_view::npos) return std::nullopt;
  // The extra 2 stands for the angle brackets. In "<version>1.0</version>" the tag has 7 letters,
  // so the value starts at 9 and, with b at 12, is 3 characters long.
  std::string v = trimmed(text.substr(a + tag.size() + 2, b - a - tag.size() - 2));
  if (v.empty() || contains(v, "<")) return std::nullopt;
  return v;
}

// Reduces a configuration value to what would apply without any environment: outer quotes go, and
// a placeholder with a default is replaced by that default. Quotes must go first, since a quoted
// placeholder would not start with "${".
std::string unwrap_config_value(std::string_view raw) {
  std::string_view v = text::trim(raw);
  while (!v.empty() && v.front() == '"') v.remove_prefix(1);
  while (!v.empty() && v.back() == '"') v.remove_suffix(1);
  while (!v.empty() && v.front() == '\'') v.remove_prefix(1);
  while (!v.empty() && v.back() == '\'') v.remove_suffix(1);
  if (text::starts_with(v, "${")) {
    auto close = v.find('}');
    if (close != std::string_view::npos) {
      // For "${PORT:8081}" the inner text is "PORT:8081" and the part after the first colon, 8081,
      // is returned. "${PORT}" has no default and comes back unchanged, and parse_u16 then refuses
      // it.
      std::string_view inner = v.substr(2, close - 2);
      if (auto colon = inner.find(':'); colon != std::string_view::npos) return trimmed(inner.substr(colon + 1));
    }
  }
  return std::string(v);
}

// The class annotated as the Spring Boot application: the first such .java
// file of a depth-first walk (at most 12 levels), as a dotted class name.
std::optional<std::string> find_spring_boot_main_class(const stdfs::path& root, const stdfs::path& dir,
                                                       unsigned depth) {
  if (depth > 12) return std::nullopt;
  for (const auto& e : list_dir(dir)) {
    if (is_dir(e.path())) {
      if (auto found = find_spring_boot_main_class(root, e.path(), depth + 1)) return found;
      continue;
    }
    if (e.path().extension() != ".java") continue;
    auto text = read_text(e.path());
    if (!text || !contains(*text, "@SpringBootApplication")) continue;
    // The source root is the base, so the path equals the package: "com/example/App.java" loses
    // its ending and becomes "com.example.App". An empty result means the file is not below the
    // root, and then there is no class name to give.
    std::string rel = relative_project_dir(e.path(), root);
    if (rel.empty()) return std::nullopt;
    while (text::ends_with(rel, ".java")) rel.resize(rel.size() - 5);
    std::replace(rel.begin(), rel.end(), '/', '.');
    std::replace(rel.begin(), rel.end(), '\\', '.');
    return rel;
  }
  return std::nullopt;
}
// Starts the walk with the source folder as both root and current folder; a module without that
// folder has no main class.
std::optional<std::string> find_spring_boot_main_class(const stdfs::path& root) {
  return is_dir(root) ? find_spring_boot_main_class(root, root, 0) : std::nullopt;
}

// `label` is the module's path from the project root, or "." for a pom in the root itself, and it
// is what Maven gets after -pl. `dir` is the same module's folder on disk.
struct MavenModule {
  std::string label;
  stdfs::path dir;
};

// Follows module lists depth first. `visited` holds the canonical folders
// already walked, so a module list that leads back to an earlier pom (a
// module ".", "..", or a link loop) ends there instead of recursing forever.
void collect_maven_modules(const stdfs::path& dir, const std::string& pom, const std::string& parent_label,
                           std::vector<MavenModule>& boot, std::vector<MavenModule>& quarkus,
                           std::set<stdfs::path>& visited) {
  for (const auto& m : parse_pom_modules(pom)) {
    stdfs::path mdir = dir / m;
    std::error_code ec;
    auto canon = stdfs::weakly_canonical(mdir, ec);
    // The folder is recorded before its pom is read, so a second mention of the same module is
    // skipped even if the first one had no readable pom.
    if (ec || !visited.insert(canon).second) continue;
    // Nested modules collect their path: "api" listed by the module "services" becomes
    // "services/api". With an empty parent label the name stands alone, without "./" in front.
    std::string label = parent_label.empty() ? m : parent_label + "/" + m;
    auto text = read_text(mdir / "pom.xml");
    if (!text) continue;
    // A module whose pom names both plugins goes into both lists. Its own modules are followed in
    // either case, since a parent pom often names neither.
    if (contains(*text, "spring-boot-maven-plugin")) boot.push_back({label, mdir});
    if (contains(*text, "quarkus-maven-plugin")) quarkus.push_back({label, mdir});
    collect_maven_modules(mdir, *text, label, boot, quarkus, visited);
  }
}

std::optional<std::uint16_t> spring_boot_config_port(const stdfs::path& module_dir) {
  const stdfs::path res = module_dir / "src" / "main" / "resources";
  // The order is the precedence: the main files before the dev ones, and the first file that
  // yields a valid port ends the search. A file without one, or with a placeholder that has no
  // default, passes the search on to the next.
  for (const char* f : {"application.yml", "application.yaml", "application.properties", "application-dev.yml",
                        "application-dev.yaml", "application-dev.properties"}) {
    auto text = read_text(res / f);
    if (!text) continue;
    // A small reader for one YAML block. With "server:" at indent 0 and "port: 9090" below it at
    // indent 2, the first line opens the block and the second returns 9090. The state is reset for
    // each file.
    bool in_server = false;
    size_t server_indent = 0;
    for (const auto& line : lines_of(*text)) {
      size_t indent = 0;
      while (indent < line.size() && (line[indent] == ' ' || line[indent] == '\t')) ++indent;
      std::string_view key = std::string_view(line).substr(indent);
      // The dotted form is tested first and in every file, whatever its ending, because it needs
      // no enclosing block.
      if (text::starts_with(key, "server.port") && contains(key, "=")) {
        if (auto p = parse_u16(unwrap_config_value(key.substr(key.find('=') + 1)))) return p;
        continue;
      }
      if (key.empty() || text::starts_with(key, "#")) continue;
      if (!in_server) {
        if (text::starts_with(key, "server:")) {
          in_server = true;
          server_indent = indent;
        }
        continue;
      }
      // A key at or left of the indent of "server:" ends the block, so the "port:" of a later
      // section is not read. List items and a repeated "server:" leave the block open.
      if (indent <= server_indent && contains(key, ":") && !text::starts_with(key, "-") &&
          !text::starts_with(key, "server:")) {
        in_server = false;
        continue;
      }
      if (text::starts_with(key, "port:"))
        if (auto p = parse_u16(unwrap_config_value(key.substr(5)))) return p;
    }
  }
  return std::nullopt;
}

std::optional<std::uint16_t> quarkus_port(const stdfs::path& module_dir) {
  auto text = read_text(module_dir / "src" / "main" / "resources" / "application.properties");
  if (text)
    for (const auto& raw : lines_of(*text)) {
      std::string line = trimmed(raw);
      if (!text::starts_with(line, "quarkus.http.port") || !contains(line, "=")) continue;
      if (auto p = parse_u16(unwrap_config_value(std::string_view(line).substr(line.find('=') + 1)))) return p;
    }
  // Always yields a port: without a usable setting it is the Quarkus default of 8080.
  return 8080;
}

std::optional<std::string> expected_jar_name(const std::string& pom) {
  // An explicit finalName decides the jar's name by itself. One with a placeholder cannot be
  // resolved here, so the name is put together from artifactId and version instead.
  if (auto f = pom_tag_text(pom, "finalName"); f && !contains(*f, "${")) return *f + ".jar";
  std::string head = pom;
  // The parent block has its own artifactId and version and usually comes first, so leaving it in
  // would name the jar after the parent. The 9 is the length of "</parent>".
  auto pa = head.find("<parent>"), pb = head.find("</parent>");
  if (pa != std::string::npos && pb != std::string::npos && pa < pb) head.erase(pa, pb + 9 - pa);
  size_t cut = head.size();
  // Cuts the text at the earliest of these sections, so that the artifactId of a dependency or
  // plugin cannot stand in for the project's own. A section that is absent gives npos, which is
  // larger than any position and so never wins the minimum.
  for (const char* t : {"<dependencies>", "<build>", "<modules>", "<profiles>"}) cut = std::min(cut, head.find(t));
  head.resize(std::min(cut, head.size()));
  auto a = pom_tag_text(head, "artifactId"), v = pom_tag_text(head, "version");
  // "demo" and "1.0" give "demo-1.0.jar". A version that only the parent states was removed with
  // the parent block, and then there is no expected name.
  if (a && v && !contains(*a, "${") && !contains(*v, "${")) return *a + "-" + *v + ".jar";
  return std::nullopt;
}

// Tells a jar that may be run from the source, Javadoc and test jars that Maven puts beside it.
bool plain_jar(const std::string& name) {
  const std::string l = text::fold_ascii(name);
  return !contains(l, "-sources") && !contains(l, "-javadoc") && !contains(l, "-tests");
}

std::optional<std::string> choose_jar(const stdfs::path& target, const std::optional<std::string>& expected) {
  std::vector<std::pair<std::string, stdfs::file_time_type>> found;
  for (const auto& e : list_dir(target)) {
    std::string n = e.path().filename().string();
    if (e.path().extension() != ".jar" || !text::is_valid_utf8(n)) continue;
    // The Maven shade plugin keeps the jar from before shading under the prefix "original-"; it
    // lacks the bundled dependencies, so it is not a choice.
    if (text::starts_with(text::fold_ascii(n), "original-") || !plain_jar(n)) continue;
    if (expected && n == *expected) return n;
    std::error_code ec;
    auto t = stdfs::last_write_time(e.path(), ec);
    found.emplace_back(n, ec ? stdfs::file_time_type::min() : t);
  }
  // With nothing built yet the expected name is returned as it is, so a caller may get a jar that
  // does not exist until the package task has run. Without an expected name there is no result.
  if (found.empty()) return expected;
  // Newest first. A jar whose time cannot be read was given the smallest time and comes last, and
  // the stable sort keeps the listing order among equals.
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  return found.front().first;
}

std::optional<std::uint16_t> java_source_port(const stdfs::path& dir, std::string main_class) {
  // Reverses the dotted class name into its path below src/main/java, on a copy because the
  // parameter is taken by value. A class without a source file there has no known port.
  std::replace(main_class.begin(), main_class.end(), '.', '/');
  auto text = read_text(dir / "src" / "main" / "java" / (main_class + ".java"));
  if (!text) return std::nullopt;
  for (const auto& raw : lines_of(*text)) {
    std::string line = trimmed(raw);
    if (text::starts_with(line, "//") || text::starts_with(line, "*")) continue;
    std::string upper = line;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Constant names are compared in upper case, so "port = " and "PORT=" both count, while the
    // two constructor calls must match exactly as Java spells them.
    if (!contains(upper, "PORT =") && !contains(upper, "PORT=") && !contains(line, "new InetSocketAddress(") &&
        !contains(line, "new ServerSocket("))
      continue;
    std::optional<std::uint16_t> port;
    for (size_t i = 0; i < line.size();) {
      if (!std::isdigit(static_cast<unsigned char>(line[i]))) {
        ++i;
        continue;
      }
      size_t j = i;
      while (j < line.size() && std::isdigit(static_cast<unsigned char>(line[j]))) ++j;
      // Numbers below 80 are passed over and the last remaining one on the line wins. In "new
      // ServerSocket(8090, 50)" the 8090 is kept and the backlog of 50 is refused.
      if (auto v = parse_u16(std::string_view(line).substr(i, j - i)); v && *v >= 80) port = v;
      i = j;
    }
    if (port) return port;
  }
  return std::nullopt;
}

void rule_maven(const stdfs::path& dir, const std::string& rel, std::vector<TaskCandidate>& out) {
  if (!is_file(dir / "pom.xml")) return;
  // A module of its parent's pom is covered by the parent's module walk.
  if (!rel.empty() && dir.has_parent_path()) {
    if (auto parent = read_text(dir.parent_path() / "pom.xml")) {
      auto mods = parse_pom_modules(*parent);
      // Only the direct parent folder is asked, and the module must be listed there by its plain
      // folder name. The project root skips this test, since its parent lies outside the project.
      if (std::find(mods.begin(), mods.end(), dir.filename().string()) != mods.end()) return;
    }
  }
  auto pom = read_text(dir / "pom.xml");
  if (!pom) return;
  const std::string own = rel.empty() ? "." : rel;
  const std::string mvn = is_file(dir / "mvnw") ? "./mvnw" : "mvn";
  std::vector<MavenModule> boot, quarkus;
  if (contains(*pom, "spring-boot-maven-plugin")) boot.push_back({own, dir});
  if (contains(*pom, "quarkus-maven-plugin")) quarkus.push_back({own, dir});
  // The starting folder is entered before the walk, because the lists above already hold it; a
  // module list that leads back here would otherwise add it again.
  std::set<stdfs::path> visited;
  std::error_code ec;
  visited.insert(stdfs::weakly_canonical(dir, ec));
  // Passes `rel` and not `own`: for the root the parent label has to be empty, or its modules
  // would be labelled "./core" instead of "core".
  collect_maven_modules(dir, *pom, rel, boot, quarkus, visited);
  for (const auto& m : boot) {
    // 8080 is Spring Boot's own default when no configuration file sets a port.
    const std::uint16_t port = spring_boot_config_port(m.dir).value_or(8080);
    const bool top = m.label == ".";
    if (auto main_class = find_spring_boot_main_class(m.dir / "src" / "main" / "java")) {
      const std::string simple = main_class->substr(main_class->rfind('.') + 1);
      out.push_back({top ? "启动 " + simple + " (IDEA style)" : "启动 " + simple + " · " + m.label,
                     spring_boot_launch_line(mvn, top ? "" : m.label, *main_class),
                     port, m.label + ": @SpringBootApplication " + *main_class});
    }
    // Offered for the root pom alone, and also when no annotated class was found, since the plugin
    // looks for the main class itself.
    if (top) out.push_back({"spring-boot:run", mvn + " spring-boot:run", port, "./pom.xml:spring-boot-maven-plugin"});
  }
  for (const auto& m : quarkus) {
    const bool top = m.label == ".";
    // With -pl Maven builds just the named module, and -am adds the modules it depends on, so the
    // command can run from the project root.
    out.push_back({top ? "quarkus:dev" : "quarkus:dev · " + m.label,
                   top ? mvn + " quarkus:dev" : mvn + " -pl " + path_operand(m.label) + " -am quarkus:dev",
                   quarkus_port(m.dir), m.label + "/pom.xml:quarkus-maven-plugin"});
  }
  // Tells whether the pom of this very folder is already served as a Spring Boot or Quarkus
  // module. Only if it is not does its mainClass lead to the package and java -jar tasks, so the
  // modules below do not matter here.
  auto listed = [&](const std::string& label) {
    auto same = [&](const MavenModule& m) { return m.label == label; };
    return std::any_of(boot.begin(), boot.end(), same) || std::any_of(quarkus.begin(), quarkus.end(), same);
  };
  if (!listed(own)) {
    if (auto main_class = pom_tag_text(*pom, "mainClass")) {
      if (auto jar = choose_jar(dir / "target", expected_jar_name(*pom))) {
        const std::string jar_path = in_rel(rel, "target/" + *jar);
        out.push_back({rel.empty() ? "mvn clean package" : "mvn clean package · " + rel,
                       rel.empty() ? mvn + " clean package -DskipTests"
                                   : mvn + " -pl " + path_operand(rel) + " -am clean package -DskipTests",
                       std::nullopt, (rel.empty() ? "" : rel + "/") + "pom.xml:mainClass " + *main_class});
        out.push_back({"java -jar " + *jar, "java -jar " + shell_word(jar_path), java_source_port(dir, *main_class),
                       jar_path});
      }
    }
  }
  out.push_back({"mvn test", mvn + " test", std::nullopt, "pom.xml"});
  out.push_back({"mvn clean install", mvn + " clean install -DskipTests", std::nullopt, "pom.xml"});
  for (const auto& m : boot) {
    // Offers a jar that is already built, at most one per module: the first suitable one in the
    // file system's order. Unlike choose_jar, this compares neither times nor expected names.
    for (const auto& e : list_dir(m.dir / "target")) {
      std::string n = e.path().filename().string();
      if (e.path().extension() != ".jar" || !text::is_valid_utf8(n) || !plain_jar(n)) continue;
      const std::string jar_path = m.label == "." ? "target/" + n : m.label + "/target/" + n;
      out.push_back({"java -jar " + n, "java -jar " + shell_word(jar_path),
                     spring_boot_config_port(m.dir).value_or(8080), jar_path});
      break;
    }
  }
}

// ---- rules 5 and 6: Gradle and Android ------------------------------------------

void rule_gradle(const stdfs::path& dir, std::vector<TaskCandidate>& out) {
  stdfs::path file = dir / "build.gradle";
  // The Groovy file is preferred; the Kotlin one is looked for only when it is absent. One that
  // cannot be read still gives the plain build task, because its text then counts as empty.
  if (!is_file(file)) file = dir / "build.gradle.kts";
  if (!is_file(file)) return;
  const std::string text = read_or_empty(file);
  // Only the POSIX wrapper runs here; a folder with gradlew.bat alone uses gradle.
  const std::string gw = is_file(dir / "gradlew") ? "./gradlew" : "gradle";
  if (contains(text, "org.springframework.boot"))
    out.push_back({"gradle bootRun", gw + " bootRun", 8080, "build.gradle:spring-boot plugin"});
  if (contains(text, "application") || contains(text, "mainClass"))
    out.push_back({"gradle run", gw + " run", std::nullopt, "build.gradle:application plugin"});
  out.push_back({"gradle build", gw + " build", std::nullopt, "build.gradle"});
}

void rule_android(const stdfs::path& dir, const std::string& rel, std::vector<TaskCandidate>& out) {
  // The settings file marks the top of a Gradle build. The app modules are looked for in its
  // direct subfolders, by the Android application plugin named in their build files.
  if (!is_file(dir / "settings.gradle") && !is_file(dir / "settings.gradle.kts")) return;
  std::vector<std::string> apps;
  for (const auto& e : list_dir(dir)) {
    if (!is_dir(e.path())) continue;
    for (const char* f : {"build.gradle", "build.gradle.kts"})
      if (is_file(e.path() / f) && contains(read_or_empty(e.path() / f), "com.android.application"))
        apps.push_back(e.path().filename().string());
  }
  // Without an app module the general tasks below, such as clean and logcat, are left out as well.
  if (apps.empty()) return;
  const std::string gw = is_file(dir / "gradlew") ? "./gradlew" : "gradle";
  const std::string pre = rel.empty() ? "" : rel + kSep;
  for (const auto& m : apps) {
    // Each module gets three tasks. For "app" the first runs the Gradle path ":app:installDebug",
    // where the leading colon starts at the top project, so the goal runs for that module alone.
    for (auto [label, goal] : {std::pair{"installDebug (装到设备)", "installDebug"},
                               std::pair{"assembleDebug (debug APK)", "assembleDebug"},
                               std::pair{"assembleRelease (release APK)", "assembleRelease"}})
      out.push_back({pre + "android: " + m + " " + label, wrap_in_subdir(rel, gw + " " + shell_word(":" + m + ":" + goal)),
                     std::nullopt, "android: " + m});
  }
  out.push_back({pre + "android: clean", wrap_in_subdir(rel, gw + " clean"), std::nullopt, "android: clean"});
  out.push_back({pre + "adb logcat (实时日志)", wrap_in_subdir(rel, "adb logcat"), std::nullopt, "android: logcat"});
  out.push_back({pre + "adb devices (列出设备)", wrap_in_subdir(rel, "adb devices -l"), std::nullopt, "android: devices"});
}

// ---- rule 7: HarmonyOS (hvigor) ---------------------------------------------------

void rule_harmony(const stdfs::path& dir, const std::string& rel, std::vector<TaskCandidate>& out) {
  if (!is_file(dir / "build-profile.json5")) return;
  // The build profile alone is not enough; one of these three files must be beside it.
  if (!is_file(dir / "hvigorfile.ts") && !is_file(dir / "oh-package.json5") && !is_file(dir / "hvigorfile.js")) return;
  const std::string hv = is_file(dir / "hvigorw") ? "./hvigorw" : "hvigor";
  const std::string pre = rel.empty() ? "" : rel + kSep;
  std::vector<std::string> modules;
  for (const auto& e : list_dir(dir))
    if (is_dir(e.path()) && is_file(e.path() / "src" / "main" / "module.json5"))
      modules.push_back(e.path().filename().string());
  // Falls back to the folder "entry" when no subfolder has a module description, so that the
  // assemble tasks still have a module to name.
  if (modules.empty() && is_dir(dir / "entry")) modules.push_back("entry");
  for (const auto& m : modules)
    for (const char* mode : {"debug", "release"})
      out.push_back({pre + "harmonyos: " + m + " assembleHap (" + mode + ")",
                     wrap_in_subdir(rel, hv + " assembleHap --mode module -p " + shell_word("module=" + m + "@default") +
                                             " -p product=default -p buildMode=" + mode + " --no-daemon"),
                     std::nullopt, "harmonyos: " + m + " assembleHap " + mode});
  out.push_back({pre + "harmonyos: assembleApp (release)",
                 wrap_in_subdir(rel, hv + " assembleApp --mode project -p product=default -p buildMode=release --no-daemon"),
                 std::nullopt, "harmonyos: assembleApp release"});
  out.push_back({pre + "harmonyos: clean", wrap_in_subdir(rel, hv + " clean"), std::nullopt, "harmonyos: clean"});
  out.push_back({pre + "hdc list targets (列出设备)", wrap_in_subdir(rel, "hdc list targets"), std::nullopt,
                 "harmonyos: hdc list"});
  out.push_back({pre + "hdc hilog (实时日志)", wrap_in_subdir(rel, "hdc hilog"), std::nullopt, "harmonyos: hilog"});
}

// ---- rules 8, 9 and 14: qmake, CMake and built executables ----------------------

std::vector<std::string> pro_files(const stdfs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : list_dir(dir)) {
    const std::string n = e.path().filename().string();
    if (e.path().extension() == ".pro" && text::is_valid_utf8(n)) out.push_back(n);
  }
  return out;
}

void rule_qmake(const stdfs::path& dir, std::vector<TaskCandidate>& out) {
  const auto pros = pro_files(dir);
  // At most three project files are offered, with two tasks each. The general make tasks further
  // down are added once, however many files there are.
  for (size_t i = 0; i < pros.size() && i < 3; ++i) {
    const std::string& p = pros[i];
    out.push_back({"qmake + make · " + p, "qmake " + path_operand(p) + " && make", std::nullopt, p});
    out.push_back({"qmake · " + p, "qmake " + path_operand(p), std::nullopt, p + ":qmake"});
  }
  if (pros.empty()) return;
  out.push_back({"make", "make", std::nullopt, "qt-make"});
  out.push_back({"make clean", "make clean", std::nullopt, "qt-make"});
}

// The CMake program a build cache recorded, when it still exists.
std::optional<std::string> cmake_command_from_cache(const stdfs::path& cache) {
  auto text = read_text(cache);
  if (!text) return std::nullopt;
  for (const auto& line : lines_of(*text)) {
    // A cache line looks like "CMAKE_COMMAND:INTERNAL=/usr/bin/cmake", and the path is what
    // follows the first equals sign. A path that no longer exists is passed over, and the caller
    // then uses "cmake" from the PATH.
    if (!text::starts_with(line, "CMAKE_COMMAND:") || !contains(line, "=")) continue;
    std::string v = trimmed(std::string_view(line).substr(line.find('=') + 1));
    if (!v.empty() && is_file(v)) return v;
  }
  return std::nullopt;
}

std::optional<std::string> find_cmake_from_build_dirs(const stdfs::path& dir) {
  // A cache directly in "build" settles the matter, even when its program is gone. The subfolders
  // are searched only when there is none.
  if (is_file(dir / "build" / "CMakeCache.txt")) return cmake_command_from_cache(dir / "build" / "CMakeCache.txt");
  std::vector<stdfs::path> caches;
  for (const auto& e : list_dir(dir / "build"))
    if (is_file(e.path() / "CMakeCache.txt")) caches.push_back(e.path() / "CMakeCache.txt");
  if (caches.empty()) return std::nullopt;
  // Listing order is up to the file system; sorting makes the choice the same on each scan.
  std::sort(caches.begin(), caches.end());
  return cmake_command_from_cache(caches.front());
}

void rule_cmake(const stdfs::path& dir, std::vector<TaskCandidate>& out) {
  if (!is_file(dir / "CMakeLists.txt")) return;
  const std::string text = read_or_empty(dir / "CMakeLists.txt");
  const bool qt = contains(text, "find_package(Qt5") || contains(text, "find_package(Qt6") ||
                  contains(text, "Qt5::") || contains(text, "Qt6::");
  const std::string q = shell_word(find_cmake_from_build_dirs(dir).value_or("cmake"));
  out.push_back({"cmake configure (Debug)", q + " -B build -DCMAKE_BUILD_TYPE=Debug", std::nullopt, "CMakeLists.txt"});
  out.push_back({"cmake build (Debug)", q + " --build build --config Debug", std::nullopt, "CMakeLists.txt"});
  // Names the build type twice because CMake generators differ: single-configuration ones read
  // CMAKE_BUILD_TYPE when configuring, multi-configuration ones read --config when building.
  out.push_back({"cmake build (Release)",
                 q + " -B build -DCMAKE_BUILD_TYPE=Release && " + q + " --build build --config Release", std::nullopt,
                 "CMakeLists.txt"});
  if (qt)
    out.push_back({"cmake configure (Qt, Debug)", q + " -B build -DCMAKE_BUILD_TYPE=Debug -DCMAKE_PREFIX_PATH=\"$Qt_DIR\"",
                   std::nullopt, "CMakeLists.txt:Qt"});
  out.push_back({"cmake clean", q + " --build build --target clean", std::nullopt, "CMakeLists.txt"});
}

// A program built for this system: an ELF file its owner may execute.
bool built_program(const stdfs::path& p) {
  std::error_code ec;
  auto st = stdfs::status(p, ec);
  if (ec || !stdfs::is_regular_file(st) || (st.permissions() & stdfs::perms::owner_exec) == stdfs::perms::none)
    return false;
  std::ifstream in(p, std::ios::binary);
  char magic[4] = {};
  in.read(magic, 4);
  // A file shorter than four bytes fails on the count. The literal is split because a hex escape
  // takes in every hex digit that follows, and the E of ELF is one.
  return in.gcount() == 4 && std::string_view(magic, 4) == "\x7f" "ELF";
}

// The folder of a built program's CMake build: the nearest one up with a cache.
std::string cmake_build_dir(const stdfs::path& program, const stdfs::path& dir) {
  // For build/app/bin/tool with a cache in "build" this tries build/app/bin, then build/app, then
  // returns "build". Reaching the project root makes the relative path empty and ends the climb
  // with the default; the second stop is for a path that is its own parent.
  for (stdfs::path p = program.parent_path(); !p.empty(); p = p.parent_path()) {
    const std::string rel = relative_project_dir(p, dir);
    if (rel.empty()) return "build";
    if (is_file(p / "CMakeCache.txt")) return rel;
    if (p == p.parent_path()) break;
  }
  return "build";
}

void rule_built_programs(const stdfs::path& dir, std::vector<TaskCandidate>& out) {
  std::vector<stdfs::path> search;
  // Keeps the first position of a folder that is named twice, so build/bin is still searched first
  // when the listing of "build" brings it up again.
  auto add = [&](const stdfs::path& p) {
    if (std::find(search.begin(), search.end(), p) == search.end()) search.push_back(p);
  };
  for (const char* d : {"build/bin", "build/Debug", "build/Release", "build", "bin", "Debug", "Release", "out",
                        "out/build/Debug", "out/build/Release"})
    add(dir / d);
  for (const auto& e : list_dir(dir / "build"))
    if (is_dir(e.path())) add(e.path() / "bin"), add(e.path());
  std::set<std::string> names;
  const bool cmake = is_file(dir / "CMakeLists.txt");
  const bool qmake = !pro_files(dir).empty();
  for (const auto& d : search) {
    for (const auto& e : list_dir(d)) {
      // Five distinct programs end the whole rule, not just the current folder.
      if (names.size() == 5) return;
      const std::string name = e.path().filename().string();
      const std::string lower = text::fold_ascii(name);
      // A name already taken is skipped, so the copy in the earlier folder of the search order
      // wins. The check for a program comes last because it is the only one that opens the file.
      if (!text::is_valid_utf8(name) || text::starts_with(lower, "qt") || contains(lower, "test") ||
          contains(lower, "smoke") || names.count(name) || !built_program(e.path()))
        continue;
      names.insert(name);
      const std::string rel = relative_project_dir(e.path(), dir);
      const std::string folder = relative_project_dir(e.path().parent_path(), dir);
      // The program is started from its own folder, as "./name", so files it expects beside it are
      // found by relative path.
      const std::string launch = wrap_in_subdir(folder, shell_word("./" + name));
      // CMake goes before qmake when a folder has both. With neither, only the task that starts
      // the existing program is offered.
      if (cmake) {
        const std::string cm = shell_word(find_cmake_from_build_dirs(dir).value_or("cmake"));
        out.push_back({"构建 + 启动 " + name,
                       cm + " --build " + shell_word(cmake_build_dir(e.path(), dir)) + " --config Debug && " + launch,
                       std::nullopt, "cmake build + " + rel});
      } else if (qmake) {
        out.push_back({"构建 + 启动 " + name, "make && " + launch, std::nullopt, "make + " + rel});
      }
      out.push_back({"启动 " + name + "（已构建）", launch, std::nullopt, rel});
    }
  }
}

// ---- rules 10 to 13: Compose, Make, Python, Go ---------------------------------------

void rule_compose(const stdfs::path& dir, std::vector<TaskCandidate>& out) {
  std::string f;
  for (const char* n : {"docker-compose.yml", "docker-compose.yaml", "compose.yml", "compose.yaml"})
    if (is_file(dir / n)) {
      f = n;
      break;
    }
  if (f.empty()) return;
  out.push_back({"docker compose up · " + f, "docker compose -f " + f + " up", std::nullopt, f});
  out.push_back({"docker compose up -d · " + f, "docker compose -f " + f + " up -d", std::nullopt, f});
  std::vector<std::string> services;
  bool in_block = false;
  // The indent of "services:" itself; service names are expected exactly two columns deeper. With
  // "services:" at 0, "web:" at 2 is a service, while "image:" at 4 is one of its settings and is
  // ignored.
  size_t base = 0;
  for (const auto& line : lines_of(read_or_empty(dir / f))) {
    size_t indent = 0;
    while (indent < line.size() && std::isspace(static_cast<unsigned char>(line[indent]))) ++indent;
    std::string_view key = std::string_view(line).substr(indent);
    if (key.empty() || key.front() == '#') continue;
    if (!in_block) {
      if (text::starts_with(key, "services:")) in_block = true, base = indent;
      continue;
    }
    // The next key at the level of "services:" or further left ends the block, so volumes and
    // networks are not listed as services.
    if (indent <= base && contains(key, ":") && key.front() != '-') break;
    if (indent != base + 2) continue;
    std::string name = trimmed(key.substr(0, key.find(':')));
    if (!name.empty() && !contains(name, " ")) services.push_back(name);
  }
  for (size_t i = 0; i < services.size() && i < 8; ++i)
    out.push_back({"compose: " + services[i], "docker compose -f " + f + " up " + operand(services[i]),
                   std::nullopt, f + ":services." + services[i]});
}

void rule_make(const stdfs::path& dir, std::vector<TaskCandidate>& out) {
  if (!is_file(dir / "Makefile")) return;
  auto text = read_text(dir / "Makefile");
  if (!text) return;
  std::set<std::string> targets;
  for (const auto& line : lines_of(*text)) {
    // Recipe lines start with a tab and so are never taken for targets; only a line that begins in
    // the first column and has a colon can name one.
    if (line.empty() || std::isspace(static_cast<unsigned char>(line[0])) || !contains(line, ":")) continue;
    std::string t = trimmed(std::string_view(line).substr(0, line.find(':')));
    // Names with a leading dot, such as .PHONY, are special to make and not something to run. A
    // rule with several targets before its colon is left out because of the blank.
    if (t.empty() || contains(t, "=") || contains(t, " ") || t.front() == '.') continue;
    targets.insert(t);
  }
  size_t n = 0;
  // The set removes duplicates and sorts, so these are the first ten by name and not the first ten
  // in the file.
  for (const auto& t : targets) {
    if (n++ == 10) break;
    out.push_back({"make " + t, "make " + operand(t), std::nullopt, "Makefile:" + t});
  }
}

void rule_python(const stdfs::path& dir, std::vector<TaskCandidate>& out) {
  // python3: Linux systems ship the interpreter under that name.
  if (is_file(dir / "manage.py")) {
    out.push_back({"django runserver", "python3 manage.py runserver", 8000, "manage.py"});
    out.push_back({"django migrate", "python3 manage.py migrate", std::nullopt, "manage.py"});
  }
  // Both dependency files are searched as one lowercased text, so a package may be named in either
  // and in any letter case; a missing file adds nothing.
  const std::string deps =
      text::fold_case(read_or_empty(dir / "requirements.txt") + "\n" + read_or_empty(dir / "pyproject.toml"));
  if (is_file(dir / "main.py") && contains(deps, "fastapi"))
    out.push_back({"uvicorn main:app", "uvicorn main:app --reload", 8000, "main.py + fastapi"});
  if (is_file(dir / "app.py") && contains(deps, "flask"))
    out.push_back({"flask run", "flask run", 5000, "app.py + flask"});
}

void rule_go(const stdfs::path& dir, std::vector<TaskCandidate>& out) {
  if (!is_file(dir / "go.mod")) return;
  if (is_file(dir / "main.go")) out.push_back({"go run .", "go run .", std::nullopt, "main.go"});
  out.push_back({"go test ./...", "go test ./...", std::nullopt, "go.mod"});
  out.push_back({"go build", "go build ./...", std::nullopt, "go.mod"});
}

// ---- rule 15: script files ------------------------------------------------------------

std::optional<std::uint16_t> digits_after(std::string_view s, size_t from) {
  while (from < s.size() && !std::isdigit(static_cast<unsigned char>(s[from]))) ++from;
  // If no digit follows, `from` ends at the end of the text, the run is empty and parse_u16 gives
  // nothing. Zero is refused as well, so a result is always from 1 to 65535.
  size_t j = from;
  while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) ++j;
  auto v = parse_u16(s.substr(from, j - from));
  if (v && *v != 0) return v;
  return std::nullopt;
}

std::optional<std::uint16_t> script_file_port(const stdfs::path& file) {
  std::error_code ec;
  auto size = stdfs::file_size(file, ec);
  // The size is asked before reading, so a very large file is never loaded just to guess a port.
  if (ec || size >= kScriptReadLimit) return std::nullopt;
  auto r = fs::read_file(file);
  if (!r.ok()) return std::nullopt;
  const std::string& text = r.value();
  const std::string lower = text::fold_ascii(text);
  // "--port" is tried before the shorter "-port", which it contains. Only the first occurrence of
  // each is looked at, and without a number behind it the search goes on to the assignments below.
  for (const char* needle : {"--port", "-port"})
    if (auto p = lower.find(needle); p != std::string::npos)
      if (auto v = digits_after(lower, p + std::string_view(needle).size())) return v;
  for (const auto& raw : lines_of(text)) {
    // Comment lines of shell and batch scripts are skipped, so an assignment that is commented out
    // sets no port.
    std::string line = trimmed(raw);
    if (text::starts_with(line, "#") || text::starts_with(line, "::") ||
        text::starts_with(text::fold_ascii(line), "rem "))
      continue;
    for (const char* needle : {"PORT=", "port="})
      if (auto p = line.find(needle); p != std::string::npos)
        if (auto v = digits_after(line, p + 5)) return v;
  }
  return std::nullopt;
}

bool python_entry_point(const stdfs::path& file) {
  std::error_code ec;
  auto size = stdfs::file_size(file, ec);
  if (ec || size >= kScriptReadLimit) return false;
  auto r = fs::read_file(file);
  if (!r.ok()) return false;
  // All whitespace is dropped before comparing, so one needle per quote style covers each way of
  // spacing the test: if __name__ == "__main__": becomes if__name__=="__main__":.
  std::string squeezed;
  for (char c : r.value())
    if (!std::isspace(static_cast<unsigned char>(c))) squeezed += c;
  return contains(squeezed, "__name__=='__main__'") || contains(squeezed, "__name__==\"__main__\"");
}

bool inside_node_package(stdfs::path dir, const stdfs::path& root) {
  while (true) {
    // The folder itself is tested before the stop conditions, so a package.json in the project
    // root still counts. The climb never goes above the root.
    if (is_file(dir / "package.json")) return true;
    if (dir == root || !dir.has_parent_path() || dir.parent_path() == dir) return false;
    dir = dir.parent_path();
  }
}

void rule_scripts(const stdfs::path& dir, const stdfs::path& root, const std::string& rel,
                  std::vector<TaskCandidate>& out) {
  struct Entry {
    std::string name, ext;
  };
  std::vector<Entry> kept;
  for (const auto& e : list_dir(dir)) {
    const std::string name = e.path().filename().string();
    if (!is_file(e.path()) || !text::is_valid_utf8(name) || text::starts_with(name, ".")) continue;
    std::string ext = text::fold_ascii(e.path().extension().string());
    // The extension includes its dot, which the next line removes; a file without one must leave
    // before that.
    if (ext.empty()) continue;
    ext.erase(0, 1);
    // Windows batch and PowerShell scripts are not offered: /bin/sh cannot run them.
    if (ext == "sh") {
      kept.push_back({name, ext});
    } else if (ext == "py") {
      // A Python file is offered only if it has a main guard, so plain modules are not listed.
      if (python_entry_point(e.path())) kept.push_back({name, ext});
    } else if (ext == "mjs" || ext == "cjs") {
      if (!inside_node_package(dir, root)) kept.push_back({name, ext});
    }
  }
  std::sort(kept.begin(), kept.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  std::vector<Entry> chosen;
  // Counts the kept files that are not Python: the test below short-circuits, so Python files
  // never raise it. Six shell scripts and two Python files leave seven entries, and the cut to ten
  // afterwards follows name order.
  size_t others = 0;
  for (const auto& e : kept)
    if (e.ext == "py" || others++ < 5) chosen.push_back(e);
  if (chosen.size() > 10) chosen.resize(10);
  for (const auto& e : chosen) {
    // The "./" in front keeps a script named like an option from being read as one by bash,
    // python3 or node.
    const std::string local = shell_word("./" + e.name);
    std::string base, kind;
    if (e.ext == "sh") {
      base = "bash " + local, kind = "sh";
    } else if (e.ext == "py") {
      base = "python3 " + local, kind = "py";
    } else {
      base = "node " + local, kind = "node";
    }
    out.push_back({prefixed(rel, e.name), wrap_in_subdir(rel, base), script_file_port(dir / e.name),
                   in_rel(rel, e.name) + ":" + kind});
  }
}

// Folders of dependencies, build output, version control and editors, matched by exact name at
// every level of the walk. The set is built once, on the first call.
const std::set<std::string, std::less<>>& skipped_dirs() {
  static const std::set<std::string, std::less<>> s = {
      "node_modules", "oh_modules", "target", "build", "dist",   "out",     "__pycache__", ".pytest_cache",
      "venv",         ".venv",      "bin",    "obj",   "unpackage", "Pods", "DerivedData", ".cxx",
      ".hvigor",      ".git",       ".svn",   ".hg",   ".idea",  ".vscode", ".gradle",     ".mvn"};
  return s;
}

}  // namespace

std::string shell_word(const std::string& word) {
  // Only characters that the shell does not treat specially may stay unquoted. An empty word must
  // be quoted, since a bare one would vanish from the command and shift the arguments behind it. A
  // leading dash counts as plain here; operand and path_operand deal with that.
  const bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("-_.:/@%+=,").find(c) != std::string_view::npos;
  });
  return plain ? word : text::shell_single_quote(word);
}

std::string relative_project_dir(const stdfs::path& dir, const stdfs::path& root) {
  if (dir == root) return "";
  auto rel = dir.lexically_relative(root);
  // An empty result has two meanings, the root itself and a path outside it, so callers that must
  // tell them apart have to check first. The comparison is on the path text alone and does not
  // resolve links; "web/app" below the root comes back with forward slashes.
  if (rel.empty() || rel == "." || *rel.begin() == "..") return "";
  return rel.generic_string();
}

std::string wrap_in_subdir(const std::string& rel, const std::string& command) {
  if (rel.empty()) return command;
  // The "--" lets a folder name start with a dash, and "&&" keeps the command from running in the
  // wrong folder when cd fails.
  return "cd -- " + text::shell_single_quote(rel) + " && " + command;
}

// Compiles the module with the modules it needs, has Maven write its runtime
// class path, and starts the main class the way an IDE does, without
// packaging a jar: JAVA_HOME's java when there is one, else the one on the
// PATH, and only from Java 9 on (argument files); an older or missing Java
// is said in the terminal and nothing starts. The class path goes through an
// argument file, so a long one never meets the command line's limit. What
// holds the port is ended by the runner before the line starts.
std::string spring_boot_launch_line(const std::string& mvn, const std::string& module, const std::string& main_class) {
  // An empty module means the pom in the project root, which needs no selection.
  const std::string scope = module.empty() ? "" : " -pl " + path_operand(module) + " -am";
  // This part runs inside the module's folder, so its "target" paths are the module's own. The
  // class path from Maven lists the dependencies only, hence target/classes in front. Java
  // argument files treat a backslash inside quotes as an escape, so sed doubles each one, and the
  // quotes keep blanks in paths together.
  const std::string run =
      "CP=\"target/classes:$(cat target/reactor-runtime.cp)\" && "
      "printf '%s\\n' -cp \"\\\"$(printf '%s' \"$CP\" | sed 's/\\\\/\\\\\\\\/g')\\\"\" " + shell_word(main_class) +
      " >target/java-args.txt && "
      "\"$J\" -Dfile.encoding=UTF-8 -Dsun.stdout.encoding=UTF-8 -Dsun.stderr.encoding=UTF-8 -Dnative.encoding=UTF-8 "
      "@target/java-args.txt";
  // Java prints its version to stderr, hence the redirect. The first sed pattern reads the old
  // style, so "1.8.0" gives 8, and a match skips the second, which turns "17.0.2" into 17. If
  // neither fits, M is empty and counts as 0, which ends in the message branch. Maven runs as the
  // condition of the elif, so the program starts only after it succeeds, and existing MAVEN_OPTS
  // are kept in front of the added one.
  return "J=java; if [ -n \"$JAVA_HOME\" ] && [ -x \"$JAVA_HOME/bin/java\" ]; then J=\"$JAVA_HOME/bin/java\"; fi; "
         "R=$(\"$J\" -version 2>&1); "
         "M=$(printf '%s\\n' \"$R\" | sed -n 's/.*version \"1\\.\\([0-9][0-9]*\\).*/\\1/p; t; s/.*version \"\\([0-9][0-9]*\\).*/\\1/p' | head -n 1); "
         "if [ \"${M:-0}\" -lt 9 ]; then "
         "echo \"启动失败：未检测到可用 JDK 或版本过低（主版本 ${M:-0}）。IDEA-style 启动需要 JDK 9+（Tarvo 建议 JDK 17）。\"; "
         "echo \"  JAVA_HOME  = ${JAVA_HOME:-(未设置)}\"; "
         "echo \"  实际调用   = $J\"; "
         "echo \"  java -version 输出 = ${R:-(无输出)}\"; "
         "echo \"请把 JAVA_HOME 指向 JDK 17，或把它的 bin 目录放进 PATH；刚配好环境变量的话，重启本应用后再试一次。\"; "
         "elif MAVEN_OPTS=\"${MAVEN_OPTS:+$MAVEN_OPTS }-Dfile.encoding=UTF-8\" " +
         mvn + " -DskipTests" + scope +
         " compile org.apache.maven.plugins:maven-dependency-plugin:3.6.1:build-classpath "
         "-Dmdep.includeScope=runtime -Dmdep.outputFile=target/reactor-runtime.cp -Dmdep.regenerateFile=true; "
         "then " + wrap_in_subdir(module, run) + "; else echo 'compile/build-classpath 失败'; fi";
}

std::string detect_package_manager(const stdfs::path& dir) {
  // The lock file shows which manager is in use; with several, the earlier test wins, and with
  // none npm is assumed.
  if (is_file(dir / "pnpm-lock.yaml")) return "pnpm";
  if (is_file(dir / "yarn.lock")) return "yarn";
  if (is_file(dir / "bun.lockb")) return "bun";
  return "npm";
}

void scan_dir_for_tasks(const stdfs::path& dir, const stdfs::path& root, std::vector<TaskCandidate>& out) {
  // Empty for the project root. Rules that take it use it for label prefixes and for the change of
  // folder in their commands.
  const std::string rel = relative_project_dir(dir, root);
  rule_package_json(dir, rel, out);
  rule_cargo(dir, out);
  rule_tauri(dir, rel, out);
  rule_maven(dir, rel, out);
  rule_gradle(dir, out);
  rule_android(dir, rel, out);
  rule_harmony(dir, rel, out);
  rule_qmake(dir, out);
  rule_cmake(dir, out);
  rule_compose(dir, out);
  rule_make(dir, out);
  rule_python(dir, out);
  rule_go(dir, out);
  rule_built_programs(dir, out);
  rule_scripts(dir, root, rel, out);
}

void scan_project_tree(const stdfs::path& root, const stdfs::path& dir, std::vector<TaskCandidate>& out,
                       unsigned depth) {
  // The root's children are scanned at depth 0, so folders down to three levels below the root are
  // covered and nothing deeper.
  if (depth == 3) return;
  for (const auto& e : list_dir(dir)) {
    if (!is_dir(e.path())) continue;
    const std::string name = e.path().filename().string();
    // A skipped folder is neither scanned nor entered, so nothing below it is found. Names that
    // are not UTF-8 are left out because they would end up in labels and commands.
    if (!text::is_valid_utf8(name) || text::starts_with(name, ".") || skipped_dirs().count(name)) continue;
    // A folder's own tasks come before those of its subfolders. The project root is passed on
    // unchanged, so labels and paths stay relative to it at every depth.
    scan_dir_for_tasks(e.path(), root, out);
    scan_project_tree(root, e.path(), out, depth + 1);
  }
}

Result<std::vector<TaskCandidate>> scan_project_tasks_at(const std::string& path) {
  const stdfs::path root(path);
  // The only failure a caller is told about; a folder without any marker file gives an empty list.
  if (!is_dir(root)) return AppError::invalid_input("不是有效目录: " + path);
  std::vector<TaskCandidate> out;
  // The root needs its own call because the tree walk scans only the children of the folder it is
  // given. Going first also puts the root's tasks at the top of the list.
  scan_dir_for_tasks(root, root, out);
  scan_project_tree(root, root, out, 0);
  return out;
}

}  // namespace brinvel::tasks
