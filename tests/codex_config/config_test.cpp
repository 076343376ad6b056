// Codex's files as the workbench writes them, in a fixture CODEX_HOME.
#include "codex_config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <set>
#include <thread>

#include "base/encoding.h"
#include "base/testing.h"
#include "codex_config/accounts.h"
#include "codex_config/catalog.h"
#include "codex_config/files.h"
#include "mcp_servers/codex.h"

namespace brinvel::codex_config {
namespace {

using testing::EnvGuard;
using testing::TempDir;

std::string file(const stdfs::path& p) { return testing::read_text(p); }
void put(const stdfs::path& p, const std::string& s) {
  std::ofstream(p) << s;
}
using brinvel::testing::mode_of;

// Codex's MCP list on this machine, as its rows reach it.
namespace ms = mcp_servers;
Result<std::vector<ms::McpServerInfoCamel>> codex_servers() {
  return ms::list_servers(ms::no_hosts(), ms::codex_mcp_list(), {});
}
Status<> codex_add(const ms::ServerSpec& s) { return ms::add_server(ms::no_hosts(), ms::codex_mcp_list(), {}, s); }
// The old name travels apart from the spec, so a rename is simply the two differing: `original`
// "a" with a spec named "b".
Status<> codex_update(const std::string& original, const ms::ServerSpec& s) {
  return ms::update_server(ms::no_hosts(), ms::codex_mcp_list(), {}, original, s);
}
Status<> codex_toggle(const std::string& name, bool disabled) {
  return ms::toggle_server(ms::no_hosts(), ms::codex_mcp_list(), {}, name, disabled);
}
Status<> codex_remove(const std::string& name) {
  return ms::remove_server(ms::no_hosts(), ms::codex_mcp_list(), {}, name);
}

// Builds the three dot-separated parts of a JWT: an empty header, the claims, and a literal "sig"
// as filler, since these tests look only at the claims.
std::string token(const Json& claims) {
  return encoding::base64url_encode("{}") + "." + encoding::base64url_encode(claims.dump()) + ".sig";
}

// `dir` is declared before `env`, so it is built first and destroyed last: the directory outlives
// the guard of the variable that points at it. Tests must create a Home before calling anything
// that reads or writes Codex's files.
struct Home {
  TempDir dir;
  EnvGuard env;
  Home() { env.set("CODEX_HOME", dir.path().string()); }
  stdfs::path operator/(const std::string& n) const { return dir.path() / n; }
};

// Table headers whose key starts with a character no key may start with:
// the TOML library checks that it never meets one with an assertion, which a
// build with assertions (the fuzzing's) tripped on "[.1:9/mcp"; base/toml.h
// leaves it out, and the parser's error path right after it refuses the text
// with a reason.
TEST(CodexConfig, AHeaderKeyThatNoKeyMayStartWithIsRefusedWithAReason) {
  for (const std::string text : {"[.1:9/mcp\"\n", "[.x]\nk = 1\n", "[[ ,a]]\n"}) {
    auto t = parse_config_text(text);
    ASSERT_FALSE(t.ok()) << text;
    EXPECT_NE(t.error().text().shown(words_for_test()).find("第 1 行"), std::string::npos) << t.error().text().shown(words_for_test());
  }
}

TEST(CodexConfig, ContextWindowTable) {
  struct Case { const char* model; std::optional<std::int64_t> window; };
  // A bracketed suffix sets the window: [500k] gives 500 * 1000, but [1m] gives 1024 * 1024 =
  // 1048576, so the two units use different bases. A zero or non-numeric suffix gives none.
  // Otherwise the name decides: an owner prefix before the slash does no harm, case is ignored
  // (MIMO), and the minor version counts, as 5.3 and 5.1 differ.
  for (auto c : {Case{"deepseek-ai/DeepSeek-V3.1", 131072}, Case{"moonshot/kimi-for-coding", 262144},
                 Case{"gpt-5", std::nullopt}, Case{"glm-4.6[500k]", 500000}, Case{"glm-5[1m]", 1048576},
                 Case{"x[0k]", std::nullopt}, Case{"x[abc]", std::nullopt}, Case{"glm-5.3-air", 1000000},
                 Case{"glm-5.1", 200000}, Case{"  ", std::nullopt}, Case{"MIMO-V2-Flash", 256000}})
    EXPECT_EQ(codex_context_window_for_model(c.model), c.window) << c.model;
}

TEST(CodexConfig, ProviderIdAndProxyClassification) {
  // Surrounding spaces are trimmed. "openai" and "Ollama" get "-custom" appended with their case
  // kept, an empty name becomes "custom", and "Azure" passes through unchanged.
  EXPECT_EQ(codex_provider_id("  openai "), "openai-custom");
  EXPECT_EQ(codex_provider_id("Ollama"), "Ollama-custom");
  EXPECT_EQ(codex_provider_id(""), "custom");
  EXPECT_EQ(codex_provider_id("Azure"), "Azure");
  // Either port 11434 or the provider name, in any case, is enough for true.
  EXPECT_TRUE(classify_provider_base_url("http://host:11434/v1", "x", 15700));
  EXPECT_TRUE(classify_provider_base_url("https://a.example", "OLLAMA", 15700));
  // A base URL already on the port given as third argument is false even for ollama; an empty URL
  // is too. Routing the former through the proxy would make it call itself.
  EXPECT_FALSE(classify_provider_base_url("http://127.0.0.1:15700/v1", "ollama", 15700));
  EXPECT_FALSE(classify_provider_base_url("", "ollama", 15700));
  EXPECT_FALSE(classify_provider_base_url("https://api.example/v1", "openai", 15700));
}

TEST(CodexConfig, IdTokenClaimsFollowTheirSources) {
  // The plan and account id sit only in the nested object here, so they must be found there when
  // the top level lacks them.
  Json ns = {{"chatgpt_plan_type", "pro"}, {"chatgpt_account_id", "ns-acct"}};
  Json claims = {{"email", "a@b.c"}, {"exp", 1700000000}, {"https://api.openai.com/auth", ns}};
  Json auth = {{"tokens", {{"id_token", token(claims)}}}};
  auto c = parse_codex_id_token(auth.dump());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->plan, "pro");
  EXPECT_EQ(c->account_id, "ns-acct");
  EXPECT_EQ(c->exp, 1700000000);
  // A top-level plan of the wrong type hides the namespaced one; the file's account id wins.
  claims["chatgpt_plan_type"] = 5;
  // The token is encoded again because the earlier one holds the claims as they were before the
  // plan was changed.
  auth = {{"tokens", {{"id_token", token(claims)}, {"account_id", "file-acct"}}}};
  c = parse_codex_id_token(auth.dump());
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->plan);
  EXPECT_EQ(c->account_id, "file-acct");
  // Empty text, text that is not JSON, an empty token, a token without dots and a file with only
  // an API key all give no claims.
  for (auto bad : {"", "not json", R"({"tokens":{"id_token":""}})", R"({"tokens":{"id_token":"onlyone"}})",
                   R"({"OPENAI_API_KEY":"sk"})"})
    EXPECT_FALSE(parse_codex_id_token(bad)) << bad;
  // The seven bytes of {"a":1} take ten base64url characters, so "==" is exactly the padding plain
  // base64 would add. JWT parts carry none, and the padded form is refused.
  std::string padded = encoding::base64url_encode("{}") + "." + encoding::base64url_encode(R"({"a":1})") + "==.s";
  EXPECT_FALSE(parse_codex_id_token(Json{{"tokens", {{"id_token", padded}}}}.dump()));
}

TEST(CodexConfig, SameAccountRule) {
  // Without account ids on either side the emails decide, ignoring case. One id against none is no
  // match even with equal emails (a and c), while equal ids match even when the emails differ (c
  // and d).
  CodexIdTokenClaims a{.email = "X@Y.z"}, b{.email = "x@y.Z"}, c{.email = "x@y.z", .account_id = "1"};
  EXPECT_TRUE(same_account(a, b));
  EXPECT_FALSE(same_account(a, c));
  CodexIdTokenClaims d{.email = "other", .account_id = "1"};
  EXPECT_TRUE(same_account(c, d));
}

TEST(CodexConfig, ApplyingProfilesKeepsTheUsersEntriesAndOnlyTheLastManagedOne) {
  Home h;
  put(h / "config.toml", "approval_policy = \"never\"\n[model_providers.mine]\nname = \"mine\"\nbase_url = \"u\"\n"
                         "[model_providers.openai]\nname = \"x\"\n");
  // The login starts out readable by everyone, so the 0600 checks below hold only if the writer
  // and the copy set the mode themselves instead of inheriting it.
  put(h / "auth.json", R"({"tokens":{"access_token":"t"}})");
  ::chmod((h / "auth.json").c_str(), 0644);
  // This first profile is stored as "openai-custom"; the second must take that entry out again
  // while leaving "mine" alone.
  ASSERT_TRUE(apply_profile_to_codex_config({"https://a.example/v1", "sk-a", "glm-4.6", " openai "}, nullptr).ok());
  ASSERT_TRUE(apply_profile_to_codex_config({"https://b.example/v1", "  ", "gpt-5", "B"}, nullptr).ok());
  auto t = parse_config_text(file(h / "config.toml"));
  ASSERT_TRUE(t.ok());
  EXPECT_EQ((*t)["approval_policy"].value<std::string>(), "never");
  EXPECT_TRUE((*t)["model_providers"]["mine"].is_table());
  EXPECT_FALSE((*t)["model_providers"]["openai"]);
  EXPECT_FALSE((*t)["model_providers"]["openai-custom"]);
  EXPECT_EQ((*t)["model_provider"].value<std::string>(), "B");
  // gpt-5 has no known window, so the key must be absent rather than hold a value from the earlier
  // profile.
  EXPECT_FALSE((*t)["model_context_window"]);
  EXPECT_FALSE((*t)["model_providers"]["B"]["requires_openai_auth"]);
  // A blank key is still written; the login it replaced survives in a 0600 copy.
  EXPECT_EQ(file(h / "auth.json"), "{\n  \"OPENAI_API_KEY\": \"  \"\n}");
  EXPECT_EQ(mode_of(h / "auth.json"), 0600u);
  int copies = 0;
  for (auto& e : stdfs::directory_iterator(h.dir.path()))
    if (e.path().filename().string().rfind("auth.json.bak.", 0) == 0) {
      ++copies;
      EXPECT_EQ(mode_of(e.path()), 0600u);
    }
  // A lower bound, because the second apply replaces auth.json as well and may leave a copy of its
  // own.
  EXPECT_GE(copies, 1);
}

TEST(CodexConfig, ProxyProvidersNeedTheProxyAndAnUnparsableConfigIsNeverRewritten) {
  Home h;
  // An ollama provider with no proxy port supplied is an error, not a direct connection.
  auto e = apply_profile_to_codex_config({"http://localhost:11434/v1", "", "m", "ollama"}, nullptr);
  ASSERT_FALSE(e.ok());
  // The callback must receive the upstream without its trailing slashes: "/v1//" arrives as "/v1".
  // The port it returns ends up in config.toml, which then names the local proxy in place of the
  // upstream.
  CodexProxyPort proxy{[](const std::string& up) -> Result<std::uint16_t> {
                         EXPECT_EQ(up, "http://localhost:11434/v1");
                         return std::uint16_t{15701};
                       },
                       [] { return std::uint16_t{15701}; }};
  ASSERT_TRUE(apply_profile_to_codex_config({"http://localhost:11434/v1//", "", "m", "ollama"}, &proxy).ok());
  EXPECT_NE(file(h / "config.toml").find("http://127.0.0.1:15701/v1"), std::string::npos);
  // The unterminated string makes the file invalid TOML. Each of the three writers below must fail
  // and leave it byte for byte.
  put(h / "config.toml", "model = \"broken\n");
  EXPECT_FALSE(apply_profile_to_codex_config({"https://a/v1", "k", "m", "p"}, nullptr).ok());
  EXPECT_FALSE(reset_codex_to_defaults().ok());
  EXPECT_FALSE(apply_oauth_payload_to_codex(R"({"tokens":{}})").ok());
  EXPECT_EQ(file(h / "config.toml"), "model = \"broken\n");
  EXPECT_FALSE(stdfs::exists(h / "auth.json.bak.x"));
}

TEST(CodexConfig, ApiConfigReadsProviderEntryAndFirstKey) {
  Home h;
  auto c = get_codex_api_config();
  ASSERT_TRUE(c.ok());
  // With neither file present the call succeeds with empty fields; joining them checks all four at
  // once.
  EXPECT_EQ(c->base_url + c->api_key + c->model + c->model_provider, "");
  // No model_provider is set here, yet the base URL is still taken from the "custom" entry.
  put(h / "config.toml", "model = \"m\"\n[model_providers.custom]\nbase_url = \"https://c\"\n");
  // The number under "openai" is not a usable key, so the search moves on to OPENAI_API_KEY
  // instead of stopping.
  put(h / "auth.json", R"({"openai": 5, "OPENAI_API_KEY": "later"})");
  c = get_codex_api_config();
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->base_url, "https://c");
  EXPECT_EQ(c->api_key, "later");
  // A blank auth.json reads as having no key, not as a parse failure.
  put(h / "auth.json", "   ");
  EXPECT_EQ(get_codex_api_config()->api_key, "");
}

TEST(CodexConfig, AuthStatusClassification) {
  struct Case { const char* text; const char* mode; };
  // A non-empty token wins over an API key beside it. Tokens that are all empty strings count as
  // no login, and a key that is null or a number counts as no key.
  for (auto c : {Case{R"({"tokens":{"access_token":"a"},"OPENAI_API_KEY":"k"})", "oauth"},
                 Case{R"({"tokens":{"id_token":"","access_token":"","refresh_token":""},"OPENAI_API_KEY":null})", "none"},
                 Case{R"({"OPENAI_API_KEY":5})", "none"}, Case{"   ", "none"}, Case{R"({"OPENAI_API_KEY":"k"})", "api_key"}})
    EXPECT_EQ(classify_codex_auth(c.text), c.mode) << c.text;
  Home h;
  // Set to empty explicitly, so a key in the environment running the tests cannot leak in; an
  // empty variable is no conflict.
  h.env.set("OPENAI_API_KEY", "");
  put(h / "auth.json", R"({"tokens":{"access_token":"a"}})");
  auto s = get_codex_auth_status(std::nullopt);
  ASSERT_TRUE(s.ok());
  EXPECT_FALSE(s->envApiKeyConflict);
  h.env.set("OPENAI_API_KEY", "sk");
  // "local" is accepted like no target at all, while a remote target is refused.
  EXPECT_TRUE(get_codex_auth_status(std::string("local"))->envApiKeyConflict);
  EXPECT_FALSE(get_codex_auth_status(std::string("remote:h1")).ok());
}

TEST(CodexConfig, McpServerList) {
  Home h;
  put(h / "config.toml",
      "[mcp_servers.b]\ncommand = \"c\"\nargs = [\"x\", 1, \"y\"]\nenv = { A = \"1\", B = 2 }\n"
      "[mcp_servers.a]\nurl = \"http://u\"\n[mcp_servers.B]\ncommand = \"z\"\ntimeout = 5\ndisabled = true\n");
  auto list = codex_servers();
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 3u);
  // Names come back in byte order, capitals first: B, a, b. The index checks rely on it.
  EXPECT_EQ((*list)[0].name, "B");
  EXPECT_EQ((*list)[1].server_type, "http");
  // Members that are not strings are dropped from the list: the number 1 from args, and B = 2 from
  // env, which leaves one variable.
  EXPECT_EQ((*list)[2].args, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ((*list)[2].env.size(), 1u);
  EXPECT_EQ(codex_add(ms::StdioServer{"a", "c", {}, {}}).error().text().shown(words_for_test()), "Server \"a\" 已存在");
  // Renaming onto a taken name is refused, but an update that keeps its own name, as with "B"
  // next, is no clash.
  EXPECT_EQ(codex_update("a", ms::StdioServer{"b", "c", {}, {}}).error().text().shown(words_for_test()), "Server \"b\" 已存在");
  ASSERT_TRUE(codex_update("B", ms::StdioServer{"B", "z2", {}, {}}).ok());
  // An entry switched off by an earlier "disabled" stays off in the key Codex reads.
  auto t = parse_config_text(file(h / "config.toml"));
  EXPECT_EQ((*t)["mcp_servers"]["B"]["enabled"].value<bool>(), false);
  EXPECT_FALSE((*t)["mcp_servers"]["B"]["disabled"]);
  EXPECT_FALSE((*t)["mcp_servers"]["B"]["timeout"]);
  EXPECT_TRUE(codex_servers()->at(0).disabled);
  ASSERT_TRUE(codex_toggle("B", false).ok());
  t = parse_config_text(file(h / "config.toml"));
  // Switching on removes the key instead of writing enabled = true.
  EXPECT_FALSE((*t)["mcp_servers"]["B"]["enabled"]);
  EXPECT_FALSE(codex_servers()->at(0).disabled);
  ASSERT_TRUE(codex_toggle("B", true).ok());
  EXPECT_EQ((*parse_config_text(file(h / "config.toml")))["mcp_servers"]["B"]["enabled"].value<bool>(), false);
  EXPECT_EQ(codex_remove("nope").error().text().shown(words_for_test()), "Server \"nope\" 不存在");
  EXPECT_EQ(codex_add(ms::StdioServer{"", "c", {}, {}}).error().text().shown(words_for_test()), "Server 名称不能为空");
  // With a number where the table belongs, listing, adding and toggling each answer with a message
  // of their own.
  put(h / "config.toml", "mcp_servers = 3\n");
  // Servers of the wrong type are said, not listed as none.
  EXPECT_EQ(codex_servers().error().text().shown(words_for_test()),
            "mcp_servers 的类型不对：应为以服务器名称为键的对象，其中的服务器无法列出，请修正配置文件");
  EXPECT_EQ(codex_add(ms::StdioServer{"n", "c", {}, {}}).error().text().shown(words_for_test()), "mcp_servers 格式错误");
  EXPECT_EQ(codex_toggle("n", false).error().text().shown(words_for_test()), "未找到 mcp_servers 配置");
}

// Writers of config.toml at the same moment: the profile switch and the MCP
// rows, as two windows or the window beside brinvel-invoke would run them.
TEST(CodexConfig, ConcurrentWritersOfConfigTomlLoseNoServer) {
  Home h;
  put(h / "config.toml", "approval_policy = \"never\"\n");
  // Six threads adding ten distinct names each make 60 servers. If one writer saved over another's
  // change, the final count would fall short.
  constexpr int kThreads = 6, kEach = 10;
  std::atomic<int> failures{0};
  std::atomic<bool> adding{true};
  std::vector<std::thread> threads;
  // `t` is captured by value because the loop goes on changing it while the threads run; the
  // counter is shared by reference.
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        if (!codex_add(ms::StdioServer{"s" + std::to_string(t) + "-" + std::to_string(i), "/bin/true", {}, {}})
                 .ok())
          failures.fetch_add(1);
    });
  // Runs for as long as servers are being added, so switches and additions overlap. The key
  // alternates between sk-0 and sk-1, which keeps the login changing between rounds.
  std::thread switcher([&] {
    for (int i = 0; adding.load(); ++i)
      if (!apply_profile_to_codex_config({"https://a.example/v1", "sk-" + std::to_string(i % 2), "m", "p"}, nullptr)
               .ok())
        failures.fetch_add(1);
  });
  // The order matters: the switcher loops until the flag is cleared, so joining it first would
  // never return, and clearing the flag before the adders finish would end the overlap early.
  for (auto& th : threads) th.join();
  adding = false;
  switcher.join();
  EXPECT_EQ(failures.load(), 0);
  auto list = codex_servers();
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list->size(), static_cast<size_t>(kThreads * kEach));
  auto t = parse_config_text(file(h / "config.toml"));
  EXPECT_EQ((*t)["approval_policy"].value<std::string>(), "never");
  EXPECT_EQ((*t)["model_provider"].value<std::string>(), "p");
}

TEST(CodexConfig, AWriteThatChangesNothingIsSkipped) {
  Home h;
  ASSERT_TRUE(apply_profile_to_codex_config({"https://a.example/v1", "sk", "m", "p"}, nullptr).ok());
  auto copies = [&] {
    int n = 0;
    for (auto& e : stdfs::directory_iterator(h.dir.path()))
      if (e.path().filename().string().rfind("config.toml.bak.", 0) == 0) ++n;
    return n;
  };
  // Taken as a baseline, so the test does not depend on whether the first write left a copy.
  const int before = copies();
  // Renaming a new file over the old one changes the inode, while a skipped write keeps it. A
  // write in place would keep it too, which is why the copies are counted alongside.
  auto inode = [&] {
    struct stat st {};
    ::stat((h / "config.toml").c_str(), &st);
    return st.st_ino;
  };
  // The same profile again leaves config.toml as it was: same file, no new copy.
  auto first = inode();
  ASSERT_TRUE(apply_profile_to_codex_config({"https://a.example/v1", "sk", "m", "p"}, nullptr).ok());
  EXPECT_EQ(inode(), first);
  EXPECT_EQ(copies(), before);
  // The first clear has a model to remove, so it replaces the file and leaves one copy; the second
  // finds nothing to change and does neither.
  ASSERT_TRUE(clear_codex_model_override().ok());
  EXPECT_NE(inode(), first);
  EXPECT_EQ(copies(), before + 1);
  auto second = inode();
  ASSERT_TRUE(clear_codex_model_override().ok());
  EXPECT_EQ(inode(), second);
  EXPECT_EQ(copies(), before + 1);
}

// A name or env key with a line break would be written as a bare key that no
// TOML reader accepts (Codex then refuses to start): it is refused, and
// nothing that does not parse back is ever written.
TEST(CodexConfig, KeysThatCannotBeWrittenAreRefusedWithTheFileKept) {
  Home h;
  // Quotes and spaces in a name or env key are fine, and so are line breaks inside values. This
  // sets the limit of the refusals below, which concern keys only.
  ASSERT_TRUE(codex_add(ms::StdioServer{"ok \"quoted\" name", "/bin/true", {"a\nb"}, {{"K Y", "v\n"}}}).ok());
  const std::string kept = file(h / "config.toml");
  ASSERT_TRUE(parse_config_text(kept).ok());
  struct Case {
    std::string name;
    ms::StringMap env;
    std::string refusal;
  };
  // The refusal names the offending key by its dotted path, with the control character shown
  // escaped.
  const Case cases[] = {
      {"line\nbreak", {}, "名称「mcp_servers.line\\nbreak」含换行或控制字符，Codex 无法读取这样的 config.toml，未写入"},
      {"s",
       {{"A\nB", "v"}},
       "名称「mcp_servers.s.env.A\\nB」含换行或控制字符，Codex 无法读取这样的 config.toml，未写入"},
      {"t",
       {{std::string("A\x01"), "v"}},
       "名称「mcp_servers.t.env.A\\x01」含换行或控制字符，Codex 无法读取这样的 config.toml，未写入"},
  };
  for (const auto& c : cases) {
    auto r = codex_add(ms::StdioServer{c.name, "/bin/true", {}, c.env});
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().text().shown(words_for_test()), c.refusal);
    EXPECT_EQ(file(h / "config.toml"), kept);
  }
  // The raw writer checks too: a header broken across two lines is refused and the file stays.
  EXPECT_FALSE(write_codex_config_toml("[a\nb]\n").ok());
  EXPECT_EQ(file(h / "config.toml"), kept);
}

// Two switches within one second: each stamped copy of auth.json keeps its
// own login and none overwrites another; a killed copy's temporary goes.
TEST(CodexConfig, AuthBackupsAreNeverOverwritten) {
  Home h;
  // The name shares the prefix of finished copies, so if the backup left it behind, "partial"
  // would enter the set below and fail the comparison.
  const std::string dead_tmp = "auth.json.bak.20200101-000000.999999999.ab.brinvel-tmp";
  put(h / dead_tmp, "partial");
  for (int i = 0; i < 3; ++i) {
    put(h / "auth.json", "{\"login\": " + std::to_string(i) + "}");
    ASSERT_TRUE(backup_codex_auth_json().ok());
  }
  // Contents are collected, not names: an overwritten copy would leave one of the three logins
  // missing.
  std::set<std::string> kept;
  for (auto& e : stdfs::directory_iterator(h.dir.path())) {
    auto name = e.path().filename().string();
    if (name.rfind("auth.json.bak.", 0) != 0) continue;
    kept.insert(file(e.path()));
    EXPECT_EQ(mode_of(e.path()), 0600u) << name;
  }
  EXPECT_EQ(kept, (std::set<std::string>{"{\"login\": 0}", "{\"login\": 1}", "{\"login\": 2}"}));
}

TEST(CodexConfig, EffortCatalogAndResumePrecheck) {
  Home h;
  // The level without "effort" and the model without a slug are skipped, leaving two models. Only
  // the exact "hide" hides; "Hide" does not.
  put(h / "models_cache.json",
      R"({"models":[{"slug":"m1","supported_reasoning_levels":[{"effort":"low"},{"x":1},{"effort":"high"}],)"
      R"("default_reasoning_level":"low","visibility":"hide"},{"visibility":"hide"},{"slug":"m2","visibility":"Hide"}]})");
  // The chosen profile overrides the top level, so the effort is "high", and its blank model
  // counts as none.
  put(h / "config.toml", "profile = \"fast\"\nmodel_reasoning_effort = \"low\"\nmodel_provider = \"Azure\"\n"
                         "[profiles.fast]\nmodel_reasoning_effort = \"high\"\nmodel = \"   \"\n"
                         "[model_providers.Azure]\nname = \"a\"\n");
  auto c = get_codex_effort_catalog();
  ASSERT_EQ(c.models.size(), 2u);
  EXPECT_EQ(c.models[0].supported, (std::vector<std::string>{"low", "high"}));
  EXPECT_TRUE(c.models[0].hidden);
  EXPECT_FALSE(c.models[1].hidden);
  EXPECT_EQ(c.configured_effort, "high");
  EXPECT_FALSE(c.configured_model);
  // OpenAI resolves with an empty provider list, whatever its case or trailing space. Other names
  // must match a listed one exactly, so "azure" misses "Azure".
  EXPECT_TRUE(is_codex_provider_resolvable(std::string("OpenAI "), {}));
  EXPECT_TRUE(is_codex_provider_resolvable(std::string("Azure"), {"Azure"}));
  EXPECT_FALSE(is_codex_provider_resolvable(std::string("azure"), {"Azure"}));
  // An unknown session reports no provider and does not block the resume; the fallback comes from
  // model_provider in config.toml.
  auto p = precheck_codex_resume("no-such-session");
  EXPECT_FALSE(p.session_provider);
  EXPECT_TRUE(p.resolvable);
  EXPECT_EQ(p.fallback_provider, "Azure");
}

}  // namespace
}  // namespace brinvel::codex_config
