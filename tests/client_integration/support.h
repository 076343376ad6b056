#pragma once
// A throwaway home with a fake companion beside a fake executable directory,
// a real sessions.db with its token table, and the agents' homes inside it.
// A stand-in `grok` first on PATH keeps its servers in a JSON file and records
// every argument vector, so no test ever reaches a Grok CLI of the machine.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <sstream>

#include "base/testing.h"
#include "client_integration/entry.h"
#include "database/database.h"
#include "mcp_host/tokens.h"

namespace brinvel::client_integration::testing {

namespace stdfs = std::filesystem;
using brinvel::testing::read_text;
using brinvel::testing::write_text;

using brinvel::testing::mode_of;

// "mcp add [--scope S] [-e K=V]... NAME -- COMMAND [ARGS]", "mcp remove NAME",
// "mcp list --json", against servers.json in $GROK_STANDIN_DIR.
inline constexpr const char* kGrokStandIn = R"(#!/usr/bin/env python3
import json, os, sys
state = os.environ["GROK_STANDIN_DIR"]
os.makedirs(state, exist_ok=True)
with open(os.path.join(state, "argv.jsonl"), "a") as log:
    log.write(json.dumps(sys.argv[1:]) + "\n")
fail = os.path.join(state, "fail")
if os.path.exists(fail):
    sys.stderr.write(open(fail).read())
    sys.exit(2)
path = os.path.join(state, "servers.json")
servers = json.load(open(path)) if os.path.exists(path) else []
args = sys.argv[1:]
if args[:1] != ["mcp"]:
    sys.exit(64)
verb, rest = args[1], args[2:]
if verb == "list":
    print(json.dumps(servers))
elif verb == "add":
    env, i = {}, 0
    while rest[i] != "--":
        if rest[i] == "--scope":
            i += 2
        elif rest[i] == "-e":
            k, v = rest[i + 1].split("=", 1)
            env[k] = v
            i += 2
        else:
            name = rest[i]
            i += 1
    servers = [s for s in servers if s["name"] != name]
    servers.append({"name": name, "command": rest[i + 1], "args": rest[i + 2:], "env": env, "scope": "user"})
elif verb == "remove":
    servers = [s for s in servers if s["name"] != rest[0]]
json.dump(servers, open(path, "w"))
)";

class IntegrationFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("HOME", home().string())
        .unset("CLAUDE_CONFIG_DIR")
        .set("CODEX_HOME", (home() / ".codex").string())
        .set("KIMI_CODE_HOME", (home() / ".kimi-code").string())
        .set("GEMINI_HOME", (home() / ".gemini").string())
        .unset("GROK_HOME")
        .unset("CODEBUDDY_CONFIG_DIR")
        .unset("PI_CODING_AGENT_DIR");
    stdfs::create_directories(home());
    stdfs::create_directories(dir / "bin");
    write_text(companion(), "#!/bin/sh\n");
    stdfs::create_directories(dir / "grok-bin");
    brinvel::testing::write_script(dir / "grok-bin/grok", kGrokStandIn);
    env.set("PATH", (dir / "grok-bin").string() + ":" + std::getenv("PATH"))
        .set("GROK_STANDIN_DIR", (dir / "grok-state").string());
    auto opened = db::Database::open((dir / "sessions.db").string());
    ASSERT_TRUE(opened.ok()) << opened.error().text().shown(words_for_test());
    ctx.identifier = "com.quendal.tauri";
    ctx.data_dir = dir / "data";
    ctx.exe_dir = dir / "bin";
    ctx.db = std::move(*opened);
  }

  stdfs::path home() const { return dir / "home"; }
  // The stand-in's argument vectors after "grok", one per run.
  std::vector<std::vector<std::string>> grok_runs() {
    std::vector<std::vector<std::string>> out;
    auto log = dir / "grok-state/argv.jsonl";
    if (!stdfs::exists(log)) return out;
    std::istringstream in(read_text(log));
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line).get<std::vector<std::string>>());
    return out;
  }
  // Makes every later run of the stand-in fail with this text on stderr.
  void grok_fails(const std::string& why) {
    stdfs::create_directories(dir / "grok-state");
    write_text(dir / "grok-state/fail", why);
  }
  stdfs::path companion() const { return dir / "bin" / "brinvel-mcp"; }
  std::string endpoint_file() const { return (dir / "data" / "mcp-rpc.json").string(); }
  std::vector<mcp_host::McpTokenInfo> tokens_named(const std::string& name) {
    std::vector<mcp_host::McpTokenInfo> out;
    auto all = mcp_host::db_list_mcp_tokens(ctx.db);
    EXPECT_TRUE(all.ok());
    if (!all.ok()) return out;
    for (auto& t : *all)
      if (t.name == name) out.push_back(t);
    return out;
  }
  // The token a stored entry carries is one the store admits.
  bool admitted(const std::string& token) {
    auto r = mcp_host::mcp_token_lookup(ctx.db, token);
    return r.ok() && r->has_value();
  }
  Json json_at(const stdfs::path& p) { return Json::parse(read_text(p)); }

  brinvel::testing::TempDir dir;
  brinvel::testing::EnvGuard env;
  InstanceContext ctx;
};

}  // namespace brinvel::client_integration::testing
