#pragma once
// A throwaway home with a fake companion beside a fake executable directory,
// a real sessions.db with its token table, and the agents' homes inside it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/testing.h"
#include "client_integration/entry.h"
#include "database/database.h"
#include "mcp_servers/tokens.h"

namespace brinvel::client_integration::testing {

namespace stdfs = std::filesystem;
using brinvel::testing::read_text;
using brinvel::testing::write_text;

inline unsigned mode_of(const stdfs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

class IntegrationFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("HOME", home().string())
        .unset("CLAUDE_CONFIG_DIR")
        .set("CODEX_HOME", (home() / ".codex").string())
        .set("KIMI_CODE_HOME", (home() / ".kimi-code").string())
        .set("GEMINI_HOME", (home() / ".gemini").string());
    stdfs::create_directories(home());
    stdfs::create_directories(dir / "bin");
    write_text(companion(), "#!/bin/sh\n");
    auto opened = db::Database::open((dir / "sessions.db").string());
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    ctx.identifier = "com.quendal.tauri";
    ctx.data_dir = dir / "data";
    ctx.exe_dir = dir / "bin";
    ctx.db = std::move(*opened);
    publish_mcp_endpoint(std::nullopt);
  }
  void TearDown() override { publish_mcp_endpoint(std::nullopt); }

  stdfs::path home() const { return dir / "home"; }
  stdfs::path companion() const { return dir / "bin" / "brinvel-mcp"; }
  std::string endpoint_file() const { return (dir / "data" / "mcp-rpc.json").string(); }
  std::vector<mcp_servers::McpTokenInfo> tokens_named(const std::string& name) {
    std::vector<mcp_servers::McpTokenInfo> out;
    auto all = mcp_servers::db_list_mcp_tokens(ctx.db);
    EXPECT_TRUE(all.ok());
    if (!all.ok()) return out;
    for (auto& t : *all)
      if (t.name == name) out.push_back(t);
    return out;
  }
  // The token a stored entry carries is one the store admits.
  bool admitted(const std::string& token) {
    auto r = mcp_servers::mcp_token_lookup(ctx.db, token);
    return r.ok() && r->has_value();
  }
  Json json_at(const stdfs::path& p) { return Json::parse(read_text(p)); }

  brinvel::testing::TempDir dir;
  brinvel::testing::EnvGuard env;
  InstanceContext ctx;
};

}  // namespace brinvel::client_integration::testing
