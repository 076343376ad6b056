// The storage commands through the real dispatcher (brinvel-invoke, one
// process per call, like a start of the program), and the file it leaves as
// the sqlite3 program sees it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "platform/app_state.h"
#include "platform/lifecycle.h"
#include "base/fs.h"
#include "base/process.h"
#include "database/settings.h"
#include "database/setting_catalogue.h"
#include "headless/headless_app.h"
#include "support.h"
#include "database/setting_rows.h"

namespace brinvel::dbtest {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The code starts at -1 so that a call which could not be run is not mistaken for a success (0) or
// for a refused command (1).
struct Answer {
  int code = -1;
  std::string out;
  std::string err;
  Json json() const { return parse_json(out).value(); }
};

// Every invoke starts a new process, so what one call leaves for the next is on disk under home.
// The paths here must agree with the environment that invoke sets, because the tests open the same
// files directly.
class CommandsTest : public ::testing::Test {
 protected:
  stdfs::path data() const { return home / "xdg" / "com.quendal.tauri"; }
  stdfs::path db_file() const { return data() / "sessions.db"; }

  // Runs one command to its end with home, data and log folders pointed into the temporary folder,
  // which keeps the real user's data out of reach. Failing to run the program at all is recorded
  // as a test failure and gives the default Answer; a command that merely refuses comes back as a
  // normal Answer with its exit code.
  Answer invoke(const std::string& command, const std::string& args = "{}") {
    process::Command c(std::string(BRINVEL_BIN_DIR) + "/brinvel-invoke", {command, args});
    c.env["HOME"] = home.path().string();
    c.env["XDG_DATA_HOME"] = (home / "xdg").string();
    c.env["BRINVEL_LOG_DIR"] = (home / "logs").string();
    c.env["BRINVEL_LOG"] = std::nullopt;
    process::RunOptions o;
    o.timeout = std::chrono::seconds(60);
    auto r = process::run(c, o);
    if (!r.ok()) {
      ADD_FAILURE() << r.error().message;
      return {};
    }
    std::string out = r->out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    // Standard error carries the log lines too; the error text is its last line.
    std::string err = r->err;
    while (!err.empty() && err.back() == '\n') err.pop_back();
    // With a log line and then the error text, only what follows the last newline is kept. A
    // single line has no newline left after trimming, so it is returned whole.
    auto nl = err.rfind('\n');
    return {r->status.code, out, nl == std::string::npos ? err : err.substr(nl + 1)};
  }

  // Reads or changes the database from outside the program, through the sqlite3 command line tool,
  // which must therefore be installed. Trailing newlines are removed so that a single value can be
  // compared directly. A query without rows gives an empty string, as does a failed run, but the
  // failed run also fails the test.
  std::string sqlite3(const std::string& sql) {
    process::Command c("sqlite3", {db_file().string(), sql});
    auto r = process::run(c, {});
    if (!r.ok() || !r->status.success()) {
      ADD_FAILURE() << "sqlite3 failed: " << (r.ok() ? r->err : r.error().message);
      return {};
    }
    auto s = r->out;
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }

  TempDir home;
};

TEST_F(CommandsTest, SettingsRoundTripThroughTheDispatcher) {
  auto set = invoke("set_setting", R"({"key":"sync.webdavPassword","value":"hunter2-webdav"})");
  ASSERT_EQ(set.code, 0) << set.err;
  // A command without a result prints the JSON null, not an empty line.
  EXPECT_EQ(set.out, "null");
  ASSERT_EQ(invoke("set_setting", R"({"key":"app.closeBehavior","value":"tray"})").code, 0);

  auto all = invoke("get_all_settings");
  ASSERT_EQ(all.code, 0) << all.err;
  // The text is compared as a whole, so the order of the keys counts as well. The
  // quota.monitor.claude-code row was not written by this test; it is already there after the
  // program has started. The password shows as six bullets although its real value is longer.
  EXPECT_EQ(all.out, R"({"app.closeBehavior":"tray","quota.monitor.claude-code":"true",)"
                     R"("sync.webdavPassword":")" "\u2022\u2022\u2022\u2022\u2022\u2022" R"("})");
  // Sealed on disk, as another program reading the file sees it.
  EXPECT_THAT(sqlite3("SELECT value FROM settings WHERE key = 'sync.webdavPassword'"), StartsWith("enc:v1:"));

  EXPECT_EQ(invoke("delete_setting", R"({"key":"app.closeBehavior"})").code, 0);
  // Deleting is not repeatable: the second call finds no row and reports that as an error.
  auto again = invoke("delete_setting", R"({"key":"app.closeBehavior"})");
  EXPECT_EQ(again.code, 1);
  EXPECT_EQ(again.err, "未找到: 设置项 'app.closeBehavior' 不存在");

  auto empty = invoke("set_setting", R"({"key":"","value":"x"})");
  EXPECT_EQ(empty.code, 1);
  EXPECT_EQ(empty.err, "设置键不能为空");
  auto missing = invoke("set_setting", R"({"key":"a"})");
  EXPECT_EQ(missing.code, 1);
  EXPECT_THAT(missing.err, HasSubstr("missing required key value"));
}

// A write names a declared key with a value of its declared type; anything
// else is refused with a sentence and stores nothing. A read answers the
// declared type, with the declared fallback where nothing of it is stored.
TEST_F(CommandsTest, SettingsAreWrittenAndReadAsTheirDeclarationsSay) {
  // One write that must fail, with a part of the sentence expected on standard error.
  struct Refused {
    const char* key;
    const char* value;
    const char* says;
  };
  // Numbers are tried on both sides of their limits and as a fraction: 0 is below the minimum of
  // 1, 2.5 is no integer, and 70000 exceeds 65535. The family keys show that a known prefix is not
  // enough: an empty member, a capital letter in Codex and a trailing space after codex are each
  // refused as undeclared.
  for (const auto& c : {Refused{"mcp.allowApprovalBypass", "banana", "应为 true 或 false"},
                        Refused{"claude.chat.maxLiveSessions", "many", "应为不小于 1 的整数"},
                        Refused{"claude.chat.maxLiveSessions", "2.5", "应为不小于 1 的整数"},
                        Refused{"claude.chat.maxLiveSessions", "0", "应为不小于 1 的整数"},
                        Refused{"network.proxyPort", "70000", "应为 1 到 65535 之间的整数"},
                        Refused{"quota.lowThreshold", "7", "应为 50 到 99 之间的整数"},
                        Refused{"voiceHistory.keepCount", "-1", "应为 1 到 5000 之间的整数"},
                        Refused{"browser.proxyPrefs", "{not json", "应为 JSON"},
                        Refused{"totally.undeclared.key", "x", "未声明"},
                        Refused{" ", "blank key is no key", "未声明"},
                        Refused{"quota.monitor.", "true", "未声明"},
                        // A family's member is one its subsystem names, spelt as it does.
                        Refused{"quota.monitor.gemini", "true", "未声明"},
                        Refused{"quota.monitor.Codex", "false", "未声明"},
                        Refused{"network.proxy.not-an-agent", "true", "未声明"},
                        Refused{"network.proxy.codex ", "true", "未声明"}}) {
    auto r = invoke("set_setting", Json{{"key", c.key}, {"value", c.value}}.dump());
    EXPECT_EQ(r.code, 1) << c.key << "=" << c.value;
    EXPECT_THAT(r.err, HasSubstr(c.says)) << c.key;
    // Looks at the table itself, since an error answer alone would not prove that the row was left
    // out.
    EXPECT_EQ(sqlite3(std::string("SELECT count(*) FROM settings WHERE key = '") + c.key + "'"), "0") << c.key;
  }

  // One read, with the value to store beforehand and the typed answer expected.
  struct Read {
    const char* key;
    const char* stored;  // null: nothing written
    Json answer;
  };
  // The cases share one database and run in order, so a key's unset case has to come before the
  // case that stores a value for it. Values are stored as text and answered in their declared
  // type: "4" comes back as the number 4 and "true" as a boolean. Json() is null, the answer for
  // settings whose declaration has no other fallback.
  for (const auto& c : {Read{"mcp.allowApprovalBypass", nullptr, false}, Read{"mcp.allowApprovalBypass", "true", true},
                        Read{"mcp.askProjectEnabled", nullptr, true}, Read{"claude.chat.maxLiveSessions", nullptr, Json()},
                        Read{"claude.chat.maxLiveSessions", "4", 4}, Read{"quota.lowThreshold", nullptr, 85},
                        Read{"quota.monitor.codex", "false", false}, Read{"quota.monitor.kimi-code", nullptr, true},
                        Read{"network.proxy.codex", nullptr, false}, Read{"network.proxy.codex", "true", true},
                        Read{"browser.proxyPrefs", nullptr, Json::object()},
                        Read{"browser.proxyPrefs", R"({"a.test":{"p":true}})", Json{{"a.test", {{"p", true}}}}},
                        Read{"ssh.nodeSetupScriptBaseUrl", nullptr, Json()}}) {
    if (c.stored) {
      ASSERT_EQ(invoke("set_setting", Json{{"key", c.key}, {"value", c.stored}}.dump()).code, 0) << c.key;
    }
    auto r = invoke("get_setting", Json{{"key", c.key}}.dump());
    ASSERT_EQ(r.code, 0) << c.key << ": " << r.err;
    EXPECT_EQ(r.json(), c.answer) << c.key;
  }
  // A number outside its declared range, stored by an older build, reads as
  // the fallback, as a value that is no integer does.
  for (const auto& c : {Read{"network.proxyPort", "70000", 7890}, Read{"quota.lowThreshold", "7", 85},
                        Read{"claude.chat.maxLiveSessions", "0", Json()}, Read{"suggestion.count", "200", 3}}) {
    // Written straight into the table, because set_setting would refuse these values. REPLACE is
    // needed since claude.chat.maxLiveSessions still holds the 4 stored by the loop above.
    sqlite3(std::string("INSERT OR REPLACE INTO settings (key, value) VALUES ('") + c.key + "', '" + c.stored + "')");
    auto r = invoke("get_setting", Json{{"key", c.key}}.dump());
    ASSERT_EQ(r.code, 0) << c.key << ": " << r.err;
    EXPECT_EQ(r.json(), c.answer) << c.key << "=" << c.stored;
  }
  auto undeclared = invoke("get_setting", R"({"key":"totally.undeclared.key"})");
  EXPECT_EQ(undeclared.code, 1);
  EXPECT_THAT(undeclared.err, HasSubstr("未声明"));
}

// Every sealed setting is answered as the mask by the rows that list
// settings, and the mask sent back by a save keeps the stored value.
TEST_F(CommandsTest, SealedSettingsAreMaskedAndAMaskSentBackKeepsTheStoredValue) {
  const std::string mask = "\u2022\u2022\u2022\u2022\u2022\u2022";
  // The stored text of each sealed row as it is on disk. Later steps compare against it to tell a
  // row that was left alone from one that was written again.
  std::map<std::string, std::string> sealed_before;
  // Walks the declared list, so a newly declared sealed key is covered without a change here. The
  // common prefix "clear-" lets a single search of the listing below find a leak of any of them.
  for (auto key : db::sealed_setting_keys()) {
    std::string k(key);
    auto set = invoke("set_setting", Json{{"key", k}, {"value", "clear-" + k}}.dump());
    ASSERT_EQ(set.code, 0) << k << ": " << set.err;
    sealed_before[k] = sqlite3("SELECT value FROM settings WHERE key = '" + k + "'");
  }
  ASSERT_EQ(invoke("set_setting", R"({"key":"asr.baseUrl","value":"https://asr.test"})").code, 0);

  auto all = invoke("get_all_settings");
  ASSERT_EQ(all.code, 0) << all.err;
  EXPECT_THAT(all.out, ::testing::Not(HasSubstr("clear-")));
  auto listed = all.json();
  for (auto& [k, _] : sealed_before) EXPECT_EQ(listed[k], mask) << k;
  EXPECT_EQ(listed["asr.baseUrl"], "https://asr.test");  // only sealed settings are masked
  auto suggestion = invoke("get_suggestion_config");
  ASSERT_EQ(suggestion.code, 0) << suggestion.err;
  // The suggestion form has a command of its own, so masking has to hold there as well as in the
  // general listing.
  EXPECT_EQ(suggestion.json()["apiKey"], mask);

  // The form sent back as it was listed: every stored value stays as it was sealed.
  for (auto& [k, before] : sealed_before) {
    // Sending the mask back counts as success, not as an error, even though the stored value stays
    // the same.
    ASSERT_EQ(invoke("set_setting", Json{{"key", k}, {"value", mask}}.dump()).code, 0) << k;
    EXPECT_EQ(sqlite3("SELECT value FROM settings WHERE key = '" + k + "'"), before) << k;
  }
  // The same rule on the form's own save path: the other fields are saved while the key's row
  // keeps its sealed text.
  auto save = invoke("save_suggestion_config",
                     Json{{"config", {{"enabled", true}, {"baseUrl", "https://s.test"}, {"apiKey", mask},
                                      {"model", "m"}, {"count", 3}, {"extraInstructions", ""}}}}.dump());
  ASSERT_EQ(save.code, 0) << save.err;
  EXPECT_EQ(sqlite3("SELECT value FROM settings WHERE key = 'suggestion.apiKey'"), sealed_before["suggestion.apiKey"]);
  // A value holding the mask among other characters is no key: each road a
  // form takes refuses it, and nothing of that form is stored.
  const std::string near_mask = mask + " ";
  // One save that must be refused: the command, its arguments, the sealed setting that must
  // survive and, for forms with several fields, a second setting to watch.
  struct Refused {
    const char* row;
    Json args;
    const char* key;
    const char* other;  // another field of the same form, which stays unset
  };
  const Refused refused[] = {
      {"set_setting", Json{{"key", "asr.apiKey"}, {"value", "sk-1" + mask}}, "asr.apiKey", nullptr},
      {"save_suggestion_config",
       Json{{"config", {{"enabled", true}, {"baseUrl", "https://other.test"}, {"apiKey", near_mask},
                        {"model", "m"}, {"count", 3}, {"extraInstructions", ""}}}},
       "suggestion.apiKey", "suggestion.baseUrl"},
      {"asr_save_config",
       Json{{"config", {{"enabled", false}, {"provider", "other"}, {"apiKey", near_mask}, {"model", ""},
                        {"region", "beijing"}, {"micDeviceId", ""}}}},
       "asr.apiKey", "asr.provider"},
      {"voice_save_polish_config",
       Json{{"config", {{"enabled", true}, {"baseUrl", "https://other.test"}, {"apiKey", near_mask}, {"model", ""},
                        {"skillId", ""}, {"userMemory", ""}}}},
       "voicePolish.apiKey", "voicePolish.baseUrl"},
  };
  for (const auto& r : refused) {
    // Read before the call, because suggestion.baseUrl may already hold a value from the
    // successful save above; what matters is that the call does not change it.
    const std::string other = r.other ? sqlite3(std::string("SELECT value FROM settings WHERE key = '") + r.other + "'") : "";
    auto sent = invoke(r.row, r.args.dump());
    EXPECT_NE(sent.code, 0) << r.row;
    EXPECT_THAT(sent.err, HasSubstr("含有掩码")) << r.row;
    EXPECT_EQ(sqlite3(std::string("SELECT value FROM settings WHERE key = '") + r.key + "'"), sealed_before[r.key]) << r.row;
    if (r.other) {
      EXPECT_EQ(sqlite3(std::string("SELECT value FROM settings WHERE key = '") + r.other + "'"), other) << r.row;
    }
  }
  // A new value is stored, and an empty one clears the secret.
  ASSERT_EQ(invoke("set_setting", R"({"key":"asr.apiKey","value":"sk-new"})").code, 0);
  // Only a difference from the old sealed text is checked, since the stored form of the new key is
  // not readable here.
  EXPECT_NE(sqlite3("SELECT value FROM settings WHERE key = 'asr.apiKey'"), sealed_before["asr.apiKey"]);
  ASSERT_EQ(invoke("set_setting", R"({"key":"asr.apiKey","value":""})").code, 0);
  // A cleared secret is listed as an empty string and not as the mask, so a form can tell "not
  // set" from "set but hidden".
  EXPECT_EQ(invoke("get_all_settings").json()["asr.apiKey"], "");
}

TEST_F(CommandsTest, DatabaseFileCommandsAndTheFileOnDisk) {
  // This first call also creates the database, which the direct queries below depend on.
  auto path = invoke("get_db_path");
  ASSERT_EQ(path.code, 0) << path.err;
  EXPECT_EQ(path.json(), db_file().string());
  // The schema version the program writes. Raising it also means changing the next test, which
  // plants 55 as one version too new and expects both numbers in the message.
  EXPECT_EQ(sqlite3("PRAGMA user_version"), "54");
  EXPECT_EQ(sqlite3("PRAGMA journal_mode"), "wal");

  // Only a and d qualify: b is closed but a favourite, and c is still active.
  sqlite3("INSERT INTO sessions (id, status, is_favorite) VALUES ('a', 'closed', 0), ('b', 'closed', 1), "
          "('c', 'active', 0), ('d', 'closed', 0)");
  auto moved = invoke("delete_closed_sessions");
  ASSERT_EQ(moved.code, 0) << moved.err;
  EXPECT_EQ(moved.out, "2");
  // The second run gives 0 because rows already marked are not counted again. The rows themselves
  // remain in the table with deleted_at set, as the next query shows.
  EXPECT_EQ(invoke("delete_closed_sessions").out, "0");
  EXPECT_EQ(sqlite3("SELECT group_concat(id) FROM sessions WHERE deleted_at IS NOT NULL"), "a,d");

  auto size = invoke("get_db_size");
  ASSERT_EQ(size.code, 0);
  struct stat st {};
  ASSERT_EQ(::stat(db_file().c_str(), &st), 0);
  // The reported size is that of sessions.db alone; the write-ahead log beside it is not added.
  EXPECT_EQ(size.out, std::to_string(st.st_size));

  // The key file of the instance is private.
  ASSERT_EQ(::stat((data() / ".secret_key").c_str(), &st), 0);
  // The mask drops the file type bits from st_mode and leaves the permissions, which must be read
  // and write for the owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(stdfs::is_directory(data() / "shared-credentials"));
}

TEST_F(CommandsTest, NewerDatabaseStopsTheStart) {
  // The program has not run yet, so its data folder must be made by hand before a database can be
  // planted in it.
  stdfs::create_directories(data());
  {
    // The connection lives in a scope of its own, so it is gone before the program opens the same
    // file.
    auto c = open_raw(db_file());
    exec_or_throw(c, "PRAGMA user_version=55");
  }
  auto r = invoke("get_db_path");
  EXPECT_EQ(r.code, 1);
  // The start fails before any command is answered, which is why even a plain get_db_path reports
  // the version error.
  EXPECT_EQ(r.err, "数据库版本(55)高于应用支持的版本(54), 请升级应用");
}

// A broken key file does not stop the start, but no secret is stored in the clear.
TEST_F(CommandsTest, BrokenKeyFileRefusesSecretsButKeepsWorking) {
  stdfs::create_directories(data());
  // 31 bytes is one short of the 32 the program expects, so the key is rejected for its length. It
  // has to be in place before the first call.
  ASSERT_TRUE(fs::write_file_atomic(data() / ".secret_key", std::string(31, 'k'), {false, 0600}).ok());
  auto secret = invoke("set_setting", R"({"key":"asr.apiKey","value":"sk-never-plain"})");
  EXPECT_EQ(secret.code, 1);
  EXPECT_EQ(secret.err, "加密 asr.apiKey 失败: local_crypto 未初始化");
  // No row at all may appear, neither in clear text nor sealed.
  EXPECT_EQ(sqlite3("SELECT COUNT(*) FROM settings WHERE key = 'asr.apiKey'"), "0");
  // Settings that are not sealed need no key, so they can still be saved.
  EXPECT_EQ(invoke("set_setting", R"({"key":"app.closeBehavior","value":"quit"})").code, 0);
  EXPECT_EQ(fs::read_file(data() / ".secret_key").value(), std::string(31, 'k'));  // not replaced
  // The log lands here because invoke points BRINVEL_LOG_DIR at this folder. It must name the
  // cause, show that the start went on, and not contain the refused value.
  auto log = fs::read_file(home / "logs" / "brinvel-startup.log").value();
  EXPECT_THAT(log, HasSubstr("local_crypto 初始化失败（敏感设置将无法保存）: 主密钥文件长度异常：期望 32 字节，实际 31"));
  EXPECT_THAT(log, HasSubstr("数据库初始化完成: " + db_file().string()));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("sk-never-plain")));
}

// Runs inside the test process instead of through invoke. The master key and the vault folder are
// therefore shared with other tests in the same process, and are reset before opening the database
// and again at the end.
TEST(CloseBehavior, ReadFromTheSettingWhenStateIsManaged) {
  shell::HeadlessApp app;
  // With no state managed yet there is no store to ask, and the answer is "ask" rather than a
  // failure.
  EXPECT_EQ(platform::read_close_behavior(app), "ask");
  TempDir dir;
  db::testing::clear_master_key();
  db::testing::reset_credential_vault_dir();
  auto state = platform::open_app_database(dir.path());
  ASSERT_TRUE(state.ok()) << state.error().text().shown(words_for_test());
  EXPECT_EQ((*state)->db_path, (dir / "sessions.db").string());
  app.state().manage(*state);
  // The settings store is registered separately under its interface type and works on the same
  // database as the state, so the value written below through db::store_setting is visible to it.
  app.state().manage<platform::SettingsStore>(std::make_shared<platform::DatabaseSettingsStore>((*state)->db));
  EXPECT_EQ(platform::read_close_behavior(app), "ask");  // no value yet
  ASSERT_TRUE(db::store_setting((*state)->db, "app.closeBehavior", "quit").ok());
  EXPECT_EQ(platform::read_close_behavior(app), "quit");
  db::testing::clear_master_key();
  db::testing::reset_credential_vault_dir();
}

}  // namespace
}  // namespace brinvel::dbtest
