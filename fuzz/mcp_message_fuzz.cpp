// libFuzzer target for what an agent sends the MCP server: any bytes, read as
// JSON lines, give one reply line per line that needs one, each a JSON-RPC
// 2.0 object (or an array of them for a batch), and never a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>

#include "mcp_host/protocol.h"

using namespace brinvel;

namespace {

// Tool calls never get this far (the catalogue is empty); a call would abort.
class NoBackend : public mcp_host::McpBackend {
 public:
  Result<Json> call(const std::string&, const Json&) override { std::abort(); }
};

bool is_reply(const Json& j) {
  if (!j.is_object() || j.value("jsonrpc", "") != "2.0" || !j.contains("id")) return false;
  return j.contains("result") != j.contains("error");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  mcp_host::McpServer server{"brinvel", std::make_shared<NoBackend>()};
  std::istringstream in(text);
  std::ostringstream out;
  mcp_host::run_stdio_server(server, in, out);
  std::istringstream lines(out.str());
  for (std::string line; std::getline(lines, line);) {
    auto reply = Json::parse(line, nullptr, false);
    if (reply.is_discarded()) std::abort();
    if (reply.is_array()) {
      if (reply.empty()) std::abort();
      for (const auto& r : reply)
        if (!is_reply(r)) std::abort();
    } else if (!is_reply(reply)) {
      std::abort();
    }
  }
  return 0;
}
