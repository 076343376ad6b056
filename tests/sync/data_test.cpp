// Export to a file and import on another data directory: plain and sealed,
// overwrite and merge, a failure midway, and the preview counts.
#include <gtest/gtest.h>

#include <algorithm>

#include "base/fs.h"
#include "database/envelope.h"
#include "database/setting_mask.h"
#include "database/settings.h"
#include "support.h"
#include "sync/data.h"
#include "database/setting_rows.h"

namespace brinvel::sync {
namespace {

using testing::SyncFixture;
namespace stdfs = std::filesystem;
using testing::write_text;

SyncScope all_scope() { return SyncScope{true, true, true, true, true, true, true, true}; }

class SyncData : public SyncFixture {};

TEST_F(SyncData, SealedRoundTripReproducesTheData) {
  seed(here);
  // A row no setting declares (an older build's, or one written by hand).
  exec(here, "INSERT INTO settings (key, value) VALUES ('totally.undeclared.key', 'x');");
  // And one under a family's prefix naming no member of it.
  exec(here, "INSERT INTO settings (key, value) VALUES ('network.proxy.not-an-agent', 'true');");
  auto file = dir / "export-sealed.json";
  ASSERT_TRUE(export_sync_data(here, all_scope(), file.string(), std::string("correct horse"), "6.0.3").ok());
  // The file carries keys sealed: only its owner reads it.
  EXPECT_EQ(mode_of(file), 0600u);
  std::string content = testing::read_text(file);
  EXPECT_TRUE(db::is_sync_envelope(content));
  EXPECT_EQ(content.find("sk-plain-1"), std::string::npos);

  // The other machine: its Claude Code files are gone.
  stdfs::remove_all(claude());
  auto r = import_sync_data(there, file.string(), SyncImportMode::Overwrite, std::string("correct horse"));
  ASSERT_TRUE(r.ok()) << r.error().text().shown(words_for_test());
  EXPECT_FALSE(r->unsealed);
  EXPECT_EQ(r->settings_count, 2u);  // the WebDAV password and the undeclared keys stay behind
  EXPECT_EQ(one(there, "SELECT COUNT(*) FROM settings WHERE key IN ('totally.undeclared.key', 'network.proxy.not-an-agent')"), "0");
  EXPECT_EQ(r->api_profiles_count, 2u);  // OAuth logins never travel
  EXPECT_EQ(r->snippets_count, 1u);
  EXPECT_EQ(r->sessions_count, 1u);  // the trash stays behind
  EXPECT_EQ(r->memories_count, 1u);
  // Without Claude's folder, .claude.json belongs in the home.
  EXPECT_TRUE(r->claude_config_restored);
  EXPECT_EQ(Json::parse(testing::read_text(dir / "home" / ".claude.json"))["numStartups"], 3);
  EXPECT_TRUE(r->claude_settings_restored);
  EXPECT_TRUE(r->claude_credentials_restored);

  auto theirs = db::get_setting(there.conn, "asr.apiKey");
  ASSERT_TRUE(theirs.ok() && *theirs);
  EXPECT_EQ(**theirs, "asr-secret");
  EXPECT_EQ(one(there, "SELECT substr(value, 1, 7) FROM settings WHERE key = 'asr.apiKey'"), "enc:v1:");
  EXPECT_EQ(one(there, "SELECT COUNT(*) FROM settings WHERE key = 'sync.webdavPassword'"), "0");
  EXPECT_EQ(one(there, "SELECT substr(api_key, 1, 7) FROM api_profiles WHERE id = 'p1'"), "enc:v1:");
  EXPECT_EQ(one(there, "SELECT name || '|' || model || '|' || key_auth_type || '|' || is_active FROM api_profiles "
                       "WHERE id = 'p1'"),
            "Key|m1|auto|1");
  EXPECT_EQ(one(there, "SELECT title || '|' || variables || '|' || use_count FROM snippets"), "Greet|[\"name\"]|7");
  EXPECT_EQ(one(there, "SELECT title || '|' || claude_session_id FROM sessions WHERE id = 'live'"), "Live one|cli-1");
  EXPECT_EQ(one(there, "SELECT tags FROM project_memories WHERE id = 'm1'"), "build,ninja");
  EXPECT_EQ(Json::parse(testing::read_text(claude() / ".credentials.json"))["claudeAiOauth"]["accessToken"], "tok");
  EXPECT_EQ(mode_of(claude() / ".credentials.json"), 0600u);
}

// Anyone who can write the folder or the file can write a plain sync file:
// it is taken as a share, and its answer says a sync password restores the rest.
TEST_F(SyncData, APlainSyncFileAppliesOnlyWhatAShareMayCarry) {
  seed(here);
  auto file = dir / "export-plain.json";
  ASSERT_TRUE(export_sync_data(here, all_scope(), file.string(), std::nullopt, "6.0.3").ok());
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_NE(testing::read_text(file).find("sk-plain-1"), std::string::npos);
  EXPECT_EQ(testing::read_text(file).find("dav-secret"), std::string::npos);

  stdfs::remove_all(claude());
  auto r = import_sync_data(there, file.string(), SyncImportMode::Overwrite, std::nullopt);
  ASSERT_TRUE(r.ok()) << r.error().text().shown(words_for_test());
  EXPECT_TRUE(r->unsealed);
  EXPECT_FALSE(r->claude_credentials_restored);
  EXPECT_FALSE(stdfs::exists(claude() / ".credentials.json"));
  EXPECT_EQ(one(there, "SELECT COUNT(*) FROM settings WHERE key = 'asr.apiKey'"), "0");
  EXPECT_EQ(one(there, "SELECT group_concat(is_active) FROM api_profiles"), "0,0");
  EXPECT_EQ(one(there, "SELECT COUNT(*) FROM sessions WHERE claude_session_id IS NOT NULL"), "0");
  for (const char* named : {"asr.apiKey", ".credentials.json", "api_profiles Key: is_active", "sessions live: claude_session_id"}) {
    EXPECT_NE(std::find(r->settings_skipped.begin(), r->settings_skipped.end(), named), r->settings_skipped.end())
        << named;
  }
}

// A document's value of the wrong type for its declared key stays behind,
// named, from the user's own file and from someone else's alike: no import
// stores what the settings row would refuse.
TEST_F(SyncData, AValueNotOfItsDeclaredTypeStaysBehindNamed) {
  struct Case {
    const char* key;
    const char* value;
    bool kept;
  };
  const Case cases[] = {
      {"notifications_enabled", "banana", false},
      {"notifications_enabled", "TRUE", false},
      {"claude.chat.maxLiveSessions", "many", false},
      {"claude.chat.maxLiveSessions", "4", true},
      {"claude.chat.maxLiveSessions", "0", false},
      {"quota.lowThreshold", "7", false},
      {"statusline.display", "{not json", false},
      {"quota.monitor.codex", "yes", false},
      {"voiceHistory.enabled", "false", true},
  };
  for (ImportOrigin origin : {ImportOrigin::OwnData, ImportOrigin::SomeoneElse}) {
    SyncDataPayload doc;
    doc.settings.emplace();
    for (const auto& c : cases) doc.settings->emplace_back(c.key, c.value);
    exec(there, "DELETE FROM settings;");
    auto r = apply_sync_payload(there, doc, SyncImportMode::Merge, std::nullopt, origin);
    ASSERT_TRUE(r.ok()) << r.error().text().shown(words_for_test());
    for (const auto& c : cases) {
      const std::string stored = one(there, "SELECT COUNT(*) FROM settings WHERE key = '" + std::string(c.key) +
                                                "' AND value = '" + c.value + "'");
      const bool named =
          std::find(r->settings_skipped.begin(), r->settings_skipped.end(), c.key) != r->settings_skipped.end();
      // A family member only a synced import may set is left out of a share by its travel.
      const bool travels = origin == ImportOrigin::OwnData || std::string_view(c.key) != "quota.monitor.codex";
      EXPECT_EQ(stored, c.kept && travels ? "1" : "0") << c.key << "=" << c.value;
      if (!c.kept) {
        EXPECT_TRUE(named) << c.key << "=" << c.value;
      }
    }
  }
}

// A sealed setting's mask in the user's own document (a listing's answer
// written into a file, a form sent as it was) means the stored value, as it
// does where the settings row is sent it: a merge and an overwrite keep the
// stored credential instead of sealing the mask in its place.
TEST_F(SyncData, ASealedSettingsMaskKeepsTheStoredValue) {
  for (SyncImportMode mode : {SyncImportMode::Merge, SyncImportMode::Overwrite}) {
    exec(there, "DELETE FROM settings;");
    ASSERT_TRUE(db::store_setting(there, "asr.apiKey", "asr-secret").ok());
    SyncDataPayload doc;
    doc.settings.emplace();
    doc.settings->emplace_back("asr.apiKey", std::string(db::kSecretMask));
    doc.settings->emplace_back("voicePolish.apiKey", std::string(db::kSecretMask));
    doc.settings->emplace_back("app.language", "en");
    auto r = apply_sync_payload(there, doc, mode, std::nullopt, ImportOrigin::OwnData);
    ASSERT_TRUE(r.ok()) << r.error().text().shown(words_for_test());
    auto kept = db::get_setting(there.conn, "asr.apiKey");
    ASSERT_TRUE(kept.ok() && *kept);
    EXPECT_EQ(**kept, "asr-secret");
    // A mask where nothing is stored stores nothing.
    EXPECT_EQ(one(there, "SELECT COUNT(*) FROM settings WHERE key = 'voicePolish.apiKey'"), "0");
    EXPECT_EQ(one(there, "SELECT value FROM settings WHERE key = 'app.language'"), "en");
  }
}

TEST_F(SyncData, SealedFileNeedsTheRightPassword) {
  seed(here);
  auto file = dir / "sealed.json";
  ASSERT_TRUE(export_sync_data(here, all_scope(), file.string(), std::string("pw"), "6.0.3").ok());
  struct Case {
    std::optional<std::string> password;
    const char* code;
  };
  for (const auto& c : {Case{std::nullopt, "NEED_PASSWORD"}, Case{std::string(""), "NEED_PASSWORD"},
                        Case{std::string("wrong"), "INVALID_INPUT"}}) {
    auto r = import_sync_data(there, file.string(), SyncImportMode::Merge, c.password);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), c.code);
  }
  EXPECT_EQ(count(there, "api_profiles"), 0);
}

TEST_F(SyncData, OverwriteEmptiesCarriedTablesAndMergeKeepsLocalRows) {
  seed(here);
  SyncScope scope{};
  scope.settings = true;
  scope.snippets = true;
  scope.sessions = true;
  auto file = dir / "partial.json";
  const std::string password = "pw";
  ASSERT_TRUE(export_sync_data(here, scope, file.string(), password, "6.0.3").ok());

  auto local_rows = [&] {
    exec(there,
         "DELETE FROM settings; DELETE FROM snippets; DELETE FROM api_profiles;"
         "INSERT INTO settings (key, value) VALUES ('local.only', 'x'), ('asr.model', 'local-model');"
         "INSERT INTO snippets (id, title, content, category, is_template, variables, use_count) VALUES "
         "('s1', 'Old', 'old', 'general', 0, '[]', 42), ('mine', 'Mine', 'm', 'general', 0, '[]', 1);"
         "INSERT OR REPLACE INTO sessions (id, title, status, provider_id, has_memory, claude_session_id, cli_args) "
         "VALUES ('live', 'Old title', 'active', 'codex', 1, 'cli-keep', '--keep'), "
         "('local', 'Local', 'closed', 'codex', 0, NULL, NULL);"
         "INSERT INTO api_profiles (id, name, provider, api_key, base_url, tool_id, model) VALUES "
         "('kept', 'K', 'x', '', '', 'codex', '');");
  };

  local_rows();
  ASSERT_TRUE(import_sync_data(there, file.string(), SyncImportMode::Merge, password).ok());
  EXPECT_EQ(one(there, "SELECT value FROM settings WHERE key = 'local.only'"), "x");
  EXPECT_EQ(count(there, "snippets"), 2);
  // An existing snippet keeps its use count; an existing session keeps what the import does not name.
  EXPECT_EQ(one(there, "SELECT title || '|' || use_count FROM snippets WHERE id = 's1'"), "Greet|42");
  EXPECT_EQ(one(there, "SELECT title || '|' || provider_id || '|' || claude_session_id || '|' || cli_args || '|' || "
                       "has_memory FROM sessions WHERE id = 'live'"),
            "Live one|claude-code|cli-keep|--keep|1");

  local_rows();
  ASSERT_TRUE(import_sync_data(there, file.string(), SyncImportMode::Overwrite, password).ok());
  // A carried setting the file does not hold goes; a key nobody declared never
  // travels, so an overwrite neither brings nor removes one.
  EXPECT_EQ(one(there, "SELECT COUNT(*) FROM settings WHERE key = 'asr.model'"), "0");
  EXPECT_EQ(one(there, "SELECT value FROM settings WHERE key = 'local.only'"), "x");
  EXPECT_EQ(count(there, "settings"), 3);
  EXPECT_EQ(one(there, "SELECT group_concat(id) FROM snippets"), "s1");
  // Sessions are never deleted; profiles were not carried, so they stay.
  EXPECT_EQ(one(there, "SELECT COUNT(*) FROM sessions WHERE id = 'local'"), "1");
  EXPECT_EQ(count(there, "api_profiles"), 1);
}

TEST_F(SyncData, FailureMidwayLeavesEveryTableAsItWas) {
  seed(here);
  auto file = dir / "all.json";
  ASSERT_TRUE(export_sync_data(here, all_scope(), file.string(), std::nullopt, "6.0.3").ok());
  exec(there,
       "INSERT INTO settings (key, value) VALUES ('local.only', 'x');"
       "INSERT INTO api_profiles (id, name, provider, api_key, base_url, tool_id, model) VALUES "
       "('kept', 'K', 'x', '', '', 'codex', '');"
       "CREATE TRIGGER refuse_snippets BEFORE INSERT ON snippets BEGIN SELECT RAISE(ABORT, 'disk says no'); END;");
  stdfs::remove_all(claude());
  auto r = import_sync_data(there, file.string(), SyncImportMode::Overwrite, std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), "DB_ERROR");
  EXPECT_NE(r.error().text().shown(words_for_test()).find("disk says no"), std::string::npos);
  // The settings and profiles deleted and rewritten before the snippets are back as they were.
  EXPECT_EQ(one(there, "SELECT group_concat(key) FROM settings"), "local.only");
  EXPECT_EQ(one(there, "SELECT group_concat(id) FROM api_profiles"), "kept");
  EXPECT_FALSE(stdfs::exists(claude() / "settings.json"));
}

TEST_F(SyncData, EmptyScopeCarriesNothingAndOverwriteDeletesNothing) {
  seed(here);
  auto file = dir / "none.json";
  ASSERT_TRUE(export_sync_data(here, SyncScope{}, file.string(), std::nullopt, "6.0.3").ok());
  auto parsed = Json::parse(testing::read_text(file));
  EXPECT_TRUE(parsed["data"].empty());
  auto r = import_sync_data(here, file.string(), SyncImportMode::Overwrite, std::nullopt);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(Json(*r).dump(),
            R"({"settings_count":0,"api_profiles_count":0,"snippets_count":0,"sessions_count":0,"memories_count":0,)"
            R"("claude_config_restored":false,"claude_settings_restored":false,"claude_credentials_restored":false,)"
            R"("settings_skipped":[],"unsealed":true})");
  EXPECT_EQ(count(here, "api_profiles"), 3);
}

TEST_F(SyncData, BadFilesAndPathsAreRefusedWithTheirTexts) {
  seed(here);
  auto missing_dir = dir / "no-such-dir" / "x.json";
  auto w = export_sync_data(here, all_scope(), missing_dir.string(), std::nullopt, "6.0.3");
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().text().shown(words_for_test()).rfind("写入文件失败: ", 0), 0u);
  EXPECT_FALSE(stdfs::exists(missing_dir.parent_path()));

  auto r = import_sync_data(there, (dir / "absent.json").string(), SyncImportMode::Merge, std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text().shown(words_for_test()).rfind("读取文件失败: ", 0), 0u);

  testing::write_text(dir / "bad.json", R"({"manifest":{}})");
  r = import_sync_data(there, (dir / "bad.json").string(), SyncImportMode::Merge, std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text().shown(words_for_test()).rfind("解析同步数据失败: ", 0), 0u);
}

// An agent's file far larger than any real one (sparse here, so the test
// writes nothing) is refused at once by name instead of being read whole.
TEST_F(SyncData, AnOversizedAgentFileIsRefusedAtOnce) {
  seed(here);
  struct Case {
    const char* file;
    stdfs::path path;
    bool SyncScope::*part;
  };
  const Case cases[] = {{"settings.json", claude() / "settings.json", &SyncScope::claude_settings},
                        {".credentials.json", claude() / ".credentials.json", &SyncScope::claude_credentials},
                        {".claude.json", claude() / ".claude.json", &SyncScope::claude_config}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    seed_claude_files();
    stdfs::resize_file(c.path, 1536ull << 20);
    SyncScope scope{};
    scope.*c.part = true;
    auto doc = build_sync_export(here, scope, std::nullopt, "6.0.3");
    ASSERT_FALSE(doc.ok());
    EXPECT_EQ(doc.error().text().shown(words_for_test()).rfind(std::string("读取 ") + c.file + " 失败: 文件过大", 0), 0u) << doc.error().text().shown(words_for_test());
    // The preview still answers, and an oversized login counts as none.
    auto preview = get_sync_preview(here);
    EXPECT_EQ(preview.settings_count, 3u);
    EXPECT_EQ(preview.has_claude_credentials, c.part != &SyncScope::claude_credentials);
  }
}

TEST_F(SyncData, PreviewCountsWhatThisMachineHolds) {
  seed(here);
  write_text(claude() / ".credentials.json", "not json");
  auto p = get_sync_preview(here);
  EXPECT_EQ(p.settings_count, 3u);  // the excluded key counts here
  EXPECT_EQ(p.api_profiles_count, 3u);  // and so do OAuth profiles
  EXPECT_EQ(p.snippets_count, 1u);
  EXPECT_EQ(p.sessions_count, 1u);
  EXPECT_EQ(p.memories_count, 1u);
  EXPECT_TRUE(p.has_claude_settings);
  EXPECT_FALSE(p.has_claude_credentials);
  auto e = build_sync_export(here, all_scope(), std::nullopt, "6.0.3");
  ASSERT_TRUE(e.ok());
  EXPECT_FALSE(e->data.claude_credentials_json);
}

}  // namespace
}  // namespace brinvel::sync
