// A WebDAV server that never ends its answer: the download stops at the
// client's bound with a clear error instead of taking the program's memory.
#include <gtest/gtest.h>

#include <atomic>

#include "base/http.h"
#include "base/http_server.h"
#include "sync/webdav.h"

namespace brinvel::sync {
namespace {

TEST(WebDavLimits, AnEndlessDownloadStopsAtTheBoundWithAClearError) {
  std::atomic<std::size_t> written{0};
  std::atomic<int> asked{0};
  auto server = http_server::Server::start({}, [&](const http_server::Request& r, http_server::Responder& w) {
    ++asked;
    if (r.method != "GET") return w.reply(207, "application/xml", "<multistatus/>");
    w.begin_stream(200, {{"Content-Type", "application/json"}});
    const std::string piece(256 * 1024, ' ');
    while (written < (std::size_t{1} << 30) && w.write(piece)) written += piece.size();
  });
  ASSERT_TRUE(server.ok());
  WebDavClient client;
  client.base_url = "http://127.0.0.1:" + std::to_string((*server)->port()) + "/dav";
  client.authorization = "Basic dTpw";
  auto r = webdav_download_sync_file(client);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text().shown(words_for_test()).find("the answer body is larger than 16 MiB"), std::string::npos) << r.error().text().shown(words_for_test());
  EXPECT_LT(written.load(), http::kDefaultBodyLimit + 16 * 1024 * 1024);
  EXPECT_EQ(asked.load(), 1);
}

}  // namespace
}  // namespace brinvel::sync
