/*
 * Probes the running host over its own HTTP endpoints and condenses the findings into one verdict.
 * mcp_probe first decides whether a listener is up; if so, the checks run one after another, each
 * returning one SelfCheckItem, and the two /mcp-rpc checks share the request built by rpc_ping.
 * The endpoint file is compared last and may be rewritten, which is reported through a flag in the
 * result. Recent sources and stale endpoint files are gathered whether or not the listener is up,
 * and the verdict is computed once the items and the rewrite flag are final.
 */
#include "mcp_host/self_check.h"

#include <chrono>

#include "app/instance.h"
#include "app/mcp_endpoint.h"
#include "base/fs.h"
#include "base/hash.h"
#include "base/http.h"
#include "base/log.h"
#include "mcp_host/host.h"

namespace brinvel::mcp_host {

namespace {

using Clock = std::chrono::steady_clock;
// Set on each request separately, not on the probe as a whole, so a host that hangs can hold
// mcp_probe for several times this long.
constexpr auto kTimeout = std::chrono::seconds(5);

std::int64_t ms_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

SelfCheckItem item(const char* id, const char* label, bool ok, FailureText detail,
                   std::optional<std::int64_t> latency = std::nullopt) {
  return SelfCheckItem{id, label, ok, std::move(detail), latency};
}

// Sent with the wrong token and with the real one, so the two checks differ in the Authorization
// header alone and a different answer can be put down to the token.
http::Request rpc_ping(const std::string& url, const std::string& token) {
  http::Request r;
  r.method = "POST";
  r.url = url;
  r.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
  r.body = wire_text(Json{{"source", "self-check"}, {"tool", "ping"}});
  r.timeout = kTimeout;
  return r;
}

std::optional<std::uint32_t> instance_of(const Json& body) {
  if (!body.is_object()) return std::nullopt;
  auto id = body.find("instance_id");
  // The range is tested on the 64-bit value before narrowing: 4294967296 would otherwise wrap to 0
  // and could pass for instance 0. Negative and fractional numbers are not unsigned and count as
  // no id.
  if (id == body.end() || !id->is_number_unsigned() || id->get<std::uint64_t>() > 0xffffffffull) return std::nullopt;
  return id->get<std::uint32_t>();
}

SelfCheckItem check_auth_gate(const std::string& rpc_url) {
  auto started = Clock::now();
  auto r = http::send(rpc_ping(rpc_url, kSelfCheckWrongToken));
  auto latency = ms_since(started);
  if (!r.ok()) return item("rpc_auth_gate", "鉴权闸门", false, describe_transport_error(r.error()), latency);
  // Success here is a refusal. A 200 fails like other statuses, and a transport error fails too,
  // because it proves nothing about the gate.
  if (r->status == 401) return item("rpc_auth_gate", "鉴权闸门", true, "错误 token 被拒（401），闸门有效", latency);
  return item("rpc_auth_gate", "鉴权闸门", false,
              "错误 token 得到 HTTP " + std::to_string(r->status) + "，应为 401 —— 鉴权被绕过或端口被别的服务占了",
              latency);
}

SelfCheckItem check_rpc_loopback(const std::string& rpc_url, const std::string& token,
                                 std::optional<std::uint32_t> own) {
  auto started = Clock::now();
  auto r = http::send(rpc_ping(rpc_url, token));
  auto latency = ms_since(started);
  auto fail = [&](FailureText d) { return item("rpc_loopback", "/mcp-rpc 回环", false, std::move(d), latency); };
  if (!r.ok()) return fail(describe_transport_error(r.error()));
  // Parsed before the status is looked at: a 401 whose body is not JSON points to a foreign
  // service on the port, while a 401 with a JSON body is read as another instance refusing this
  // token.
  auto body = parse_json(r->body);
  if (!body.ok())
    return fail("HTTP " + std::to_string(r->status) + "，响应不是 JSON（" + body.error().text() + "）—— 端口多半被别的进程占了");
  if (r->status == 401) return fail("自己的 install token 被判无效 —— 端口被另一个 Brinvel 实例占用（多开 / dev-prod 撞段）");
  auto ok = body->is_object() ? body->find("ok") : body->end();
  if (body->is_object() && ok != body->end() && ok->is_boolean() && ok->get<bool>()) {
    auto theirs = instance_of(*body);
    // An accepted ping is not enough, since another instance may have answered it. The ids are
    // compared as optionals: two absent ids match, an absent one against 3 does not.
    if (theirs == own)
      return item("rpc_loopback", "/mcp-rpc 回环", true, "ping 通，应答实例 " + instance_label(theirs), latency);
    return fail("应答来自实例 " + instance_label(theirs) + " 而非本实例 " + instance_label(own) +
                " —— 端口被另一个 Brinvel 实例占用");
  }
  std::string error = "未知错误";
  if (body->is_object())
    if (auto e = body->find("error"); e != body->end() && e->is_string()) error = e->get<std::string>();
  return fail("dispatch 返回失败：" + error);
}

SelfCheckItem check_mcp_loopback(const std::string& mcp_url, const std::string& token) {
  http::StreamRequest req;
  req.method = "POST";
  req.url = mcp_url;
  req.headers = {{"Authorization", "Bearer " + token},
                 {"Accept", "application/json, text/event-stream"},
                 {"Content-Type", "application/json"}};
  req.body = wire_text(Json{{"jsonrpc", "2.0"},
                            {"id", 1},
                            {"method", "initialize"},
                            {"params", Json{{"protocolVersion", "2025-06-18"},
                                            {"capabilities", Json::object()},
                                            {"clientInfo", Json{{"name", "brinvel-self-check"}, {"version", "0"}}}}}});
  req.connect_timeout = kTimeout;
  req.head_timeout = kTimeout;
  long status = 0;
  std::optional<std::string> session;
  http::StreamCallbacks cb;
  // The head is copied out here because the session id and the status are needed after the stream
  // ends; the body is read past and dropped.
  cb.on_head = [&](const http::StreamHead& head) {
    status = head.status;
    session = head.header("mcp-session-id");
    return true;
  };
  cb.on_body = [](std::string_view) { return true; };
  auto started = Clock::now();
  auto r = http::stream(req, cb);
  auto latency = ms_since(started);
  auto fail = [&](FailureText d) { return item("mcp_loopback", "/mcp 握手", false, std::move(d), latency); };
  // A status of 0 means no response head arrived. Once a head has been seen, a later stream error
  // is ignored and the status decides.
  if (!r.ok() && status == 0) return fail(describe_transport_error(r.error()));
  if (status != 200) return fail("initialize 得到 HTTP " + std::to_string(status) + "，应为 200");
  if (!session) return fail("initialize 200 但没有 Mcp-Session-Id 头");
  http::Request del;
  del.method = "DELETE";
  del.url = mcp_url;
  del.headers = {{"Authorization", "Bearer " + token}, {"mcp-session-id", *session}};
  del.timeout = kTimeout;
  // Closes the session the handshake opened, so repeated checks do not pile up sessions. The
  // latency was taken before this and covers the initialize call alone; a failed DELETE changes
  // the wording but not the result.
  auto d = http::send(del);
  std::string head = session->substr(0, 8);
  if (d.ok() && d->status >= 200 && d->status < 300)
    return item("mcp_loopback", "/mcp 握手", true, "initialize 200 · 会话 " + head + "… 已关闭", latency);
  return item("mcp_loopback", "/mcp 握手", true, "initialize 200 · 会话 " + head + "… 但 DELETE 未成功（5 分钟后自动过期）",
              latency);
}

std::string member_text(const Json& doc, const char* key) {
  if (!doc.is_object()) return "";
  auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : "";
}

// The chain stops at the first difference, so the text names one drift even if several members are
// wrong. A missing or non-string member reads as empty text and so differs from the running value.
// The rewrite then replaces the whole content, not just the member named.
SelfCheckItem check_endpoint_file(const SelfCheckInput& in, const std::string& rpc_url, const std::string& mcp_url,
                                  const std::string& token, bool& rewritten) {
  auto path = app::mcp_endpoint_file(in.data_dir, in.instance);
  std::optional<FailureText> drift;
  auto text = fs::read_file(path);
  if (!text.ok()) {
    drift = "读不到（" + text.error().text() + "）";
  } else if (auto doc = parse_json(*text); !doc.ok()) {
    drift = "不是合法 JSON（" + doc.error().text() + "）";
  } else if (auto url = member_text(*doc, "url"); url != rpc_url) {
    drift = "url 是 " + url + " 而运行时是 " + rpc_url;
  } else if (auto mcp = member_text(*doc, "mcpUrl"); mcp != mcp_url) {
    drift = "mcpUrl 是 " + mcp + " 而运行时是 " + mcp_url;
  } else if (!hash::constant_time_equal(member_text(*doc, "token"), token)) {
    drift = "token 与运行时不符";
  } else if (auto theirs = instance_of(*doc); theirs != in.instance) {
    drift = "instance_id 是 " + instance_label(theirs) + " 而本实例是 " + instance_label(in.instance);
  }
  if (!drift) return item("endpoint_file", "端点文件", true, "与运行时一致（" + path.string() + "）");
  auto w = write_mcp_endpoint_file(path, EndpointFileContent{in.instance, rpc_url, mcp_url, token});
  if (!w.ok()) return item("endpoint_file", "端点文件", false, "漂移：" + *drift + "；重写失败：" + w.error().text());
  log::warn(kLogTarget, "MCP 端点文件与运行时不一致（" + *drift + "），自检已重写 " + path.string());
  // Set after a successful write only. The item itself is then ok, so this flag is what still
  // brings the verdict to "degraded".
  rewritten = true;
  return item("endpoint_file", "端点文件", true, "发现漂移：" + *drift + " —— 已重写为当前运行时的值");
}

}  // namespace

std::string self_check_verdict(const std::vector<SelfCheckItem>& items, bool endpoint_file_rewritten) {
  bool any_failed = endpoint_file_rewritten;
  for (const auto& i : items) {
    // Without the listener or the tool path no client can work, so either failure decides at once.
    // A failed rpc_auth_gate or mcp_loopback alone gives "degraded".
    if (!i.ok && (i.id == "listener" || i.id == "rpc_loopback")) return "down";
    any_failed = any_failed || !i.ok;
  }
  return any_failed ? "degraded" : "ok";
}

McpSelfCheck mcp_probe(const SelfCheckInput& in) {
  auto started = Clock::now();
  McpSelfCheck out;
  // Without the program's host (a runner that left serving to the program
  // holding the instance) nothing is published: the listener is down here.
  auto health = in.health ? in.health->snapshot() : McpHostStatus{};
  auto endpoint = in.published ? in.published->endpoint() : std::nullopt;
  auto token = in.published ? in.published->install_token() : std::nullopt;
  // Otherwise the listener item is the sole one and has failed, which makes the verdict "down".
  if (endpoint && token && health.serving) {
    out.items.push_back(item("listener", "监听器", true,
                             endpoint->rpc_url + "（端口 " + std::to_string(endpoint->port) + "）"));
    std::string mcp_url = "http://127.0.0.1:" + std::to_string(endpoint->port) + "/mcp";
    out.items.push_back(check_auth_gate(endpoint->rpc_url));
    out.items.push_back(check_rpc_loopback(endpoint->rpc_url, *token, in.instance));
    out.items.push_back(check_mcp_loopback(mcp_url, *token));
    out.items.push_back(check_endpoint_file(in, endpoint->rpc_url, mcp_url, *token, out.endpointFileRewritten));
    out.httpSessionsOnline = in.health->sessions_online();
  } else {
    out.items.push_back(item("listener", "监听器", false,
                             health.last_serve_error.value_or("端点尚未启动（拉太早，或 bind 失败且监管循环仍在退避）") +
                                 "。外置客户端此刻一定连不上；监管循环会按退避自动重绑，稍后再测"));
  }
  if (in.db) out.recentSources = query_recent_sources(*in.db);
  auto sweep = sweep_stale_endpoint_files(in.data_dir, in.instance);
  out.orphanEndpointFilesDeleted = std::move(sweep.deleted);
  out.orphanEndpointFiles = std::move(sweep.kept);
  out.verdict = self_check_verdict(out.items, out.endpointFileRewritten);
  out.totalMs = static_cast<std::uint64_t>(ms_since(started));
  return out;
}

}  // namespace brinvel::mcp_host
