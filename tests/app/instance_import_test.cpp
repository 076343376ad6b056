/*
 * Checks how API keys and OAuth logins move from one instance's data into another, first through
 * the text helpers and then through preview and import. ImportFixture builds a temporary home with
 * a running default instance and a source numbered 2; make_db and add_row fill the source's SQLite
 * table, while FakeServices stands for the running side and records what import does to it.
 * Control goes from files on disk to a preview list, then to an import by id, then to assertions
 * on the profiles in memory. The source key file and database have to exist before the calls that
 * read them.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "app/instance_import.h"
#include "support.h"

namespace brinvel::app {
namespace {

using testing::write_text;
// Milliseconds per minute, since the times passed to these functions are in milliseconds.
constexpr std::int64_t kMinute = 60000;

// Hours are rounded down, so 125 minutes shows as 2 hours, and 59 minutes is still counted in
// minutes. The last table entry is -43200 - 2880 = -46080 minutes, which is 32 days, long enough
// to get the stronger warning instead of the plain expired text used at -90.
TEST(ImportHelpers, ExpiryHint) {
  std::int64_t now = 1'700'000'000'000;
  struct Case {
    std::int64_t minutes;
    std::string hint;
  };
  const std::vector<Case> cases = {
      {-90, "access token 已过期（启动时自动刷新）"},
      {125, "剩余 2 小时"},
      {59, "剩余 59 分钟"},
      {0, "剩余 0 分钟"},
      {-43200 - 2 * 1440, "⚠️ 长时间未使用（32 天前），可能需要重新登录"},
  };
  for (const auto& c : cases) EXPECT_EQ(token_expiry_hint(now + c.minutes * kMinute, now), c.hint) << c.minutes;
  // Minutes are cut towards zero: -30000 / 60000 is 0, so a token half a minute past its expiry
  // still reads as having zero minutes left.
  EXPECT_EQ(token_expiry_hint(now - 30000, now), "剩余 0 分钟");  // expired less than a minute ago
}

// A trailing origin suffix is dropped only when it holds a label an instance can have: the default
// one or a number, with or without the development prefix. Stacked suffixes go together, as do
// trailing spaces, so repeated imports don't lengthen the name. A suffix such as 团队A or 实例 x
// belongs to the user's own name and stays, with the new origin added after it.
TEST(ImportHelpers, ImportedNameReplacesEarlierOriginSuffixes) {
  struct Case {
    std::string name, label, expected;
  };
  const std::vector<Case> cases = {
      {"Work", "实例 2", "Work（来自实例 2）"},
      {"Work（来自实例 3）", "实例 2", "Work（来自实例 2）"},
      {"Work（来自[开发] 默认实例）  ", "实例 2", "Work（来自实例 2）"},
      {"Work（来自实例 3）（来自默认实例）", "实例 2", "Work（来自实例 2）"},
      {"Work（来自团队A）", "实例 2", "Work（来自团队A）（来自实例 2）"},
      {"Work（来自实例 x）", "默认实例", "Work（来自实例 x）（来自默认实例）"},
  };
  for (const auto& c : cases) EXPECT_EQ(imported_profile_name(c.name, c.label), c.expected) << c.name;
}

// Builds a token whose middle segment carries the email; the first and last segments are mere
// fillers, so it suits only readers that neither parse the header nor verify the signature. The
// email goes into the JSON unescaped and therefore must not contain quotes or backslashes.
std::string jwt_with_email(const std::string& email) {
  // {"email":"..."} in URL-safe base64 without padding.
  std::string json = "{\"email\":\"" + email + "\"}";
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  unsigned buf = 0;
  int bits = 0;
  for (unsigned char c : json) {
    buf = (buf << 8) | c;
    bits += 8;
    // Each byte adds eight bits and every full group of six becomes one character. For the opening
    // brace, 0x7B, the top six bits are 30, giving 'e', and two bits wait for the next byte; with
    // 0x22 they form 50, giving 'y'. Old bits shifted out of buf do no harm because the mask keeps
    // just six.
    while (bits >= 6) {
      bits -= 6;
      out.push_back(a[(buf >> bits) & 63]);
    }
  }
  if (bits > 0) out.push_back(a[(buf << (6 - bits)) & 63]);
  return "h." + out + ".s";
}

// Identities are trimmed and lower-cased so that one account compares equal however it was typed,
// while codex_identity_email keeps the original case for display. A blank email, or JSON that
// isn't an object, gives no identity instead of an error. The Codex payload yields nothing under
// the gemini tool id, so the tool decides how a payload is read.
TEST(ImportHelpers, AccountIdentities) {
  EXPECT_EQ(credential_account_identity("claude-code", R"({"v":1,"email":"  Me@Example.COM "})"), "me@example.com");
  EXPECT_EQ(credential_account_identity("claude-code", R"({"email":"  "})"), std::nullopt);
  EXPECT_EQ(credential_account_identity("claude-code", "[1]"), std::nullopt);
  auto auth = Json{{"tokens", {{"id_token", jwt_with_email("Dev@Corp.io")}}}}.dump();
  EXPECT_EQ(credential_account_identity("codex", auth), "dev@corp.io");
  EXPECT_EQ(codex_identity_email(auth), "Dev@Corp.io");
  EXPECT_EQ(credential_account_identity("gemini", auth), std::nullopt);
  EXPECT_EQ(account_key("codex", std::string("Dev@Corp.io")), "codex:dev@corp.io");
  EXPECT_EQ(account_key("codex", std::nullopt), std::nullopt);
}

// Secrets as "enc:v1:" followed by the text; a source without ".secret_key" cannot decrypt.
class FakeServices : public ProfileImportServices {
 public:
  // Plays the running instance's profile store: insert appends and update overwrites by id, so
  // tests can index it in import order.
  std::vector<ImportProfile> local;
  std::vector<std::string> vault, quota_resets;
  // Answer given for every tool. Imported profiles take use_proxy from here, which is how a source
  // row with 0 ends up true.
  bool proxy = true;
  Result<std::string> decrypt_with_key_of(const stdfs::path& dir, const std::string& v) override {
    // Only the presence of the key file counts, not its content, so a test can switch decryption
    // off by deleting the file and on again by writing it.
    if (!stdfs::exists(dir / ".secret_key")) return err(std::string("no key"));
    return decrypt(v);
  }
  Result<std::string> encrypt(const std::string& p) override { return "enc:v1:" + p; }
  Result<std::string> decrypt(const std::string& v) override {
    if (!text_starts(v, "enc:v1:")) return err(std::string("not encrypted"));
    // Seven is the length of the "enc:v1:" prefix just checked.
    return v.substr(7);
  }
  void vault_refresh(const std::string& tool, const std::string&) override { vault.push_back(tool); }
  Result<std::vector<ImportProfile>> list_local_profiles(const std::string& tool) override {
    std::vector<ImportProfile> out;
    for (auto& p : local)
      if (p.tool_id == tool) out.push_back(p);
    return out;
  }
  Status<> insert_profile(const ImportProfile& p) override {
    local.push_back(p);
    return ok_unit();
  }
  Status<> update_profile(const ImportProfile& p) override {
    for (auto& l : local)
      if (l.id == p.id) l = p;
    return ok_unit();
  }
  Result<bool> proxy_enabled_for(const std::string&) override { return proxy; }
  Status<> reset_quota_state(const std::string& tool, const std::string& id) override {
    quota_resets.push_back(tool + ":" + id);
    return ok_unit();
  }
  // Searching backwards from position 0 can match only at the start, which makes rfind a prefix
  // test that doesn't scan the whole string.
  static bool text_starts(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }
};

// Creates the table in a database that doesn't have it yet. The old schema lacks key_auth_type and
// workspace_id, the two columns for which the reader has defaults.
void make_db(const stdfs::path& path, bool old_schema) {
  stdfs::create_directories(path.parent_path());
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  std::string cols = "id TEXT, name TEXT, provider TEXT, api_key TEXT, base_url TEXT, is_active INTEGER, tool_id TEXT, "
                     "model TEXT, use_proxy INTEGER, auth_type TEXT, oauth_payload TEXT, created_at TEXT, updated_at TEXT";
  if (!old_schema) cols += ", key_auth_type TEXT, workspace_id TEXT";
  sqlite3_exec(db, ("CREATE TABLE api_profiles (" + cols + ")").c_str(), nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

// Takes the 13 values as raw SQL in the order of the column list, so callers quote text themselves
// and write NULL bare. The two newer columns are not in that list: one helper serves both schemas,
// and in the new one they are left NULL.
void add_row(const stdfs::path& path, const std::string& values) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  char* e = nullptr;
  sqlite3_exec(db, ("INSERT INTO api_profiles (id, name, provider, api_key, base_url, is_active, tool_id, model, "
                    "use_proxy, auth_type, oauth_payload, created_at, updated_at) VALUES (" + values + ")")
                       .c_str(),
               nullptr, nullptr, &e);
  // The message is streamed only on failure, when e is set. A failed ASSERT leaves this helper
  // alone; the calling test carries on.
  ASSERT_EQ(e, nullptr) << e;
  sqlite3_close(db);
}

// The temporary home is declared first, so it exists before the members that use it and outlives
// them. One value of now serves a whole test, which keeps expiry differences exact to the
// millisecond.
struct ImportFixture {
  testing::TestHome home;
  InstanceState running;
  FakeServices svc;
  stdfs::path src_dir;
  std::int64_t now = unix_now_ms();
  ImportFixture() {
    running.data_dir = home.data_dir();
    src_dir = home.data_dir() / "instance-2";
    write_text(src_dir / ".secret_key", "k");
  }
  // The credentials are dumped to a string before they go into the envelope, so they are JSON
  // inside a JSON string and need a second parse after the first.
  std::string claude_envelope(const std::string& email, std::int64_t expires) {
    Json creds{{"claudeAiOauth", {{"accessToken", "at"}, {"expiresAt", expires}}}};
    return Json{{"v", 1}, {"credentials", creds.dump()}, {"email", email}}.dump();
  }
};

TEST(InstanceImport, OldSchemaLoadsWithDefaultsAndKeysAreDecrypted) {
  ImportFixture f;
  make_db(f.src_dir / "sessions.db", true);
  add_row(f.src_dir / "sessions.db",
          "'p1','Work','anthropic','enc:v1:sk-1','https://api.x',1,'claude-code','m',0,NULL,NULL,'2024-01-01','2024-01-01'");
  add_row(f.src_dir / "sessions.db",
          "'p2','Bad key','openai','enc:v1:sk-2','',0,'codex','gpt',1,'api_key',NULL,'2024-01-02','2024-01-02'");
  auto dirs = instance_data_dir(f.running.data_dir, 2u, false).value();
  std::filesystem::remove(f.src_dir / ".secret_key");  // keys that cannot be decrypted come back empty
  auto rows = read_instance_api_profiles(dirs, f.svc);
  ASSERT_TRUE(rows.ok()) << rows.error().text().shown(words_for_test());
  ASSERT_EQ(rows->size(), 2u);
  // Absent columns are replaced by "auto" and "local", and a NULL auth_type is read as "api_key".
  // A key that can't be decrypted doesn't stop the row from being listed.
  EXPECT_EQ((*rows)[0].key_auth_type, "auto");
  EXPECT_EQ((*rows)[0].workspace_id, "local");
  EXPECT_EQ((*rows)[0].auth_type, "api_key");
  EXPECT_EQ((*rows)[0].api_key, "");
  write_text(f.src_dir / ".secret_key", "k");
  // Reading again with the key file restored decrypts the same row, so the earlier failure left
  // nothing behind.
  rows = read_instance_api_profiles(dirs, f.svc);
  EXPECT_EQ((*rows)[0].api_key, "sk-1");
  EXPECT_TRUE((*rows)[1].use_proxy);
}

// A source whose table lacks a column the reader needs is refused with the
// column's name, and nothing reaches the running instance.
TEST(InstanceImport, ASourceTableWithoutANeededColumnIsRefusedByNameAndImportsNothing) {
  for (const char* dropped : {"use_proxy", "created_at"}) {
    SCOPED_TRACE(dropped);
    ImportFixture f;
    auto path = f.src_dir / "sessions.db";
    make_db(path, false);
    add_row(path, "'k1','Work','anthropic','enc:v1:sk','',1,'claude-code','',1,'api_key',NULL,'1','1'");
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    char* e = nullptr;
    sqlite3_exec(db, (std::string("ALTER TABLE api_profiles DROP COLUMN ") + dropped).c_str(), nullptr, nullptr, &e);
    ASSERT_EQ(e, nullptr) << e;
    sqlite3_close(db);

    // Preview and import both have to refuse, since import can be called without a preview. The
    // refusal fails the whole call instead of counting k1 as skipped.
    auto preview = preview_importable_instance_profiles(f.running, f.svc, 2u, false, f.now);
    ASSERT_FALSE(preview.ok());
    EXPECT_NE(preview.error().text().shown(words_for_test()).find("读取源实例 api_profiles 失败"), std::string::npos) << preview.error().text().shown(words_for_test());
    EXPECT_NE(preview.error().text().shown(words_for_test()).find(dropped), std::string::npos) << preview.error().text().shown(words_for_test());
    auto r = import_profiles_from_instance(f.running, f.svc, 2u, {"profile:k1"}, false, f.now);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().text().shown(words_for_test()).find(dropped), std::string::npos) << r.error().text().shown(words_for_test());
    EXPECT_TRUE(f.svc.local.empty());
    EXPECT_TRUE(f.svc.quota_resets.empty());
  }
}

TEST(InstanceImport, PreviewAndImportOfKeysAndLogins) {
  ImportFixture f;
  auto db = f.src_dir / "sessions.db";
  make_db(db, false);
  // The stored envelope has 125 minutes left and the live file below has 59. The two values differ
  // so that the detail text shows which one was used.
  auto envelope = f.claude_envelope("me@x.io", f.now + 125 * kMinute);
  add_row(db, "'k1','Work（来自实例 3）','anthropic','enc:v1:sk','https://api.x',1,'claude-code','',0,'api_key',NULL,'1','1'");
  add_row(db, "'o1','Me','anthropic-oauth','','',0,'claude-code','',0,'oauth','enc:v1:" + envelope + "','2','2'");
  add_row(db, "'r1','Reuse','_claude_reuse','','',0,'claude-code','',0,'api_key',NULL,'3','3'");
  add_row(db, "'g1','Gem','google-oauth','','',0,'gemini','',0,'oauth','enc:v1:{}','4','4'");
  // The source's current Claude login is the same account as profile o1: no extra item for it.
  write_text(f.home.home / ".claude-instance-2/.credentials.json",
             Json{{"claudeAiOauth", {{"accessToken", "live"}, {"expiresAt", f.now + 59 * kMinute}}}}.dump());
  write_text(f.home.home / ".claude-instance-2/.claude.json", R"({"oauthAccount":{"emailAddress":"me@x.io"}})");

  auto preview = preview_importable_instance_profiles(f.running, f.svc, 2u, false, f.now);
  ASSERT_TRUE(preview.ok()) << preview.error().text().shown(words_for_test());
  EXPECT_EQ(preview->source.label, "实例 2");
  // Four rows give four items. The account file's email equals that of o1, so the current login is
  // folded into that item, whose detail shows the live 59 minutes.
  ASSERT_EQ(preview->items.size(), 4u);
  EXPECT_EQ(preview->items[0].detail, "https://api.x");
  EXPECT_TRUE(preview->items[1].can_import);
  EXPECT_EQ(preview->items[1].detail, "OAuth: me@x.io · 剩余 59 分钟 · 将自动同步源最新凭证");
  EXPECT_EQ(preview->items[1].account_key, "claude-code:me@x.io");
  EXPECT_FALSE(preview->items[2].can_import);
  ASSERT_TRUE(preview->items[2].reason);
  EXPECT_EQ(preview->items[2].reason->shown(words_for_test()), "复用 Claude 认证是虚拟档案，不能作为独立凭证导入");
  EXPECT_EQ(preview->items[3].detail, "OAuth 档案");
  EXPECT_EQ(preview->items[3].account_key, std::nullopt);

  // Two ids can be imported; the virtual profile and the unknown id are skipped with an error
  // each, without undoing the others. The unknown id stands last, which is why its message is at
  // the back of the list.
  auto r = import_profiles_from_instance(f.running, f.svc, 2u, {"profile:k1", "profile:o1", "profile:r1", "bogus"}, false, f.now);
  ASSERT_TRUE(r.ok()) << r.error().text().shown(words_for_test());
  EXPECT_EQ(r->imported_count, 2u);
  EXPECT_EQ(r->skipped_count, 2u);
  EXPECT_EQ(r->imported_names, (std::vector<std::string>{"Work（来自实例 2）", "Me（来自实例 2）"}));
  EXPECT_EQ(r->errors.back().shown(words_for_test()), "未知导入项: bogus");
  ASSERT_EQ(f.svc.local.size(), 2u);
  EXPECT_EQ(f.svc.local[0].api_key, "sk");
  EXPECT_EQ(f.svc.local[0].workspace_id, "local");
  // The imported OAuth envelope carries the source's live credentials.
  auto payload = parse_json(f.svc.local[1].oauth_payload->substr(7)).value();
  // The source row held the token "at"; finding "live" proves that the newer credentials replaced
  // it on the way in.
  EXPECT_NE(payload["credentials"].get<std::string>().find("live"), std::string::npos);
  EXPECT_TRUE(f.svc.local[1].use_proxy);
  // Just one reset: the OAuth profile has an account identity to reset, while the API key profile
  // causes none.
  EXPECT_EQ(f.svc.quota_resets, std::vector<std::string>{"claude-code:me@x.io"});

  // The same account again: its credentials are replaced, no second profile.
  auto again = import_profiles_from_instance(f.running, f.svc, 2u, {"current:claude-code:oauth"}, false, f.now);
  // The id of the current login works although preview offered no separate item for it. Its
  // account matches the stored profile, which is updated under its existing name, so the count
  // stays at two.
  EXPECT_EQ(again->replaced_count, 1u);
  EXPECT_EQ(again->replaced_names, std::vector<std::string>{"Me（来自实例 2）"});
  EXPECT_EQ(f.svc.local.size(), 2u);
  auto preview_after = preview_importable_instance_profiles(f.running, f.svc, 2u, false, f.now);
  EXPECT_TRUE(preview_after->items[1].already_exists);
}

TEST(InstanceImport, SourceWithoutDatabaseOffersItsCurrentLoginsOnly) {
  ImportFixture f;
  write_text(f.home.home / ".codex-instance-2/auth.json",
             Json{{"tokens", {{"id_token", jwt_with_email("Dev@Corp.io")}, {"access_token", "a"}}}}.dump());
  auto preview = preview_importable_instance_profiles(f.running, f.svc, 2u, false, f.now);
  ASSERT_TRUE(preview.ok()) << preview.error().text().shown(words_for_test());
  ASSERT_EQ(preview->items.size(), 1u);
  // Comparing the dumped text fixes the key order, the names and the explicit null as well as the
  // values.
  EXPECT_EQ(Json(preview->items[0]).dump(),
            R"({"import_id":"current:codex:oauth","name":"Dev@Corp.io","tool_id":"codex","provider":"openai-oauth",)"
            R"("auth_type":"oauth","source_kind":"current_oauth","detail":"当前官方 OAuth: Dev@Corp.io","can_import":true,)"
            R"("reason":null,"already_exists":false,"account_key":"codex:dev@corp.io"})");
  // One login exists and the other doesn't. The call still succeeds, importing the first and
  // reporting the second as an error.
  auto r = import_profiles_from_instance(f.running, f.svc, 2u, {"current:codex:oauth", "current:claude-code:oauth"}, false, f.now);
  EXPECT_EQ(r->imported_names, std::vector<std::string>{"Dev@Corp.io（来自实例 2）"});
  EXPECT_EQ(Json(r->errors), Json(std::vector<std::string>{"读取源 Claude OAuth 凭证失败：源实例未登录 OAuth 账号"}));
  EXPECT_EQ(f.svc.local[0].provider, "openai-oauth");
}

TEST(InstanceImport, RefusesTheRunningInstanceUnlessFromTheDevelopmentTree) {
  ImportFixture f;
  f.running.instance = 2;
  auto r = preview_importable_instance_profiles(f.running, f.svc, 2u, false, f.now);
  EXPECT_EQ(r.ok() ? "" : r.error().text().shown(words_for_test()), "不能从当前实例导入");
  // The same number in the development tree is a different data directory, so the check has to
  // compare the tree as well as the number. No development data exists here, yet the preview
  // succeeds.
  auto dev = preview_importable_instance_profiles(f.running, f.svc, 2u, true, f.now);
  ASSERT_TRUE(dev.ok());
  EXPECT_EQ(dev->source.label, "[开发] 实例 2");
  EXPECT_TRUE(dev->source.crossEnv);
}

}  // namespace
}  // namespace brinvel::app
