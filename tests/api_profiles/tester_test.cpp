// The connection tester, the model lists and the proxy test against a
// loopback stand-in of a provider's API (tests/scripts/lib/api_standin.py).
#include <gmock/gmock.h>

#include "api_profiles/network_proxy.h"
#include "api_profiles/tester.h"
#include "base/json.h"
#include "database/settings.h"
#include "support.h"
#include "database/setting_rows.h"

namespace brinvel::api_profiles {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kKey = "sk-standin-key";

class TesterTest : public testing::ProfilesFixture {
 protected:
  void SetUp() override {
    ProfilesFixture::SetUp();
    ASSERT_TRUE(api.up()) << "the stand-in API did not start (python3 is needed)";
  }
  // Reads the whole log again on each call and returns it in the order of its lines. The result is
  // a snapshot, so take it after the probes it should show.
  std::vector<Json> requests() {
    std::vector<Json> out;
    for (const auto& l : testing::read_lines(dir / "requests.jsonl")) out.push_back(Json::parse(l));
    return out;
  }
  // The delay has to outlast the one-second limit given to the /slow probe below; with a shorter
  // one that probe would be answered instead of timing out.
  testing::StandIn api{{"--key", kKey, "--log", (dir / "requests.jsonl").string(), "--delay", "3"}};
};

TEST_F(TesterTest, OutcomesOfTheProbes) {
  struct Case {
    TestInput in;
    std::string code;
    bool ok;
    std::optional<std::uint16_t> status;
    // Just the end is compared, because the port in the base differs from run to run.
    std::string url_suffix;
  } cases[] = {
      {{"claude-code", "anthropic", kKey, api.base() + "/", {}, "auto"}, "success", true, 200, "/v1/messages"},
      {{"claude-code", "anthropic", "wrong", api.base(), {}, "auto"}, "auth_failed", false, 401, "/v1/messages"},
      {{"codex", "openai", kKey, api.base() + "/v1/", {}, "auto"}, "success", true, 200, "/v1/models"},
      {{"claude-code", "OpenAI_Compat", kKey, api.base(), {}, "auto"}, "success", true, 200, "/v1/models"},
      {{"gemini", "", kKey, api.base() + "/v1beta", {}, "auto"}, "success", true, 200, "/v1beta/models"},
      {{"grok", "xai", kKey, api.base() + "/status/422", {}, "auto"}, "bad_request_auth_ok", true, 422, "/models"},
      {{"grok", "xai", kKey, api.base() + "/status/429", {}, "auto"}, "rate_limited", false, 429, "/models"},
      {{"grok", "xai", kKey, api.base() + "/status/503", {}, "auto"}, "server_error", false, 503, "/models"},
      {{"grok", "xai", kKey, api.base() + "/status/402", {}, "auto"}, "unexpected_status", false, 402, "/models"},
      {{"grok", "xai", kKey, api.base() + "/status/404", {}, "auto"}, "not_found", false, 404, "/models"},
      // A web server's page at the address: it answers, but not as a model API.
      {{"claude-code", "anthropic", kKey, api.base() + "/page", {}, "auto"}, "not_an_api", false, 200, "/v1/messages"},
      {{"codex", "openai", kKey, api.base() + "/page/v1", {}, "auto"}, "not_an_api", false, 200, "/v1/models"},
  };
  // Each row sends one request, so a row's index is also its index in the log. The Gemini row must
  // stay at index 4, or the check after the loop reads another request.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.tool_id + " " + c.in.base_url);
    // A refused probe is still a value and not an error: code, ok and status carry the outcome. A
    // 422 counts as ok because the key was accepted, while a 200 with a web page does not.
    auto r = run_api_test(c.in).value();
    EXPECT_EQ(r.message_code, c.code);
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.status_code, c.status);
    EXPECT_THAT(r.probed_url, ::testing::EndsWith(c.url_suffix));
    EXPECT_THAT(r.probed_url, Not(HasSubstr(kKey)));
    if (c.code == "not_an_api") {
      EXPECT_EQ(r.message.shown(words_for_test()), "");
    }
  }
  // The Gemini key travels in the query, which the result never shows.
  EXPECT_THAT(requests()[4]["path"].get<std::string>(), HasSubstr("key=" + kKey));
}

// Sends the same probe twice with a different key_auth_type. With "auto" this base gets the key as
// a Bearer token and no x-api-key header; with "api_key" the key goes into x-api-key.
TEST_F(TesterTest, KeyPresentationOfTheAnthropicProbe) {
  ASSERT_TRUE(run_api_test({"claude-code", "custom", kKey, api.base() + "/deepseek", {}, "auto"}).ok());
  ASSERT_TRUE(run_api_test({"claude-code", "custom", kKey, api.base() + "/deepseek", "m-1", "api_key"}).ok());
  auto seen = requests();
  // Stops before the indexing below if a probe sent no request or more than one.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0]["headers"]["authorization"], "Bearer " + kKey);
  EXPECT_FALSE(seen[0]["headers"].contains("x-api-key"));
  EXPECT_EQ(seen[1]["headers"]["x-api-key"], kKey);
  // The log keeps the request body as a string inside its own JSON line, so it has to be parsed a
  // second time.
  Json body = Json::parse(seen[1]["body"].get<std::string>());
  EXPECT_EQ(body, Json::parse(R"({"model":"m-1","max_tokens":1,"messages":[{"role":"user","content":"ping"}]})"));
  // The first probe named no model, so this is the default that the tester fills in.
  EXPECT_EQ(Json::parse(seen[0]["body"].get<std::string>())["model"], "claude-sonnet-4-5-20250929");
}

TEST_F(TesterTest, NoRequestWithoutKeyOrBaseAndTimeoutsAndRefusedConnections) {
  // A key of spaces counts as missing. It is reported first although the base is empty too, and
  // the latency of 0 fits a probe that was never sent.
  auto blank = run_api_test({"codex", "openai", "   ", "", {}, "auto"}).value();
  EXPECT_EQ(blank.message_code, "missing_key");
  EXPECT_EQ(blank.latency_ms, 0u);
  auto no_base = run_api_test({"grok", "xai", kKey, " ", {}, "auto"}).value();
  EXPECT_EQ(no_base.message_code, "missing_base_url");
  EXPECT_EQ(no_base.message.shown(words_for_test()), "base_url is required for tool 'grok'");
  EXPECT_EQ(no_base.probed_url, "");
  // The second argument is the time limit, and its value returns in the message as "1s". Without
  // an answer there is no status code.
  auto slow = run_api_test({"grok", "xai", kKey, api.base() + "/slow/v1", {}, "auto"}, std::chrono::seconds(1)).value();
  EXPECT_EQ(slow.message_code, "timeout");
  EXPECT_EQ(slow.message.shown(words_for_test()), "request timeout after 1s");
  EXPECT_FALSE(slow.status_code.has_value());
  // Port 1 on loopback has no listener in a normal setup, so the connection is refused at once.
  // The message names the host without its port.
  auto refused = run_api_test({"grok", "xai", kKey, "http://127.0.0.1:1", {}, "auto"}).value();
  EXPECT_EQ(refused.message_code, "network_error");
  EXPECT_EQ(refused.message.shown(words_for_test()), "无法连接到 127.0.0.1（连接被拒绝或不可达）");
}

// A refusal reads as the provider's own sentence, not its whole document.
TEST(ProviderWords, TheProvidersSentenceOutOfTheUsualErrorDocuments) {
  struct Case { const char* body; const char* words; };
  for (const Case& c : std::vector<Case>{
           {R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}})", "invalid x-api-key"},
           {R"({"error":"model not found"})", "model not found"},
           {R"({"detail":"Not Found"})", "Not Found"},
           {R"({"message":"quota exceeded","code":42})", "quota exceeded"},
           {R"({"error":{"code":7}})", R"({"error":{"code":7}})"},
           {"<html>bad gateway</html>", "<html>bad gateway</html>"}}) {
    // When a document holds no sentence, as with an error object that has just a code, or is not
    // JSON, the body comes back unchanged.
    EXPECT_EQ(provider_words(c.body), c.words) << c.body;
  }
}

// The limit counts characters, not bytes: 240 of these three-byte characters make 720 bytes and
// still pass whole. Outer whitespace is trimmed before counting, and the 241st character is
// replaced by the ellipsis.
TEST(BodySummary, CutsAfter240Characters) {
  std::string exact;
  for (int i = 0; i < 240; ++i) exact += "界";
  EXPECT_EQ(summarize_body("  " + exact + "\n"), exact);
  EXPECT_EQ(summarize_body(exact + "x"), exact + "…");
}

TEST_F(TesterTest, ModelLists) {
  EXPECT_THAT(fetch_models_list(api.base() + "/v1", kKey).value(), ElementsAre("standin-large", "standin-small"));
  EXPECT_EQ(fetch_models_list("  ", kKey).error().text().shown(words_for_test()), "base_url is required");
  EXPECT_THAT(fetch_provider_models("gemini", api.base() + "/v1beta/", kKey).value(),
              ElementsAre("gem-pro", "gem-flash"));
  // An Anthropic endpoint without a model list falls back to its OpenAI-compatible sibling.
  EXPECT_THAT(fetch_provider_models("claude-code", api.base() + "/openai-only/anthropic", kKey).value(),
              ElementsAre("standin-large", "standin-small"));
  // The last two log lines show the order of the fallback: the endpoint's own path first, then the
  // same base without "/anthropic".
  auto paths = requests();
  EXPECT_EQ(paths[paths.size() - 2]["path"], "/openai-only/anthropic/v1/models");
  EXPECT_EQ(paths.back()["path"], "/openai-only/v1/models");
  auto refused = fetch_provider_models("codex", api.base(), "wrong");
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error().text().shown(words_for_test()), HasSubstr("/v1/models 返回 HTTP 401: "));
  // This base serves the Gemini list read above, which has no "data" array, so the OpenAI-style
  // reader must refuse it.
  auto no_array = fetch_models_list(api.base() + "/v1beta", kKey);
  ASSERT_FALSE(no_array.ok());
  EXPECT_THAT(no_array.error().text().shown(words_for_test()), HasSubstr("响应缺少 data 数组"));
}

TEST_F(TesterTest, ProxyTestThroughAStandInProxyThatRequiresCredentials) {
  // The characters @, : and / separate the parts of a URL, so this password gets through only if
  // it is escaped or passed apart from the proxy address.
  const std::string password = "p@ss:w/rd";
  testing::StandIn proxy{{"--proxy-user", "me", "--proxy-pass", password}};
  ASSERT_TRUE(proxy.up());
  // The targets lie in an address range reserved for documentation, so an answer can only come
  // through the proxy.
  env.set("BRINVEL_TEST_AUTOMATION", "1")
      .set("BRINVEL_TEST_PROXY_IP_URLS", "http://198.51.100.1/ip,http://198.51.100.2/ip")
      .set("BRINVEL_TEST_PROXY_204_URLS", "http://198.51.100.3/generate_204,http://198.51.100.4/generate_204");
  for (auto [k, v] : std::vector<std::pair<std::string, std::string>>{
           {"network.proxyHost", "127.0.0.1"}, {"network.proxyPort", std::to_string(proxy.port())},
           {"network.proxyUsername", "me"}, {"network.proxyPassword", password}})
    ASSERT_TRUE(db::store_setting(database, k, v).ok());
  EXPECT_EQ(test_proxy(database).value(), R"({"origin":"203.0.113.7"})");

  // With the wrong password all four addresses fail, two from each list, which is the 4 in the
  // message. The stored password must not appear in it.
  ASSERT_TRUE(db::store_setting(database, "network.proxyPassword", "wrong-secret").ok());
  auto refused = test_proxy(database);
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error().text().shown(words_for_test()), HasSubstr("代理连接测试失败（已尝试 4 个稳定端点均不可达）："));
  EXPECT_THAT(refused.error().text().shown(words_for_test()), HasSubstr("返回状态码 407"));
  EXPECT_THAT(refused.error().text().shown(words_for_test()), Not(HasSubstr("wrong-secret")));

  ASSERT_TRUE(db::store_setting(database, "network.proxyHost", "").ok());
  ASSERT_TRUE(db::store_setting(database, "network.proxyPort", "1").ok());
  auto closed = test_proxy(database);
  ASSERT_FALSE(closed.ok());
  EXPECT_THAT(closed.error().text().shown(words_for_test()), Not(HasSubstr("wrong-secret")));
}

// A model list's answer read without a server: each failure has its text
// (and the refusing status), a list hands back its array.
TEST(ModelListAnswer, ReadsTheArrayOrSaysWhatIsMissing) {
  // No request is made; the URL only goes into the error texts.
  const std::string url = "http://127.0.0.1:1/v1/models";
  struct Case {
    const char* name;
    long status;
    std::string body;
    const char* member;
    // No error means that the row expects a list. The status is set only for a refusal: a 200 with
    // an unusable body has an error text but no status.
    std::optional<std::string> error;
    std::optional<long> error_status;
    std::vector<std::string> ids, names;
  };
  // In the first row the number 7 and the bare string "x" are skipped, leaving "a" as id and "n"
  // as name. In the second, "models/gem-pro" loses its prefix and "gem-flash" stays as it is.
  const Case cases[] = {
      {"ids", 200, R"({"data":[{"id":"a"},{"id":7},{"name":"n"},"x"]})", "data", std::nullopt, std::nullopt, {"a"}, {"n"}},
      {"gemini names", 200, R"({"models":[{"name":"models/gem-pro"},{"name":"gem-flash"}]})", "models", std::nullopt,
       std::nullopt, {}, {"gem-pro", "gem-flash"}},
      {"refused", 401, "  no key  ", "data", url + " 返回 HTTP 401: no key", 401, {}, {}},
      {"not JSON", 200, "<html>", "data", "解析 " + url + " JSON 失败: 不是合法的 JSON", std::nullopt, {}, {}},
      {"no array", 200, R"({"data":{}})", "data", url + " 响应缺少 data 数组", std::nullopt, {}, {}},
  };
  for (const auto& c : cases) {
    auto r = read_model_list_answer(url, c.status, c.body, c.member);
    if (c.error) {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().text.shown(words_for_test()), *c.error) << c.name;
      EXPECT_EQ(r.error().status, c.error_status) << c.name;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().text;
    EXPECT_EQ(collect_model_ids(*r), c.ids) << c.name;
    EXPECT_EQ(collect_model_names(*r), c.names) << c.name;
  }
}

}  // namespace
}  // namespace brinvel::api_profiles
