/*
 * Lets agent config tests run the real file and database code without touching the user's own
 * setup. SetUp first redirects the environment, then installs a master key, then opens the
 * database. Tests act through the tested functions, which find their files by those variables, and
 * check the results with the small file helpers. The environment belongs to the whole process, so
 * tests using this fixture cannot run side by side in threads.
 */
#pragma once
// A throwaway home with every agent location pointed into it, a database with
// its master key, and a local stand-in of a remote host's shell.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "remote/local_shell.h"
#include "base/json.h"
#include "base/testing.h"
#include "database/database.h"
#include "database/secrets.h"

namespace brinvel::db::testing {
void clear_master_key();
}  // namespace brinvel::db::testing

namespace brinvel::agent_config {
namespace stdfs = std::filesystem;
}  // namespace brinvel::agent_config

namespace brinvel::agent_config::testing {

namespace stdfs = std::filesystem;
using brinvel::testing::EnvGuard;
using brinvel::testing::TempDir;

// Returns the permission bits alone, without the file type. The struct starts zeroed, so a missing
// file gives 0 and fails a comparison with 0600.
inline unsigned mode_of(const stdfs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

inline std::string text_of(const stdfs::path& p) { return brinvel::testing::read_text(p); }

inline void put(const stdfs::path& p, const std::string& text) {
  stdfs::create_directories(p.parent_path());
  brinvel::testing::write_text(p, text);
}

inline Json json_of(const stdfs::path& p) { return Json::parse(text_of(p)); }

// The host never sees the test's own agent locations, only what it is given.
class LocalShell : public brinvel::testing::LocalShell {
 public:
  // The last argument lists the names withheld from the host. A listed name can still be given
  // through env, as the tests do with GROK_HOME.
  explicit LocalShell(stdfs::path home, std::map<std::string, std::string> env = {})
      : brinvel::testing::LocalShell(std::move(home), std::move(env),
                                     {"CODEX_HOME", "GEMINI_HOME", "GROK_HOME", "KIMI_CODE_HOME", "PI_CODING_AGENT_DIR",
                                      "XDG_DATA_HOME", "XDG_CONFIG_HOME", "CLAUDE_CONFIG_DIR"}) {}
};

class AgentFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    stdfs::create_directories(home());
    env.set("HOME", home().string())
        .set("GEMINI_HOME", gemini().string())
        .set("XDG_DATA_HOME", (dir / "data").string())
        .set("XDG_CONFIG_HOME", (dir / "config").string())
        .set("PI_CODING_AGENT_DIR", pi().string())
        .set("CLAUDE_CONFIG_DIR", (dir / "claude").string())
        .set("GROK_HOME", (dir / "grok").string())
        .set("KIMI_CODE_HOME", (dir / "kimi").string())
        .unset("GEMINI_API_KEY");
    // Keys and proxies from the developer's own shell would make results depend on the machine.
    for (const char* v : {"ANTHROPIC_API_KEY", "OPENAI_API_KEY", "GOOGLE_API_KEY", "DEEPSEEK_API_KEY", "HTTP_PROXY",
                          "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"})
      env.unset(v);
    // A key left by an earlier test in the same process must be gone before this test's own key is
    // installed.
    db::testing::clear_master_key();
    ASSERT_TRUE(db::install_master_key(dir.path()).ok());
    auto opened = db::Database::open((dir / "sessions.db").string());
    ASSERT_TRUE(opened.ok()) << opened.error().text().shown(words_for_test());
    database = std::move(*opened);
  }
  // Also runs when an assertion in SetUp fails, so the key does not leak into the next test.
  void TearDown() override { db::testing::clear_master_key(); }

  stdfs::path home() const { return dir / "home"; }
  stdfs::path gemini() const { return dir / "gemini"; }
  stdfs::path opencode_data() const { return dir / "data" / "opencode"; }
  stdfs::path opencode_config() const { return dir / "config" / "opencode" / "opencode.json"; }
  stdfs::path pi() const { return dir / "pi"; }

  // Declared first and therefore destroyed last, after the database inside it is closed.
  TempDir dir;
  EnvGuard env;
  db::Database database;
};

}  // namespace brinvel::agent_config::testing
