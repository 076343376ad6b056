// Next-step suggestions against a stand-in chat-completion endpoint on
// loopback: the stored configuration and its defaults, the checks before any
// request, the request itself (tail of the context, redaction, count), the
// error texts, and the parsing of the model's answer.
#include <gtest/gtest.h>

#include "database/database.h"
#include "database/secrets.h"
#include "database/settings.h"
#include "proxies/standin_upstream.h"
#include "support.h"
#include "workspace/suggestions.h"
#include "database/setting_rows.h"

namespace brinvel::workspace {
namespace {

using proxies::testing::StandinUpstream;
using testing::TempDir;

// A temporary folder, a database inside it and a loopback model endpoint back these tests of
// next-step suggestions. Configuration is saved to that database, read back by the loader and by
// generation, and the endpoint records whichever requests arrive, so a test can check both the
// returned list and what was sent. Request errors and answer parsing are tested by calling those
// steps directly, without stored settings. Member order matters: the folder must exist before the
// key and database are placed in it, and destruction in reverse order releases the database first.
struct Store {
  TempDir t;
  // The API key is sealed at rest, which needs the instance's master key.
  bool keyed = db::install_master_key(t.path()).ok();
  db::Database db = std::move(db::Database::open((t / "sessions.db").string()).value());
  StandinUpstream model;
  Store() {
    // The content is itself a JSON array written as a string, padded with spaces, so a caller has
    // to parse twice: the response first, then the text inside it. Four items are offered so that
    // a smaller configured count has something to cut.
    model.answer = [](const http_server::Request&, http_server::Responder& w) {
      w.reply(200, "application/json",
              R"({"choices":[{"message":{"content":" [\"跑一下测试\",\"提交改动\",\"x\",\"补文档\"] "}}]})");
    };
  }
  // The ASSERT inside returns from this helper only, so a failed save marks the test as failed but
  // the caller still runs on.
  void configure(unsigned count, const std::string& key = "sk-test") {
    SuggestionConfig c;
    c.enabled = true;
    // The extra slashes must be dropped when the address is built; the request test expects the
    // path to be exactly /v1/chat/completions.
    c.baseUrl = model.origin() + "//";
    c.apiKey = key;
    c.model = "stand-in";
    c.count = static_cast<std::uint8_t>(count);
    // The padding must be gone by the time the text reaches the system message, which is expected
    // to end in the two characters alone.
    c.extraInstructions = "  简短  ";
    ASSERT_TRUE(save_suggestion_config(db, c).ok());
  }
};

TEST(SuggestionConfig, DefaultsStoredCountClampedAndKeySealed) {
  Store s;
  auto c = load_suggestion_config(s.db);
  ASSERT_TRUE(c.ok());
  // Comparing the whole dump pins the key order as well as each default.
  EXPECT_EQ(to_json(*c).dump(), R"({"enabled":false,"baseUrl":"https://api.deepseek.com","apiKey":"","model":"deepseek-chat","count":3,"extraInstructions":""})");
  // The limits are applied on saving: 0 is raised to 1, 9 is lowered to 6, and 4 passes unchanged.
  // The setting is read directly so that a clamp in the loader could not hide a wrong stored
  // value.
  for (auto [asked, stored] : {std::pair{0u, "1"}, std::pair{9u, "6"}, std::pair{4u, "4"}}) {
    s.configure(asked);
    EXPECT_EQ(db::get_setting(s.db.conn, "suggestion.count")->value_or(""), stored);
  }
  auto raw = db::get_setting_raw(s.db.conn, "suggestion.apiKey");
  // The raw read returns the text as stored, which must differ from the key; the loader on the
  // next line has to give the plain key back.
  EXPECT_NE(raw->value_or(""), "sk-test");
  EXPECT_EQ(load_suggestion_config(s.db)->apiKey, "sk-test");
  // Writing the setting directly goes round the clamp in save_suggestion_config, so from here on
  // the loader alone decides what a stored text means.
  ASSERT_TRUE(db::store_setting(s.db, "suggestion.count", "5").ok());
  EXPECT_EQ(load_suggestion_config(s.db)->count, 5);
  // A stored text that is no integer reads as the declared fallback.
  ASSERT_TRUE(db::store_setting(s.db, "suggestion.count", "+5").ok());
  EXPECT_EQ(load_suggestion_config(s.db)->count, 3);
  // 300 does not fit the 8-bit count. It must become the fallback 3, neither wrapping to 44 (300 -
  // 256) nor being clamped to 6.
  ASSERT_TRUE(db::store_setting(s.db, "suggestion.count", "300").ok());
  EXPECT_EQ(load_suggestion_config(s.db)->count, 3);
}

TEST(GenerateSuggestions, ChecksComeFirstAndABlankContextSendsNothing) {
  Store s;
  // The context is empty here too, yet the disabled error wins, which fixes the order of the
  // checks.
  EXPECT_EQ(generate_suggestions(s.db, "").error().text().shown(words_for_test()), "参数无效: 下一步建议未启用");
  // A key made of spaces counts as missing, even though the feature is now enabled.
  s.configure(3, "   ");
  EXPECT_EQ(generate_suggestions(s.db, "hi").error().text().shown(words_for_test()), "参数无效: 下一步建议 API Key 未配置");
  s.configure(3);
  // A blank context is a success with an empty list, not an error.
  EXPECT_TRUE(generate_suggestions(s.db, " \n ")->empty());
  EXPECT_EQ(s.model.count(), 0u);
}

TEST(GenerateSuggestions, SendsTheRedactedTailAndKeepsTheConfiguredCount) {
  Store s;
  s.configure(2);
  // The X, the run of a's and the 40-character ending add up to 1 + (limit - 40) + 40, one more
  // than the limit, so just the X has to go. The ending holds an email address and a token for the
  // redaction to find.
  std::string context = "X" + std::string(kSuggestionContextChars - 40, 'a') + " mail me at dev@example.com token=abc123";
  auto r = generate_suggestions(s.db, context);
  ASSERT_TRUE(r.ok()) << r.error().text().shown(words_for_test());
  // The endpoint offers four items and the configured count is 2, so the first two are kept in
  // their order.
  EXPECT_EQ(*r, (std::vector<std::string>{"跑一下测试", "提交改动"}));
  auto req = s.model.last();
  EXPECT_EQ(req.path, "/v1/chat/completions");
  EXPECT_EQ(req.header("Authorization"), "Bearer sk-test");
  Json body = Json::parse(req.body);
  EXPECT_EQ(body["model"], "stand-in");
  EXPECT_EQ(body["stream"], false);
  const std::string user = body["messages"][1]["content"];
  EXPECT_EQ(user.find('X'), std::string::npos);  // the first character fell off the tail
  EXPECT_NE(user.find("[已脱敏:邮箱]"), std::string::npos);
  EXPECT_NE(user.find("token=[已脱敏]"), std::string::npos);
  const std::string system = body["messages"][0]["content"];
  EXPECT_EQ(system, suggestion_system_text(2, "简短"));
  EXPECT_NE(system.find("推荐 2 条"), std::string::npos);
  EXPECT_TRUE(system.ends_with("\n\n用户额外偏好（请遵守）：\n简短"));
}

TEST(SuggestionRequests, ErrorTexts) {
  Store s;
  SuggestionConfig c;
  c.baseUrl = s.model.origin();
  c.apiKey = "k";
  // The error text takes error.message when the body has one and otherwise the raw body, as with
  // "oops". A 200 without a usable choice is still a failure and quotes the response.
  struct Case {
    int status;
    std::string body;
    std::string error;
  } cases[] = {
      {401, R"({"error":{"message":"bad key"}})", "生成建议失败 [401 Unauthorized]: bad key"},
      {500, "oops", "生成建议失败 [500 Internal Server Error]: oops"},
      {200, R"({"choices":[]})", R"(响应缺少 content 字段: {"choices":[]})"},
  };
  for (const auto& k : cases) {
    // The handler holds k by reference, which works because it is replaced on each pass and again
    // after the loop, before another request is made.
    s.model.answer = [&](const http_server::Request&, http_server::Responder& w) {
      w.reply(k.status, "application/json", k.body);
    };
    auto r = request_suggestion_completion(c, "s", "u");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text().shown(words_for_test()), k.error);
  }
  s.model.answer = [](const http_server::Request&, http_server::Responder& w) { w.reply(200, "text/plain", "nope"); };
  EXPECT_TRUE(request_suggestion_completion(c, "s", "u").error().text().shown(words_for_test()).starts_with("响应非 JSON: "));
  c.apiKey = "  ";
  EXPECT_EQ(test_suggestion_connection(c).error().text().shown(words_for_test()), "参数无效: API Key 不能为空");
}

TEST(ParseSuggestions, FencesBracketsAndPlainLists) {
  // Length bounds show in the last case: 100 characters are kept, while 101 and a single one are
  // dropped. They also explain the fourth: both array items are one character long, so nothing is
  // left of the array and the answer is read as plain lines, giving the whole text as one
  // suggestion. A leading number is stripped even without a dot, so "3 tests to add" loses its 3.
  struct Case {
    std::string answer;
    std::vector<std::string> want;
  } cases[] = {
      {"```json\n[\"跑测试\", \"提交\"]\n```", {"跑测试", "提交"}},
      {"Here you go: [\"one more\", \"two more\"] hope it helps", {"one more", "two more"}},
      {"1. run the tests\n2) \"commit it\"\n- check logs\n* add docs\n\u2022 “ship it”", {"run the tests", "commit it", "check logs", "add docs", "ship it"}},
      {"[\"a\",\"b\"]", {"[\"a\",\"b\"]"}},
      {"3 tests to add", {"tests to add"}},
      {std::string(100, 'z') + "\n" + std::string(101, 'y') + "\nq", {std::string(100, 'z')}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_suggestions(c.answer), c.want) << c.answer;
}

}  // namespace
}  // namespace brinvel::workspace
