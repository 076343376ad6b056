// The saved hosts: what create and the setters store, how rows read back,
// and the record's wire form.
#include <gtest/gtest.h>

#include "base/testing.h"
#include "database/database.h"
#include "ssh/hosts.h"

namespace brinvel::ssh {
namespace {

// Runs the host functions against a real database file in a temporary directory, opened anew for
// each test. Tests build an input, create a row, change it through the setters or a connect
// record, and read it back through get, so what is checked is the stored row and not the value
// passed in. The last test follows such a row into its JSON form. dir is declared before db
// because members are destroyed in reverse order, which lets the database go while its directory
// still exists.
class SshHostsTest : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so no test runs on an unopened database.
  void SetUp() override {
    auto opened = db::Database::open((dir / "sessions.db").string());
    ASSERT_TRUE(opened.ok()) << opened.error().text().shown(words_for_test());
    db = std::move(*opened);
  }
  // Leaves the proxy fields and the key path unset. Create accepts the "key" method without a
  // path; that gap is reported when credentials are resolved.
  CreateRemoteHostInput input(std::string alias, std::string method = "key") {
    CreateRemoteHostInput in;
    in.alias = std::move(alias);
    in.hostname = "example.test";
    in.port = 2222;
    in.username = "dev";
    in.authMethod = std::move(method);
    return in;
  }
  // ASSERT cannot be used in a function that returns a value, so a failed read is noted and a
  // default host is returned in place of dereferencing an empty result.
  RemoteHost get(const std::string& id) {
    auto h = db_get_remote_host(db, id);
    EXPECT_TRUE(h.ok() && h->has_value());
    return h.ok() && *h ? **h : RemoteHost{};
  }
  testing::TempDir dir;
  db::Database db;
};

TEST_F(SshHostsTest, CreateStoresTheProxyChoice) {
  struct Case {
    const char* name;
    std::optional<std::string> url;
    std::optional<bool> local;
    std::optional<std::string> stored;
    bool stored_local;
  };
  // The local flag beats a url, which is then not stored at all. A url of blanks is stored as
  // none, and an unset flag reads back as false.
  const Case cases[] = {
      {"local wins over a url", "http://p:1", true, std::nullopt, true},
      {"blank url is none", "   ", false, std::nullopt, false},
      {"url is trimmed", "  http://p:8080 ", std::nullopt, "http://p:8080", false},
      {"nothing given", std::nullopt, std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    // The case name doubles as the alias, since all rows share one database and aliases must
    // differ.
    auto in = input(c.name);
    in.proxyUrl = c.url;
    in.useLocalProxy = c.local;
    auto id = create_remote_host(db, in);
    ASSERT_TRUE(id.ok()) << c.name << ": " << id.error().text().shown(words_for_test());
    EXPECT_EQ(id->size(), 36u);
    auto h = get(*id);
    EXPECT_EQ(h.proxy_url, c.stored) << c.name;
    EXPECT_EQ(h.use_local_proxy, c.stored_local) << c.name;
    EXPECT_EQ(h.port, 2222);
    // The input sets neither of these: a new host starts with tmux on and no fingerprint.
    EXPECT_TRUE(h.use_tmux);
    EXPECT_FALSE(h.known_host_fingerprint);
  }
}

TEST_F(SshHostsTest, CreateRefusesAnUnknownMethodExactly) {
  for (const char* m : {"Key", "PASSWORD", "", "keyboard"}) {
    auto id = create_remote_host(db, input("h", m));
    ASSERT_FALSE(id.ok()) << m;
    EXPECT_EQ(id.error().text().shown(words_for_test()), std::string("无效的 auth_method: ") + m);
  }
  // The refusal must come before the insert, so four failed creates leave the table empty.
  auto all = db_list_remote_hosts(db);
  ASSERT_TRUE(all.ok());
  EXPECT_TRUE(all->empty());
}

TEST_F(SshHostsTest, DuplicateAliasFailsAndKeepsTheFirst) {
  ASSERT_TRUE(create_remote_host(db, input("same")).ok());
  auto again = create_remote_host(db, input("same"));
  ASSERT_FALSE(again.ok());
  // The database's own constraint message has to reach the caller, so the test looks for its key
  // word rather than a full text.
  EXPECT_NE(again.error().text().shown(words_for_test()).find("UNIQUE"), std::string::npos) << again.error().text().shown(words_for_test());
  EXPECT_EQ(db_list_remote_hosts(db)->size(), 1u);
}

TEST_F(SshHostsTest, ListSortsByBytesAndUnknownIdIsNone) {
  // Inserted out of order on purpose. By bytes "Z" (0x5A) sorts before "a" (0x61), so Zulu leads;
  // a sort that ignored case would put it last.
  for (const char* a : {"beta", "Zulu", "alpha"}) ASSERT_TRUE(create_remote_host(db, input(a)).ok());
  auto all = db_list_remote_hosts(db);
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].alias, "Zulu");
  EXPECT_EQ((*all)[1].alias, "alpha");
  EXPECT_EQ((*all)[2].alias, "beta");
  // An unknown id is a successful read with no value, which lets callers tell it from a database
  // error.
  auto none = db_get_remote_host(db, "no-such-id");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
}

TEST_F(SshHostsTest, ProxyModeAndTmuxSetters) {
  auto id = *create_remote_host(db, input("h"));
  auto bad = set_remote_host_proxy_mode(db, id, "socks", std::nullopt);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text().shown(words_for_test()), "无效的代理模式: socks");

  // The steps that follow change the same row in turn, so each one also shows that what the step
  // before it stored is cleared.
  ASSERT_TRUE(set_remote_host_proxy_mode(db, id, "url", " http://x:1 ").ok());
  EXPECT_EQ(get(id).proxy_url, "http://x:1");
  // Choosing "local" drops the stored url and ignores the one passed with it.
  ASSERT_TRUE(set_remote_host_proxy_mode(db, id, "local", "http://ignored").ok());
  EXPECT_EQ(get(id).proxy_url, std::nullopt);
  EXPECT_TRUE(get(id).use_local_proxy);
  // "url" without a url reads back as direct.
  ASSERT_TRUE(set_remote_host_proxy_mode(db, id, "url", std::nullopt).ok());
  // The url was already gone, so the flag below is the real check: leaving "local" must switch it
  // off even when no url is given.
  EXPECT_EQ(get(id).proxy_url, std::nullopt);
  EXPECT_FALSE(get(id).use_local_proxy);

  ASSERT_TRUE(set_remote_host_use_tmux(db, id, false).ok());
  EXPECT_FALSE(get(id).use_tmux);
}

TEST_F(SshHostsTest, ConnectRecordKeepsTheFingerprintUnlessGiven) {
  auto id = *create_remote_host(db, input("h"));
  ConnectRecord rec;
  rec.home_dir = "/home/dev";
  rec.new_fingerprint = "SHA256:first";
  ASSERT_TRUE(record_connect(db, id, rec).ok());
  // An unset fingerprint means "keep what is stored". home_dir is still set in the record, so the
  // second call writes it again and this test says nothing about an unset one.
  rec.new_fingerprint.reset();
  rec.claude_path = "/usr/bin/claude";
  ASSERT_TRUE(record_connect(db, id, rec).ok());
  auto h = get(id);
  EXPECT_EQ(h.known_host_fingerprint, "SHA256:first");
  EXPECT_EQ(h.remote_claude_path, "/usr/bin/claude");
  EXPECT_EQ(h.remote_home_dir, "/home/dev");
  EXPECT_TRUE(h.last_connected_at.has_value());
  ASSERT_TRUE(delete_remote_host_row(db, id).ok());
  // Deleting a row that is already gone succeeds, so a repeated delete is harmless to the caller.
  ASSERT_TRUE(delete_remote_host_row(db, id).ok());
  EXPECT_FALSE(db_get_remote_host(db, id)->has_value());
}

TEST_F(SshHostsTest, RecordTravelsWithSnakeCaseKeysInOrder) {
  auto id = *create_remote_host(db, input("h"));
  Json j = get(id);
  std::vector<std::string> keys;
  // Walking the object shows the order in which keys are kept. A JSON type that sorted its keys
  // would put "alias" before "id" and fail here.
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  const std::vector<std::string> expected = {
      "id", "alias", "hostname", "port", "username", "auth_method", "private_key_path", "known_host_fingerprint",
      "remote_claude_path", "remote_claude_version", "remote_home_dir", "detected_tools", "use_tmux", "proxy_url",
      "use_local_proxy", "tool_paths", "last_connected_at", "created_at", "updated_at"};
  EXPECT_EQ(keys, expected);
  // An unset field is sent as null and its key stays, which is why the list above holds all the
  // keys although this host has few values.
  EXPECT_TRUE(j["private_key_path"].is_null());
  EXPECT_EQ(j["port"], 2222);
  EXPECT_EQ(j["use_tmux"], true);
}

}  // namespace
}  // namespace brinvel::ssh
