#pragma once
// What the MCP list rows ask, as records the rows decode whole: where the
// list is (workspace, project, level) and the server the form describes.
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json.h"
#include "base/path_arg.h"
#include "remote/agent_file.h"

namespace brinvel::mcp_servers {

// The workspace whose files a row edits (read at the row), the project it is open in and the
// level it names ("user" or "project"). An agent with one list ignores the
// project and the level; an edit of an existing entry finds its level itself
// where the agent files project entries apart.
struct McpTarget {
  std::optional<platform::WorkspaceRef> workspace_id;
  std::optional<std::string> project_path, scope;
  static constexpr auto fields =
      std::make_tuple(field("workspaceId", &McpTarget::workspace_id), field("projectPath", &McpTarget::project_path).as<std::optional<FolderPath>>(),
                      field("scope", &McpTarget::scope));
  remote::Where where() const { return workspace_id.value_or(remote::Where::local()); }
  bool project_scope() const { return scope && *scope == "project"; }
};

// The same without a level: rows whose entry stays where it is.
struct McpPlace {
  std::optional<platform::WorkspaceRef> workspace_id;
  std::optional<std::string> project_path;
  static constexpr auto fields = std::make_tuple(field("workspaceId", &McpPlace::workspace_id),
                                                 field("projectPath", &McpPlace::project_path).as<std::optional<FolderPath>>());
  operator McpTarget() const { return McpTarget{workspace_id, project_path, std::nullopt}; }
};

// The same for rows that must name the level.
struct McpScopedTarget {
  std::optional<platform::WorkspaceRef> workspace_id;
  std::optional<std::string> project_path;
  std::string scope;
  static constexpr auto fields = std::make_tuple(field("workspaceId", &McpScopedTarget::workspace_id),
                                                 field("projectPath", &McpScopedTarget::project_path).as<std::optional<FolderPath>>(),
                                                 field("scope", &McpScopedTarget::scope));
  operator McpTarget() const { return McpTarget{workspace_id, project_path, scope}; }
};

// A server started as a child and spoken to over its standard streams.
struct StdioServer {
  std::string name, command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  static constexpr auto fields = std::make_tuple(field("name", &StdioServer::name),
                                                 field("command", &StdioServer::command),
                                                 field("args", &StdioServer::args), field("env", &StdioServer::env));
};

// A server reached over HTTP ("http", or "sse" for the older streaming form).
struct HttpServer {
  std::string name, server_type, url;
  std::map<std::string, std::string> headers;
  static constexpr auto fields =
      std::make_tuple(field("name", &HttpServer::name), field("serverType", &HttpServer::server_type),
                      field("url", &HttpServer::url), field("headers", &HttpServer::headers));
};

using ServerSpec = std::variant<StdioServer, HttpServer>;

inline const std::string& name_of(const ServerSpec& s) {
  return std::visit([](const auto& v) -> const std::string& { return v.name; }, s);
}

}  // namespace brinvel::mcp_servers
