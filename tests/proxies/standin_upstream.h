#pragma once
// The upstream stand-in of the proxy server tests: a loopback server that
// records every request that reached it and answers through `answer`, which
// each test sets (500 while none is set); and a plain call of a proxy.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/http.h"
#include "base/http_server.h"

namespace brinvel::proxies::testing {

struct StandinUpstream {
  using Request = http_server::Request;
  using Responder = http_server::Responder;
  std::mutex mu;
  std::vector<Request> seen;
  std::function<void(const Request&, Responder&)> answer;
  std::unique_ptr<http_server::Server> server;

  StandinUpstream() {
    auto s = http_server::Server::start({}, [this](const Request& r, Responder& w) {
      std::function<void(const Request&, Responder&)> a;
      {
        std::lock_guard lock(mu);
        seen.push_back(r);
        a = answer;
      }
      if (a) a(r, w);
      else w.reply(500, "text/plain", "no answer set");
    });
    EXPECT_TRUE(s.ok());
    server = std::move(*s);
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(server->port()); }
  std::string base() const { return origin() + "/v1"; }
  Request last() {
    std::lock_guard lock(mu);
    return seen.back();
  }
  std::size_t count() {
    std::lock_guard lock(mu);
    return seen.size();
  }
};

// One whole request to 127.0.0.1:PORT; a transport failure fails the test.
inline http::Response call_proxy(std::uint16_t port, const std::string& method, const std::string& path,
                                 const std::string& body = "",
                                 std::vector<std::pair<std::string, std::string>> headers = {}) {
  http::Request r;
  r.method = method;
  r.url = "http://127.0.0.1:" + std::to_string(port) + path;
  r.headers = std::move(headers);
  if (method == "POST") r.body = body;
  auto a = http::send(r);
  EXPECT_TRUE(a.ok()) << (a.ok() ? "" : a.error().message);
  return a.ok() ? *a : http::Response{};
}

}  // namespace brinvel::proxies::testing
