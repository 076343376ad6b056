// Antigravity's login in a real Secret Service: gnome-keyring-daemon on a
// private D-Bus session bus. The profiles, the switch that strips the
// workbench's e-mail note, and the adding of an account whose set-aside entry
// goes only after the new login is saved.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <libsecret/secret.h>

#include <cstdio>
#include <map>
#include <thread>

#include "agent_config/antigravity_accounts.h"
#include "agent_config/antigravity_keyring.h"
#include "agent_config/keyring_bus.h"
#include "api_profiles/store.h"
#include "database/settings.h"
#include "grok_kimi_support.h"
#include "database/setting_rows.h"

namespace brinvel::agent_config {
namespace {

namespace stdfs = std::filesystem;

using ::testing::HasSubstr;

using brinvel::testing::keyring::skip_requested;

// Runs the keyring functions, and the profile functions built on them, against a daemon started
// once for the suite. Since that daemon outlives a single test, SetUp deletes both entries before
// the body runs. Results are read back through antigravity_keyring_get_secret, through the profile
// store or, where attributes and counts matter, through libsecret directly in entries(). Adding an
// account is a sequence: prepare moves the current login aside, a plain keyring write plays the
// CLI's login, then finalize saves it or abort puts the old one back. The credential tests at the
// end need no daemon and use no fixture.
class AgyKeyring : public brinvel::testing::AgentHomesFixture {
 protected:
  // The outcome is only stored here. SetUp asserts it, so daemons that did not start show up as a
  // failure with a message in the test itself.
  static void SetUpTestSuite() { ready_ = brinvel::testing::keyring::PrivateKeyring::start(); }
  static void TearDownTestSuite() { brinvel::testing::keyring::PrivateKeyring::stop_all(); }
  void SetUp() override {
    AgentHomesFixture::SetUp();
    // This comes before the check of ready_, so a machine without the daemons skips when asked to
    // and fails when not. GTEST_SKIP returns from SetUp, so no keyring call is made and the test
    // body does not run.
    if (skip_requested()) GTEST_SKIP() << "skipped on request (BRINVEL_SKIP_PEERS contains keyring)";
    ASSERT_TRUE(ready_) << "dbus-daemon and gnome-keyring-daemon are needed; set BRINVEL_SKIP_PEERS=keyring to skip";
    // The entries live in the daemon shared by the suite, so a login left by one test would
    // otherwise be found by the next. The entries are usually absent here, which is why deleting a
    // missing one has to succeed.
    for (auto entry : {AgyEntry::Current, AgyEntry::AddingNew}) ASSERT_TRUE(antigravity_keyring_delete(entry).ok());
  }
  // Every entry the Secret Service holds under the entry's service and account,
  // as its attribute table.
  static std::vector<std::map<std::string, std::string>> entries(AgyEntry entry) {
    // Goes through libsecret and not through the code under test, because
    // antigravity_keyring_get_secret returns one secret and could not show a duplicate entry or an
    // extra attribute.
    std::vector<std::map<std::string, std::string>> out;
    GError* e = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &e);
    EXPECT_TRUE(service) << (e ? e->message : "");
    if (!service) return out;
    // The table is made without destroy functions, so it borrows its strings and frees none of
    // them. The casts only satisfy the untyped pointer parameters.
    GHashTable* query = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(query, const_cast<char*>("service"), const_cast<char*>("gemini"));
    g_hash_table_insert(query, const_cast<char*>("account"), const_cast<char*>(agy_account_name(entry)));
    // No schema is passed, so items match on the two attributes whatever schema they were stored
    // under. SECRET_SEARCH_ALL is needed to see duplicates: without it the search returns at most
    // one item.
    GList* items = secret_service_search_sync(service, nullptr, query, SECRET_SEARCH_ALL, nullptr, &e);
    for (GList* i = items; i; i = i->next) {
      GHashTable* attributes = secret_item_get_attributes(SECRET_ITEM(i->data));
      std::map<std::string, std::string> row;
      GHashTableIter it;
      gpointer k, v;
      g_hash_table_iter_init(&it, attributes);
      while (g_hash_table_iter_next(&it, &k, &v)) row[static_cast<char*>(k)] = static_cast<char*>(v);
      // The attribute table belongs to the caller and holds the strings, so it is released only
      // after they were copied into the row. The row is an ordered map, which makes comparisons
      // independent of the hash order.
      g_hash_table_unref(attributes);
      out.push_back(std::move(row));
    }
    g_list_free_full(items, g_object_unref);
    g_hash_table_unref(query);
    g_object_unref(service);
    return out;
  }
  // An entry as another writer might leave it: the same service and account
  // under a schema name of its own.
  static void store_foreign_entry(const std::string& secret) {
    GError* e = nullptr;
    // Creating an item sends a secret to the service, and that needs an open session. entries()
    // reads attributes alone and asks for none.
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &e);
    ASSERT_TRUE(service);
    SecretCollection* collection =
        secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &e);
    ASSERT_TRUE(collection) << (e ? e->message : "");
    GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>("gemini"));
    g_hash_table_insert(attributes, const_cast<char*>("account"), const_cast<char*>("antigravity"));
    // libsecret keeps an item's schema name in this attribute. Setting it by hand, with no schema
    // passed to the create call, gives the item a name that differs from the generic one.
    g_hash_table_insert(attributes, const_cast<char*>("xdg:schema"), const_cast<char*>("org.example.Other"));
    SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    // SECRET_ITEM_CREATE_NONE adds an item without replacing a matching one. SetUp has emptied the
    // entry, so this becomes its single item.
    SecretItem* item = secret_item_create_sync(collection, nullptr, attributes, "other writer", value,
                                               SECRET_ITEM_CREATE_NONE, nullptr, &e);
    EXPECT_TRUE(item) << (e ? e->message : "");
    if (item) g_object_unref(item);
    secret_value_unref(value);
    g_hash_table_unref(attributes);
    g_object_unref(collection);
    g_object_unref(service);
  }
  // Builds the login JSON with an expiry far in the future, so that it counts as valid unless a
  // caller passes another date. The e-mail note is added only when given, so the same tokens can
  // be built with and without it and compared.
  static std::string credential(const std::string& access, const std::string& refresh,
                                const std::optional<std::string>& email = std::nullopt,
                                const std::string& expiry = "2999-01-01T00:00:00Z") {
    Json c = {{"token", {{"access_token", access}, {"refresh_token", refresh}, {"expiry", expiry}}},
              {"auth_method", "oauth"}};
    if (email) c["_brinvel_email"] = *email;
    return c.dump();
  }
  // Static because SetUpTestSuite is static and runs once, while a fixture object is made anew for
  // each test.
  static inline bool ready_ = false;
};

TEST_F(AgyKeyring, EntriesRoundTripAndDeleteIsIdempotent) {
  // The outer result tells whether the keyring answered and the inner optional whether the entry
  // exists. A missing entry is therefore a success with no value, and reading a secret takes two
  // dereferences.
  auto none = antigravity_keyring_get_secret(AgyEntry::Current);
  ASSERT_TRUE(none.ok()) << none.error().text().shown(words_for_test());
  EXPECT_FALSE(*none);
  ASSERT_TRUE(antigravity_keyring_write(AgyEntry::Current, "{\"a\":1}").ok());
  ASSERT_TRUE(antigravity_keyring_write(AgyEntry::AddingNew, "other").ok());
  EXPECT_EQ(**antigravity_keyring_get_secret(AgyEntry::Current), "{\"a\":1}");
  EXPECT_EQ(**antigravity_keyring_get_secret(AgyEntry::AddingNew), "other");
  ASSERT_TRUE(antigravity_keyring_delete(AgyEntry::Current).ok());
  // The second delete finds nothing and must still report success, which SetUp relies on.
  ASSERT_TRUE(antigravity_keyring_delete(AgyEntry::Current).ok());
  EXPECT_FALSE(*antigravity_keyring_get_secret(AgyEntry::Current));
  EXPECT_EQ(**antigravity_keyring_get_secret(AgyEntry::AddingNew), "other");
}

TEST_F(AgyKeyring, AnEntryCarriesExactlyItsServiceAndAccount) {
  ASSERT_TRUE(antigravity_keyring_write(AgyEntry::Current, "one").ok());
  // Writing again has to replace the first value. The comparison with a vector of one row below
  // would fail if this left a second item.
  ASSERT_TRUE(antigravity_keyring_write(AgyEntry::Current, "two").ok());
  ASSERT_TRUE(antigravity_keyring_write(AgyEntry::AddingNew, "aside").ok());
  using Row = std::map<std::string, std::string>;
  // The daemon may note the generic schema itself; readers match service and
  // account only, so that note is not ours to count.
  auto ours = [](std::vector<Row> rows) {
    // Works on a copy and drops the attribute only for the generic name. Any other schema name
    // stays in the row and makes the comparison fail.
    for (auto& r : rows)
      if (r.count("xdg:schema") && r["xdg:schema"] == "org.freedesktop.Secret.Generic") r.erase("xdg:schema");
    return rows;
  };
  EXPECT_EQ(ours(entries(AgyEntry::Current)), (std::vector<Row>{{{"account", "antigravity"}, {"service", "gemini"}}}));
  EXPECT_EQ(ours(entries(AgyEntry::AddingNew)),
            (std::vector<Row>{{{"account", "antigravity-adding-new"}, {"service", "gemini"}}}));
  EXPECT_EQ(**antigravity_keyring_get_secret(AgyEntry::Current), "two");
}

TEST_F(AgyKeyring, AnEntryAnotherWriterLeftIsReadAndReplacedInPlace) {
  store_foreign_entry(credential("cli", "r-cli"));
  EXPECT_EQ(**antigravity_keyring_get_secret(AgyEntry::Current), credential("cli", "r-cli"));
  // The write has to find the existing item by service and account alone. Matching on a schema as
  // well would miss it and add a second item, giving two rows below.
  ASSERT_TRUE(antigravity_keyring_write(AgyEntry::Current, credential("ours", "r-ours")).ok());
  // Still one entry, with the other writer's attributes, now holding our login.
  auto rows = entries(AgyEntry::Current);
  ASSERT_EQ(rows.size(), 1u);
  // The foreign schema name is still there, so the item was updated and not deleted and created
  // again.
  EXPECT_EQ(rows[0]["xdg:schema"], "org.example.Other");
  EXPECT_EQ(**antigravity_keyring_get_secret(AgyEntry::Current), credential("ours", "r-ours"));
  ASSERT_TRUE(antigravity_keyring_delete(AgyEntry::Current).ok());
  EXPECT_TRUE(entries(AgyEntry::Current).empty());
}

TEST_F(AgyKeyring, SwitchWritesTheCredentialWithoutTheEmailNote) {
  auto p = import_antigravity_credential_profile(database, false, std::string("A"),
                                                 credential("at", "rt", "Me@X.test"));
  ASSERT_TRUE(p.ok()) << p.error().text().shown(words_for_test());
  ASSERT_TRUE(switch_antigravity_api_profile(database, p->id, std::nullopt).ok());
  auto secret = antigravity_keyring_get_secret(AgyEntry::Current);
  ASSERT_TRUE(secret.ok() && *secret);
  // The secret is compared as text, so key order and spacing count. The expected string is
  // {"auth_method":"oauth","token":{"access_token":"at","expiry":"2999-01-01T00:00:00Z","refresh_token":"rt"}},
  // with no _brinvel_email member.
  EXPECT_EQ(**secret, sorted_compact_json(Json::parse(credential("at", "rt"))));
  auto status = get_antigravity_auth_status();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->mode, "oauth");
  EXPECT_FALSE(status->expired);

  // No id: the profiles go inactive and the keyring stays.
  ASSERT_TRUE(switch_antigravity_api_profile(database, std::nullopt, std::nullopt).ok());
  EXPECT_TRUE(*antigravity_keyring_get_secret(AgyEntry::Current));
  // Deleting the active profile logs the CLI out.
  ASSERT_TRUE(switch_antigravity_api_profile(database, p->id, std::nullopt).ok());
  ASSERT_TRUE(delete_antigravity_api_profile(database, p->id, std::nullopt).ok());
  EXPECT_FALSE(*antigravity_keyring_get_secret(AgyEntry::Current));
  // The row is already gone, and deleting it again is still a success.
  ASSERT_TRUE(delete_antigravity_api_profile(database, p->id, std::nullopt).ok());

  // A remote workspace is refused even without a profile id, where there would be no login to
  // write.
  auto remote = switch_antigravity_api_profile(database, std::nullopt, std::string("remote:h"));
  ASSERT_FALSE(remote.ok());
  EXPECT_THAT(remote.error().text().shown(words_for_test()), HasSubstr("远程工作区暂不支持切换 Antigravity 账号"));
}

TEST_F(AgyKeyring, IdentityByEmailCaseBlindElseByRefreshToken) {
  auto a = import_antigravity_credential_profile(database, true, std::nullopt, credential("a1", "r1", "Me@X.test"));
  ASSERT_TRUE(a.ok());
  // No name was passed, so the credential's e-mail becomes the name.
  EXPECT_EQ(a->name, "Me@X.test");
  // Same account by e-mail in another case: updated, name and proxy flag kept.
  auto b = import_antigravity_credential_profile(database, false, std::nullopt, credential("a2", "r2", "me@x.test"));
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->id, a->id);
  EXPECT_TRUE(b->use_proxy);
  // No e-mail, same refresh token: the same account, and it keeps the stored e-mail.
  auto c = import_antigravity_credential_profile(database, false, std::nullopt, credential("a3", "r2"));
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->id, a->id);
  EXPECT_EQ(parse_antigravity_credential(payload_of(*c))->email, "me@x.test");
  // Neither an e-mail nor a known refresh token, so a new row is made, and with nothing to name it
  // after it gets the default name.
  auto d = import_antigravity_credential_profile(database, false, std::nullopt, credential("a4", "other"));
  ASSERT_TRUE(d.ok());
  EXPECT_NE(d->id, a->id);
  EXPECT_EQ(d->name, "Antigravity 账号");
}

TEST_F(AgyKeyring, AddingAnAccountAndAborting) {
  brinvel::testing::RouteStandIn standin(dir.path());
  ASSERT_TRUE(standin.up()) << "python3 is needed for the service stand-in";
  // With 401 the service gives no e-mail for the old login. Prepare must import it all the same,
  // since the user's current login would otherwise not be kept as a profile.
  standin.set_routes({{"GET /oauth2/v3/userinfo", {{"status", 401}}}});
  // Points the userinfo request at the local service. It has to be stored before prepare runs,
  // because prepare already sends such a request.
  ASSERT_TRUE(db::store_setting(database, kGoogleUserinfoBaseUrlSetting.key(), standin.base()).ok());
  ASSERT_TRUE(antigravity_keyring_write(AgyEntry::Current, credential("old", "r-old")).ok());

  auto prep = prepare_antigravity_new_login(database, std::nullopt);
  ASSERT_TRUE(prep.ok()) << prep.error().text().shown(words_for_test());
  EXPECT_TRUE(prep->silentImported);
  EXPECT_TRUE(prep->hadPrevious);
  EXPECT_FALSE(*antigravity_keyring_get_secret(AgyEntry::Current));
  EXPECT_EQ(standin.requests().back()["headers"]["Authorization"], "Bearer old");

  // Finalize before the user logged in: refused, the set-aside login stays.
  ASSERT_FALSE(finalize_antigravity_new_login(database, std::nullopt, std::nullopt).ok());
  EXPECT_TRUE(*antigravity_keyring_get_secret(AgyEntry::AddingNew));

  // The blanks around the address check that it is trimmed before it becomes the profile's name.
  // The new credential carries no e-mail of its own, so the name can only come from this answer.
  standin.set_routes({{"GET /oauth2/v3/userinfo", {{"body", {{"email", " new@x.test "}}}}}});
  ASSERT_TRUE(antigravity_keyring_write(AgyEntry::Current, credential("new", "r-new")).ok());
  auto saved = finalize_antigravity_new_login(database, std::nullopt, std::nullopt);
  ASSERT_TRUE(saved.ok()) << saved.error().text().shown(words_for_test());
  EXPECT_EQ(saved->name, "new@x.test");
  // The answer is the row as saved; the activation after it shows in the store.
  auto active = api_profiles::find_active_profile(database, "local", "antigravity");
  ASSERT_TRUE(active.ok() && *active);
  EXPECT_EQ((*active)->id, saved->id);
  EXPECT_FALSE(*antigravity_keyring_get_secret(AgyEntry::AddingNew));
  // One row is the old login that prepare imported, the other the login finalize saved.
  EXPECT_EQ(profiles("antigravity").size(), 2u);

  // Abort with a set-aside login puts it back; without one it logs out.
  ASSERT_TRUE(prepare_antigravity_new_login(database, std::nullopt).ok());
  ASSERT_TRUE(antigravity_keyring_write(AgyEntry::Current, credential("abandoned", "r-x")).ok());
  ASSERT_TRUE(abort_antigravity_new_login().ok());
  EXPECT_EQ(**antigravity_keyring_get_secret(AgyEntry::Current), credential("new", "r-new"));
  // The first abort used up the set-aside entry. This one finds none and takes the other branch,
  // so it removes even the login that was just restored.
  ASSERT_TRUE(abort_antigravity_new_login().ok());
  EXPECT_FALSE(*antigravity_keyring_get_secret(AgyEntry::Current));
}

TEST(AgyCredential, ParsedView) {
  // An access token made of blanks counts as missing, and so does a document that is not an
  // object.
  EXPECT_FALSE(parse_antigravity_credential(R"({"token":{"access_token":"  "}})"));
  EXPECT_FALSE(parse_antigravity_credential("[]"));
  // An expiry that cannot be read as a date does not mark the login as expired.
  auto odd = parse_antigravity_credential(R"({"token":{"access_token":"a","expiry":"tomorrow"}})");
  ASSERT_TRUE(odd);
  EXPECT_FALSE(odd->expired);
  auto old = parse_antigravity_credential(R"({"token":{"access_token":"a","expiry":"2001-01-01T00:00:00Z"}})");
  ASSERT_TRUE(old);
  EXPECT_TRUE(old->expired);
  // Sorting also reaches objects inside arrays: the element {"y":1,"x":2} comes out as
  // {"x":2,"y":1}. The text comparison in the switch test depends on this.
  EXPECT_EQ(sorted_compact_json(Json::parse(R"({"b":{"z":1,"a":[{"y":1,"x":2}]},"a":0})")),
            R"({"a":0,"b":{"a":[{"x":2,"y":1}],"z":1}})");
}

}  // namespace
}  // namespace brinvel::agent_config
