// How a route's handler reads the request's JSON body and its members, and
// the replies every route shares.
#include "gateway/running.h"

namespace brinvel::gateway {
// The plain-text body of a refused request.
struct PlainRefusal;
}  // namespace brinvel::gateway

namespace brinvel {

// A refused body is answered in plain text, so the failure's words are the
// reply's bytes as they are: this is the one place they are written there.
template <>
struct FailureSink<gateway::PlainRefusal> {
  static void reply(http_server::Responder& w, const http_server::Headers& headers, int status,
                    const FailureText& words) {
    w.reply(status, gateway::kPlain, words.shown(FailureText::Key()), headers);
  }
};

}  // namespace brinvel

namespace brinvel::gateway {

namespace hs = http_server;

hs::Headers cors_headers() {
  return {{"access-control-allow-origin", "*"},
          {"access-control-allow-methods", "*"},
          {"access-control-allow-headers", "*"},
          {"vary", "origin, access-control-request-method, access-control-request-headers"}};
}

Json error_body(const FailureText& text) {
  Json j = Json::object();
  j["error"] = text;
  return j;
}

// A JSON body of the request, or the refusal already sent.
std::optional<Json> Gateway::Running::body_json(const hs::Request& r, hs::Responder& w, const hs::Headers& headers) {
  auto parsed = json_body(r);
  if (!parsed.ok()) {
    refuse_body(w, headers, parsed.error());
    return std::nullopt;
  }
  return std::move(parsed.value());
}

// The members of the route's JSON body, or the refusal already sent.
std::optional<PhoneMembers> Gateway::Running::members(const hs::Request& r, hs::Responder& w,
                                                      const hs::Headers& headers, RouteId route) {
  auto body = body_json(r, w, headers);
  if (!body) return std::nullopt;
  auto in = phone_members(route, *body);
  if (!in.ok()) {
    refuse_body(w, headers, in.error());
    return std::nullopt;
  }
  return std::move(in.value());
}

std::optional<QueryMembers> Gateway::Running::queried(const hs::Request& r, hs::Responder& w,
                                                      const hs::Headers& headers, RouteId route) {
  auto in = query_members(route, r.target);
  if (!in.ok()) {
    refuse_body(w, headers, in.error());
    return std::nullopt;
  }
  return std::move(in.value());
}

void Gateway::Running::refuse_body(hs::Responder& w, const hs::Headers& headers, const BodyRefusal& refusal) {
  FailureSink<PlainRefusal>::reply(w, headers, refusal.status, refusal.text);
}

void Gateway::Running::answer(hs::Responder& w, const hs::Headers& headers, const Answer& a) {
  w.reply(a.status, kJson, a.body.dump(), headers);
}

}  // namespace brinvel::gateway
