#pragma once
// Fixture stores for the agents' providers: a private home directory with the
// agents' variables cleared, files written line by line, file times set.
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/testing.h"
#include "providers/enhanced_path.h"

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

inline std::string repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace brinvel::test2
