#include "mcp_host/companion.h"

#include "base/env.h"
#include "base/fs.h"
#include "base/http.h"
#include "mcp_host/endpoint_file.h"

namespace brinvel::mcp_host {

Result<EndpointInfo> read_endpoint_file(const stdfs::path& path) {
  auto text = fs::read_file(path);
  if (!text.ok()) return err("读不到端点文件 " + path.string() + "（" + text.error().text() + "）—— 岚序 Brinvel 没在运行？");
  auto doc = parse_json(*text);
  if (!doc.ok() || !doc->is_object()) return err("端点文件 " + path.string() + " 不是合法 JSON");
  EndpointInfo info;
  auto url = doc->find("url");
  auto token = doc->find("token");
  if (url == doc->end() || !url->is_string() || url->get<std::string>().empty())
    return err("端点文件 " + path.string() + " 缺少 url");
  info.rpc_url = url->get<std::string>();
  // A file nobody owns was left by a process that ended without removing it
  // (killed, crashed): its port may belong to anyone now, and the token must
  // not go there.
  if (endpoint_file_owned(path) == false)
    return err("端点文件 " + path.string() + " 已失效：写它的进程已不在运行 —— 岚序 Brinvel 没在运行？");
  if (token != doc->end() && token->is_string()) info.token = token->get<std::string>();
  return info;
}

RpcForwardBackend::RpcForwardBackend(stdfs::path endpoint_file, std::string token, std::string source)
    : endpoint_file_(std::move(endpoint_file)), token_(std::move(token)), source_(std::move(source)) {}

Result<Json> RpcForwardBackend::call(const std::string& tool, const Json& args) {
  TRY_ASSIGN(auto endpoint, read_endpoint_file(endpoint_file_));
  std::string token = token_.empty() ? endpoint.token : token_;
  http::Request req;
  req.method = "POST";
  req.url = endpoint.rpc_url;
  req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}};
  Json rpc{{"args", args}, {"source", source_}, {"tool", tool}};
  // The workbench starts its agents with their session's id, so that the
  // tools that act for "the calling session" know which one that is.
  if (auto caller = env::get_nonblank("BRINVEL_SESSION_ID")) rpc["caller_session_id"] = *caller;
  req.body = wire_text(rpc);
  // A tool may take long (a headless agent run); the host sets no limit of its own.
  req.timeout = std::chrono::minutes(10);
  auto r = http::send(req);
  if (!r.ok()) return err("连不上岚序 MCP 端点 " + endpoint.rpc_url + "：" + r.error().message);
  auto body = parse_json(r->body);
  if (!body.ok() || !body->is_object())
    return err("MCP 端点应答 HTTP " + std::to_string(r->status) + "，不是 JSON 对象");
  // 401 and tool failures alike come back as an envelope with "ok" false.
  return std::move(body).value();
}

}  // namespace brinvel::mcp_host
