#pragma once
// The workbench's MCP server: JSON-RPC 2.0 messages in, replies out. One
// implementation serves both roads an agent takes: the streamable-HTTP
// endpoint /mcp inside the application and the companion brinvel-mcp on
// standard input and output. Everything a tool does leaves through
// `McpBackend`, so the handler itself holds no application logic.
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace brinvel::mcp_host {

// JSON-RPC error codes the server answers with.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;

inline constexpr const char* kServerVersion = "0.1.0";
inline constexpr const char* kDefaultProtocolVersion = "2025-11-25";
// Every version the server knows, oldest first. The last one is offered only
// through server/discover, never agreed by initialize.
const std::vector<std::string>& known_protocol_versions();
// The version initialize answers for the one a client asks for.
std::string negotiate_protocol_version(std::string_view requested);
// The text telling an agent when and how to use the workbench.
const std::string& server_instructions();

// Where tool calls go. `call` answers the reply envelope {"ok": true, "data"}
// or {"ok": false, "kind", "error"}, or fails with a text when the call could
// not be made at all. Shared by every session; calls may run concurrently.
class McpBackend {
 public:
  virtual ~McpBackend() = default;
  virtual Result<Json> call(const std::string& tool, const Json& args) = 0;
};

// The per-session server record; never changed after it is built.
struct McpServer {
  std::string name;
  std::shared_ptr<McpBackend> backend;
};

// {protocolVersion?, capabilities, serverInfo, instructions}; the version only when given.
Json server_info(const std::string& name, std::optional<std::string> protocol_version = std::nullopt);

// A JSON-RPC failure: code and message. A failure to read a tool call's
// arguments may quote them: `quoted` holds those arguments, whose long values
// the reply cuts wherever the message quotes them (base/quoted_values.h).
struct RpcError {
  int code = kInternalError;
  FailureText message;
  Json quoted = nullptr;
};
Json rpc_error_reply(const Json& id, const RpcError& e);
Json rpc_result_reply(const Json& id, Json result);
// Compact JSON text for the wire. Text that came from a peer (an id, a parse
// error quoting its bytes) may hold invalid UTF-8: such bytes become U+FFFD
// instead of failing the whole reply.
std::string wire_text(const Json& value);

// The tool result a backend envelope becomes: the data as text, or a result
// marked as an error whose text is "[kind] message".
Json tool_result_from_envelope(const Json& envelope);
// One backend call whose envelope becomes a value or a -32603 failure.
Result<Json, RpcError> mcp_backend_call_json(McpServer& server, const std::string& tool, const Json& args);

// Answers one message. None for notifications and for replies the client
// sends to the server; a reply object otherwise.
std::optional<Json> handle_message(McpServer& server, const Json& message);
// The same answer as wire text: wire_text(*handle_message(...)), byte for
// byte, written without building a successful tool call's reply as a document.
std::optional<std::string> handle_message_text(McpServer& server, const Json& message);

// What a message is, for transports that must tell before handling it.
bool is_request(const Json& message);
bool is_initialize_request(const Json& message);

// Reads one JSON-RPC message per line and writes each reply as one line,
// until the input ends. Answers the number of lines that were not JSON.
std::size_t run_stdio_server(McpServer& server, std::istream& in, std::ostream& out);

}  // namespace brinvel::mcp_host
