#include "gateway/server.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "base/hash.h"
#include "base/http_server.h"
#include "base/log.h"
#include "base/casefold.h"
#include "base/text.h"
#include "base/uuid.h"
#include "database/api_profiles.h"
#include "database/settings.h"
#include "gateway/log_target.h"
#include "gateway/requests.h"
#include "gateway/streams.h"
#include "platform/paths.h"
#include "providers/registry.h"
#include "providers/store_common.h"
#include "providers/tool_store.h"
#include "remote/shell.h"
#include "sessions/analysis.h"
#include "sessions/records.h"
#include "sessions/remote.h"

namespace brinvel::gateway {

namespace {

namespace hs = http_server;
using namespace std::chrono_literals;

constexpr const char* kJson = "application/json";
constexpr const char* kPlain = "text/plain; charset=utf-8";
constexpr const char* kStaticPrincipal = "static";
constexpr const char* kDevicePrefix = "device:";

std::int64_t millis_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
}

hs::Headers cors_headers() {
  return {{"access-control-allow-origin", "*"},
          {"access-control-allow-methods", "*"},
          {"access-control-allow-headers", "*"},
          {"vary", "origin, access-control-request-method, access-control-request-headers"}};
}

// Answers a HEAD request as its GET would, without the body.
class HeadResponder final : public hs::Responder {
 public:
  explicit HeadResponder(hs::Responder& inner) : inner_(inner) {}
  void reply(int status, std::string_view content_type, std::string_view, const hs::Headers& extra) override {
    inner_.reply(status, content_type, "", extra);
  }
  bool begin_stream(int status, const hs::Headers& headers) override { return inner_.begin_stream(status, headers); }
  bool write(std::string_view) override { return !inner_.client_gone(); }
  void end() override { inner_.end(); }
  bool client_gone() override { return inner_.client_gone(); }
  bool answered() const override { return inner_.answered(); }

 private:
  hs::Responder& inner_;
};

Json error_body(const std::string& text) {
  Json j = Json::object();
  j["error"] = text;
  return j;
}

}  // namespace

// Everything one start of the gateway shares between its connections.
struct Gateway::Running {
  GatewayDeps deps;
  std::optional<std::string> token;
  std::string base_path;
  std::string host;
  std::uint16_t port = 0;
  std::string prefix;  // base path + "/api/v1"
  FailureTracker tracker;
  StreamHub streams;
  std::unique_ptr<hs::Server> server;

  Running(GatewayDeps d, FailureTracker::Clock clock) : deps(std::move(d)), tracker(std::move(clock)) {}

  const db::Database& db() const { return deps.storage->db; }
  void emit(const std::string& event, const Json& payload) const {
    if (deps.emit) deps.emit(event, payload);
  }
  void audit(AuditEntry e) const { remote_audit_write(db(), deps.emit, e); }

  static std::optional<std::string> device_of(const hs::Request& r) {
    if (text::starts_with(r.principal, kDevicePrefix)) return r.principal.substr(std::string_view(kDevicePrefix).size());
    return std::nullopt;
  }

  // ---- authentication, on the head -------------------------------------
  std::optional<hs::Refusal> admit(hs::Request& head) {
    if (head.method == "OPTIONS") return std::nullopt;
    if (!text::starts_with(head.path, prefix)) return std::nullopt;
    auto found = find_routes(std::string_view(head.path).substr(prefix.size()));
    if (found.routes.empty()) return std::nullopt;
    // Only the upload route takes a body past the usual limit (and only once
    // its token is good: a refusal comes before any body is read).
    if (found.routes.front()->id != RouteId::Upload && over_usual_limit(head))
      return hs::Refusal{413, kPlain, "Failed to buffer the request body: length limit exceeded", cors_headers()};
    if (!found.routes.front()->token) return std::nullopt;
    const std::string& ip = head.peer;
    if (auto lock = tracker.is_locked(ip); lock.locked) {
      log::warn(kLogTarget, "[remote-auth] " + ip + " 仍处于锁定中，剩余 " + std::to_string(lock.remaining_secs) + "s");
      return hs::Refusal{429, "", "", cors_headers()};
    }
    // A success clears no count: behind a shared address it would wipe a guesser's failures.
    auto presented = presented_token(head, found.routes.front()->id == RouteId::PtyStream);
    if (presented) {
      auto device = touch_active_device(db(), hash::sha256_hex(*presented));
      if (device.ok() && device.value()) {
        head.principal = kDevicePrefix + *device.value();
        return std::nullopt;
      }
      if (token) {
        // Spent across all addresses: the static token is not compared at all until the lock ends.
        if (auto spent = tracker.static_token_locked(); spent.locked) {
          log::warn(kLogTarget, "[remote-auth] 静态 token 全局失败预算已用尽，剩余 " + std::to_string(spent.remaining_secs) +
                                    "s 内不接受静态 token（" + ip + "）");
          return hs::Refusal{429, "", "", cors_headers()};
        }
        if (hash::constant_time_equal(*token, *presented)) {
          head.principal = kStaticPrincipal;
          return std::nullopt;
        }
      }
    }
    auto failure = tracker.record_failure(ip);
    if (failure.outcome == FailureTracker::Outcome::Counted) {
      auto n = std::to_string(failure.count);
      log::info(kLogTarget, "[remote-auth] " + ip + " 鉴权失败 (" + n + "/10)");
      audit({ip, "auth_failure", std::nullopt, "unauthorized", "累计失败 " + n + "/10", std::nullopt});
    } else if (failure.outcome == FailureTracker::Outcome::LockedNow) {
      log::warn(kLogTarget, "[remote-auth] " + ip + " 触发熔断，锁定 5 分钟");
      lockout_event(ip);
      audit({ip, "auth_lockout", std::nullopt, "locked", "失败 10 次，锁定 5 分钟", std::nullopt});
    }
    if (presented && token && tracker.record_token_failure().outcome == FailureTracker::Outcome::LockedNow) {
      log::warn(kLogTarget, "[remote-auth] 静态 token 在各地址累计失败 " + std::to_string(kStaticTokenFailureBudget) +
                                " 次，停用 " + std::to_string(kStaticTokenLockout.count() / 60) + " 分钟");
      audit({ip, "auth_token_lockout", std::nullopt, "locked",
             "静态 token 在各地址累计失败 " + std::to_string(kStaticTokenFailureBudget) + " 次，停用 " +
                 std::to_string(kStaticTokenLockout.count() / 60) + " 分钟",
             std::nullopt});
    }
    return hs::Refusal{401, "", "", cors_headers()};
  }

  void lockout_event(const std::string& ip) const {
    Json j = Json::object();
    j["ip"] = ip;
    j["lockout_seconds"] = kLockout.count();
    emit("remote:auth-lockout", j);
  }

  // ---- routing ---------------------------------------------------------
  void handle(const hs::Request& r, hs::Responder& out) {
    std::optional<HeadResponder> head_only;
    if (r.method == "HEAD") head_only.emplace(out);
    hs::Responder& w = head_only ? static_cast<hs::Responder&>(*head_only) : out;
    auto headers = cors_headers();
    auto json_reply = [&](int status, const Json& body) { w.reply(status, kJson, body.dump(), headers); };
    auto empty_reply = [&](int status) { w.reply(status, "", "", headers); };
    if (!text::starts_with(r.path, prefix)) return empty_reply(404);
    if (r.method == "OPTIONS") return empty_reply(200);
    auto found = find_routes(std::string_view(r.path).substr(prefix.size()));
    if (found.routes.empty()) return empty_reply(404);
    const std::string method = r.method == "HEAD" ? "GET" : r.method;
    std::string allow;
    const Route* route = choose_route(found, method, allow);
    if (!route) {
      headers.emplace_back("allow", allow);
      return empty_reply(405);
    }
    // A body sent without its length is judged once it is read.
    if (route->id != RouteId::Upload && r.body.size() > kUsualBodyLimit)
      return w.reply(413, kPlain, "Failed to buffer the request body: length limit exceeded", headers);
    // Terminal ids are numbers; session ids are the text of the segment.
    std::optional<std::uint32_t> id;
    if (text::starts_with(route->path, "/pty/")) {
      id = parse_pty_id(found.id);
      if (!id) return w.reply(400, kPlain, "Invalid URL: Cannot parse `" + found.id + "` to a `u32`", headers);
    }
    switch (route->id) {
      case RouteId::Ping: {
        Json j = Json::object();
        j["ok"] = true;
        j["version"] = platform::kVersion;
        j["service"] = "orvane-remote";
        return json_reply(200, j);
      }
      case RouteId::PairConfirm:
      case RouteId::PairQrConfirm:
        return pair_confirm(r, w, headers, route->id == RouteId::PairQrConfirm);
      case RouteId::DevicesMe:
        return devices_me(r, w, headers);
      case RouteId::PtyList:
        return json_reply(200, terminals().list());
      case RouteId::PtyStream:
        return stream(r, w, headers, *id);
      case RouteId::PtyPrompt:
        return prompt(r, w, headers, *id);
      case RouteId::PtyInterrupt:
        return simple_write(r, w, headers, *id, "interrupt_pty", "\x1b", "interrupt");
      case RouteId::PtyKill:
        return kill(r, w, headers, *id);
      case RouteId::PtyScreen:
        return screen(r, w, headers, *id);
      case RouteId::PtyKey:
        return key(r, w, headers, *id);
      case RouteId::SessionsList:
        return sessions_list(w, headers);
      case RouteId::SessionCreate:
        return session_create(r, w, headers);
      case RouteId::SessionSearch:
        return sessions_search(r, w, headers);
      case RouteId::SessionGet:
        return session_get(w, headers, found.id);
      case RouteId::SessionDelete:
        return session_delete(r, w, headers, found.id);
      case RouteId::SessionFavorite:
        return session_favorite(w, headers, found.id);
      case RouteId::ApiProfiles:
        return api_profiles(r, w, headers);
      case RouteId::Snippets:
        return snippets(r, w, headers);
      case RouteId::SessionMessages: {
        auto hosts = deps.remote_sessions ? deps.remote_sessions() : nullptr;
        return answer(w, headers, session_messages(db(), hosts.get(), found.id));
      }
      case RouteId::SessionActivate:
        return answer(w, headers, session_activate(call(r), found.id));
      case RouteId::SessionPrompt:
        return session_prompt_route(r, w, headers, found.id);
      case RouteId::SessionInterrupt:
        return answer(w, headers, session_interrupt(call(r), *deps.bridge, found.id, deps.interrupt_ack_timeout));
      case RouteId::ApiProfileSwitch:
        return api_profile_switch(r, w, headers);
      case RouteId::Providers: {
        auto registry = deps.registry ? deps.registry() : nullptr;
        auto tools = deps.tools ? deps.tools() : nullptr;
        return answer(w, headers, list_providers(call(r), registry.get(), tools.get()));
      }
      case RouteId::FsWorkspaces:
        return answer(w, headers, fs_workspaces(call(r), shells().get()));
      case RouteId::FsRecent:
        return answer(w, headers, fs_recent(call(r), query_member(r.target, "workspace")));
      case RouteId::FsList:
        return answer(w, headers,
                      fs_list(call(r), shells().get(), query_member(r.target, "workspace"), query_member(r.target, "path").value_or("")));
      case RouteId::FsMkdir:
        return fs_mkdir_route(r, w, headers);
      case RouteId::Upload:
        return upload_route(r, w, headers);
      case RouteId::Transcribe:
        return transcribe_route(r, w, headers);
      case RouteId::Later:
        return json_reply(501, error_body("not implemented"));
    }
  }

  Terminals terminals() const { return Terminals(deps.backend, deps.remote); }

  // A JSON body of the request, or the refusal already sent.
  std::optional<Json> body_json(const hs::Request& r, hs::Responder& w, const hs::Headers& headers) {
    auto parsed = json_body(r);
    if (!parsed.ok()) {
      w.reply(parsed.error().status, kPlain, parsed.error().text, headers);
      return std::nullopt;
    }
    return std::move(parsed.value());
  }

  // The members of the route's JSON body, or the refusal already sent.
  std::optional<PhoneMembers> members(const hs::Request& r, hs::Responder& w, const hs::Headers& headers,
                                      RouteId route) {
    auto body = body_json(r, w, headers);
    if (!body) return std::nullopt;
    auto in = phone_members(route, *body);
    if (!in.ok()) {
      w.reply(in.error().status, kPlain, in.error().text, headers);
      return std::nullopt;
    }
    return std::move(in.value());
  }

  // ---- routes answered by the owners of phone_routes -------------------------
  PhoneCall call(const hs::Request& r) const { return PhoneCall{db(), deps.emit, r.peer}; }
  std::shared_ptr<remote::RemoteShells> shells() const { return deps.shells ? deps.shells() : nullptr; }

  static void answer(hs::Responder& w, const hs::Headers& headers, const Answer& a) {
    w.reply(a.status, kJson, a.body.dump(), headers);
  }

  void session_prompt_route(const hs::Request& r, hs::Responder& w, const hs::Headers& headers, const std::string& id) {
    auto in = members(r, w, headers, RouteId::SessionPrompt);
    if (!in) return;
    answer(w, headers,
           session_prompt(call(r), *deps.bridge, id, in->texts[0], in->append_newline.value_or(true),
                          deps.prompt_ack_timeout));
  }

  void api_profile_switch(const hs::Request& r, hs::Responder& w, const hs::Headers& headers) {
    auto in = members(r, w, headers, RouteId::ApiProfileSwitch);
    if (!in) return;
    answer(w, headers, switch_api_profile(call(r), deps.switch_profile, in->texts[0], in->option));
  }

  void fs_mkdir_route(const hs::Request& r, hs::Responder& w, const hs::Headers& headers) {
    auto in = members(r, w, headers, RouteId::FsMkdir);
    if (!in) return;
    answer(w, headers, fs_mkdir(call(r), shells().get(), in->texts[0], in->texts[1], in->option));
  }

  void upload_route(const hs::Request& r, hs::Responder& w, const hs::Headers& headers) {
    auto in = members(r, w, headers, RouteId::Upload);
    if (!in) return;
    answer(w, headers, upload(call(r), deps.storage->data_dir, in->texts[0], in->texts[1], in->texts[2]));
  }

  void transcribe_route(const hs::Request& r, hs::Responder& w, const hs::Headers& headers) {
    auto in = members(r, w, headers, RouteId::Transcribe);
    if (!in) return;
    answer(w, headers, transcribe(call(r), in->texts[0], in->texts[1], in->option));
  }

  // ---- sessions ----------------------------------------------------------
  void sessions_list(hs::Responder& w, const hs::Headers& headers) {
    auto rows = sessions::db_list_sessions(db());
    if (!rows.ok()) return w.reply(500, kJson, error_body(rows.error().text()).dump(), headers);
    w.reply(200, kJson, Json(rows.value()).dump(), headers);
  }

  void sessions_search(const hs::Request& r, hs::Responder& w, const hs::Headers& headers) {
    Json results = Json::array();
    std::string q(text::trim(query_member(r.target, "q").value_or("")));
    if (!q.empty()) {
      std::uint64_t max = 50;
      if (auto m = query_member(r.target, "max"); m && !m->empty() && m->size() <= 20 &&
                                           m->find_first_not_of("0123456789") == std::string::npos) {
        try {
          max = std::min<std::uint64_t>(std::stoull(*m), 200);
        } catch (const std::out_of_range&) {
          max = 200;
        }
      }
      auto hits = sessions::search_sessions_content(q, max);
      if (!hits.ok()) return w.reply(500, kJson, error_body(hits.error().text()).dump(), headers);
      for (const auto& h : hits.value()) {
        Json j = Json::object();
        j["line_number"] = h.line_number;
        j["project"] = h.project;
        j["role"] = h.role;
        j["session_id"] = h.session_id;
        j["snippet"] = h.snippet;
        results.push_back(j);
      }
    }
    Json out = Json::object();
    out["results"] = results;
    w.reply(200, kJson, out.dump(), headers);
  }

  void session_create(const hs::Request& r, hs::Responder& w, const hs::Headers& headers) {
    auto body = body_json(r, w, headers);
    if (!body) return;
    auto decoded = decode<sessions::CreateSessionInput>(*body);
    if (!decoded.ok()) {
      auto refused = unfit_body(decoded.error().text());
      return w.reply(refused.status, kPlain, refused.text, headers);
    }
    auto in = std::move(decoded).value();
    auto refuse = [&](int status, const std::string& why) {
      audit({r.peer, "create_session", std::nullopt, "error", why, std::nullopt});
      w.reply(status, kJson, error_body(why).dump(), headers);
    };
    // The agent's session id later names its transcript file: one plain name only.
    if (in.claude_session_id && !providers::is_safe_session_id(*in.claude_session_id))
      return refuse(400, providers::unsafe_session_id_error(*in.claude_session_id).text());
    if (in.id) in.id = std::string(text::trim(*in.id));
    auto created = sessions::create_session(db(), in);
    if (!created.ok()) return refuse(500, created.error().text());
    const auto& s = created.value();
    emit("remote:session-created", Json(s.id));
    log::info(kLogTarget, "[remote] 新建会话 " + s.id + " title=" + Json(s.title).dump());
    audit({r.peer, "create_session", s.id, "ok", std::nullopt, std::nullopt});
    w.reply(200, kJson, Json(s).dump(), headers);
  }

  void session_get(hs::Responder& w, const hs::Headers& headers, const std::string& id) {
    auto row = sessions::db_get_session(db(), id);
    if (!row.ok()) return w.reply(500, kJson, error_body(row.error().text()).dump(), headers);
    if (!row.value()) return w.reply(404, kJson, error_body("session not found").dump(), headers);
    w.reply(200, kJson, Json(*row.value()).dump(), headers);
  }

  void session_favorite(hs::Responder& w, const hs::Headers& headers, const std::string& id) {
    auto now = sessions::db_toggle_session_favorite(db(), id);
    if (!now.ok()) return w.reply(500, kJson, error_body(now.error().text()).dump(), headers);
    Json j = Json::object();
    j["is_favorite"] = now.value();
    j["session_id"] = id;
    w.reply(200, kJson, j.dump(), headers);
  }

  // Moves the session to the trash; the row stays for the library's trash.
  void session_delete(const hs::Request& r, hs::Responder& w, const hs::Headers& headers, const std::string& id) {
    if (auto s = sessions::db_soft_delete_session(db(), id); !s.ok()) {
      audit({r.peer, "delete_session", id, "error", s.error().text(), std::nullopt});
      return w.reply(500, kJson, error_body(s.error().text()).dump(), headers);
    }
    log::info(kLogTarget, "[remote] 会话 " + id + " 已软删除（移入回收站）");
    audit({r.peer, "delete_session", id, "ok", std::nullopt, std::nullopt});
    Json j = Json::object();
    j["action"] = "deleted";
    j["session_id"] = id;
    w.reply(200, kJson, j.dump(), headers);
  }

  // ---- API profiles ------------------------------------------------------
  void api_profiles(const hs::Request& r, hs::Responder& w, const hs::Headers& headers) {
    auto tool = query_member(r.target, "tool");
    if (!tool) return w.reply(400, kPlain, "Failed to deserialize query string: missing field `tool`", headers);
    static constexpr std::string_view kTools[] = {"claude-code", "codex", "grok", "kimi-code", "gemini", "opencode"};
    if (std::find(std::begin(kTools), std::end(kTools), *tool) == std::end(kTools)) {
      audit({r.peer, "list_api_profiles", *tool, "error", "invalid tool", std::nullopt});
      return w.reply(400, kJson, error_body("tool 必须是 claude-code / codex / gemini / opencode").dump(), headers);
    }
    auto rows = db::list_local_api_profiles(db().conn, *tool);
    if (!rows.ok()) {
      audit({r.peer, "list_api_profiles", *tool, "error", rows.error().text(), std::nullopt});
      return w.reply(500, kJson, error_body(rows.error().text()).dump(), headers);
    }
    Json active = nullptr, list = Json::array();
    for (const auto& p : rows.value()) {
      if (p.is_active && active.is_null()) active = p.id;
      Json j = Json::object();
      j["apiKeyMasked"] = mask_api_key(p.api_key);  // the key itself never leaves the desktop
      j["authType"] = p.auth_type;
      j["baseUrl"] = p.base_url;
      j["id"] = p.id;
      j["isActive"] = p.is_active;
      j["model"] = p.model;
      j["name"] = p.name;
      j["provider"] = p.provider;
      list.push_back(j);
    }
    audit({r.peer, "list_api_profiles", *tool, "ok", "count=" + std::to_string(list.size()), std::nullopt});
    Json out = Json::object();
    out["active_id"] = active;
    out["profiles"] = list;
    out["tool"] = *tool;
    w.reply(200, kJson, out.dump(), headers);
  }

  // ---- snippets ----------------------------------------------------------
  void snippets(const hs::Request& r, hs::Responder& w, const hs::Headers& headers) {
    auto rows = sessions::db_list_snippets(db());
    if (!rows.ok()) {
      audit({r.peer, "list_snippets", std::nullopt, "error", rows.error().text(), std::nullopt});
      return w.reply(500, kJson, error_body(rows.error().text()).dump(), headers);
    }
    Json list = Json::array();
    for (const auto& sn : rows.value()) {
      Json j = Json::object();
      j["category"] = sn.category;
      j["content"] = sn.content;
      j["id"] = sn.id;
      j["isTemplate"] = sn.is_template;
      j["title"] = sn.title;
      j["useCount"] = sn.use_count;
      j["variables"] = sn.variables;
      list.push_back(j);
    }
    audit({r.peer, "list_snippets", std::nullopt, "ok", "count=" + std::to_string(list.size()), std::nullopt});
    Json out = Json::object();
    out["count"] = list.size();
    out["snippets"] = list;
    w.reply(200, kJson, out.dump(), headers);
  }

  // ---- pairing -----------------------------------------------------------
  void pair_confirm(const hs::Request& r, hs::Responder& w, const hs::Headers& headers, bool qr) {
    auto in = members(r, w, headers, qr ? RouteId::PairQrConfirm : RouteId::PairConfirm);
    if (!in) return;
    const std::string* secret = &in->texts[0];
    const std::string* name = &in->texts[1];
    const std::string& ip = r.peer;
    if (auto lock = tracker.is_locked(ip); lock.locked) {
      if (!qr)
        log::warn(kLogTarget, "[remote-pair] " + ip + " 处于锁定中，剩余 " + std::to_string(lock.remaining_secs) + "s");
      Json j = Json::object();
      j["error"] = "rate_limited";
      j["retry_after_secs"] = lock.remaining_secs;
      return w.reply(429, kJson, j.dump(), headers);
    }
    auto stored_name = device_name_of(*name);
    if (!stored_name)
      return w.reply(400, kJson, error_body(qr ? "invalid device_name" : "invalid device_name (空或超过 64 字符)").dump(),
                     headers);
    bool matched = qr ? deps.pairing->take_by_ticket(*secret) : deps.pairing->take_by_pin(*secret);
    if (!matched) {
      auto failure = tracker.record_failure(ip);
      if (failure.outcome == FailureTracker::Outcome::Counted && !qr) {
        audit({ip, "pair_failure", std::nullopt, "unauthorized",
               "PIN 错误（累计 " + std::to_string(failure.count) + "/10）", std::nullopt});
      } else if (failure.outcome == FailureTracker::Outcome::LockedNow) {
        if (!qr) log::warn(kLogTarget, "[remote-pair] " + ip + " 触发熔断（配对失败 10 次）");
        lockout_event(ip);
        audit({ip, qr ? "qr_lockout" : "pair_lockout", std::nullopt, "locked",
               qr ? "QR ticket 失败 10 次，锁定 5 分钟" : "配对 PIN 错误 10 次，锁定 5 分钟", std::nullopt});
      }
      return w.reply(401, kJson,
                     error_body(qr ? "ticket invalid or already used" : "invalid pin or no active pairing").dump(),
                     headers);
    }
    const std::string token_text = generate_device_token();
    const std::string device_id = uuid::new_v4();
    if (auto inserted = insert_paired_device(db(), device_id, *stored_name, hash::sha256_hex(token_text));
        !inserted.ok()) {
      if (!qr) log::error(kLogTarget, "[remote-pair] 写入 paired_devices 失败: " + inserted.error().text());
      return w.reply(500, kJson, error_body("DB error: " + inserted.error().text()).dump(), headers);
    }
    if (qr)
      log::info(kLogTarget, "[remote-pair] QR 配对成功 设备 " + device_id + " (" + *stored_name + ") from " + ip);
    else
      log::info(kLogTarget, "[remote-pair] 设备 " + device_id + " (" + *stored_name + ") 配对成功 from " + ip);
    audit({ip, qr ? "device_paired_qr" : "device_paired", device_id, "ok",
           (qr ? "QR 配对设备: " : "配对设备: ") + *stored_name, device_id});
    Json ev = Json::object();
    ev["device_id"] = device_id;
    ev["name"] = *stored_name;
    emit("remote:device-paired", ev);
    Json j = Json::object();
    j["device_id"] = device_id;
    j["device_name"] = *stored_name;
    j["token"] = token_text;
    w.reply(200, kJson, j.dump(), headers);
  }

  void devices_me(const hs::Request& r, hs::Responder& w, const hs::Headers& headers) {
    auto bearer = bearer_of(r);
    if (!bearer) return w.reply(401, kJson, error_body("missing bearer token").dump(), headers);
    auto found = find_active_device(db(), hash::sha256_hex(*bearer));
    if (!found.ok()) return w.reply(500, kJson, error_body(found.error().text()).dump(), headers);
    if (!found.value()) {
      Json j = Json::object();
      j["action"] = "noop";
      return w.reply(200, kJson, j.dump(), headers);
    }
    const std::string device_id = *found.value();
    if (auto rv = revoke_paired_device(db(), device_id); !rv.ok())
      return w.reply(500, kJson, error_body(rv.error().text()).dump(), headers);
    streams.close_device(device_id);
    log::info(kLogTarget, "[remote-pair] 设备 " + device_id + " 自助 revoke from " + r.peer);
    audit({r.peer, "self_revoke", device_id, "ok", "移动端清空配置触发", device_id});
    Json ev = Json::object();
    ev["device_id"] = device_id;
    emit("remote:device-revoked", ev);
    Json j = Json::object();
    j["action"] = "revoked";
    j["device_id"] = device_id;
    w.reply(200, kJson, j.dump(), headers);
  }

  // ---- terminals ---------------------------------------------------------
  // The failure reply of a write, kill or screen read, audited first. A
  // terminal that is gone is told by its error's code, whichever backend
  // (in process, the pty host, a host's terminal) answered and in its words.
  void failed(const hs::Request& r, hs::Responder& w, const hs::Headers& headers, std::uint32_t id,
              const std::string& action, const AppError& e, const char* missing_detail) {
    const bool gone = e.code() == pty_backend::kUnavailablePidCode;
    audit({r.peer, action, std::to_string(id), "error", gone ? std::string(missing_detail) : e.text(), device_of(r)});
    w.reply(gone ? 404 : 500, kJson, error_body(gone ? "pty not found" : e.text()).dump(), headers);
  }

  void stream(const hs::Request& r, hs::Responder& w, const hs::Headers& headers, std::uint32_t id) {
    auto lower = [](const std::optional<std::string>& v) { return text::fold_ascii(v.value_or("")); };
    if (r.method != "GET") return w.reply(405, kPlain, "Request method must be `GET`", headers);
    if (lower(r.header("connection")).find("upgrade") == std::string::npos)
      return w.reply(400, kPlain, "Connection header did not include 'upgrade'", headers);
    if (lower(r.header("upgrade")) != "websocket")
      return w.reply(400, kPlain, "`Upgrade` header did not include 'websocket'", headers);
    if (r.header("sec-websocket-version").value_or("") != "13")
      return w.reply(400, kPlain, "`Sec-WebSocket-Version` header did not include '13'", headers);
    if (!r.header("sec-websocket-key")) return w.reply(400, kPlain, "`Sec-WebSocket-Key` header missing", headers);
    auto rx = terminals().subscribe(id);
    if (!rx.ok())
      return w.reply(404, kJson,
                     error_body("pty " + std::to_string(id) + " not found: " + rx.error().text()).dump(), headers);
    if (streams.open_streams() >= StreamHub::kMaxStreams)
      return w.reply(503, kJson, error_body("too many open streams").dump(), headers);
    int fd = w.take_connection();
    if (fd < 0) return;
    streams.open(fd, r, std::move(rx.value()), id, device_of(r));
  }

  void prompt(const hs::Request& r, hs::Responder& w, const hs::Headers& headers, std::uint32_t id) {
    auto in = members(r, w, headers, RouteId::PtyPrompt);
    if (!in) return;
    const std::string* text_in = &in->texts[0];
    const bool append_newline = in->append_newline.value_or(true);
    const std::string gid = std::to_string(id);
    const auto& t = deps.timing;
    if (text_in->empty() && !append_newline) {
      audit({r.peer, "write_prompt", gid, "error", "text empty and append_newline=false", device_of(r)});
      return w.reply(400, kJson, error_body("text empty and append_newline=false → 无操作").dump(), headers);
    }
    // A terminal just started may not read its input yet.
    auto terms = terminals();
    if (auto age = terms.age(id); age.ok() && age.value().count() < t.cold_start_floor) {
      auto wait = t.cold_start_floor - age.value().count();
      log::info(kLogTarget, "[remote-prompt] pty " + gid + " 冷启动地板等待 " + std::to_string(wait) +
                                "ms（age=" + std::to_string(age.value().count()) + "ms）");
      std::this_thread::sleep_for(std::chrono::milliseconds(wait));
    }
    // Wait until the program in it has stopped printing (ready), at most the cap.
    if (auto rx = terms.subscribe(id); rx.ok()) {
      auto start = std::chrono::steady_clock::now();
      bool saw_output = false;
      for (;;) {
        auto elapsed = millis_since(start);
        if (elapsed >= t.ready_cap) {
          log::warn(kLogTarget,
                    "[remote-prompt] pty " + gid + " 等 ready 超过 " + std::to_string(t.ready_cap) + "ms 强制发送");
          break;
        }
        auto window = std::min(t.ready_cap - elapsed, t.idle_window);
        auto got = rx.value().recv(std::chrono::milliseconds(window));
        using K = decltype(got)::Kind;
        if (got.kind == K::Item) {
          saw_output = true;
          continue;
        }
        if (got.kind == K::Timeout)
          log::debug(kLogTarget,
                     "[remote-prompt] pty " + gid + " idle 判定 ready（" + std::to_string(window) + "ms 空闲）");
        break;
      }
      auto elapsed = millis_since(start);
      if (elapsed < t.ready_cap)
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(t.ready_cap - elapsed, t.settle_max)));
      if (saw_output)
        log::info(kLogTarget,
                  "[remote-prompt] pty " + gid + " 等 CLI ready 耗时 " + std::to_string(millis_since(start)) + "ms");
    }
    const std::string pasted = strip_paste_markers(*text_in);
    const auto bytes_written = pasted.size() + (append_newline ? 1 : 0);
    if (auto s = terms.write(id, "\x1b[200~" + pasted + "\x1b[201~"); !s.ok())
      return failed(r, w, headers, id, "write_prompt", s.error(), "pty not found");
    if (append_newline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(t.enter_pause));
      if (auto s = terms.write(id, "\r"); !s.ok())
        return failed(r, w, headers, id, "write_prompt", s.error(), "pty not found (CR phase)");
    }
    log::info(kLogTarget, "[remote-prompt] pty " + gid + " 写入 " + std::to_string(bytes_written) +
                              " 字节（append_newline=" + (append_newline ? "true" : "false") + "）");
    // The first 60 characters (code points) of the text.
    std::string preview;
    size_t chars = 0, at = 0;
    const std::string lossy = text::lossy_utf8(pasted);
    while (at < lossy.size() && chars < 60) {
      size_t len = 1;
      auto c = static_cast<unsigned char>(lossy[at]);
      if (c >= 0xF0) len = 4;
      else if (c >= 0xE0) len = 3;
      else if (c >= 0xC0) len = 2;
      preview += lossy.substr(at, len);
      at += len;
      ++chars;
    }
    const bool truncated = at < lossy.size();
    audit({r.peer, "write_prompt", gid, "ok",
           std::to_string(bytes_written) + " bytes; preview=" + preview + (truncated ? "…" : ""), device_of(r)});
    Json ev = Json::object();
    ev["pty_id"] = id;
    ev["text"] = preview;
    ev["truncated"] = truncated;
    emit("remote:prompt-from-mobile", ev);
    Json j = Json::object();
    j["append_newline"] = append_newline;
    j["bytes_written"] = bytes_written;
    j["pty_id"] = id;
    w.reply(200, kJson, j.dump(), headers);
  }

  void simple_write(const hs::Request& r, hs::Responder& w, const hs::Headers& headers, std::uint32_t id,
                    const char* action, const char* bytes, const char* reply_action) {
    if (auto s = terminals().write(id, bytes); !s.ok())
      return failed(r, w, headers, id, action, s.error(), "pty not found");
    log::info(kLogTarget, "[remote] pty " + std::to_string(id) + " 已发送 ESC（打断当前轮）");
    audit({r.peer, action, std::to_string(id), "ok", "esc", device_of(r)});
    Json j = Json::object();
    j["action"] = reply_action;
    j["ok"] = true;
    j["pty_id"] = id;
    w.reply(200, kJson, j.dump(), headers);
  }

  void kill(const hs::Request& r, hs::Responder& w, const hs::Headers& headers, std::uint32_t id) {
    if (auto s = terminals().kill(id); !s.ok())
      return failed(r, w, headers, id, "kill_pty", s.error(), "pty not found");
    log::info(kLogTarget, "[remote] pty " + std::to_string(id) + " 已 kill");
    audit({r.peer, "kill_pty", std::to_string(id), "ok", std::nullopt, device_of(r)});
    Json j = Json::object();
    j["action"] = "kill";
    j["ok"] = true;
    j["pty_id"] = id;
    w.reply(200, kJson, j.dump(), headers);
  }

  void screen(const hs::Request& r, hs::Responder& w, const hs::Headers& headers, std::uint32_t id) {
    const std::string gid = std::to_string(id);
    auto unsupported = [&](const char* detail) {
      audit({r.peer, "read_screen", gid, "ok", std::string(detail), device_of(r)});
      Json j = Json::object();
      j["pty_id"] = id;
      j["supported"] = false;
      j["text"] = "";
      w.reply(200, kJson, j.dump(), headers);
    };
    auto text_out = terminals().screen(id);
    if (!text_out.ok()) {
      const std::string e = text_out.error().text();
      if (e == "screen unsupported for this pty") return unsupported("unsupported");
      if (text_out.error().code() != pty_backend::kUnavailablePidCode && e.find("not supported") != std::string::npos)
        return unsupported("backend unsupported");
      return failed(r, w, headers, id, "read_screen", text_out.error(), "pty not found");
    }
    const std::string& s = text_out.value();
    size_t chars = 0;
    for (unsigned char c : s)
      if ((c & 0xC0) != 0x80) ++chars;
    audit({r.peer, "read_screen", gid, "ok", std::to_string(chars) + " chars", device_of(r)});
    Json j = Json::object();
    j["pty_id"] = id;
    j["supported"] = true;
    j["text"] = s;
    w.reply(200, kJson, j.dump(), headers);
  }

  void key(const hs::Request& r, hs::Responder& w, const hs::Headers& headers, std::uint32_t id) {
    auto in = members(r, w, headers, RouteId::PtyKey);
    if (!in) return;
    const std::string* name = &in->texts[0];
    const std::string gid = std::to_string(id);
    auto seq = key_name_to_sequence(*name);
    if (!seq) {
      std::string names;
      for (const auto& n : supported_key_names()) names += (names.empty() ? "" : " / ") + n;
      std::string message = "不支持的按键「" + *name + "」，可选：" + names;
      audit({r.peer, "send_key", gid, "error", message, device_of(r)});
      return w.reply(400, kJson, error_body(message).dump(), headers);
    }
    if (auto s = terminals().write(id, *seq); !s.ok())
      return failed(r, w, headers, id, "send_key", s.error(), "pty not found");
    log::info(kLogTarget, "[remote] pty " + gid + " 收到按键 " + *name);
    audit({r.peer, "send_key", gid, "ok", *name, device_of(r)});
    Json ev = Json::object();
    ev["key"] = *name;
    ev["pty_id"] = id;
    emit("remote:key-from-mobile", ev);
    Json j = Json::object();
    j["key"] = *name;
    j["ok"] = true;
    j["pty_id"] = id;
    w.reply(200, kJson, j.dump(), headers);
  }
};

std::string mask_api_key(std::string_view key) {
  auto k = text::trim(key);
  if (k.empty()) return {};
  // Characters, not bytes: the start of every code point.
  std::vector<size_t> starts;
  for (size_t i = 0; i < k.size(); ++i)
    if ((static_cast<unsigned char>(k[i]) & 0xC0) != 0x80) starts.push_back(i);
  if (starts.size() < 7) return "***";
  return "***" + std::string(k.substr(starts[starts.size() - 4]));
}

std::string normalise_base_path(const std::optional<std::string>& base_path) {
  if (!base_path) return {};
  std::string p(text::trim(*base_path));
  while (!p.empty() && p.back() == '/') p.pop_back();
  if (!p.empty() && p.front() != '/') p.insert(p.begin(), '/');
  return p;
}

namespace {

// The listen address: the host resolved (names allowed), the first result.
Result<std::string, std::string> resolve_host(const std::string& host, std::uint16_t port, const std::string& listen) {
  std::string name = host;
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(name.c_str(), std::to_string(port).c_str(), &hints, &res);
  if (rc != 0) return err("绑定 " + listen + " 失败: " + ::gai_strerror(rc));
  if (!res) return err("绑定 " + listen + " 失败: 解析结果为空");
  char buf[INET6_ADDRSTRLEN] = {};
  int got = ::getnameinfo(res->ai_addr, res->ai_addrlen, buf, sizeof buf, nullptr, 0, NI_NUMERICHOST);
  ::freeaddrinfo(res);
  if (got != 0) return err("绑定 " + listen + " 失败: 解析结果为空");
  return std::string(buf);
}

}  // namespace

Gateway::Gateway(GatewayDeps deps) : deps_(std::move(deps)) {
  if (!deps_.bridge) deps_.bridge = std::make_shared<ChatBridge>();
}

Gateway::~Gateway() { (void)stop(); }

Result<RemoteStatus, std::string> Gateway::start(const StartArgs& args) {
  {
    std::lock_guard lock(mu_);
    if (running_) return err("远程网关已在运行，请先调用 stop_remote_server");
  }
  std::optional<std::string> token;
  if (args.token) {
    std::string t(text::trim(*args.token));
    if (!t.empty()) token = t;
  }
  const std::string base_path = normalise_base_path(args.base_path);
  std::string host(args.host ? text::trim(*args.host) : std::string_view{});
  if (host.empty()) host = kDefaultHost;
  const std::string listen = host + ":" + std::to_string(args.port);
  TRY_ASSIGN(auto address, resolve_host(host, args.port, listen));

  auto clock = deps_.clock ? deps_.clock : FailureTracker::Clock([] { return std::chrono::steady_clock::now(); });
  auto run = std::make_shared<Running>(deps_, clock);
  run->token = token;
  run->base_path = base_path;
  run->host = host;
  run->prefix = base_path + "/api/v1";

  hs::Options o;
  o.port = args.port;
  o.bind_address = address;
  o.network_facing = true;
  o.body_limit = kUploadBodyLimit;
  o.too_large_text = "Failed to buffer the request body: length limit exceeded";
  o.max_connections = deps_.max_connections;
  Running* raw = run.get();
  o.admit = [raw](hs::Request& head) { return raw->admit(head); };
  auto server = hs::Server::start(o, [raw](const hs::Request& r, hs::Responder& w) { raw->handle(r, w); });
  if (!server.ok()) return err("绑定 " + listen + " 失败: " + server.error().text());
  run->server = std::move(server.value());
  run->port = run->server->port();
  log::info(kLogTarget,
            "[remote] 网关启动 listen=" + listen + " base_path='" + base_path + "' auth=" + (token ? "ON" : "OFF"));
  std::shared_ptr<Running> replaced;
  {
    std::lock_guard lock(mu_);
    replaced = std::exchange(running_, run);
  }
  if (replaced) {
    replaced->server->stop();
    replaced->streams.close_all();
  }
  if (deps_.on_running_changed) deps_.on_running_changed(true);
  return RemoteStatus{true, run->port, run->host, run->base_path, run->token};
}

namespace {

void stop_running(const std::shared_ptr<Gateway::Running>& run) {
  log::info(kLogTarget, "[remote] 收到 shutdown 信号，准备退出");
  run->server->stop();
  run->streams.close_all();
  log::info(kLogTarget, "[remote] 网关已优雅停止");
}

}  // namespace

std::shared_ptr<Gateway::Running> Gateway::take_running() {
  std::lock_guard lock(mu_);
  return std::exchange(running_, nullptr);
}

std::shared_ptr<Gateway::Running> Gateway::current() {
  std::lock_guard lock(mu_);
  return running_;
}

RemoteStatus Gateway::stop() {
  auto run = take_running();
  if (run) stop_running(run);
  if (deps_.on_running_changed) deps_.on_running_changed(false);
  return RemoteStatus{};
}

bool Gateway::take_and_stop(std::function<void()> stopped) {
  auto run = take_running();
  if (!run) return false;
  std::thread([run, stopped = std::move(stopped)] {
    stop_running(run);
    if (stopped) stopped();
  }).detach();
  return true;
}

RemoteStatus Gateway::status() {
  std::lock_guard lock(mu_);
  if (!running_) return RemoteStatus{};
  return RemoteStatus{true, running_->port, running_->host, running_->base_path, running_->token};
}

std::optional<GatewayExposure> Gateway::exposure() {
  auto run = current();
  if (!run) return std::nullopt;
  return GatewayExposure{run->host, run->port, run->token};
}

std::optional<std::uint16_t> Gateway::running_port() {
  auto run = current();
  if (!run) return std::nullopt;
  return run->port;
}

void Gateway::device_revoked(const std::string& device_id) {
  if (auto run = current()) run->streams.close_device(device_id);
}

std::size_t Gateway::open_streams() {
  auto run = current();
  return run ? run->streams.open_streams() : 0;
}

PairSessionInfo start_pair_session(const db::Database& db, PairCoordinator& coord,
                                   const std::optional<std::string>& public_url) {
  std::string key = kDefaultPairPayloadKey;
  if (auto v = db::get_setting(db.conn, kPairPayloadKeySetting); v.ok() && v.value() && !v.value()->empty())
    key = *v.value();
  return coord.start(public_url, key);
}

}  // namespace brinvel::gateway
