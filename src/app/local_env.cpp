/*
 * Gathers facts about the environment by running short probes through the AgentToolchain and
 * testing paths with stat. The PATH report lists the directories of the process's PATH and checks
 * the agents in parallel threads. Node detection works in stages that feed one another: the
 * version and path of node come first, npm is then searched with that path as a fallback, and the
 * manager is derived from the path before the environment. A probe without an answer leaves its
 * field empty and does not end the call.
 */
#include "app/local_env.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <thread>
#include <vector>

#include "base/task_owner.h"
#include "base/process.h"
#include "base/casefold.h"
#include "base/env.h"
#include "base/text.h"

namespace brinvel::app {
namespace stdfs = std::filesystem;

namespace {

// stat follows symbolic links, so a link whose target is gone counts as missing, while a directory
// counts as present.
bool path_exists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// The first line of a probe's answer, trimmed; nullopt when empty.
std::optional<std::string> first_line(const std::optional<std::string>& out) {
  if (!out) return std::nullopt;
  std::string_view s = *out;
  auto nl = s.find('\n');
  if (nl != std::string_view::npos) s = s.substr(0, nl);
  if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
  auto t = text::trim(s);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::optional<std::string> trimmed(const std::optional<std::string>& out) {
  if (!out) return std::nullopt;
  auto t = text::trim(*out);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Drops leading v letters: "v20.11.1" becomes "20.11.1", and a lone "v" becomes nullopt, so a
// returned value is not empty.
std::optional<std::string> strip_v(std::optional<std::string> v) {
  if (!v) return v;
  auto pos = v->find_first_not_of('v');
  std::string s = pos == std::string::npos ? "" : v->substr(pos);
  if (s.empty()) return std::nullopt;
  return s;
}

}  // namespace

PathDiagnostics get_path_diagnostics(providers::AgentToolchain& tc) {
  PathDiagnostics d;
  d.process_path = process::effective_env("PATH").value_or("");
  d.enhanced_path = tc.enhanced_path();
  d.user_shell = env::get("SHELL").value_or("unknown");
  for (auto piece : text::split(d.process_path, ':')) {
    // "/usr/bin::/bin" yields two entries, as the empty piece between the colons is dropped.
    if (piece.empty()) continue;
    d.path_entries.push_back({std::string(piece), path_exists(std::string(piece))});
  }
  // The agents are checked side by side: each version probe starts a program
  // (most of them on Node), and one after another they took minutes on a
  // busy machine while the Agents view waited for every path.
  auto probes = tc.providers();
  // The slots exist before the threads start. Each thread writes only its own tool_checks[i], so
  // no lock is needed and the results keep the order of providers(); a later resize could move the
  // slots under running threads.
  d.tool_checks.resize(probes.size());
  {
    std::vector<tasks::Thread> checks;
    checks.reserve(probes.size());
    for (size_t i = 0; i < probes.size(); ++i) {
      checks.emplace_back("agent check", [&, i] {
        const auto& p = probes[i];
        ToolCheck& c = d.tool_checks[i];
        c.id = p.id;
        c.display_name = p.display_name;
        c.executable = p.executable;
        c.version = p.version ? p.version() : std::nullopt;
        process::Command which("which", {p.executable});
        tc.apply_enhanced_path(which);
        c.which_path = first_line(tc.run_detect(which, 3));
        // Either sign is enough: a program that which finds but whose version probe gave nothing
        // still counts as installed.
        c.is_installed = c.version.has_value() || c.which_path.has_value();
      });
    }
  }
  return d;
}

LocalNodeEnv detect_local_nodejs(providers::AgentToolchain& tc, const std::optional<std::string>& custom_path) {
  LocalNodeEnv e;
  if (custom_path && path_exists(*custom_path)) {
    // The user's node, under the program's own environment.
    auto v = strip_v(trimmed(tc.run_detect(process::Command(*custom_path, {"--version"}), 3)));
    if (v) {
      e.nodeVersion = v;
      e.nodePath = custom_path;
    }
  }
  // Also reached when the custom path is missing or gives no version; nodePath then comes from
  // which, not from the setting.
  if (!e.nodeVersion) {
    process::Command node("node", {"--version"});
    tc.apply_enhanced_path(node);
    auto v = strip_v(trimmed(tc.run_detect(node, 3)));
    if (v) {
      e.nodeVersion = v;
      process::Command which("which", {"node"});
      tc.apply_enhanced_path(which);
      e.nodePath = first_line(tc.run_detect(which, 3));
    }
  }
  if (e.nodeVersion) {
    std::string major = e.nodeVersion->substr(0, e.nodeVersion->find('.'));
    std::uint64_t n = 0;
    // With one to ten digits stoull can neither throw nor overflow. Ten digits can still exceed 32
    // bits, which the range check below rejects: 9999999999 does not meet the minimum.
    bool ok = !major.empty() && major.size() <= 10 &&
              std::all_of(major.begin(), major.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (ok) n = std::stoull(major);
    e.nodeMeetsMin = ok && n <= 0xFFFFFFFFull && n >= kNodeMinMajor;
  }

  auto probe = [&](process::Command cmd) {
    tc.apply_enhanced_path(cmd);
    return trimmed(tc.run_detect(cmd, 8));
  };
  e.npmVersion = probe(process::Command("npm", {"--version"}));
  if (!e.npmVersion && e.nodePath) {
    stdfs::path node_dir = stdfs::path(*e.nodePath).parent_path();
    if (!node_dir.empty()) {
      if (path_exists((node_dir / "npm").string())) e.npmVersion = probe(process::Command((node_dir / "npm").string(), {"--version"}));
      // For /opt/node/bin/node the first script is /opt/node/lib/node_modules/npm/bin/npm-cli.js,
      // the second lies in node_modules beside the executable. Both run under the node found
      // above, so npm itself need not be on PATH.
      std::vector<stdfs::path> scripts;
      if (node_dir.has_parent_path() && node_dir.parent_path() != node_dir)
        scripts.push_back(node_dir.parent_path() / "lib/node_modules/npm/bin/npm-cli.js");
      scripts.push_back(node_dir / "node_modules/npm/bin/npm-cli.js");
      for (const auto& s : scripts) {
        if (e.npmVersion) break;
        if (path_exists(s.string())) e.npmVersion = probe(process::Command(*e.nodePath, {s.string(), "--version"}));
      }
    }
  }

  if (e.nodePath) {
    std::string lower = text::fold_ascii(*e.nodePath);
    // The first needle found anywhere in the path wins:
    // /home/u/.nvm/versions/node/v20.11.1/bin/node gives nvm.
    for (auto [needle, name] : {std::pair{"nvm", "nvm"}, {"fnm", "fnm"}, {"volta", "volta"}, {".asdf", "asdf"}}) {
      if (lower.find(needle) != std::string::npos) {
        e.manager = name;
        break;
      }
    }
  }
  // Environment variables count only when the path named no manager, since they do not show which
  // node was found.
  if (!e.manager) {
    if (env::present("NVM_HOME") || env::present("NVM_DIR") || env::present("NVM_SYMLINK")) e.manager = "nvm";
    else if (env::present("FNM_DIR")) e.manager = "fnm";
    else if (env::present("VOLTA_HOME")) e.manager = "volta";
    else if (env::present("ASDF_DIR")) e.manager = "asdf";
  }
  e.nodeInstalled = e.nodeVersion.has_value();
  e.npmInstalled = e.npmVersion.has_value();
  return e;
}

Result<std::optional<std::string>> get_local_node_custom_path(providers::AgentToolchain& tc) {
  return tc.custom_path(providers::kNodeToolId);
}

Status<> set_local_node_custom_path(providers::AgentToolchain& tc, const std::optional<std::string>& path) {
  std::optional<std::string> value;
  // An absent or empty path leaves value as nullopt. A path that does not exist returns before
  // set_custom_path is called, so a refused call passes nothing on.
  if (path && !path->empty()) {
    if (!path_exists(*path)) return err("路径不存在: " + *path);
    value = path;
  }
  return tc.set_custom_path(providers::kNodeToolId, value);
}

}  // namespace brinvel::app
