#pragma once
// What one start of the gateway shares between its connections, and what its
// route handlers answer with. The server (server.cpp) starts and stops it,
// admits a request on its head (admission.cpp) and runs the route the table
// names; each resource's handlers (routes_*.cpp) read their bodies through
// body_decoding.cpp.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/http_server.h"
#include "base/json.h"
#include "gateway/failure_tracker.h"
#include "gateway/phone_routes.h"
#include "gateway/requests.h"
#include "gateway/server.h"
#include "gateway/streams.h"
#include "gateway/terminals.h"

namespace brinvel::remote {
class RemoteShells;
}

namespace brinvel::gateway {

inline constexpr const char* kJson = "application/json";
inline constexpr const char* kPlain = "text/plain; charset=utf-8";

// Every reply of the gateway lets any origin in.
http_server::Headers cors_headers();
// {"error": text}: a failure's words or text of our own.
Json error_body(const FailureText& text);

struct Gateway::Running {
  GatewayDeps deps;
  std::optional<std::string> token;
  std::string base_path;
  std::string host;
  std::uint16_t port = 0;
  std::string prefix;  // base path + "/api/v1"
  FailureTracker tracker;
  StreamHub streams;
  std::unique_ptr<http_server::Server> server;

  Running(GatewayDeps d, FailureTracker::Clock clock) : deps(std::move(d)), tracker(std::move(clock)) {}

  const db::Database& db() const { return deps.storage->db; }
  template <class P>
  void emit(const shell::Event<P>& event, const std::type_identity_t<P>& payload) const {
    if (deps.emit) deps.emit(shell::SentEvent(event, payload));
  }
  void audit(AuditEntry e) const { remote_audit_write(db(), deps.emit, e); }
  // The paired device a request was admitted for (none: the static token).
  static std::optional<std::string> device_of(const http_server::Request& r);

  // ---- admission, on the head (admission.cpp) ---------------------------
  std::optional<http_server::Refusal> admit(http_server::Request& head);
  void lockout_event(const std::string& ip) const;

  // ---- routing (server.cpp) ----------------------------------------------
  void handle(const http_server::Request& r, http_server::Responder& out);

  // ---- body decoding and replies (body_decoding.cpp) ---------------------
  // A JSON body of the request, or the refusal already sent.
  std::optional<Json> body_json(const http_server::Request& r, http_server::Responder& w,
                                const http_server::Headers& headers);
  // The members of the route's JSON body, or the refusal already sent.
  std::optional<PhoneMembers> members(const http_server::Request& r, http_server::Responder& w,
                                      const http_server::Headers& headers, RouteId route);
  // The members of the route's query, or the refusal already sent.
  static std::optional<QueryMembers> queried(const http_server::Request& r, http_server::Responder& w,
                                             const http_server::Headers& headers, RouteId route);
  Terminals terminals() const { return Terminals(deps.backend, deps.remote); }
  PhoneCall call(const http_server::Request& r) const { return PhoneCall{db(), deps.emit, r.peer}; }
  std::shared_ptr<remote::RemoteShells> shells() const { return deps.shells ? deps.shells() : nullptr; }
  static void answer(http_server::Responder& w, const http_server::Headers& headers, const Answer& a);
  // A body refused, answered in plain text with its status.
  static void refuse_body(http_server::Responder& w, const http_server::Headers& headers, const BodyRefusal& refusal);

  // ---- pairing (routes_pairing.cpp) -----------------------------------
  void pair_confirm(const http_server::Request& r, http_server::Responder& w, const http_server::Headers& headers,
                    bool qr);
  void devices_me(const http_server::Request& r, http_server::Responder& w, const http_server::Headers& headers);

  // ---- sessions (routes_sessions.cpp) -----------------------------------
  void sessions_list(http_server::Responder& w, const http_server::Headers& headers);
  void sessions_search(const http_server::Request& r, http_server::Responder& w, const http_server::Headers& headers);
  void session_create(const http_server::Request& r, http_server::Responder& w, const http_server::Headers& headers);
  void session_get(http_server::Responder& w, const http_server::Headers& headers, const std::string& id);
  void session_favorite(http_server::Responder& w, const http_server::Headers& headers, const std::string& id);
  void session_delete(const http_server::Request& r, http_server::Responder& w, const http_server::Headers& headers,
                      const std::string& id);
  void session_prompt_route(const http_server::Request& r, http_server::Responder& w,
                            const http_server::Headers& headers, const std::string& id);

  // ---- terminals (routes_terminals.cpp) ---------------------------------
  void failed(const http_server::Request& r, http_server::Responder& w, const http_server::Headers& headers,
              std::uint32_t id, const std::string& action, const AppError& e, const char* missing_detail);
  void stream(const http_server::Request& r, http_server::Responder& w, const http_server::Headers& headers,
              std::uint32_t id);
  void prompt(const http_server::Request& r, http_server::Responder& w, const http_server::Headers& headers,
              std::uint32_t id);
  void simple_write(const http_server::Request& r, http_server::Responder& w, const http_server::Headers& headers,
                    std::uint32_t id, const char* action, const char* bytes, const char* reply_action);
  void kill(const http_server::Request& r, http_server::Responder& w, const http_server::Headers& headers,
            std::uint32_t id);
  void screen(const http_server::Request& r, http_server::Responder& w, const http_server::Headers& headers,
              std::uint32_t id);
  void key(const http_server::Request& r, http_server::Responder& w, const http_server::Headers& headers,
           std::uint32_t id);

  // ---- what the phone picks from (routes_catalogue.cpp) -----------------
  void api_profiles(const http_server::Request& r, http_server::Responder& w, const http_server::Headers& headers);
  void api_profile_switch(const http_server::Request& r, http_server::Responder& w,
                          const http_server::Headers& headers);
  void snippets(const http_server::Request& r, http_server::Responder& w, const http_server::Headers& headers);

  // ---- folders, uploads and speech (routes_files.cpp) -------------------
  void fs_mkdir_route(const http_server::Request& r, http_server::Responder& w, const http_server::Headers& headers);
  void upload_route(const http_server::Request& r, http_server::Responder& w, const http_server::Headers& headers);
  void transcribe_route(const http_server::Request& r, http_server::Responder& w, const http_server::Headers& headers);
};

// One request as its route's handler sees it: the gateway's state, the
// request, where the answer goes (a HEAD request's drops the body), the
// headers every reply carries, and the path's ":id" segment (on the terminal
// routes also as the terminal's number).
struct Exchange {
  Gateway::Running& run;
  const http_server::Request& r;
  http_server::Responder& w;
  const http_server::Headers& headers;
  const std::string& id;
  std::optional<std::uint32_t> pty;
};

// Each route's handler, defined beside its resource's other code
// (routes_<resource>.cpp).
#define BRINVEL_DECLARE_HANDLER(method, path, token, id, handler) void serve_##handler(Exchange& x);
BRINVEL_GATEWAY_ROUTES(BRINVEL_DECLARE_HANDLER)
#undef BRINVEL_DECLARE_HANDLER

}  // namespace brinvel::gateway
