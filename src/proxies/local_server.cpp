/*
 * Handles the agent-facing half of a proxy: a mutex-guarded slot for one running server, a path
 * dispatcher, size-capped body collectors, and the writer that batches translated events. A live
 * answer is opened by begin or open and then written by flush calls, the last of which stamps the
 * end time that cancelled measures its grace period from. A failed write and a client that hung up
 * set the same flag, left, which the owner of the answer reads once the upstream call has
 * returned.
 */
#include "proxies/local_server.h"

#include <fmt/format.h>

#include "base/casefold.h"
#include "base/log.h"
#include "proxies/anthropic_common.h"

namespace brinvel::proxies {

const http_server::Headers& event_stream_headers() {
  static const http_server::Headers headers = {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}};
  return headers;
}

bool is_event_stream(const std::optional<std::string>& type) {
  if (!type) return false;
  const std::string t = text::fold_ascii(trim_ws(*type));
  return t.find("text/event-stream") != std::string::npos;
}

void keep_error_body(std::string& body, std::string_view piece) {
  // The size test comes first so that the subtraction cannot wrap below zero. The piece that
  // crosses the cap is cut: with 65,000 bytes held, only 536 more are taken.
  if (body.size() < kErrorBodyBytes) body.append(piece.substr(0, kErrorBodyBytes - body.size()));
}

bool keep_whole_body(std::string& body, std::string_view piece) {
  if (body.size() + piece.size() > kWholeBodyBytes) return false;
  body.append(piece);
  return true;
}

bool LiveAnswer::flush(bool last) {
  // Once the last write is out, further flushes report success without touching the responder, so
  // reading the rest of the upstream body can go on.
  if (ended()) return true;
  bool written = true;
  if (head_held_) {
    // Cleared before the write so that the head is sent once only.
    head_held_ = false;
    if (extra_.empty()) {
      written = w_.begin_stream_with(200, event_stream_headers(), pending, last);
    } else {
      auto headers = event_stream_headers();
      headers.insert(headers.end(), extra_.begin(), extra_.end());
      written = w_.begin_stream_with(200, headers, pending, last);
    }
  } else if (last) {
    // Called even with nothing pending, because the stream still has to be closed.
    written = w_.write_last(pending);
  } else if (!pending.empty()) {
    written = w_.write(pending);
  }
  if (!written) {
    left = true;
    return false;
  }
  pending.clear();
  if (last) ended_at_ = std::chrono::steady_clock::now();
  return true;
}

bool LiveAnswer::open(const http_server::Headers& extra) {
  auto headers = event_stream_headers();
  headers.insert(headers.end(), extra.begin(), extra.end());
  if (w_.begin_stream(200, headers)) return true;
  left = true;
  return false;
}

bool LiveAnswer::cancelled() {
  // After the end the client is no longer asked about: its hanging up is then normal and must not
  // set left.
  if (ended()) return std::chrono::steady_clock::now() - *ended_at_ > kGrace;
  if (w_.client_gone()) left = true;
  return left;
}

LocalServer::LocalServer(std::uint16_t port, const char* log_target, std::string title, std::string tag)
    : port_(port), log_target_(log_target), title_(std::move(title)), tag_(std::move(tag)) {}

LocalServer::~LocalServer() { stop(); }

std::uint16_t LocalServer::port() const {
  std::lock_guard lock(mu_);
  return server_ ? server_->port() : port_;
}

LocalServer::State LocalServer::state() const {
  std::lock_guard lock(mu_);
  return {server_ != nullptr, server_ ? server_->port() : port_};
}

Result<std::uint16_t> LocalServer::start(http_server::Handler handler, http_server::Admit admit) {
  std::lock_guard lock(mu_);
  // A second start keeps the running server; the handler and admit passed with it are dropped.
  if (server_) return server_->port();
  http_server::Options o;
  o.port = port_;
  o.admit = std::move(admit);
  auto server = http_server::Server::start(o, std::move(handler));
  if (!server.ok()) return err(fmt::format("{}绑定 127.0.0.1:{} 失败: ", title_, port_) + server.error().text());
  server_ = std::move(*server);
  const std::uint16_t bound = server_->port();
  log::info(log_target_, fmt::format("[{}] 已启动 127.0.0.1:{}", tag_, bound));
  return bound;
}

void LocalServer::stop() {
  // The server is moved out under the lock but stopped outside it, so port() and state() do not
  // wait for the shutdown.
  std::unique_ptr<http_server::Server> server;
  {
    std::lock_guard lock(mu_);
    server = std::move(server_);
  }
  if (!server) return;
  const std::uint16_t bound = server->port();
  server->stop();
  log::info(log_target_, fmt::format("[{}] 已停止 127.0.0.1:{}", tag_, bound));
}

void route(const http_server::Request& req, http_server::Responder& w, std::initializer_list<Route> routes) {
  // Answered before the table is searched, so a listed "/health" would not be reached.
  if (req.path == "/health") {
    if (req.method != "GET") return w.reply(405, "", "");
    return w.reply(200, "text/plain; charset=utf-8", "ok");
  }
  for (const auto& r : routes) {
    if (req.path != r.path) continue;
    // The first entry with this path settles the request, so a path cannot be listed twice with
    // different methods.
    if (req.method != r.method) return w.reply(405, "", "");
    return r.answer();
  }
  w.reply(404, "", "");
}

}  // namespace brinvel::proxies
