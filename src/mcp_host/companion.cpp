#include "mcp_host/companion.h"

#include <istream>
#include <ostream>

#include "base/fs.h"
#include "base/http.h"
#include "base/text.h"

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
  req.body = Json{{"args", args}, {"source", source_}, {"tool", tool}}.dump();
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

std::size_t run_stdio_server(McpServer& server, std::istream& in, std::ostream& out) {
  std::size_t bad = 0;
  std::string line;
  while (std::getline(in, line)) {
    if (text::trim(line).empty()) continue;
    auto parsed = parse_json(line);
    std::optional<Json> reply;
    if (!parsed.ok()) {
      ++bad;
      reply = rpc_error_reply(nullptr, {kParseError, "Parse error: " + parsed.error().text()});
    } else if (parsed->is_array()) {
      Json replies = Json::array();
      for (const auto& m : *parsed)
        if (auto r = handle_message(server, m)) replies.push_back(std::move(*r));
      if (!replies.empty()) reply = std::move(replies);
    } else {
      reply = handle_message(server, *parsed);
    }
    if (reply) {
      out << reply->dump() << '\n';
      out.flush();
    }
  }
  return bad;
}

}  // namespace brinvel::mcp_host
