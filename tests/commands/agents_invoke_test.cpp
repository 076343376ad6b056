// The agent toolchain and profile import commands through the real program
// (brinvel-invoke: headless shell, core setup, the real command table) in a
// fresh home whose PATH holds small fake agents, node and npm.
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/hash.h"

#include <sqlite3.h>

#include "base/json.h"
#include "base/process.h"
#include "base/testing.h"
#include "database/secrets.h"
#include "platform/paths.h"

namespace brinvel {
namespace {

using brinvel::testing::TempDir;
namespace stdfs = std::filesystem;

// Parent directories are made first, so a test can name a file deep inside the fresh home, such as
// the login file of instance 2, without preparing its folders.
void write_file(const stdfs::path& p, const std::string& text) {
  stdfs::create_directories(p.parent_path());
  brinvel::testing::write_text(p, text);
}

// The shebang line is added here, so callers pass only the script's body. Without it the file
// could not be started directly as a program.
void write_script(const stdfs::path& p, const std::string& text) {
  stdfs::create_directories(p.parent_path());
  brinvel::testing::write_script(p, "#!/bin/sh\n" + text);
}

const std::string kInvoke = std::string(BRINVEL_BIN_DIR) + "/brinvel-invoke";

// What one run left behind. `code` stays -1 when the child could not be run to its end; otherwise
// it is the exit code, or the negated signal number.
struct Outcome {
  int code = -1;
  std::string out, err;
  // Output that is not JSON becomes a JSON string holding that output, so a failed comparison
  // prints what the program really wrote.
  Json json() const {
    auto j = parse_json(out);
    return j.ok() ? *j : Json("unparsable: " + out);
  }
};

// Each test gets a new fixture object and so its own temporary tree. `dir` must stay the first
// member, because `home`, `bin` and `data` are initialised from it in declaration order. Within
// one test, successive runs share only what is on disk there.
class AgentsInvokeTest : public ::testing::Test {
 protected:
  TempDir dir;
  stdfs::path home = dir / "home";
  stdfs::path bin = dir / "bin";
  // The data directory of the default instance. It assumes `.local/share` under the home, the XDG
  // default, which is why invoke() gives XDG_DATA_HOME no value. Instance 2 lives in the
  // subdirectory `instance-2`.
  stdfs::path data = home / ".local/share" / platform::kIdentifier;

  void SetUp() override {
    stdfs::create_directories(home);
    // This fake login shell ignores its arguments and prints the same PATH that invoke() sets, so
    // both lists name the fake tools' directory before the system's.
    write_script(dir / "login-shell", "echo \"PATH=" + bin.string() + ":/usr/bin:/bin\"\n");
    write_script(bin / "claude", "echo '2.1.3 (Claude Code)'\n");
    write_script(bin / "node", "echo v22.3.0\n");
    // Only `--version` and `config` are answered. Any other subcommand exits with 3, so code that
    // begins to need one fails here instead of getting an invented answer.
    write_script(bin / "npm",
                 "case \"$1\" in\n"
                 "  --version) echo 10.8.1;;\n"
                 "  config) echo '" + (dir / "npm-global").string() + "';;\n"
                 "  *) exit 3;;\n"
                 "esac\n");
  }

  // Runs one command in a process of its own. The arguments are the command name and, where
  // needed, its JSON text; an option such as `--instance=2` comes before the name.
  Outcome invoke(std::vector<std::string> args) {
    process::Command cmd(kInvoke, std::move(args));
    cmd.env["HOME"] = home.string();
    cmd.env["PATH"] = bin.string() + ":/usr/bin:/bin";
    cmd.env["SHELL"] = (dir / "login-shell").string();
    cmd.env["XDG_DATA_HOME"] = std::nullopt;
    cmd.env["BRINVEL_LOG_DIR"] = (dir / "logs").string();
    // Version managers and agents on the developer's machine are found through these variables.
    // Left in place, they could lead detection out of the temporary home and spoil expectations
    // such as a null `manager`.
    for (const char* v : {"NVM_HOME", "NVM_DIR", "NVM_SYMLINK", "FNM_DIR", "VOLTA_HOME", "ASDF_DIR", "PNPM_HOME",
                          "BUN_INSTALL", "CLAUDE_CONFIG_DIR", "CODEX_HOME"})
      cmd.env[v] = std::nullopt;
    auto r = process::run_child_with_timeout(cmd, 60);
    Outcome o;
    // A run that gave no result keeps code -1 and puts the reason in `err`, where ok_json() prints
    // it.
    if (!r.ok()) {
      o.err = r.error().text().shown(words_for_test());
      return o;
    }
    // Negating the signal keeps a crash apart from a refusal: a command that refuses exits with 1,
    // while one killed by SIGSEGV (11) gives -11.
    o.code = r->status.exited ? r->status.code : -r->status.signal;
    o.out = r->out;
    o.err = r->err;
    return o;
  }

  // For commands that must succeed. EXPECT is used because gtest's ASSERT macros need a function
  // returning void; after a failure the caller still gets whatever stdout held. `args` is copied
  // into invoke(), so `args[0]` can still name the command in the message.
  Json ok_json(std::vector<std::string> args) {
    auto o = invoke(args);
    EXPECT_EQ(o.code, 0) << args[0] << ": " << o.err;
    return o.json();
  }
};

TEST_F(AgentsInvokeTest, PathDiagnosticsCompareTheProcessPathWithTheAgentsPath) {
  auto d = ok_json({"get_path_diagnostics"});
  EXPECT_EQ(d["process_path"], bin.string() + ":/usr/bin:/bin");
  EXPECT_EQ(d["path_entries"][0], (Json{{"path", bin.string()}, {"exists", true}}));
  // rfind() with start position 0 can match only at the beginning, so the result 0 means "starts
  // with". The rest of the enhanced path is left open, since it depends on the machine.
  EXPECT_EQ(d["enhanced_path"].get<std::string>().rfind(bin.string() + ":", 0), 0u) << d["enhanced_path"];
  EXPECT_EQ(d["user_shell"], (dir / "login-shell").string());
  // The size is asserted before element 0 is read, because indexing a const JSON array past its
  // end is undefined.
  ASSERT_EQ(d["tool_checks"].size(), 9u);
  const Json& claude = d["tool_checks"][0];
  EXPECT_EQ(claude["id"], "claude-code");
  EXPECT_EQ(claude["executable"], "claude");
  // The fake prints `2.1.3 (Claude Code)`; only the number is expected back.
  EXPECT_EQ(claude["version"], "2.1.3");
  EXPECT_EQ(claude["which_path"], (bin / "claude").string());
  EXPECT_EQ(claude["is_installed"], true);
  EXPECT_EQ(claude["error"], nullptr);
}

TEST_F(AgentsInvokeTest, NodeDetectionAndItsCustomPathAreStoredAndUsed) {
  // The whole object is compared, so an added or missing key fails too. The fake's `v22.3.0` loses
  // its `v`, and 22 reaches the minimum of 20.
  auto found = ok_json({"detect_local_nodejs"});
  EXPECT_EQ(found, (Json{{"nodeInstalled", true}, {"nodeVersion", "22.3.0"}, {"nodePath", (bin / "node").string()},
                         {"nodeMeetsMin", true}, {"npmInstalled", true}, {"npmVersion", "10.8.1"},
                         {"manager", nullptr}, {"minRequired", 20}}));

  EXPECT_EQ(ok_json({"get_local_node_custom_path"}), nullptr);
  // A path that does not exist is refused with exit code 1 and a message on stderr.
  auto missing = invoke({"set_local_node_custom_path", R"({"customPath":"/no/such/node"})"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err, "路径不存在: /no/such/node\n");

  // Version 18 is below the minimum of 20. The chosen executable must still be the one reported,
  // with `nodeMeetsMin` false, and detection must not go back to the 22.3.0 on PATH.
  const auto custom = dir / "node18" / "node";
  write_script(custom, "echo v18.19.0\n");
  Json args{{"customPath", custom.string()}};
  EXPECT_EQ(ok_json({"set_local_node_custom_path", args.dump()}), nullptr);
  // The choice outlives the process: it is in the database.
  EXPECT_EQ(ok_json({"get_local_node_custom_path"}), custom.string());
  auto chosen = ok_json({"detect_local_nodejs"});
  EXPECT_EQ(chosen["nodePath"], custom.string());
  EXPECT_EQ(chosen["nodeVersion"], "18.19.0");
  EXPECT_EQ(chosen["nodeMeetsMin"], false);

  // Leaving out `customPath` clears the stored choice, so the next read gives null again.
  EXPECT_EQ(ok_json({"set_local_node_custom_path", "{}"}), nullptr);
  EXPECT_EQ(ok_json({"get_local_node_custom_path"}), nullptr);
}

TEST_F(AgentsInvokeTest, NpmPrefixAndLaunchWithACustomExecutable) {
  EXPECT_EQ(ok_json({"get_npm_global_prefix"}), (dir / "npm-global").string());

  // The custom executable lies outside `bin` and prints 9.9.9 where the one on PATH prints 2.1.3,
  // so both its path and its version show which of the two was used.
  const auto mine = dir / "opt" / "claude-custom";
  write_script(mine, "echo '9.9.9 (Claude Code)'\n");
  Json set{{"toolId", "claude-code"}, {"customPath", mine.string()}};
  EXPECT_EQ(ok_json({"set_tool_custom_path", set.dump()}), nullptr);
  // A new session and a resumed one must both start the custom executable; only the resumed one
  // needs a session id.
  for (const char* mode : {"new", "resume"}) {
    SCOPED_TRACE(mode);
    Json opts{{"project_path", dir.path().string()}, {"mode", mode}};
    if (std::string(mode) == "resume") opts["resume_session_id"] = "7f3c2b1a-0000-4000-8000-000000000001";
    auto config = ok_json({"get_spawn_config", Json{{"providerId", "claude-code"}, {"opts", opts}}.dump()});
    EXPECT_EQ(config["command"], mine.string());
  }
  EXPECT_EQ(ok_json({"detect_tool", R"({"providerId":"claude-code"})"})["version"], "9.9.9");
}

TEST_F(AgentsInvokeTest, ScriptInstallerWaitsForItsAddressSetting) {
  auto unset = ok_json({"get_tool_installer_info", R"({"toolId":"grok"})"});
  EXPECT_EQ(unset["ready"], false);
  EXPECT_EQ(unset["setting_key"], "agents.grokInstallScriptUrl");
  // The refusal must carry the very message the info command gave, so the two texts cannot drift
  // apart.
  auto refused = invoke({"install_grok_cli"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err, unset["message"].get<std::string>() + "\n");

  // The address is only stored: the steps that follow ask for the installer's state and do not run
  // it. The name ends in the reserved `.test` domain.
  EXPECT_EQ(ok_json({"set_setting", R"({"key":"agents.grokInstallScriptUrl","value":"https://grok.example.test/cli/install.sh"})"}),
            nullptr);
  auto ready = ok_json({"get_tool_installer_info", R"({"toolId":"grok"})"});
  EXPECT_EQ(ready["ready"], true);
  EXPECT_EQ(ready["message"], nullptr);
  // Setting one tool's address must leave another tool's installer not ready.
  EXPECT_EQ(ok_json({"get_tool_installer_info", R"({"toolId":"antigravity"})"})["ready"], false);
}


// Runs statements straight on a database file, between runs of the program. sqlite3_open() creates
// a missing file, so a wrong path shows up as a missing table. A failed ASSERT leaves only this
// helper; the calling test goes on.
void sql(const stdfs::path& db_path, const std::string& statement) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
  char* msg = nullptr;
  EXPECT_EQ(sqlite3_exec(db, statement.c_str(), nullptr, nullptr, &msg), SQLITE_OK) << (msg ? msg : "");
  sqlite3_free(msg);
  sqlite3_close(db);
}

// Reads a query's rows as text. The file is opened read-only, so a wrong path creates nothing. A
// failed open or prepare gives an empty list, so check the size before indexing, unless the query
// surely returns a row.
std::vector<std::vector<std::string>> rows(const stdfs::path& db_path, const std::string& query) {
  sqlite3* db = nullptr;
  std::vector<std::vector<std::string>> out;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return out;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, query.c_str(), -1, &st, nullptr) == SQLITE_OK) {
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        auto t = sqlite3_column_text(st, i);
        // SQLite returns a null pointer for an SQL NULL, shown here as `<null>`. The text belongs
        // to the statement and lasts only until the next step, so it is copied into the row.
        row.emplace_back(t ? reinterpret_cast<const char*>(t) : "<null>");
      }
      out.push_back(std::move(row));
    }
  }
  // The statement goes first, because sqlite3_close() refuses to close a connection that still has
  // one. Finalizing a null statement, as after a failed prepare, does nothing.
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

TEST_F(AgentsInvokeTest, ProfilesAndLoginsComeOverFromAnotherInstance) {
  // Instance 2 starts once (its database and key), then holds a profile whose
  // key is sealed under its own key, and a Codex login.
  ASSERT_EQ(ok_json({"--instance=2", "get_instance_id"}), 2);
  const auto source = data / "instance-2";
  auto source_key = db::load_master_key(source / ".secret_key");
  ASSERT_TRUE(source_key.ok()) << source_key.error().text().shown(words_for_test());
  auto sealed = db::encrypt_field_value("sk-source-secret", *source_key);
  ASSERT_TRUE(sealed.ok());
  // The stored name already ends in a mark for instance 3. After the import it must end in the
  // mark for instance 2 instead, not carry both.
  sql(source / "sessions.db",
      "INSERT INTO api_profiles (id, name, provider, api_key, base_url, tool_id, model, auth_type, workspace_id) "
      "VALUES ('p1', 'Work（来自实例 3）', 'anthropic', '" + *sealed +
          "', 'https://gw.example.test', 'claude-code', '', 'api_key', 'local')");
  // An unsigned token in the three-part JWT shape. The address has capitals on purpose: the
  // account key below is expected in lower case, the profile name as written.
  const std::string id_token = encoding::base64url_encode(R"({"alg":"none"})") + "." +
                               encoding::base64url_encode(R"({"email":"Dev@Corp.io","exp":1900000000})") + ".sig";
  write_file(home / ".codex-instance-2" / "auth.json",
             Json{{"tokens", {{"id_token", id_token}, {"access_token", "at"}, {"refresh_token", "rt"}}}}.dump());

  auto preview = ok_json({"preview_importable_instance_profiles", R"({"sourceInstanceId":2})"});
  ASSERT_EQ(preview["items"].size(), 2u) << preview.dump();
  EXPECT_EQ(preview["items"][0]["import_id"], "profile:p1");
  EXPECT_EQ(preview["items"][0]["can_import"], true);
  EXPECT_EQ(preview["items"][0]["detail"], "https://gw.example.test");
  EXPECT_EQ(preview["items"][1]["import_id"], "current:codex:oauth");
  EXPECT_EQ(preview["items"][1]["account_key"], "codex:dev@corp.io");
  EXPECT_EQ(preview["items"][1]["already_exists"], false);

  // Without `sourceInstanceId` the source is taken to be the running instance itself, which is
  // refused.
  auto self = invoke({"preview_importable_instance_profiles", "{}"});
  EXPECT_EQ(self.code, 1);
  EXPECT_EQ(self.err, "不能从当前实例导入\n");

  // One unknown id is mixed in. The other two must still be imported and the command must still
  // succeed, with the unknown one counted as skipped and named in `errors`.
  Json ids{{"sourceInstanceId", 2}, {"importIds", Json::array({"profile:p1", "current:codex:oauth", "bogus"})}};
  auto result = ok_json({"import_profiles_from_instance", ids.dump()});
  EXPECT_EQ(result, (Json{{"imported_count", 2}, {"replaced_count", 0}, {"skipped_count", 1},
                          {"imported_names", Json::array({"Work（来自实例 2）", "Dev@Corp.io（来自实例 2）"})},
                          {"replaced_names", Json::array()}, {"errors", Json::array({"未知导入项: bogus"})}}));

  // The rows landed in this instance's database, sealed under this instance's key.
  auto local = rows(data / "sessions.db",
                    "SELECT name, provider, api_key, COALESCE(oauth_payload, '<null>') FROM api_profiles "
                    "ORDER BY name");
  // ORDER BY puts `Dev@…` at index 0 and `Work…` at index 1, and the checks below rely on that.
  // Columns 2 and 3 are `api_key` and `oauth_payload`.
  ASSERT_EQ(local.size(), 2u);
  auto key = db::load_master_key(data / ".secret_key");
  ASSERT_TRUE(key.ok());
  // If both instances had the same key, decrypting with the local one would not prove that the
  // values were sealed anew.
  EXPECT_FALSE(*key == *source_key);
  EXPECT_EQ(local[0][0], "Dev@Corp.io（来自实例 2）");
  EXPECT_EQ(local[0][1], "openai-oauth");
  auto payload = db::decrypt_field_value(local[0][3], *key);
  ASSERT_TRUE(payload.ok()) << local[0][3];
  EXPECT_NE(payload->find(id_token), std::string::npos);
  EXPECT_EQ(local[1][0], "Work（来自实例 2）");
  auto api_key = db::decrypt_field_value(local[1][2], *key);
  ASSERT_TRUE(api_key.ok()) << local[1][2];
  EXPECT_EQ(*api_key, "sk-source-secret");

  // The same login again replaces the credentials of the profile it made.
  auto again = ok_json({"import_profiles_from_instance", R"({"sourceInstanceId":2,"importIds":["current:codex:oauth"]})"});
  EXPECT_EQ(again["replaced_count"], 1);
  EXPECT_EQ(again["replaced_names"], Json::array({"Dev@Corp.io（来自实例 2）"}));
  // Still two rows, so the second import added none. COUNT(*) always returns one row, which makes
  // the direct indexing valid.
  EXPECT_EQ(rows(data / "sessions.db", "SELECT COUNT(*) FROM api_profiles")[0][0], "2");
}


// The Codex app-server child is started with the environment get_proxy_env
// answers for Codex, whatever decides it: the active profile's "use proxy" or
// the per-agent switch. The status row shows that environment as names and
// value digests, so the test compares digests.
TEST_F(AgentsInvokeTest, CodexAppServerChildGetsTheProxyEnvironmentTheRowAnswers) {
  // Rebuilds the row's fingerprint: `NAME=` and the first 12 hex digits of the value's SHA-256,
  // joined by `;`. Names keep the order of the reply, so a different order would fail as well.
  auto digest = [](const Json& env) {
    std::string out;
    for (auto it = env.begin(); it != env.end(); ++it) {
      if (!out.empty()) out += ";";
      out += it.key() + "=" + hash::sha256_hex(it.value().get<std::string>()).substr(0, 12);
    }
    return out;
  };
  ASSERT_EQ(ok_json({"set_setting", R"({"key":"network.proxyHost","value":"10.1.2.3"})"}), nullptr);
  ASSERT_EQ(ok_json({"set_setting", R"({"key":"network.proxyPort","value":"3128"})"}), nullptr);
  const auto db_path = data / "sessions.db";
  // The program runs above have already created the database and its tables. The two profiles
  // differ in `use_proxy`, apart from their id and name.
  sql(db_path,
      "INSERT INTO api_profiles (id, name, provider, api_key, base_url, tool_id, model, auth_type, workspace_id, "
      "use_proxy) VALUES ('proxied', 'P', 'openai', '', 'https://gw.example.test/v1', 'codex', '', 'api_key', "
      "'local', 1), ('direct', 'D', 'openai', '', 'https://gw.example.test/v1', 'codex', '', 'api_key', 'local', 0)");
  struct Case {
    const char* active;  // profile id, or "" for none
    const char* codex_switch;
    bool proxied;
  };
  // Profile with proxy, profile without and no profile, each with the switch off and on. Either
  // source is enough: `direct` with the switch on is proxied, and only when both say no is the
  // proxy left out, even though host and port are set.
  for (const Case& c : {Case{"proxied", "false", true}, Case{"proxied", "true", true}, Case{"direct", "false", false},
                        Case{"direct", "true", true}, Case{"", "false", false}, Case{"", "true", true}}) {
    SCOPED_TRACE(std::string(c.active) + " switch=" + c.codex_switch);
    // The comparison yields 1 for the matching row and 0 for the others, so one statement moves
    // the active mark. An empty id matches neither profile and leaves both inactive.
    sql(db_path, std::string("UPDATE api_profiles SET is_active = (id = '") + c.active + "')");
    ASSERT_EQ(ok_json({"set_setting", Json{{"key", "network.proxy.codex"}, {"value", c.codex_switch}}.dump()}),
              nullptr);
    auto env = ok_json({"get_proxy_env", R"({"toolId":"codex"})"});
    ASSERT_TRUE(env.is_object()) << env.dump();
    EXPECT_EQ(env.contains("HTTPS_PROXY"), c.proxied) << env.dump();
    auto status = ok_json({"codex_appserver_status"});
    EXPECT_EQ(status["proxyFingerprintCurrent"], digest(env)) << status.dump();
  }
}

}  // namespace
}  // namespace brinvel
