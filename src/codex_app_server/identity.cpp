/*
 * Finds a server's entry in Codex's config.toml and builds the override that puts a session id
 * into that entry's environment. mcp_entry_to_codex_override checks the id, reads the entry
 * through read_codex_mcp_servers_for_injection and parse_mcp_server_entry, and yields a key and a
 * value; apply_identity_override then sets that pair in a copy of a request's params. The
 * configuration is only read here, and a check that fails ends in nullopt.
 */
#include "codex_app_server/identity.h"

#include <cctype>
#include <fstream>
#include <sstream>

#include "base/toml.h"

#include "base/text.h"
#include "codex_config/toml_json.h"

namespace brinvel::codex_app_server {

namespace stdfs = std::filesystem;

namespace {

// A file that cannot be opened and one that does not parse both give nullopt, so callers cannot
// tell a missing configuration from a malformed one.
std::optional<toml::table> read_toml(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  try {
    return parse_toml(ss.str());
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
}

}  // namespace

McpEntryInfo parse_mcp_server_entry(const Json& j) {
  McpEntryInfo info;
  auto text_of = [](const Json& o, const char* k) -> std::optional<std::string> {
    if (!o.is_object()) return std::nullopt;
    auto it = o.find(k);
    if (it == o.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto type = text_of(j, "type");
  auto url = text_of(j, "url");
  // A url is enough to make the entry "http". This branch returns before command and env are read,
  // so an entry with both a url and a command reports no command.
  if ((type && (*type == "http" || *type == "sse" || *type == "remote")) || url) {
    info.transport = "http";
    info.url = url;
    if (j.is_object() && j.contains("headers")) {
      const auto& h = j["headers"];
      auto t = text_of(h, "Authorization");
      if (!t) t = text_of(h, "authorization");
      // Seven is the length of "Bearer " with its space: "Bearer abc" gives "abc", while a value
      // without that prefix is kept whole.
      if (t && t->starts_with("Bearer ")) t = t->substr(7);
      info.token = t;
    }
    return info;
  }
  if (j.is_object() && j.contains("command")) {
    const auto& c = j["command"];
    if (c.is_string()) info.command = c.get<std::string>();
    else if (c.is_array() && !c.empty() && c[0].is_string()) info.command = c[0].get<std::string>();
    else if (c.is_object()) info.command = text_of(c, "path");
  }
  Json env;
  if (j.is_object()) {
    // The first of these places that exists is used, even if it is empty.
    if (j.contains("env")) env = j["env"];
    else if (j.contains("environment")) env = j["environment"];
    else if (j.contains("command") && j["command"].is_object() && j["command"].contains("env")) env = j["command"]["env"];
  }
  info.transport = info.command ? "stdio" : "unknown";
  auto nonblank = [&](const char* k) -> std::optional<std::string> {
    auto v = text_of(env, k);
    // A blank variable counts as unset; other values are returned untrimmed.
    if (v && text::trim(*v).empty()) return std::nullopt;
    return v;
  };
  info.token = nonblank("BRINVEL_TOKEN");
  info.rpcEndpoint = nonblank("BRINVEL_RPC_ENDPOINT");
  return info;
}

std::optional<McpEntryInfo> read_codex_mcp_servers_for_injection(const stdfs::path& codex_home,
                                                                 const std::string& entry_name) {
  auto t = read_toml(codex_home / "config.toml");
  if (!t) return std::nullopt;
  auto servers = (*t)["mcp_servers"].as_table();
  if (!servers) return std::nullopt;
  auto entry = servers->get(entry_name);
  if (!entry) return std::nullopt;
  return parse_mcp_server_entry(codex_config::json_of_toml(*entry));
}

std::optional<IdentityOverride> mcp_entry_to_codex_override(const stdfs::path& codex_home, const std::string& identifier,
                                                            const std::optional<std::string>& session_id) {
  if (!session_id) return std::nullopt;
  std::string s(text::trim(*session_id));
  if (s.empty() || s.size() > 64) return std::nullopt;
  // The cast matters: isalnum is undefined for a negative char, which a non-ASCII byte can be.
  for (char c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) return std::nullopt;
  auto name = mcp_entry_name(identifier);
  auto e = read_codex_mcp_servers_for_injection(codex_home, name);
  // Only an entry that starts a command has an environment to carry the id.
  if (!e || e->transport != "stdio" || !e->command) return std::nullopt;
  return IdentityOverride{"mcp_servers." + name + ".env.BRINVEL_SESSION_ID", s};
}

std::optional<Json> apply_identity_override(const Json& params, const IdentityOverride& o) {
  if (!params.is_object()) return std::nullopt;
  Json copy = params;
  if (!copy.contains("config")) copy["config"] = Json::object();
  auto& cfg = copy["config"];
  // A key the caller already set is not overwritten; nullopt tells it that nothing was applied.
  if (!cfg.is_object() || cfg.contains(o.key)) return std::nullopt;
  cfg[o.key] = o.value;
  return copy;
}
}  // namespace brinvel::codex_app_server
