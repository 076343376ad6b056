// The library's sessions as the phone sees them: listing, search, creation,
// favourites and the trash, and a chat's messages, prompts and interrupts
// through the bridge to the main window.
#include <algorithm>
#include "gateway/event_decls.h"

#include "base/log.h"
#include "base/text.h"
#include "gateway/log_target.h"
#include "gateway/running.h"
#include "providers/store_common.h"
#include "sessions/analysis.h"
#include "sessions/records.h"
#include "sessions/remote.h"

namespace brinvel::gateway {

namespace hs = http_server;

// Lets the phone list, search, create, read, favourite and trash the library's sessions, and read,
// activate, prompt or interrupt one. Listing and changing sessions happens in members of
// Gateway::Running, which call the session store and build the JSON reply themselves. Messages,
// activation, prompts and interrupts go to free functions whose outcome is sent by answer.
// Creating and trashing a session are also logged and audited, and a creation is announced by an
// event.
void serve_sessions_list(Exchange& x) { x.run.sessions_list(x.w, x.headers); }
void serve_session_create(Exchange& x) { x.run.session_create(x.r, x.w, x.headers); }
void serve_session_search(Exchange& x) { x.run.sessions_search(x.r, x.w, x.headers); }
void serve_session_get(Exchange& x) { x.run.session_get(x.w, x.headers, x.id); }
void serve_session_delete(Exchange& x) { x.run.session_delete(x.r, x.w, x.headers, x.id); }
void serve_session_messages(Exchange& x) {
  // Without a source of remote sessions a null pointer is passed. The local keeps the handle alive
  // while session_messages uses the bare pointer.
  auto hosts = x.run.deps.remote_sessions ? x.run.deps.remote_sessions() : nullptr;
  Gateway::Running::answer(x.w, x.headers, session_messages(x.run.db(), hosts.get(), x.id));
}
void serve_session_favorite(Exchange& x) { x.run.session_favorite(x.w, x.headers, x.id); }
void serve_session_activate(Exchange& x) {
  Gateway::Running::answer(x.w, x.headers, session_activate(x.run.call(x.r), x.id));
}
void serve_session_prompt(Exchange& x) { x.run.session_prompt_route(x.r, x.w, x.headers, x.id); }
void serve_session_interrupt(Exchange& x) {
  // The bridge is dereferenced, so it must be set before this route is served; the same holds for
  // the prompt route.
  Gateway::Running::answer(x.w, x.headers,
                           session_interrupt(x.run.call(x.r), *x.run.deps.bridge, x.id, x.run.deps.interrupt_ack_timeout));
}

void Gateway::Running::sessions_list(hs::Responder& w, const hs::Headers& headers) {
  auto rows = sessions::db_list_sessions(db());
  if (!rows.ok()) return w.reply(500, kJson, error_body(rows.error().text()).dump(), headers);
  w.reply(200, kJson, Json(rows.value()).dump(), headers);
}

void Gateway::Running::sessions_search(const hs::Request& r, hs::Responder& w, const hs::Headers& headers) {
  Json results = Json::array();
  auto in = queried(r, w, headers, RouteId::SessionSearch);
  if (!in) return;
  // Both members of this query are optional, so a missing one is an ordinary case and comes back
  // as none.
  auto member = [&](std::string_view name) {
    auto it = in->find(name);
    return it == in->end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  // The trimmed text is copied within this statement because value_or yields a temporary. A
  // missing or blank q is no error: the search is skipped and the reply is a 200 with empty
  // results.
  std::string q(text::trim(member("q").value_or("")));
  if (!q.empty()) {
    // The limit is 50 unless max is one to twenty digits, and never above 200: "20" gives 20,
    // "500" gives 200, while "-5", "abc" or an empty value leave 50. A "0" is passed on as 0.
    std::uint64_t max = 50;
    if (auto m = member("max");
        m && !m->empty() && m->size() <= 20 && m->find_first_not_of("0123456789") == std::string::npos) {
      try {
        max = std::min<std::uint64_t>(std::stoull(*m), 200);
      } catch (const std::out_of_range&) {
        // Twenty digits can still exceed 64 bits: "99999999999999999999" makes stoull throw, and
        // as it is far above the cap it counts as 200.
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

void Gateway::Running::session_create(const hs::Request& r, hs::Responder& w, const hs::Headers& headers) {
  // This route has no members in the route list; its body is a whole record, so it is read as JSON
  // and decoded into CreateSessionInput.
  auto body = body_json(r, w, headers);
  if (!body) return;
  auto decoded = decode<sessions::CreateSessionInput>(*body);
  if (!decoded.ok()) return refuse_body(w, headers, unfit_body(decoded.error().text()));
  auto in = std::move(decoded).value();
  // From here on a refusal is audited as well as answered; a body that did not parse or decode was
  // turned away above without an audit entry from this method.
  auto refuse = [&](int status, const FailureText& why) {
    audit({r.peer, "create_session", std::nullopt, "error", why, std::nullopt});
    w.reply(status, kJson, error_body(why).dump(), headers);
  };
  // The agent's session id later names its transcript file: one plain name only.
  if (in.claude_session_id && !providers::is_safe_session_id(*in.claude_session_id))
    return refuse(400, providers::unsafe_session_id_error(*in.claude_session_id).text());
  // The trimmed text lies inside the string being assigned, so it is copied out first. An id of
  // blanks only becomes an empty string, not an absent id.
  if (in.id) in.id = std::string(text::trim(*in.id));
  auto created = sessions::create_session(db(), in);
  if (!created.ok()) return refuse(500, created.error().text());
  const auto& s = created.value();
  emit(kSessionCreated, s.id);
  // Dumping the title as JSON quotes it and escapes line breaks, so a title cannot spread over
  // several log lines.
  log::info(kLogTarget, "[remote] 新建会话 " + s.id + " title=" + Json(s.title).dump());
  audit({r.peer, "create_session", s.id, "ok", std::nullopt, std::nullopt});
  w.reply(200, kJson, Json(s).dump(), headers);
}

void Gateway::Running::session_get(hs::Responder& w, const hs::Headers& headers, const std::string& id) {
  auto row = sessions::db_get_session(db(), id);
  if (!row.ok()) return w.reply(500, kJson, error_body(row.error().text()).dump(), headers);
  // A failed read is a 500 and a missing row a 404, so the phone can tell a session that is gone
  // from a database in trouble.
  if (!row.value()) return w.reply(404, kJson, error_body("session not found").dump(), headers);
  w.reply(200, kJson, Json(*row.value()).dump(), headers);
}

void Gateway::Running::session_favorite(hs::Responder& w, const hs::Headers& headers, const std::string& id) {
  // This is a toggle, not a set: the same request sent twice puts the session back as it was. The
  // reply therefore carries the state the store reports after the change, which the phone can show
  // without guessing.
  auto now = sessions::db_toggle_session_favorite(db(), id);
  if (!now.ok()) return w.reply(500, kJson, error_body(now.error().text()).dump(), headers);
  Json j = Json::object();
  j["is_favorite"] = now.value();
  j["session_id"] = id;
  w.reply(200, kJson, j.dump(), headers);
}

// Moves the session to the trash; the row stays for the library's trash.
void Gateway::Running::session_delete(const hs::Request& r, hs::Responder& w, const hs::Headers& headers,
                                      const std::string& id) {
  // A failed delete is audited too, under the same action name, so the trail shows attempts as
  // well as deletions.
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

void Gateway::Running::session_prompt_route(const hs::Request& r, hs::Responder& w, const hs::Headers& headers,
                                            const std::string& id) {
  auto in = members(r, w, headers, RouteId::SessionPrompt);
  if (!in) return;
  // A body without append_newline counts as true; only an explicit false leaves the newline out.
  // The acknowledgement timeout comes from deps, apart from the one for interrupts.
  answer(w, headers,
         session_prompt(call(r), *deps.bridge, id, in->texts[0], in->append_newline.value_or(true),
                        deps.prompt_ack_timeout));
}

}  // namespace brinvel::gateway
