#pragma once
// Fixture stores for the agents' providers: a private home directory with the
// agents' variables cleared, files written line by line, file times set.
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/testing.h"
#include "providers/enhanced_path.h"
#include "providers/types.h"

namespace brinvel::test2 {

namespace stdfs = std::filesystem;
using brinvel::testing::EnvGuard;
using brinvel::testing::TempDir;

inline void put(const stdfs::path& p, const std::string& content) {
  stdfs::create_directories(p.parent_path());
  brinvel::testing::write_text(p, content);
}

inline void put_lines(const stdfs::path& p, const std::vector<std::string>& lines, bool final_newline = true) {
  std::string s;
  for (size_t i = 0; i < lines.size(); ++i) {
    s += lines[i];
    if (i + 1 < lines.size() || final_newline) s += "\n";
  }
  put(p, s);
}

inline void set_mtime(const stdfs::path& p, std::time_t secs) {
  struct utimbuf t {secs, secs};
  ::utime(p.c_str(), &t);
}

// A home of the test's own, with every store variable unset and a login
// shell that answers at once.
struct Home {
  TempDir dir;
  EnvGuard env;
  Home() {
    stdfs::create_directories(home());
    env.set("HOME", home().string());
    for (const char* v : {"GEMINI_HOME", "GROK_HOME", "KIMI_CODE_HOME", "PI_CODING_AGENT_DIR", "CODEBUDDY_CONFIG_DIR",
                          "XDG_DATA_HOME", "XDG_CACHE_HOME", "NVM_DIR", "PNPM_HOME", "VOLTA_HOME", "BUN_INSTALL"})
      env.unset(v);
    auto shell = dir / "login-shell";
    brinvel::testing::write_script(shell, "#!/bin/sh\necho \"PATH=/usr/bin:/bin\"\n");
    env.set("SHELL", shell.string()).set("PATH", "/usr/bin:/bin").set("BRINVEL_LOG_DIR", (dir / "logs").string());
    providers::invalidate_enhanced_path_cache();
  }
  ~Home() { providers::invalidate_enhanced_path_cache(); }
  stdfs::path home() const { return dir / "home"; }
};

// A reader's messages as "role: text" lines, to compare a conversation whole.
inline std::vector<std::string> shown_lines(const std::vector<providers::CliMessage>& msgs) {
  std::vector<std::string> out;
  for (const auto& m : msgs) out.push_back(m.role + ": " + m.content);
  return out;
}

// A case of a layout's test: records planted after what the agent wrote, and
// the reader's note they must bring (none: every kind is read or declared).
struct PlantedKinds {
  const char* what;
  std::vector<std::string> planted;
  std::optional<std::string> note;
};
// The lines `shown` followed by the case's note as the reader's system line.
inline std::vector<std::string> with_note(std::vector<std::string> shown, const PlantedKinds& c) {
  if (c.note) shown.push_back("system: " + *c.note);
  return shown;
}

inline std::string repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace brinvel::test2
