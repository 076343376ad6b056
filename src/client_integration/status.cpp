/*
 * Checks whether the MCP entries in the clients' configurations lead to this running instance.
 * integration_status collects what the instance expects (companion, endpoint file, port, install
 * token) in a CheckContext and brings each client's entry into the common ParsedMcpEntry shape.
 * check_entry then compares the two and gathers readable problems. A client without a parsed entry
 * keeps the defaults of its check, while one with an entry counts as connected even when problems
 * were found.
 */
#include "client_integration/status.h"
#include "agents/paths.h"

#include <charconv>
#include <system_error>

#include "base/hash.h"
#include "base/log.h"
#include "base/text.h"
#include "client_integration/agent_clients.h"
#include "client_integration/clients.h"
#include "codex_app_server/service.h"
#include "mcp_servers/kimi.h"
#include "mcp_host/tokens.h"

namespace brinvel::client_integration {

namespace {

// Compares text with the separators unified, so "C:\a\b" equals "C:/a/b". Letter case, ".." and
// symbolic links are not resolved.
bool same_path(std::string a, std::string b) {
  for (auto& ch : a)
    if (ch == '\\') ch = '/';
  for (auto& ch : b)
    if (ch == '\\') ch = '/';
  return a == b;
}

bool exists(const std::string& p) {
  std::error_code ec;
  return stdfs::exists(p, ec);
}

// A blank value counts as missing; any other is returned untrimmed.
OptText nonblank(const std::map<std::string, std::string>& m, const char* key) {
  auto it = m.find(key);
  if (it == m.end() || text::trim(it->second).empty()) return std::nullopt;
  return it->second;
}

std::optional<std::uint16_t> port_of(const std::string& url) {
  auto colon = url.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  auto rest = url.substr(colon + 1);
  rest = rest.substr(0, rest.find('/'));
  // std::from_chars does not accept a plus sign, so "+4100" has to lose it first.
  if (!rest.empty() && rest[0] == '+') rest.erase(0, 1);
  std::uint16_t port = 0;
  auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), port);
  // The whole text must be digits: "41x" stops before the end and 70000 does not fit 16 bits, so
  // both give none.
  if (ec != std::errc() || p != rest.data() + rest.size() || rest.empty()) return std::nullopt;
  return port;
}

// Takes the path as a Result so that a failed path lookup ends as "no entry", just like a file
// that does not parse or lacks the key.
std::optional<ParsedMcpEntry> from_file(const Result<stdfs::path>& file, const char* key1, const std::string& name) {
  if (!file.ok()) return std::nullopt;
  auto v = json_path_value(*file, key1, name);
  if (!v) return std::nullopt;
  return parse_entry(*v);
}

}  // namespace

ParsedMcpEntry parse_entry(const Json& entry) {
  auto info = codex_app_server::parse_mcp_server_entry(entry);
  ParsedMcpEntry p;
  p.kind = info.transport;
  p.command = info.command;
  p.url = info.url;
  p.token = info.token;
  p.endpoint = info.rpcEndpoint;
  return p;
}

ParsedMcpEntry build_mcp_client_entry(const std::string& command, const std::string& url,
                                      const std::map<std::string, std::string>& env,
                                      const std::map<std::string, std::string>& headers) {
  ParsedMcpEntry p;
  // A URL that is not blank decides the kind, even when a command is set as well.
  if (!text::trim(url).empty()) {
    p.kind = "http";
    p.url = url;
    auto auth = headers.count("Authorization") ? headers.at("Authorization")
                : headers.count("authorization") ? headers.at("authorization")
                                                  : std::string();
    // Drops the seven characters of "Bearer ", so "Bearer abc" gives "abc". A value without that
    // prefix is kept whole, and an empty remainder means no token.
    if (auth.starts_with("Bearer ")) auth = auth.substr(7);
    if (!auth.empty()) p.token = auth;
    return p;
  }
  // With neither URL nor command the kind is "unknown", which check_entry reports as an
  // unrecognised shape.
  p.kind = text::trim(command).empty() ? "unknown" : "stdio";
  if (!text::trim(command).empty()) p.command = command;
  p.token = nonblank(env, "BRINVEL_TOKEN");
  p.endpoint = nonblank(env, "BRINVEL_RPC_ENDPOINT");
  return p;
}

ClientCheck check_entry(const db::Database& db, const std::string& kind, const std::optional<ParsedMcpEntry>& entry,
                        const CheckContext& c) {
  ClientCheck out;
  out.kind = kind;
  if (!entry) return out;
  auto& problems = out.problems;
  const auto& e = *entry;
  if (e.kind == "stdio") {
    // Only the first fault of the command is reported. The comparison with this instance's
    // companion is skipped when that one could not be resolved.
    if (!e.command) problems.push_back("配置里没有 command，不是本工具写出的形态；重新接入可覆盖");
    else if (!exists(*e.command))
      problems.push_back("sidecar 不存在：" + *e.command + "（重装或换过目录）→ 重新接入即可");
    else if (c.sidecar && !same_path(*e.command, *c.sidecar))
      problems.push_back("sidecar 指向 " + *e.command + "，不是本实例的 " + *c.sidecar +
                         "（旧安装路径或 dev/prod 混用）→ 重新接入");
    // A missing endpoint is a problem only outside the default instance, because the companion
    // then looks for the default one by itself.
    if (!e.endpoint) {
      if (!c.default_instance)
        problems.push_back(
            "配置里没有 BRINVEL_RPC_ENDPOINT，sidecar 只会去找 prod 默认实例，连不到本实例 → 重新接入");
    } else if (!same_path(*e.endpoint, c.endpoint_file)) {
      // A differing path is a problem either way; whether the file still exists only changes the
      // wording.
      bool gone = !exists(*e.endpoint);
      problems.push_back("端点文件指向 " + *e.endpoint + (gone ? "（该文件已不存在）" : "") + "，不是本实例的 " +
                         c.endpoint_file + " → 会连到别的实例" + (gone ? "或死端口" : "") + "；重新接入即可");
    }
  } else if (e.kind == "http") {
    // Each test relies on the one before it: a URL, a port in it, then a running endpoint to
    // compare with. An entry fixed on 4100 while the endpoint listens on 4101 is reported with
    // both numbers.
    if (!e.url) problems.push_back("http entry 没有 url → 重新接入");
    else if (auto port = port_of(*e.url); !port) problems.push_back("url 里解析不出端口：" + *e.url);
    else if (!c.port) problems.push_back("端点未启动，无法核对端口");
    else if (*port != *c.port)
      problems.push_back("写死的端口 " + std::to_string(*port) + " ≠ 当前监听 " + std::to_string(*c.port) +
                         "（约定端口被占后顺移了）→ 重新接入，或改用 stdio");
  } else {
    problems.push_back("认不出 entry 形态（既无 command 也无 url）→ 重新接入可覆盖");
  }
  if (!e.token) {
    problems.push_back("配置里没有 token → 每次调用都会被拒 401；重新接入即可");
    // The install token is compared first, so a match needs no database lookup.
    out.tokenState = "missing";
  } else if (c.install_token && hash::constant_time_equal(*c.install_token, *e.token)) {
    out.tokenState = "ok";
  } else {
    auto row = mcp_host::mcp_token_lookup(db, *e.token);
    // A failed lookup says nothing about the token, so the state is "unknown" and no problem is
    // added.
    if (!row.ok()) {
      log::warn(kLogTarget, "接入体检反查 token 失败 (" + kind + "): " + row.error().text());
      out.tokenState = "unknown";
    } else if (!*row) {
      problems.push_back(
          "配置里的 token 已不在库里（取消过接入 / 换过库 / 是别的实例发的）→ 会被拒 401；重新接入即可");
      out.tokenState = "invalid";
    } else {
      // The token exists, so its state stays "ok", but a workspace scope makes it useless over
      // HTTP and is listed as a problem.
      if (e.kind == "http" && (*row)->scope_workspace_ids)
        problems.push_back(
            "这个 token 限定了 workspace，而 http 通道只放行不限作用域的 token → 会被拒 401；改走 stdio 或重新接入");
      out.tokenState = "ok";
    }
  }
  out.connected = true;
  out.transport = e.kind;
  return out;
}

IntegrationStatus integration_status(const InstanceContext& ctx) {
  auto name = mcp_entry_name(ctx.identifier);
  CheckContext c;
  if (auto s = resolve_mcp_sidecar(ctx); s.ok()) c.sidecar = s->string();
  c.endpoint_file = mcp_rpc_endpoint_file_path(ctx.data_dir, ctx.instance).string();
  if (ctx.endpoint) c.port = ctx.endpoint->port;
  c.install_token = ctx.install_token;
  // Default means both a non-development identifier and no instance number.
  c.default_instance = !is_dev_identifier(ctx.identifier) && !ctx.instance;

  // A failed lookup leaves the entry empty, so one client's broken configuration does not stop the
  // checks of the others.
  std::optional<ParsedMcpEntry> claude, codex, kimi;
  if (auto dir = claude_integration_dir(); dir.ok()) claude = from_file(*dir / ".claude.json", "mcpServers", name);
  if (auto home = codex_home(); home.ok())
    if (auto info = codex_app_server::read_codex_mcp_servers_for_injection(*home, name)) {
      // The Codex reader answers with an already parsed entry, so its fields are copied here
      // without going through parse_entry.
      ParsedMcpEntry p;
      p.kind = info->transport;
      p.command = info->command;
      p.url = info->url;
      p.token = info->token;
      p.endpoint = info->rpcEndpoint;
      codex = p;
    }
  // The loop runs to the end, so if the name occurs twice the last entry counts.
  if (auto list = mcp_servers::list_kimi_user_mcp_servers(); list.ok())
    for (const auto& s : *list)
      if (s.name == name) kimi = build_mcp_client_entry(s.command, s.url, s.env, s.headers);

  IntegrationStatus st;
  st.checks = {
      check_entry(ctx.db, "claude_code", claude, c),
      check_entry(ctx.db, "codex", codex, c),
      check_entry(ctx.db, "cursor", from_file(cursor_mcp_path(), "mcpServers", name), c),
      check_entry(ctx.db, "cline", from_file(cline_mcp_path(), "mcpServers", name), c),
      check_entry(ctx.db, "zed", from_file(zed_settings_path(), "context_servers", name), c),
      check_entry(ctx.db, "opencode", from_file(opencode_config_path(), "mcp", name), c),
      check_entry(ctx.db, "grok", grok_entry(name), c),
      check_entry(ctx.db, "kimi", kimi, c),
      check_entry(ctx.db, "codebuddy", codebuddy_entry(name), c),
      check_entry(ctx.db, "pi", pi_entry(name), c),
  };
  // Paired with the checks above by position. A new client needs its flag at the same place in
  // this list: a different order would set the wrong flag, and a missing one would let the loop
  // read past the end.
  bool* flags[] = {&st.claudeCode, &st.codex, &st.cursor, &st.cline, &st.zed,
                   &st.opencode,   &st.grok,  &st.kimi,   &st.codebuddy, &st.pi};
  for (std::size_t i = 0; i < st.checks.size(); ++i) *flags[i] = st.checks[i].connected;
  return st;
}

SidecarInfo resolve_sidecar_info(const InstanceContext& ctx) {
  SidecarInfo info;
  bool dev = is_dev_identifier(ctx.identifier);
  // Nothing found leaves the path and `exists` at their defaults; this function reports no error
  // of its own.
  if (auto found = find_mcp_sidecar_binary(dev, ctx.exe_dir)) {
    info.path = found->string();
    info.exists = exists(info.path);
  }
  info.flavor = dev ? "dev" : "prod";
  info.entryName = mcp_entry_name(ctx.identifier);
  // A directory that cannot be determined leaves its field at the default, and the rest is still
  // filled in.
  if (auto d = agents::claude_config_dir(); d.ok()) info.claudeConfigDir = d->string();
  if (auto h = codex_home(); h.ok()) info.codexHome = h->string();
  return info;
}

}  // namespace brinvel::client_integration
