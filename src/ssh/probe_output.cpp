#include "ssh/probe_output.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <set>

#include "base/casefold.h"
#include "base/text.h"
#include "ssh/remote_pty.h"

namespace brinvel::ssh {

namespace {

constexpr std::size_t kMaxPath = 8191;

std::string probe_trimmed(std::string_view s) { return std::string(text::trim(s)); }

std::string without_trailing_slashes(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

std::string extract_version(const std::string& raw) {
  std::string t = probe_trimmed(raw);
  std::size_t at = 0;
  while (at < t.size()) {
    while (at < t.size() && std::isspace(static_cast<unsigned char>(t[at]))) ++at;
    std::size_t end = at;
    while (end < t.size() && !std::isspace(static_cast<unsigned char>(t[end]))) ++end;
    std::string w = t.substr(at, end - at);
    at = end;
    auto keep = [](unsigned char c) { return std::isalnum(c) || c == '.' || c == '-'; };
    while (!w.empty() && !keep(static_cast<unsigned char>(w.front()))) w.erase(w.begin());
    while (!w.empty() && !keep(static_cast<unsigned char>(w.back()))) w.pop_back();
    if (!w.empty() && w[0] == 'v') w.erase(w.begin());
    auto dot = w.find('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 >= w.size()) continue;
    bool digits = std::all_of(w.begin(), w.begin() + static_cast<long>(dot), [](unsigned char c) { return std::isdigit(c); });
    if (digits && std::isdigit(static_cast<unsigned char>(w[dot + 1])) && w.size() <= 40) return w;
  }
  return "";
}

std::string resolve_path(const std::string& probe_path, const std::string& shell_path,
                         const std::vector<std::string>& dirs) {
  std::string source = probe_path;
  if (source.empty()) {
    source = shell_path;
    for (const auto& d : dirs) source += (source.empty() ? "" : ":") + d;
  }
  std::set<std::string> seen;
  std::string out;
  std::size_t at = 0;
  while (at <= source.size()) {
    auto colon = source.find(':', at);
    std::string piece = probe_trimmed(source.substr(at, colon == std::string::npos ? std::string::npos : colon - at));
    at = colon == std::string::npos ? source.size() + 1 : colon + 1;
    if (piece.empty() || piece[0] != '/' || piece.find_first_of("\r\n") != std::string::npos) continue;
    if (!seen.insert(piece).second) continue;
    std::size_t grown = out.size() + (out.empty() ? 0 : 1) + piece.size();
    if (grown > kMaxPath) break;
    out += (out.empty() ? "" : ":") + piece;
  }
  return out.empty() ? "/usr/local/bin:/usr/bin:/bin" : out;
}

ProbeResult parse_probe_output(const std::string& output, const std::vector<std::string>& executables) {
  std::string body = output;
  if (auto b = body.find("__BEGIN__"); b != std::string::npos) body = body.substr(b);
  std::string home, distro_like, login_shell, shell_mode, shell_path, probe_path;
  // Read and zero: the only way to be root (kept apart from the value, which
  // an unreadable id leaves unset).
  bool uid_zero = false;
  std::optional<std::string> distro_id, npm_bin, npm_prefix;
  std::vector<std::string> dirs;
  std::set<std::string> used, missing;
  std::map<std::string, std::pair<std::string, std::string>> found;
  std::size_t at = 0;
  while (at < body.size()) {
    auto nl = body.find('\n', at);
    std::string line = body.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    at = nl == std::string::npos ? body.size() : nl + 1;
    while (!line.empty() && line.back() == '\r') line.pop_back();
    auto rest = [&](const char* prefix) -> std::optional<std::string> {
      if (!text::starts_with(line, prefix)) return std::nullopt;
      return line.substr(std::string_view(prefix).size());
    };
    if (auto v = rest("__HOME__=")) home = *v;
    else if (auto v = rest("__UID__=")) {
      const std::string t = probe_trimmed(*v);
      std::uint32_t n = 0;
      auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
      uid_zero = ec == std::errc() && end == t.data() + t.size() && !t.empty() && n == 0;
    } else if (auto v = rest("__DISTRO_ID__=")) {
      std::string t = probe_trimmed(*v);
      if (!t.empty() && t != "unknown") distro_id = t;
    } else if (auto v = rest("__DISTRO_LIKE__="))
      distro_like = probe_trimmed(*v);
    else if (auto v = rest("__LOGIN_SHELL__="))
      login_shell = probe_trimmed(*v);
    else if (auto v = rest("__SHELL_MODE__="))
      shell_mode = probe_trimmed(*v);
    else if (auto v = rest("__SHELL_PATH__="))
      shell_path = probe_trimmed(*v);
    else if (auto v = rest("__DIR__=")) dirs.push_back(*v);
    else if (auto v = rest("__NPM_BIN__=")) {
      std::string t = probe_trimmed(*v);
      npm_bin = t.empty() ? std::nullopt : std::optional(t);
    } else if (auto v = rest("__NPM_PREFIX__=")) {
      std::string t = probe_trimmed(*v);
      npm_prefix = t.empty() ? std::nullopt : std::optional(t);
    } else if (auto v = rest("__PROBE_PATH__="))
      probe_path = probe_trimmed(*v);
    else if (auto v = rest("__OVERRIDE_USED__"))
      used.insert(probe_trimmed(*v));
    else if (auto v = rest("__OVERRIDE_MISSING__"))
      missing.insert(probe_trimmed(*v));
    else if (auto v = rest("__TOOL__")) {
      auto p1 = v->find('|');
      if (p1 == std::string::npos) continue;
      auto p2 = v->find('|', p1 + 1);
      if (p2 == std::string::npos) continue;
      found[v->substr(0, p1)] = {probe_trimmed(v->substr(p1 + 1, p2 - p1 - 1)), v->substr(p2 + 1)};
    }
  }

  std::set<std::string> shell_dirs;
  for (std::size_t a = 0; a <= shell_path.size();) {
    auto c = shell_path.find(':', a);
    std::string d = without_trailing_slashes(shell_path.substr(a, c == std::string::npos ? std::string::npos : c - a));
    if (!d.empty()) shell_dirs.insert(d);
    a = c == std::string::npos ? shell_path.size() + 1 : c + 1;
  }

  ProbeResult r;
  for (const auto& name : executables) {
    ToolDetection t;
    t.tool = name;
    auto it = found.find(name);
    std::string path = it == found.end() ? "" : it->second.first;
    std::string version = it == found.end() ? "" : extract_version(it->second.second);
    auto opt = [](const std::string& s) { return s.empty() ? std::nullopt : std::optional<std::string>(s); };
    if (missing.count(name)) {
      t.path = opt(path);
      t.version = opt(version);
      t.source = "custom-missing";
    } else if (!path.empty()) {
      t.path = path;
      t.version = opt(version);
      auto slash = path.rfind('/');
      std::string dir = without_trailing_slashes(slash == std::string::npos ? "" : path.substr(0, slash));
      if (used.count(name)) t.source = "custom";
      else if (shell_dirs.count(dir)) t.source = "login-shell";
      else if (npm_prefix && dir == without_trailing_slashes(*npm_prefix) + "/bin") t.source = "npm-prefix";
      else t.source = "scan";
    }
    t.installed = t.path.has_value();
    if (t.installed) r.params.tool_paths[name] = *t.path;
    r.report.tools.push_back(std::move(t));
  }

  const std::string family_text = text::fold_ascii(distro_id.value_or("") + " " + distro_like);
  auto has = [&](const char* w) { return family_text.find(w) != std::string::npos; };
  std::optional<std::string> family;
  if (has("debian") || has("ubuntu")) family = "debian";
  else if (has("rhel") || has("centos") || has("fedora") || has("amzn") || has("rocky")) family = "rhel";
  else if (has("alpine")) family = "alpine";
  else if (!probe_trimmed(family_text).empty())
    family = "unknown";

  r.report.homeDir = home;
  r.report.shell = login_shell;
  r.report.loginShell = login_shell;
  r.report.distroId = distro_id;
  r.report.distroFamily = family;
  r.report.isRoot = uid_zero;
  r.report.resolvedPath = resolve_path(probe_path, shell_path, dirs);
  r.report.shellProbeMode = shell_mode;
  r.report.npmPrefix = npm_prefix;
  r.params.login_shell = login_shell;
  r.params.resolved_path = r.report.resolvedPath;
  r.params.npm_prefix = npm_prefix;
  r.params.npm_bin = npm_bin;
  r.shell_path = shell_path;
  return r;
}

std::vector<std::string> parse_tmux_session_names(const std::string& output, bool legacy) {
  std::vector<std::string> names;
  for (const auto& line : text::split(output, '\n')) {
    std::string name(text::trim(line));
    if (!name.empty() && (!legacy || name.rfind(kTmuxPrefix, 0) == 0)) names.push_back(std::move(name));
  }
  return names;
}

}  // namespace brinvel::ssh
