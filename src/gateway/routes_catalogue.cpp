// What the desktop offers the phone to pick from: the API profiles (their
// keys masked) and the switch between them, the snippets, the agents.
#include <algorithm>
#include <vector>

#include "base/text.h"
#include "database/api_profiles.h"
#include "gateway/running.h"
#include "providers/registry.h"
#include "providers/tool_store.h"
#include "sessions/records.h"

namespace brinvel::gateway {

namespace hs = http_server;

// Answers what the phone may pick from, the API profiles, the snippets and the agents, and
// switches the active profile. Each serve function is where a route of the list arrives, and it
// passes the exchange's request, responder and headers on. The profile and snippet lists are read
// from the database and built into JSON here, and a failed read is audited as a finished list is.
// The agents and the switch are worked out by free functions, whose outcome goes through answer.
// Profile keys pass through mask_api_key on their way into the reply.
void serve_api_profiles(Exchange& x) { x.run.api_profiles(x.r, x.w, x.headers); }
void serve_api_profile_switch(Exchange& x) { x.run.api_profile_switch(x.r, x.w, x.headers); }
void serve_snippets(Exchange& x) { x.run.snippets(x.r, x.w, x.headers); }
void serve_providers(Exchange& x) {
  // Either getter may be unset, and a null pointer then goes to list_providers. The locals hold
  // what the getters return until the answer is made, since only bare pointers are passed on.
  auto registry = x.run.deps.registry ? x.run.deps.registry() : nullptr;
  auto tools = x.run.deps.tools ? x.run.deps.tools() : nullptr;
  Gateway::Running::answer(x.w, x.headers, list_providers(x.run.call(x.r), registry.get(), tools.get()));
}

void Gateway::Running::api_profiles(const hs::Request& r, hs::Responder& w, const hs::Headers& headers) {
  auto in = queried(r, w, headers, RouteId::ApiProfiles);
  if (!in) return;
  // The route list declares "tool" as a plain string, not an optional one, so a query that was
  // accepted has it and at() finds it. It is held as an optional because audit takes its target as
  // one.
  const std::optional<std::string> tool = in->at("tool");
  // The declared type admits any text, so the agent's name is judged here, before the database is
  // asked.
  if (!phone_profile_agent(*tool)) {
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
    // The first active row gives active_id and later ones leave it alone: with rows a (inactive),
    // b and c (both active) it is b. It stays null when no row is active.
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

void Gateway::Running::api_profile_switch(const hs::Request& r, hs::Responder& w, const hs::Headers& headers) {
  auto in = members(r, w, headers, RouteId::ApiProfileSwitch);
  if (!in) return;
  // The first text is "tool", the one required member; the option is "id", handed on as absent
  // when the body leaves it out.
  answer(w, headers, switch_api_profile(call(r), deps.switch_profile, in->texts[0], in->option));
}

void Gateway::Running::snippets(const hs::Request& r, hs::Responder& w, const hs::Headers& headers) {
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

// A blank key gives an empty string, not asterisks, so that no key can be told from a hidden one.
std::string mask_api_key(std::string_view key) {
  auto k = text::trim(key);
  if (k.empty()) return {};
  // Characters, not bytes: the start of every code point.
  std::vector<size_t> starts;
  // In UTF-8 a byte of the form 10xxxxxx continues a character, so every other byte starts one.
  // Cutting only at a start keeps a character from being split.
  for (size_t i = 0; i < k.size(); ++i)
    if ((static_cast<unsigned char>(k[i]) & 0xC0) != 0x80) starts.push_back(i);
  // Under seven characters, the last four would give away most of the key, so none are shown:
  // "abcdef" gives "***", while "abcdefg" has seven starts, is cut at the fourth and gives
  // "***defg".
  if (starts.size() < 7) return "***";
  return "***" + std::string(k.substr(starts[starts.size() - 4]));
}
}  // namespace brinvel::gateway
