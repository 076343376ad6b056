// Grok's managed block in config.toml: the user's lines kept byte for byte,
// outside text escaped, refusals that leave the file alone, and the switch
// between key and login profiles, locally and on a host.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <toml++/toml.h>

#include "agent_config/grok_accounts.h"
#include "agent_config/grok_config.h"
#include "api_profiles/store.h"
#include "grok_kimi_support.h"

namespace brinvel::agent_config {
namespace {

namespace stdfs = std::filesystem;

using brinvel::testing::read_text;
using brinvel::testing::write_text;
using ::testing::HasSubstr;

// Tests the text functions that render and strip the managed block, then the profile switches that
// apply them to config.toml and write auth.json. The user's text here has CRLF line ends, a
// comment, a blank line and a table, so any rewriting of it shows in a byte comparison. Key
// profiles put a block into config.toml, while login profiles write auth.json and take the block
// out. The file tests read the results back from disk and, for key profiles, parse them as TOML,
// so a block that merely looks right does not pass.
const std::string kUser = "# my settings\r\neditor = \"vim\"\r\n\r\n[ui]\r\ntheme = \"dark\"\r\n";

TEST(GrokBlock, RenderKeepsUserBytesAndIsIdempotent) {
  auto once = render_grok_config(kUser, "https://x.test/v1", "k", {"grok-4.6"});
  ASSERT_EQ(once.substr(0, kUser.size()), kUser);  // CRLF lines untouched
  // Rendering over its own output has to replace the block. Appending a second one would define
  // the same tables twice, which TOML forbids.
  EXPECT_EQ(render_grok_config(once, "https://x.test/v1", "k", {"grok-4.6"}), once);
  // Stripping also takes back any separator that rendering put between the user's text and the
  // block.
  EXPECT_EQ(strip_grok_managed_block(once), kUser);
  EXPECT_EQ(render_grok_config("", "u", "k", {}).rfind(kGrokBlockBegin, 0), 0u);  // empty file: the block alone
}

TEST(GrokBlock, LostEndMarkerEndsAtTheUsersNextTable) {
  std::string text = std::string("a = 1\n\n") + kGrokBlockBegin + "\n[endpoints]\nmodels_base_url = \"u\"\n" +
                     "[model.\"m\"]\napi_key = \"k\"\n[ui]\ntheme = \"x\"\n";
  // The tables [endpoints] and [model."m"] are ones the block writes, so they go with it. [ui] is
  // not, so the removal stops there. One of the two line breaks after "a = 1" goes too, being the
  // blank line ahead of the block.
  EXPECT_EQ(strip_grok_managed_block(text), "a = 1\n[ui]\ntheme = \"x\"\n");
}

TEST(GrokBlock, OutsideTextIsEscapedAndReadsBack) {
  // A quote, a backslash, a line break and a control character cannot stand raw in a basic TOML
  // string, so each needs its escape.
  const std::string key = "k\"ey\\with\nnewline\x01";
  // Unescaped, this id would close the table header early and open a table named "injected" on the
  // next line.
  const std::string id = "evil\"]\n[injected]";
  auto text = render_grok_config("", "https://h/\"v1", key, {id});
  auto doc = toml::parse(text);
  EXPECT_EQ(doc["endpoints"]["models_base_url"].value<std::string>(), "https://h/\"v1");
  // Reading the values back through a parser shows that the escapes decode to the exact input,
  // which a search in the text would not.
  EXPECT_EQ(doc["model"][id]["api_key"].value<std::string>(), key);
  EXPECT_FALSE(doc.contains("injected"));
}

class GrokFiles : public brinvel::testing::AgentHomesFixture {
 protected:
  stdfs::path config() const { return grok() / "config.toml"; }
  stdfs::path auth() const { return grok() / "auth.json"; }
  // Name and key are passed with blanks around them. Later checks expect the bare sk-1, so the key
  // is trimmed on its way to the file and the request.
  std::string key_profile(const std::string& base, const std::string& model) {
    auto id = create_grok_api_profile(database, " Work ", base, " sk-1 ", model, std::nullopt);
    EXPECT_TRUE(id.ok());
    return id.ok() ? *id : "";
  }
  std::string login_profile(const std::string& email) {
    auto p = import_grok_oauth_profile(database, email, login(email));
    EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error().text().shown(words_for_test()));
    return p.ok() ? p->id : "";
  }
  // Member "a" comes first by name but has a blank key, so a reader must pass over it to "b". The
  // files are compared with this whole text, so the unusable member has to be written out too.
  static std::string login(const std::string& email) {
    return Json{{"b", {{"key", "tok-" + email}, {"email", email}}}, {"a", {{"key", "  "}}}}.dump();
  }
};

TEST_F(GrokFiles, KeyProfileFetchesModelsAndWritesPrivateBlock) {
  brinvel::testing::RouteStandIn standin(dir.path());
  ASSERT_TRUE(standin.up()) << "python3 is needed for the service stand-in";
  // The last element has no id and must be passed over. The id grok-4.6 is also built in, so the
  // fetched list overlaps the fixed one.
  standin.set_routes({{"GET /v1/models", {{"body", {{"data", {{{"id", "grok-x"}}, {{"id", "grok-4.6"}}, {{"n", 1}}}}}}}}});
  stdfs::create_directories(grok());
  write_text(config(), kUser);
  // The slashes at the end have to be cut: the block holds the address ending in /v1, and the
  // request goes to /v1/models.
  auto id = key_profile(standin.base() + "/v1//", "my-model");
  auto switched = switch_grok_api_profile(database, nullptr, id, std::nullopt);
  ASSERT_TRUE(switched.ok()) << switched.error().text().shown(words_for_test());

  auto text = read_text(config());
  EXPECT_EQ(text.substr(0, kUser.size()), kUser);
  // The parser rejects a table defined twice, so this also shows that grok-4.6, both built in and
  // fetched, was written once.
  auto doc = toml::parse(text);
  EXPECT_EQ(doc["endpoints"]["models_base_url"].value<std::string>(), standin.base() + "/v1");
  // The models are the three built-in ids, grok-x from the service and the profile's own my-model.
  // Each table carries the key itself.
  for (auto m : {"grok-4.6", "grok-4.5", "grok-build", "grok-x", "my-model"})
    EXPECT_EQ(doc["model"][m]["api_key"].value<std::string>(), "sk-1") << m;
  auto reqs = standin.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["path"], "/v1/models");
  EXPECT_EQ(reqs[0]["headers"]["Authorization"], "Bearer sk-1");
  auto status = get_grok_auth_status();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->mode, "custom_model");

  // Switching to no profile takes the block out and gives the user's bytes back.
  ASSERT_TRUE(switch_grok_api_profile(database, nullptr, std::nullopt, std::nullopt).ok());
  EXPECT_EQ(read_text(config()), kUser);
}

TEST_F(GrokFiles, NewConfigIsPrivateAndUnreachableEndpointStillWrites) {
  // The profile names no model and the address gives no list, so neither can add to the built-in
  // ids.
  auto id = key_profile("http://127.0.0.1:9", "");
  ASSERT_TRUE(switch_grok_api_profile(database, nullptr, id, std::nullopt).ok());
  // The file holds the key in plain text, so it must be readable and writable by its owner alone.
  EXPECT_EQ(mode_of(config()), 0600u);
  auto doc = toml::parse(read_text(config()));
  EXPECT_EQ(doc["model"].as_table()->size(), 3u);  // built-in ids only
}

TEST_F(GrokFiles, RefusalsLeaveTheFileAlone) {
  struct Case {
    const char* name;
    std::string content;
  };
  // The first text does not parse even before the block is added. The other two are valid by
  // themselves but not with the block: TOML allows [endpoints] to be defined once, and a "model"
  // that is a string cannot also be the parent of the [model."..."] tables.
  const std::vector<Case> cases = {
      {"not TOML", "this is = = not toml\n"},
      {"hand-written table the block also writes", "[endpoints]\nmodels_base_url = \"mine\"\n"},
      {"top-level key the block's tables would redefine", "model = \"grok-4.5\"\n"},
  };
  stdfs::create_directories(grok());
  auto id = key_profile("http://127.0.0.1:9", "");
  for (const auto& c : cases) {
    write_text(config(), c.content);
    auto r = switch_grok_api_profile(database, nullptr, id, std::nullopt);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_THAT(r.error().text().shown(words_for_test()), HasSubstr("TOML")) << c.name;
    // The whole text is compared, so the check on the combined document has to come before the
    // write.
    EXPECT_EQ(read_text(config()), c.content) << c.name;
  }
}

TEST_F(GrokFiles, LoginProfileWritesAuthAndRemovesBlock) {
  auto key = key_profile("http://127.0.0.1:9", "");
  // Puts a block into the file first, so that its removal by the login switch can be seen.
  ASSERT_TRUE(switch_grok_api_profile(database, nullptr, key, std::nullopt).ok());
  auto login_id = login_profile("a@x.test");
  ASSERT_TRUE(switch_grok_api_profile(database, nullptr, login_id, std::nullopt).ok());
  EXPECT_EQ(read_text(auth()), login("a@x.test"));
  EXPECT_EQ(mode_of(auth()), 0600u);
  EXPECT_EQ(read_text(config()).find(kGrokBlockBegin), std::string::npos);
  auto active = api_profiles::find_active_profile(database, "local", "grok");
  ASSERT_TRUE(active.ok() && *active);
  EXPECT_EQ((*active)->id, login_id);

  // A login profile whose stored login lost its key is refused.
  db::ApiProfile broken = **active;
  broken.oauth_payload = *db::encrypt_secret(R"({"a":{"key":""}})");
  ASSERT_TRUE(db::update_api_profile_row(database, broken).ok());
  auto r = switch_grok_api_profile(database, nullptr, login_id, std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text().shown(words_for_test()), "该档案里的登录凭据已损坏或为空，无法切换");
  EXPECT_EQ(switch_grok_api_profile(database, nullptr, std::string("nope"), std::nullopt).error().text().shown(words_for_test()),
            "档案不存在: nope");
}

TEST_F(GrokFiles, DeletingTheActiveProfileRemovesTheBlockOthersLeaveFiles) {
  auto a = key_profile("http://127.0.0.1:9", "");
  // The two profiles are alike in everything but the id, so the deletes below have to go by the
  // id.
  auto b = key_profile("http://127.0.0.1:9", "");
  ASSERT_TRUE(switch_grok_api_profile(database, nullptr, a, std::nullopt).ok());
  // Taken while the first profile is active, to show that deleting the other one leaves the file
  // byte for byte the same.
  auto before = read_text(config());
  ASSERT_TRUE(delete_grok_api_profile(database, b).ok());
  EXPECT_EQ(read_text(config()), before);
  ASSERT_TRUE(delete_grok_api_profile(database, a).ok());
  EXPECT_EQ(read_text(config()).find(kGrokBlockBegin), std::string::npos);
  // Deleting the active profile leaves none active; the remaining rows are not promoted.
  auto active = api_profiles::find_active_profile(database, "local", "grok");
  ASSERT_TRUE(active.ok());
  EXPECT_FALSE(*active);
}

TEST_F(GrokFiles, RemoteSwitchWritesTheHostsFilesThenActivates) {
  remote::RemoteShells hosts;
  auto remote_home = dir / "remote-home";
  stdfs::create_directories(remote_home);
  // The host's home is a local directory, so its files can be read directly, apart from the local
  // Grok directory.
  hosts.connect("h1", std::make_shared<brinvel::testing::GrokKimiHost>(remote_home));
  auto login_id = login_profile("r@x.test");
  ASSERT_TRUE(switch_grok_api_profile(database, &hosts, login_id, std::string("remote:h1")).ok());
  EXPECT_EQ(read_text(remote_home / ".grok" / "auth.json"), login("r@x.test"));
  EXPECT_EQ(mode_of(remote_home / ".grok" / "auth.json"), 0600u);
  EXPECT_FALSE(stdfs::exists(auth()));  // nothing local
  // Login profiles live in "local"; the switch marks the row itself active.
  auto row = api_profiles::get_api_profile_by_id(database, login_id);
  ASSERT_TRUE(row.ok() && *row);
  EXPECT_TRUE((*row)->is_active);

  // A host that is not connected fails before anything is activated.
  auto r = switch_grok_api_profile(database, &hosts, std::nullopt, std::string("remote:gone"));
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().text().shown(words_for_test()), HasSubstr("未连接"));
}

}  // namespace
}  // namespace brinvel::agent_config
