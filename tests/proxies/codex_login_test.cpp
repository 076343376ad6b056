// Borrowing Codex's login: reading auth.json, deciding on a renewal, renewing
// against a stand-in token endpoint and writing the file back safely.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/encoding.h"
#include "base/http_server.h"
#include "base/testing.h"
#include "proxies/codex_login.h"

namespace brinvel::proxies {
namespace {

using http_server::Request;
using http_server::Responder;

// Wall clock time in whole seconds since 1970, the unit in which a JWT states its expiry.
std::int64_t now_s() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A token in three parts of which only the middle one carries meaning here; the last is a fixed
// text and no signature.
std::string jwt(const Json& claims) {
  return encoding::base64url_encode(R"({"alg":"none"})") + "." + encoding::base64url_encode(claims.dump()) + ".sig";
}

// Contains more than the login needs: a null key, an account id and the unrelated "keep_me". The
// renewal test uses them to show that rewriting the file preserves what it does not understand.
std::string auth_json(const std::string& access, const std::string& id_token, const std::string& refresh) {
  Json j{{"OPENAI_API_KEY", nullptr},
         {"tokens", Json{{"id_token", id_token}, {"access_token", access}, {"refresh_token", refresh}, {"account_id", "acct_1"}}},
         {"last_refresh", "2026-01-01T00:00:00Z"},
         {"keep_me", Json{{"nested", 1}}}};
  return j.dump(2);
}

// A token endpoint that counts its calls and answers what the test set.
struct TokenEndpoint {
  // Raised on the server's threads and read on the test's, hence atomic.
  std::atomic<int> calls{0};
  std::mutex mu;
  int status = 200;
  // While this is null the endpoint sends the text "not json", which is how a test gets a
  // successful status with an unreadable body.
  Json answer;
  std::string last_body;
  // Declared last so that it is destroyed first: its handler uses the counter, the mutex and the
  // answer above through this.
  std::unique_ptr<http_server::Server> server;
  TokenEndpoint() {
    auto s = http_server::Server::start({}, [this](const Request& r, Responder& w) {
      // Counted before the pause, so a renewal that starts while another is still waiting shows up
      // in the total.
      ++calls;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // lets concurrent callers pile up
      std::lock_guard lock(mu);
      last_body = r.body;
      w.reply(status, "application/json", answer.is_null() ? "not json" : answer.dump());
    });
    EXPECT_TRUE(s.ok());
    server = std::move(*s);
  }
  CodexRefreshEndpoint endpoint() const {
    CodexRefreshEndpoint e;
    e.url = "http://127.0.0.1:" + std::to_string(server->port()) + "/oauth/token";
    e.client_id = "app_test_client_identifier_x";
    return e;
  }
};

struct LoginFixture : ::testing::Test {
  brinvel::testing::TempDir home;
  brinvel::testing::EnvGuard env;
  LoginFixture() { env.set("CODEX_HOME", (home / "codex").string()); }
  std::filesystem::path file() { return home / "codex" / "auth.json"; }
  // Creates the directory only when a file is written. A test that has not called this yet
  // therefore sees a home where even the directory is missing.
  void write(const std::string& text) {
    std::filesystem::create_directories(home / "codex");
    brinvel::testing::write_text(file(), text);
  }
};

TEST_F(LoginFixture, MissingBlankAndBrokenFiles) {
  auto none = read_codex_auth_json();
  ASSERT_TRUE(none.ok());
  // A missing file is an ordinary state for the reader: success with nothing in it. Only the
  // request for a bearer token turns the same state into an error.
  EXPECT_FALSE(*none);
  auto bearer = codex_bearer_token();
  ASSERT_FALSE(bearer.ok());
  EXPECT_EQ(bearer.error().text().shown(words_for_test()), "Codex 未登录（~/.codex/auth.json 为空），无法复用登录");

  // A file of blanks counts as no login and gives the same text as a missing one, not a parse
  // error.
  write("  \n");
  EXPECT_EQ(load_codex_login().error().text().shown(words_for_test()), "Codex 未登录（~/.codex/auth.json 为空），无法复用登录");
  write("{broken");
  EXPECT_EQ(load_codex_login().error().text().shown(words_for_test()).rfind("解析 auth.json 失败: ", 0), 0u);
  // The same broken file is an error for load_codex_login() just above, but for this reader it is
  // simply no identity.
  ASSERT_TRUE(read_codex_auth_json().ok());
  EXPECT_FALSE(*read_codex_auth_json());

  write(R"({"tokens":{"id_token":"","access_token":"","refresh_token":""}})");
  EXPECT_EQ(codex_bearer_token().error().text().shown(words_for_test()), "auth.json 缺 access_token（当前不是 ChatGPT OAuth 登录？）");

  // The two halves of the identity come from different places: the email from the claims of the id
  // token, the account id from the field beside the tokens, since these claims hold none.
  write(auth_json("at", jwt({{"exp", now_s() + 3600}, {"email", "a@b.c"}}), "rt"));
  auto id = read_codex_auth_json();
  ASSERT_TRUE(id.ok() && *id);
  EXPECT_EQ((*id)->email, "a@b.c");
  EXPECT_EQ((*id)->account_id, "acct_1");
}

// A renewal is due when fewer than 120 seconds remain: 119 asks for one, 120 does not. An expiry
// that cannot be read asks for none, so a damaged or odd token is used as it is. A missing access
// token asks for one however long the id token is still valid.
TEST(CodexLoginRefresh, DecidesFromTheIdTokenExpiry) {
  // A fixed time passed in as an argument, so the rows at the edge of the limit do not depend on
  // how fast the test runs.
  const std::int64_t now = 1800000000;
  struct Case {
    std::string access, id_token;
    bool needs;
  } cases[] = {
      {"at", jwt({{"exp", now + 119}}), true},
      {"at", jwt({{"exp", now + 120}}), false},
      {"at", jwt({{"exp", now - 5}}), true},
      {"at", "not-a-jwt", false},
      {"at", jwt({{"exp", "soon"}}), false},
      {"at", "a.%%%.c", false},
      {"", jwt({{"exp", now + 9999}}), true},
  };
  for (const auto& c : cases) {
    CodexLogin l;
    l.access_token = c.access;
    l.id_token = c.id_token;
    EXPECT_EQ(codex_token_needs_refresh(l, now), c.needs) << c.id_token;
  }
}

TEST_F(LoginFixture, ConcurrentRequestsRenewOnceAndTheFileIsRewrittenSafely) {
  TokenEndpoint token;
  const std::string new_id = jwt({{"exp", now_s() + 3600}, {"chatgpt_account_id", "acct_new"}});
  token.answer = Json{{"access_token", "at-new"}, {"id_token", new_id}, {"refresh_token", "rt-new"}};
  // Ten seconds are left, well below the limit of 120, so each of the four callers finds a renewal
  // due.
  write(auth_json("at-old", jwt({{"exp", now_s() + 10}}), "rt-old"));
  ::chmod(file().c_str(), 0644);

  std::vector<std::thread> threads;
  std::vector<std::string> tokens(4);
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      // Every thread writes to its own slot of a vector that was sized beforehand, so no lock is
      // needed. A failure stores its text, which the comparison below then prints.
      auto b = codex_bearer_token(token.endpoint());
      tokens[i] = b.ok() ? b->token : b.error().text().shown(words_for_test());
    });
  for (auto& t : threads) t.join();
  // The callers that waited have to use the tokens the first one brought back. A second call would
  // send "rt-old" again after it had been exchanged.
  EXPECT_EQ(token.calls.load(), 1);
  for (const auto& t : tokens) EXPECT_EQ(t, "at-new");

  Json sent = Json::parse(token.last_body);
  EXPECT_EQ(sent, (Json{{"client_id", "app_test_client_identifier_x"}, {"grant_type", "refresh_token"},
                        {"refresh_token", "rt-old"}, {"scope", "openid profile email"}}));
  Json saved = Json::parse(brinvel::testing::read_text(file()));
  EXPECT_EQ(saved["tokens"]["access_token"], "at-new");
  EXPECT_EQ(saved["tokens"]["id_token"], new_id);
  EXPECT_EQ(saved["tokens"]["refresh_token"], "rt-new");
  // The new id token names "acct_new", yet the stored account id stays: a renewal replaces the
  // tokens and the time stamp and leaves the other fields alone.
  EXPECT_EQ(saved["tokens"]["account_id"], "acct_1");
  EXPECT_EQ(saved["keep_me"], (Json{{"nested", 1}}));
  EXPECT_TRUE(saved.contains("OPENAI_API_KEY"));
  const std::string stamp = saved["last_refresh"];
  EXPECT_EQ(stamp.substr(stamp.size() - 6), "+00:00");
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // The file was made readable for everyone before the renewal. It holds tokens, so after the
  // rewrite only its owner may read it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LoginFixture, RenewalAnswersWithoutIdOrRefreshTokenAndFailedRenewals) {
  TokenEndpoint token;
  const std::string expiring = jwt({{"exp", now_s() + 5}});
  // No id token in the answer: the stored one stays expired, so the next call renews again.
  token.answer = Json{{"access_token", "at-2"}};
  write(auth_json("at-1", expiring, "rt-1"));
  auto b = codex_bearer_token(token.endpoint());
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->token, "at-2");
  Json saved = Json::parse(brinvel::testing::read_text(file()));
  // An answer that leaves out the refresh token must not erase the stored one, or the next renewal
  // would have nothing to send.
  EXPECT_EQ(saved["tokens"]["refresh_token"], "rt-1");
  EXPECT_EQ(saved["tokens"]["id_token"], expiring);
  ASSERT_TRUE(codex_bearer_token(token.endpoint()).ok());
  EXPECT_EQ(token.calls.load(), 2);

  // A refused renewal keeps the old token while there is one.
  token.status = 400;
  token.answer = Json{{"error", "invalid_grant"}};
  write(auth_json("at-old", expiring, "rt-1"));
  // The refusal is not passed on, because the id token still has a few seconds and the access
  // token may well work. The file is left as it was.
  auto kept = codex_bearer_token(token.endpoint());
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept->token, "at-old");
  EXPECT_EQ(Json::parse(brinvel::testing::read_text(file()))["tokens"]["access_token"], "at-old");

  // Without one, the renewal's failure is the answer.
  write(auth_json("", expiring, "rt-1"));
  auto failed = codex_bearer_token(token.endpoint());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text().shown(words_for_test()), "刷新返回 400: {\"error\":\"invalid_grant\"}");
  // A long answer is cut at its 200th character, never inside one.
  std::string wide;
  for (int i = 0; i < 300; ++i) wide += "界";
  token.answer = Json{{"error", wide}};
  std::string head = "{\"error\":\"";
  for (int i = 0; i < 190; ++i) head += "界";
  // The limit counts characters, not bytes. The opening {"error":" takes 10 of the 200, which
  // leaves room for 190 of the wide ones at three bytes each, so 580 bytes are shown.
  EXPECT_EQ(codex_bearer_token(token.endpoint()).error().text().shown(words_for_test()), "刷新返回 400: " + head);
  token.status = 200;
  token.answer = Json{{"token_type", "bearer"}};
  EXPECT_EQ(codex_bearer_token(token.endpoint()).error().text().shown(words_for_test()), "刷新响应缺 access_token");
  // A null answer makes the endpoint send plain text with status 200, which has to be told apart
  // from valid JSON that lacks the token.
  token.answer = Json();
  EXPECT_EQ(codex_bearer_token(token.endpoint()).error().text().shown(words_for_test()).rfind("刷新响应非 JSON: ", 0), 0u);
}

TEST(CodexLoginRefresh, UtcStampsUseANumericOffsetAndOnlyNeededFractionDigits) {
  using namespace std::chrono;
  system_clock::time_point t{seconds{1767225600}};  // 2026-01-01T00:00:00Z
  EXPECT_EQ(rfc3339_utc(t), "2026-01-01T00:00:00+00:00");
  // Half a second is written as ".5" without trailing zeros, and the whole second above has no
  // point at all. In the next line the zeros in front are kept, since 123456 nanoseconds are
  // 0.000123456 seconds.
  EXPECT_EQ(rfc3339_utc(t + milliseconds(500)), "2026-01-01T00:00:00.5+00:00");
  EXPECT_EQ(rfc3339_utc(t + nanoseconds(123456)), "2026-01-01T00:00:00.000123456+00:00");
}

}  // namespace
}  // namespace brinvel::proxies
