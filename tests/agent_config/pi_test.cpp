// Pi's auth.json and models.json, its profiles and switching (also on a
// stand-in remote host), the new-login flow and the cross import.
#include "agent_config/pi.h"
#include "agent_config/pi_bridge.h"
#include "api_profiles/store.h"
#include "database/api_profiles.h"
#include "support.h"

namespace brinvel::agent_config {
namespace {

using testing::json_of;
using testing::mode_of;
using testing::put;
using testing::text_of;

// Fixture for the Pi cases. AgentFixture points PI_CODING_AGENT_DIR at pi(), so auth() and
// models() name the same files that the tested functions use for the local workspace.
class Pi : public testing::AgentFixture {
 protected:
  stdfs::path auth() const { return pi() / "auth.json"; }
  stdfs::path models() const { return pi() / "models.json"; }
  // Returns the new profile's id, which is how the tests refer to it afterwards. The workspace
  // decides where a later switch may find the profile, so a remote case has to pass its own.
  std::string create(const std::string& provider, const std::string& key, const std::string& base,
                     const std::string& model, const std::string& ws = "local") {
    // The braces fill the input by position: name, provider, key, base URL, model. Each profile
    // made here is called "n", so the id tells them apart, not the name.
    auto id = create_pi_api_profile(database, {"n", provider, key, base, model}, ws);
    EXPECT_TRUE(id.ok()) << id.error().text().shown(words_for_test());
    return *id;
  }
  // Builds the text of an OAuth credential. Type and expiry are fixed, so two logins built here
  // differ only by the refresh and access tokens passed in.
  std::string login(const std::string& refresh, const std::string& access) {
    return Json{{"type", "oauth"}, {"refresh", refresh}, {"access", access}, {"expires", 1}}.dump();
  }
};

// Works on JSON values and maps in memory, so it needs no fixture, folder or database.
TEST(PiEntries, ModelsJsonMembersTheWorkbenchOwns) {
  // Clearing the only override removes the emptied objects; clearing again changes nothing.
  Json m = Json::parse(R"({"providers":{"openai":{"baseUrl":"https://x"}}})");
  // A blank URL means "no override". Dropping baseUrl empties the openai object, which goes too,
  // and then providers. The true inside the result says that the document changed; the repeat
  // below answers false.
  EXPECT_TRUE(*pi_set_base_url_override(m, "openai", "  "));
  EXPECT_EQ(m, Json::object());
  EXPECT_FALSE(*pi_set_base_url_override(m, "openai", ""));

  // "keep" and "extra" stand for members that the workbench did not write. They have to survive
  // both the write and the later removal.
  Json c = Json::parse(R"({"keep":1,"providers":{"openai-compat":{"extra":true}}})");
  // Input is normalised on the way in: the provider loses its spaces, the URL both trailing
  // slashes, and the models " a ", "" and "b" become the two entries a and b.
  ASSERT_TRUE(pi_write_custom_endpoint(c, " openai-compat ", "https://gw/v1//", "openai-completions", {" a ", "", "b"}).ok());
  EXPECT_EQ(c, Json::parse(R"({"keep":1,"providers":{"openai-compat":{"extra":true,"baseUrl":"https://gw/v1",
             "api":"openai-completions","models":[{"id":"a"},{"id":"b"}]}}})"));
  // Removal takes out baseUrl, api and models. The provider object stays this time because "extra"
  // is still in it, unlike the openai object above.
  EXPECT_TRUE(pi_remove_managed_members(c, "openai-compat", true));
  EXPECT_EQ(c, Json::parse(R"({"keep":1,"providers":{"openai-compat":{"extra":true}}})"));

  // One wrong shape per nesting level: the top, providers, and the provider's own entry. Each must
  // stop the edit with a message naming the level, since going on would mean replacing a value of
  // unexpected type.
  struct Refusal { const char* models; const char* text; };
  for (auto r : {Refusal{"[]", "Pi 的 models.json 顶层不是对象，已中止写入"},
                 Refusal{R"({"providers":[]})", "Pi 的 models.json 里 providers 不是对象，已中止写入"},
                 Refusal{R"({"providers":{"p":1}})", "models.json 里 providers.p 不是对象，已中止写入"}}) {
    Json v = Json::parse(r.models);
    EXPECT_EQ(pi_set_base_url_override(v, "p", "https://u").error().text().shown(words_for_test()), r.text) << r.models;
  }
  // Blank parts count as missing. " / " has nothing left once spaces and the trailing slash are
  // gone, and a model list of one blank holds no model.
  Json e = Json::object();
  EXPECT_EQ(pi_write_custom_endpoint(e, "p", " / ", "x", {"m"}).error().text().shown(words_for_test()), "自定义端点必须填接口地址");
  EXPECT_EQ(pi_write_custom_endpoint(e, "p", "https://u", "x", {" "}).error().text().shown(words_for_test()),
            "自定义端点必须至少指定一个模型，否则 Pi 侧不会出现任何可用模型");
  // Provider and URL are both trimmed before the lookup. The whole map is compared, so an
  // additional variable for azure would fail here.
  EXPECT_EQ(pi_provider_env_vars(" azure ", " https://az "),
            (std::map<std::string, std::string>{{"AZURE_OPENAI_BASE_URL", "https://az"}}));
  // Looks for this one name only, so other variables beside it are allowed.
  EXPECT_EQ(pi_provider_env_vars("amazon-bedrock", "u").count("AWS_ENDPOINT_URL_BEDROCK_RUNTIME"), 1u);
  // Provider names are matched with their case: "Azure" is not "azure" and yields no variables. A
  // blank URL yields none either.
  EXPECT_TRUE(pi_provider_env_vars("Azure", "u").empty());
  EXPECT_TRUE(pi_provider_env_vars("azure", "  ").empty());
}

// One workspace goes through a switch, a refused switch, a second switch and a deletion. Each step
// starts from the files and the active profile the step before left behind, so the order matters.
TEST_F(Pi, SwitchingWritesKeyAndEndpointAndDeletingTheActiveOneCleansUp) {
  // The file starts with an anthropic override and an unrelated member. Profile a has no base URL,
  // so switching to it must drop the override and leave "other" alone.
  put(models(), R"({"providers":{"anthropic":{"baseUrl":"https://old"}},"other":true})");
  auto a = create("anthropic", " sk-a ", "", "");
  ASSERT_TRUE(switch_pi_api_profile(database, nullptr, a, std::nullopt).ok());
  EXPECT_EQ(json_of(auth())["anthropic"], Json::parse(R"({"type":"api_key","key":"sk-a"})"));
  // The file holds a key, so only its owner may read or write it.
  EXPECT_EQ(mode_of(auth()), 0600u);
  EXPECT_EQ(json_of(models()), Json::parse(R"({"other":true})"));

  // A custom endpoint without a model stops after auth.json; the active profile stays.
  auto bad = create("openai-compat", "k", "https://gw", "");
  EXPECT_EQ(switch_pi_api_profile(database, nullptr, bad, std::nullopt).error().text().shown(words_for_test()),
            "自定义端点必须至少指定一个模型，否则 Pi 侧不会出现任何可用模型");
  // The active profile is still a although auth.json was already written: it changes only when the
  // whole switch succeeds.
  EXPECT_EQ((*api_profiles::find_active_profile(database, "local", "pi"))->id, a);

  // Uses the same provider as the refused profile, so this switch also settles the openai-compat
  // entry which that attempt left in auth.json.
  auto gw = create("openai-compat", "k", "https://gw/", "m");
  ASSERT_TRUE(switch_pi_api_profile(database, nullptr, gw, std::nullopt).ok());
  EXPECT_EQ(json_of(models())["providers"]["openai-compat"]["models"], Json::parse(R"([{"id":"m"}])"));
  // Deleting the active profile removes its own provider from both files. The anthropic key
  // written for a belongs to another provider and stays.
  ASSERT_TRUE(delete_pi_api_profile(database, gw).ok());
  EXPECT_FALSE(json_of(auth()).contains("openai-compat"));
  EXPECT_TRUE(json_of(auth()).contains("anthropic"));
  EXPECT_EQ(json_of(models()), Json::parse(R"({"other":true})"));
  // The star unwraps the query's result, and what is tested is the optional inside. After the
  // deletion no profile is active; the earlier a does not step back in.
  EXPECT_FALSE(*api_profiles::find_active_profile(database, "local", "pi"));

  // Switching to none touches no file; an unknown id is named.
  auto before = text_of(auth());
  ASSERT_TRUE(switch_pi_api_profile(database, nullptr, std::nullopt, std::nullopt).ok());
  // Raw text is compared, not parsed JSON, so even a rewrite that only changed the formatting
  // would be noticed.
  EXPECT_EQ(text_of(auth()), before);
  EXPECT_EQ(switch_pi_api_profile(database, nullptr, std::string("zz"), std::nullopt).error().text().shown(words_for_test()), "未找到档案 zz");
  EXPECT_EQ(create_pi_api_profile(database, {"n", "  ", "", "", ""}, std::nullopt).error().text().shown(words_for_test()),
            "请填写 Pi 的 provider（如 openai / anthropic / deepseek）");
}

TEST_F(Pi, BrokenFilesAreNeverOverwritten) {
  // The profile has a base URL, so the switch has to edit models.json and meets text it cannot
  // parse.
  put(models(), "{ hand written");
  auto a = create("openai", "k", "https://u", "");
  auto r = switch_pi_api_profile(database, nullptr, a, std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text().shown(words_for_test()).find("Pi 的 models.json 格式有误"), std::string::npos);
  EXPECT_EQ(text_of(models()), "{ hand written");
  // models.json is still broken at this point, so the failure alone would prove little. The
  // unchanged text of auth.json is what counts.
  put(auth(), "not json at all");
  EXPECT_FALSE(switch_pi_api_profile(database, nullptr, a, std::nullopt).ok());
  EXPECT_EQ(text_of(auth()), "not json at all");
  // Reading for display stays lenient.
  EXPECT_TRUE(get_pi_auth_status().credentials.empty());
}

// Covers both ways out of a prepared login: abort puts the old credential back, finalize saves the
// new one as a profile. Either way the set-aside file must be gone afterwards.
TEST_F(Pi, NewLoginFlowKeepsTheOldLoginUntilTheNewOneIsSaved) {
  // The second entry is a bare string instead of an object. It is still listed, at index 1 after
  // anthropic, with the type "unknown".
  put(auth(), Json{{"anthropic", Json::parse(login("r-old", "a-old"))}, {"x", "str"}}.dump());
  auto status = get_pi_auth_status();
  ASSERT_EQ(status.credentials.size(), 2u);
  EXPECT_EQ(status.credentials[1].auth_type, "unknown");

  // The true inside the result means there was a credential to set aside. It leaves auth.json,
  // goes into the private auth.json.adding-new, and is also saved as a profile, so it exists twice
  // before the user logs in again.
  ASSERT_TRUE(*prepare_pi_new_login(database, "anthropic"));
  EXPECT_FALSE(json_of(auth()).contains("anthropic"));
  EXPECT_EQ(mode_of(pi() / "auth.json.adding-new"), 0600u);
  auto saved = list_pi_api_profiles(database, std::nullopt);
  ASSERT_EQ(saved->size(), 1u);
  EXPECT_EQ((*saved)[0].name, "anthropic 账号");
  EXPECT_EQ((*saved)[0].auth_type, "oauth");

  // Finalizing before the login exists fails and keeps the set-aside login; abort restores it.
  EXPECT_EQ(finalize_pi_new_login(database, "anthropic", "new").error().text().shown(words_for_test()),
            "auth.json 里没有 anthropic 的凭据，请先在终端里 /login");
  // The set-aside file has to survive the failed finalize, because the abort on the next line
  // restores from it.
  EXPECT_TRUE(stdfs::exists(pi() / "auth.json.adding-new"));
  ASSERT_TRUE(abort_pi_new_login().ok());
  EXPECT_EQ(json_of(auth())["anthropic"]["refresh"], "r-old");
  EXPECT_FALSE(stdfs::exists(pi() / "auth.json.adding-new"));

  // A new login is saved as a second account; the same account again updates its profile.
  ASSERT_TRUE(*prepare_pi_new_login(database, "anthropic"));
  // The restored login is already stored from the first prepare, so preparing again adds no second
  // profile for it.
  EXPECT_EQ(list_pi_api_profiles(database, std::nullopt)->size(), 1u);
  // Plays the user's login in the terminal. The callback changes the parsed document in place, and
  // its ok status lets the edit reach the file.
  ASSERT_TRUE(edit_pi_auth_json([&](Json& a) -> Status<> {
    a["anthropic"] = Json::parse(login("r-new", "a-new"));
    return ok_unit();
  }).ok());
  EXPECT_TRUE(detect_pi_new_login(" anthropic ")->has_value());
  auto id = finalize_pi_new_login(database, "anthropic", "second");
  ASSERT_TRUE(id.ok());
  EXPECT_FALSE(stdfs::exists(pi() / "auth.json.adding-new"));
  EXPECT_EQ(list_pi_api_profiles(database, std::nullopt)->size(), 2u);
  // The refresh token matches the saved one while the access token has moved from a-new to
  // a-newer. That counts as the same account: the id stays and the number of profiles remains two.
  auto again = save_pi_oauth_profile(database, "anthropic", "renamed", login("r-new", "a-newer"));
  EXPECT_EQ(*again, *id);
  EXPECT_EQ(list_pi_api_profiles(database, std::nullopt)->size(), 2u);

  // Switching to the first account writes its stored login back.
  db::ApiProfile first;
  auto all = list_pi_api_profiles(database, std::nullopt);
  ASSERT_TRUE(all.ok());
  for (auto& p : *all)
    if (p.name == "anthropic 账号") first = p;
  ASSERT_TRUE(switch_pi_api_profile(database, nullptr, first.id, std::nullopt).ok());
  EXPECT_EQ(json_of(auth())["anthropic"], Json::parse(login("r-old", "a-old")));
  // Prepare without a credential answers false and writes no backup.
  EXPECT_FALSE(*prepare_pi_new_login(database, "nothing-here"));
  EXPECT_FALSE(stdfs::exists(pi() / "auth.json.adding-new"));
}

TEST_F(Pi, CrossImportOffersKeyProfilesOfOtherAgents) {
  // Inserts the row directly instead of through an agent's own create function, so any mix of tool
  // and provider can be set up. The id is tool and provider joined, for example "codex-openai",
  // and the checks below look rows up by it.
  auto add = [&](const std::string& tool, const std::string& provider, const std::string& base,
                 const std::string& auth_type = "api_key") {
    db::ApiProfile p;
    p.id = tool + "-" + provider;
    p.name = "src";
    p.provider = provider;
    p.api_key = "key";
    p.base_url = base;
    p.tool_id = tool;
    p.model = "m";
    p.auth_type = auth_type;
    EXPECT_TRUE(db::insert_api_profile_row(database, p).ok());
    return p.id;
  };
  // Each row meets a different rule: three map to a Pi provider, and three are blocked for a
  // missing address, an OAuth login and an unsupported tool.
  add("claude-code", "openai_compat", "https://a");
  add("codex", "openai", "");
  add("kimi-code", "kimi", "https://k.example/v1/");
  add("opencode", "_claude_reuse", "https://o");
  add("grok", "xai-oauth", "https://g", "oauth");
  add("codebuddy", "x", "https://c");
  auto list = list_pi_cross_import_candidates(database, std::nullopt);
  ASSERT_TRUE(list.ok());
  std::map<std::string, std::pair<std::optional<std::string>, std::string>> by_id;
  // Keeps the two halves of an answer side by side: the target provider for rows that can be
  // imported, the reason for blocked ones.
  for (auto& c : *list) by_id[c.source_profile_id] = {c.target_provider, c.blocked_reason.shown(words_for_test())};
  EXPECT_EQ(by_id["claude-code-openai_compat"].first, "openai-compat");
  EXPECT_EQ(by_id["codex-openai"].second, "该档案没有接口地址，无法判断它连的是哪里");
  EXPECT_EQ(by_id["kimi-code-kimi"].first, "kimi-coding");
  EXPECT_EQ(by_id["opencode-_claude_reuse"].first, "anthropic");
  EXPECT_EQ(by_id["grok-xai-oauth"].second, "登录态档案无法跨工具搬运，请在 Pi 里重新登录该服务");
  EXPECT_EQ(by_id["codebuddy-x"].second, "暂不支持从 codebuddy 导入");

  // The fields are source id, target provider, optional new name and a label for messages. The
  // missing source sits in the middle to show that one bad entry does not stop the next.
  auto r = import_pi_cross_profiles(database,
                                    {{"kimi-code-kimi", "kimi-coding", std::nullopt, "K"},
                                     {"gone", "openai-compat", std::nullopt, "Gone"},
                                     {"claude-code-openai_compat", "openai-compat", std::string("mine"), "C"}},
                                    std::nullopt);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->created.size(), 2u);
  EXPECT_EQ(Json(r->errors), Json(std::vector<std::string>{"Gone：未找到源档案 gone"}));
  std::map<std::string, db::ApiProfile> pis;
  auto imported = list_pi_api_profiles(database, std::nullopt);
  ASSERT_TRUE(imported.ok());
  for (auto& p : *imported) pis[p.name] = p;
  ASSERT_EQ(pis.size(), 2u);
  // The "/v1/" at the end is dropped for kimi-coding. Without a given name, the source's name is
  // extended by the tool it came from.
  EXPECT_EQ(pis["src（来自 Kimi Code）"].base_url, "https://k.example");
  EXPECT_EQ(pis["src（来自 Kimi Code）"].provider, "kimi-coding");
  EXPECT_EQ(pis["mine"].base_url, "https://a");
}

TEST_F(Pi, RemoteSwitchWritesUnderTheHostsAgentDirectory) {
  // This folder acts as the remote home. It is separate from the local pi() folder, so a write to
  // the wrong side shows up.
  auto host = dir / "remote-home";
  stdfs::create_directories(host);
  remote::RemoteShells hosts;
  hosts.connect("h1", std::make_shared<testing::LocalShell>(host));
  auto id = create("openai-compat", "rk", "https://gw", "m", "remote:h1");
  ASSERT_TRUE(switch_pi_api_profile(database, &hosts, id, std::string("remote:h1")).ok());
  // Host h1 was given no variables of its own, so the default .pi/agent below its home applies.
  EXPECT_EQ(json_of(host / ".pi/agent/auth.json")["openai-compat"]["key"], "rk");
  EXPECT_EQ(mode_of(host / ".pi/agent/auth.json"), 0600u);
  EXPECT_EQ(json_of(host / ".pi/agent/models.json")["providers"]["openai-compat"]["baseUrl"], "https://gw");
  EXPECT_FALSE(stdfs::exists(auth()));
  EXPECT_EQ((*api_profiles::find_active_profile(database, "remote:h1", "pi"))->id, id);
  // The host's own PI_CODING_AGENT_DIR decides where the bridge lands.
  hosts.connect("h2", std::make_shared<testing::LocalShell>(host, std::map<std::string, std::string>{
                                                                      {"PI_CODING_AGENT_DIR", (host / "alt").string()}}));
  // h2 shares its home folder with h1 and differs only in its environment, so the changed location
  // can come only from the variable.
  ASSERT_TRUE(ensure_pi_bridge_extension(&hosts, "remote:h2").ok());
  EXPECT_EQ(text_of(host / "alt/extensions/brinvel-mcp-bridge.ts"), pi_bridge_extension_text());
  // The profile exists but belongs to remote:h1. Host h9 was never connected either, yet the
  // message names the profile, so the workspace's profile is looked up before the host is needed.
  EXPECT_EQ(switch_pi_api_profile(database, &hosts, id, std::string("remote:h9")).error().text().shown(words_for_test()),
            "未找到档案 " + id);
}

TEST_F(Pi, BridgeConfigHoldsOnlyTheWorkbenchEntryAndStaysPrivate) {
  // Arguments are the command, the token, the server name and the RPC endpoint, as the config
  // below shows. The returned path is that of the extension, not of the config holding the token.
  auto ext = write_pi_bridge_config("/opt/brinvel-mcp", "tok", "brinvel", "/run/mcp-rpc.json");
  ASSERT_TRUE(ext.ok());
  EXPECT_EQ(*ext, (pi() / "extensions/brinvel-mcp-bridge.ts").string());
  auto cfg = json_of(pi() / "brinvel-mcp-bridge.json");
  EXPECT_EQ(cfg, Json::parse(R"({"servers":[{"name":"brinvel","command":"/opt/brinvel-mcp","args":[],
             "env":{"BRINVEL_TOKEN":"tok","BRINVEL_RPC_ENDPOINT":"/run/mcp-rpc.json"}}]})"));
  EXPECT_EQ(mode_of(pi() / "brinvel-mcp-bridge.json"), 0600u);
  EXPECT_EQ(text_of(pi() / "brinvel-mcp-bridge.json").back(), '\n');
}

}  // namespace
}  // namespace brinvel::agent_config
