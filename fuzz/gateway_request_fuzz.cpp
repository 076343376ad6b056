// libFuzzer target for what the phone gateway reads of a request before it
// serves it: the input is a request head ("METHOD TARGET", header lines, a
// blank line) and its body. Routing gives a route of the asked method or the
// methods the path takes, a terminal id only as a plain u32, the query's
// members and the presented token as written; a body is refused with 415,
// 400 or 422 and a text, or gives each route exactly its required members;
// an upload's stored name fits the file system and stays in its folder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/http_server.h"
#include "base/json.h"
#include "base/text.h"
#include "gateway/requests.h"
#include "gateway/uploads.h"
#include "sessions/records.h"

using namespace brinvel;
using gateway::RouteId;

namespace {

constexpr std::string_view kPrefix = "/api/v1";

// The request the input spells; header lines without a colon are dropped,
// as the server core refuses them before the gateway sees them.
http_server::Request read_request(std::string_view in) {
  http_server::Request r;
  auto end = in.find("\n\n");
  std::size_t skip = 2;
  if (auto crlf = in.find("\r\n\r\n"); crlf != std::string_view::npos && crlf < end) {
    end = crlf;
    skip = 4;
  }
  std::string_view head = in.substr(0, end);
  if (end != std::string_view::npos) r.body = std::string(in.substr(end + skip));
  bool first = true;
  for (auto line : text::split(head, '\n')) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (first) {
      first = false;
      auto sp = line.find(' ');
      r.method = std::string(line.substr(0, sp));
      if (sp == std::string_view::npos) continue;
      auto target = line.substr(sp + 1);
      target = target.substr(0, target.find(' '));
      r.target = std::string(target);
      r.path = std::string(target.substr(0, target.find('?')));
      continue;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(text::trim(line.substr(colon + 1))));
  }
  return r;
}

void check_routing(const http_server::Request& r) {
  if (!text::starts_with(r.path, kPrefix)) return;
  auto found = gateway::find_routes(std::string_view(r.path).substr(kPrefix.size()));
  std::string allow;
  const std::string method = r.method == "HEAD" ? "GET" : r.method;
  const auto* route = gateway::choose_route(found, method, allow);
  if (found.routes.empty()) {
    if (route || !allow.empty()) std::abort();
    return;
  }
  if (allow.empty()) std::abort();
  if (route && route->method != method) std::abort();
  for (const auto* candidate : found.routes)
    if (!route && candidate->method == method) std::abort();  // the path takes the method, yet none was chosen
  auto listed = text::split(allow, ',');
  for (std::size_t i = 0; i < listed.size(); ++i)
    for (std::size_t j = i + 1; j < listed.size(); ++j)
      if (listed[i] == listed[j]) std::abort();  // a method said twice
  const bool has_id = route && std::string_view(route->path).find(":id") != std::string_view::npos;
  if (has_id && (found.id.empty() || found.id.find('/') != std::string::npos)) std::abort();
  if (auto id = gateway::parse_pty_id(found.id)) {
    // Only digits, read as written (leading zeros aside).
    std::string digits = found.id;
    digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size() - 1));
    if (std::to_string(*id) != digits) std::abort();
  }
}

void check_query_and_token(const http_server::Request& r) {
  for (const char* name : {"q", "max", "tool", "workspace", "path", "token"}) {
    auto v = gateway::query_member(r.target, name);
    if (v && r.target.find('?') == std::string::npos) std::abort();
  }
  auto header_only = gateway::presented_token(r, false);
  auto with_query = gateway::presented_token(r, true);
  if (header_only && with_query != header_only) std::abort();  // the header wins
  if (header_only != gateway::bearer_of(r)) std::abort();
  (void)gateway::over_usual_limit(r);
}

void check_body(const http_server::Request& r) {
  auto body = gateway::json_body(r);
  if (!body.ok()) {
    const auto& e = body.error();
    if ((e.status != 415 && e.status != 400) || e.text.shown(words_for_test()).empty()) std::abort();
    return;
  }
  struct Shape {
    RouteId route;
    std::size_t texts;
  };
  static constexpr Shape kShapes[] = {
      {RouteId::PairConfirm, 2}, {RouteId::PairQrConfirm, 2}, {RouteId::PtyPrompt, 1},     {RouteId::PtyKey, 1},
      {RouteId::SessionPrompt, 1}, {RouteId::ApiProfileSwitch, 1}, {RouteId::FsMkdir, 2}, {RouteId::Upload, 3},
      {RouteId::Transcribe, 2},  {RouteId::Ping, 0},
  };
  for (const auto& s : kShapes) {
    auto in = gateway::phone_members(s.route, body.value());
    if (!in.ok()) {
      if (in.error().status != 422 || in.error().text.shown(words_for_test()).empty() || s.texts == 0) std::abort();
      continue;
    }
    if (in.value().texts.size() != s.texts) std::abort();
    if (s.route == RouteId::Upload) {
      // As the upload route names the file: a prefix of 25 bytes, then the cleaned name.
      const std::string stored = gateway::clean_upload_file_name(in.value().texts[0], 255 - 25);
      if (stored.empty() || stored.size() > 255 - 25 || stored.find('/') != std::string::npos ||
          stored.find('\0') != std::string::npos || !text::is_valid_utf8(stored))
        std::abort();
    }
  }
  (void)decode<sessions::CreateSessionInput>(body.value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto r = read_request(std::string_view(reinterpret_cast<const char*>(data), size));
  check_routing(r);
  check_query_and_token(r);
  check_body(r);
  return 0;
}
