// The HTTP client against what people, files, settings and imports may hand
// it: any URL scheme, header values with line breaks, endless answers.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>

#include "base/http.h"
#include "base/http_server.h"
#include "base/transfer_words.h"
#include "base/testing.h"

namespace brinvel {
namespace {

using http_server::Request;
using http_server::Responder;

// Drives http::send and http::stream against loopback servers, and checks the credential and
// curl-sentence helpers from tables without a connection. Two tests aim requests at a Recorder,
// whose handler appends what arrives to seen under mu, so a request the client refused shows by
// its absence there. The handler captures this, so a Recorder must stay where it was built; server
// is declared last and is therefore destroyed before the list and mutex the handler uses. The
// body-limit test runs its own server and counts bytes written instead.
struct Recorder {
  std::mutex mu;
  std::vector<Request> seen;
  std::unique_ptr<http_server::Server> server;
  Recorder() {
    auto s = http_server::Server::start({}, [this](const Request& r, Responder& w) {
      {
        // The append comes before the reply, so once a client holds its answer the request is
        // already in seen; the inner block drops the lock before the reply is written.
        std::lock_guard lock(mu);
        seen.push_back(r);
      }
      w.reply(200, "text/plain", "served");
    });
    EXPECT_TRUE(s.ok());
    server = std::move(*s);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server->port()) + "/x"; }
  std::size_t count() {
    std::lock_guard lock(mu);
    return seen.size();
  }
};

TEST(HttpClient, OnlyHttpAndHttpsAreFetchedAndNoOtherSchemeReadsAnything) {
  Recorder rec;
  testing::TempDir dir;
  const std::string secret_file = (dir / "secret.txt").string();
  // The temporary stream closes at the end of this statement, so the text is in the file before
  // the first case runs.
  std::ofstream(secret_file) << "local secret";
  const std::string port_url = rec.url();
  struct Case {
    std::string url;
    bool sent;
  } cases[] = {
      {port_url, true},
      {"HTTP" + port_url.substr(4), true},
      {"file://" + secret_file, false},
      {"FILE://" + secret_file, false},
      {"file:" + secret_file, false},
      {secret_file, false},
      {"ftp://127.0.0.1:1/", false},
      {"dict://127.0.0.1:1/", false},
      {"gopher://127.0.0.1:1/", false},
      {"scp://127.0.0.1/etc/hostname", false},
      {"ldap://127.0.0.1/", false},
      {"telnet://127.0.0.1:1", false},
      {"", false},
  };
  for (const auto& c : cases) {
    http::Request req;
    req.url = c.url;
    auto r = http::send(req);
    EXPECT_EQ(r.ok(), c.sent) << c.url;
    if (r.ok()) {
      EXPECT_EQ(r->body, "served");
      // Skipping the streaming half keeps it at one request per accepted address, which the count
      // of 2 after the loop relies on.
      continue;
    }
    EXPECT_NE(r.error().message.shown(words_for_test()).find("只抓取 http:// 与 https:// 地址，"), std::string::npos)
        << r.error().message;
    EXPECT_EQ(r.error().message.shown(words_for_test()).find("local secret"), std::string::npos);
    http::StreamRequest sreq;
    sreq.url = c.url;
    std::string body;
    // The body callback returns true to keep going, so whatever a wrongly accepted scheme
    // delivered would be collected and fail the emptiness check.
    auto s = http::stream(sreq, {.on_head = {}, .on_body = [&](std::string_view p) { body += p; return true; },
                                 .cancelled = {}});
    EXPECT_FALSE(s.ok()) << c.url;
    EXPECT_TRUE(body.empty());
  }
  EXPECT_EQ(rec.count(), 2u);
}

TEST(HttpClient, HeaderNamesAndValuesWithLineBreaksAreRefusedBeforeAnythingIsSent) {
  Recorder rec;
  using Headers = std::vector<std::pair<std::string, std::string>>;
  // The flag is the expected outcome for both send and stream. The NUL row passes its length, 4,
  // because a plain literal would end at "sk" and become a valid value. The last row puts the bad
  // header second, so checking only the first is not enough.
  struct Case {
    std::string what;
    Headers headers;
    bool sent;
  } cases[] = {
      {"plain key", {{"Authorization", "Bearer sk-plain"}}, true},
      {"blanks inside", {{"X-Note", "a b\tc"}}, true},
      {"CRLF then a header", {{"Authorization", "Bearer sk\r\nX-Injected: 1"}}, false},
      {"LF alone", {{"x-api-key", "sk\nX-Injected: 1"}}, false},
      {"CR alone", {{"x-api-key", "sk\rX-Injected: 1"}}, false},
      {"NUL", {{"x-api-key", std::string("sk\0X", 4)}}, false},
      {"line break in the name", {{"X-A\r\nX-Injected", "1"}}, false},
      {"colon in the name", {{"X-A: X-Injected", "1"}}, false},
      {"empty name", {{"", "1"}}, false},
      {"second header bad", {{"X-Ok", "1"}, {"X-Bad", "2\r\n\r\nGET / HTTP/1.1"}}, false},
  };
  for (const auto& c : cases) {
    http::Request req;
    req.url = rec.url();
    req.headers = c.headers;
    auto r = http::send(req);
    EXPECT_EQ(r.ok(), c.sent) << c.what;
    if (!r.ok()) {
      EXPECT_EQ(r.error().kind, http::FailureKind::Send) << c.what;
    }
    http::StreamRequest sreq;
    sreq.url = rec.url();
    sreq.headers = c.headers;
    EXPECT_EQ(http::stream(sreq, {}).ok(), c.sent) << c.what;
  }
  // The list is read directly here, so the lock is taken by hand; calling rec.count() while
  // holding it would lock the same non-recursive mutex twice.
  std::lock_guard lock(rec.mu);
  // Two accepted rows, each sent once by send and once by stream, give 4; a refused row that got
  // through would raise it.
  EXPECT_EQ(rec.seen.size(), 4u);
  for (const auto& r : rec.seen) EXPECT_FALSE(r.header("X-Injected")) << r.target;
}

TEST(HttpClient, AnEndlessAnswerStopsAtTheBodyLimitWithAClearFailure) {
  // Shared between the handler and the test, hence atomic, and declared before the server so that
  // it is destroyed after it.
  std::atomic<std::size_t> written{0};
  auto s = http_server::Server::start({}, [&](const Request& r, Responder& w) {
    // Exactly 1000 bytes, so the limits 1000 and 999 sit on both sides of the boundary: a body
    // equal to the limit arrives whole, and one byte over it fails.
    if (r.path == "/short") return w.reply(200, "text/plain", std::string(1000, 'a'));
    w.begin_stream(200, {{"Content-Type", "application/octet-stream"}});
    // Pieces of 64 KiB go out until a write fails, which is how this handler learns that the
    // client hung up; the 1 GiB cap ends the loop if that never happens.
    const std::string piece(64 * 1024, 'x');
    while (written < (std::size_t{1} << 30) && w.write(piece)) written += piece.size();
  });
  ASSERT_TRUE(s.ok());
  const std::string base = "http://127.0.0.1:" + std::to_string((*s)->port());
  struct Case {
    std::string path;
    std::size_t limit;
    bool whole;
  } cases[] = {{"/endless", 1024 * 1024, false}, {"/endless", http::kDefaultBodyLimit, false}, {"/short", 1000, true},
               {"/short", 999, false}};
  for (const auto& c : cases) {
    // Restarted for each case because the bound below compares it with that case's limit alone.
    // The extra 16 MiB there allows for data the server has written but the client has not read.
    written = 0;
    http::Request req;
    req.url = base + c.path;
    req.body_limit = c.limit;
    auto r = http::send(req);
    EXPECT_EQ(r.ok(), c.whole) << c.path << " " << c.limit;
    if (r.ok()) continue;
    // The limit is worded in MiB when it is a whole number of them and in bytes otherwise: 1048576
    // gives "1 MiB", 999 gives "999 bytes".
    EXPECT_EQ(r.error().message.shown(words_for_test()),
              "the answer body is larger than " + (c.limit % (1024 * 1024) ? std::to_string(c.limit) + " bytes"
                                                                           : std::to_string(c.limit >> 20) + " MiB"));
    // The server was stopped near the limit, not after a gigabyte.
    EXPECT_LT(written.load(), c.limit + 16 * 1024 * 1024);
  }
  EXPECT_EQ(http::kDefaultBodyLimit, 16u * 1024 * 1024);
}

TEST(HttpClient, CredentialsGoOverHttpsOrToThisMachineOnly) {
  // Plain http passes only when the host itself is a loopback address or localhost.
  // 127.0.0.1.collector.invalid merely begins like one, so a prefix match would wrongly allow it.
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://api.example.invalid/v1", true},
      {"HTTPS://api.example.invalid", true},
      {"http://127.0.0.1:8080/billing", true},
      {"http://localhost/x", true},
      {"http://[::1]:9/x", true},
      {"http://api.example.invalid/v1", false},
      {"http://127.0.0.1.collector.invalid/x", false},
      {"http://localhost.collector.invalid/x", false},
      {"http://user:pw@collector.invalid/x", false},
      {"ftp://127.0.0.1/x", false},
      {"file:///etc/passwd", false},
      {"not a url", false},
  };
  for (const auto& c : cases) {
    auto refused = http::refuse_credential_url(c.url);
    // An empty result means the address is allowed, hence the negation.
    EXPECT_EQ(!refused, c.allowed) << c.url;
    if (refused) {
      const std::string& words = refused->shown(words_for_test());
      // The user:pw row is refused, and its password must not be repeated in the message.
      EXPECT_EQ(words.find("pw@"), std::string::npos) << words;
      // The program's own words, which the interface words in its language.
      EXPECT_EQ(words.rfind("凭据只经 https 发送", 0), 0u) << words;
    }
  }
}

}  // namespace
}  // namespace brinvel

namespace brinvel {
namespace {

// curl's sentences as another program built on libcurl passes them on (its
// error buffer under OpenSSL or GnuTLS, curl_easy_strerror's), read back to
// the failure's code and said in the program's own words for that code: the
// words a failed request of its own shows.
TEST(HttpClient, CurlsSentencesReadAsTheProgramsOwnWordsForTheirCode) {
  const std::string url = "https://git.example.invalid:8443/r.git/";
  struct Row {
    const char* said;
    // Empty when the sentence is not recognised. The status must be a number: 403 is read, while
    // "40x" and a missing one give nothing.
    std::optional<std::string> words;
  } rows[] = {
      {"Could not resolve host: git.example.invalid", "无法解析主机名: git.example.invalid"},
      {"Failed to connect to git.example.invalid port 8443 after 3 ms: Couldn't connect to server",
       "无法连接到 git.example.invalid 的端口 8443（连接被拒绝或不可达）"},
      {"Failed to connect to git.example.invalid port 8443: Connection refused",
       "无法连接到 git.example.invalid 的端口 8443（连接被拒绝或不可达）"},
      // A proxy between: curl names the host it could not reach, which the address does not show.
      {"Failed to connect to 10.0.0.1 port 3128 after 0 ms: Couldn't connect to server", "无法连接到 10.0.0.1 的端口 3128（连接被拒绝或不可达）"},
      {"Could not resolve proxy: proxy.example.invalid", "无法解析代理服务器的主机名: proxy.example.invalid"},
      {"Couldn't connect to server", "无法连接到 git.example.invalid（连接被拒绝或不可达）"},
      {"Failed to connect to ", "无法连接到 git.example.invalid（连接被拒绝或不可达）"},
      {"Operation timed out after 3001 milliseconds with 0 out of 0 bytes received", "连接 git.example.invalid 超时"},
      {"Connection timed out after 10000 milliseconds", "连接 git.example.invalid 超时"},
      {"Operation too slow. Less than 1 bytes/sec transferred the last 1 seconds", "连接 git.example.invalid 超时"},
      {"SSL certificate problem: self-signed certificate", "服务器 git.example.invalid 的证书未通过验证"},
      {"server certificate verification failed. CAfile: /etc/ssl/certs/ca-certificates.crt CRLfile: none",
       "服务器 git.example.invalid 的证书未通过验证"},
      {"gnutls_handshake() failed: An unexpected TLS packet was received.", "与 git.example.invalid 的 TLS 握手失败"},
      {"The requested URL returned error: 403", "服务器 git.example.invalid 拒绝了访问（HTTP 403）"},
      {"The requested URL returned error: 401", "服务器 git.example.invalid 拒绝了访问（HTTP 401）"},
      {"The requested URL returned error: 502", "服务器 git.example.invalid 答复了 HTTP 502，请求未成功"},
      {"Empty reply from server", "服务器 git.example.invalid 没有返回任何内容"},
      // Not curl's, or a status that is no number: left to the caller.
      {"The requested URL returned error: 40x", std::nullopt},
      {"The requested URL returned error: ", std::nullopt},
      {"repository not found", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(words_of(http::transfer_failure_said(row.said, url)), row.words) << row.said;
}

}  // namespace
}  // namespace brinvel
