// brinvel-mcp: the MCP server over standard input and output. It arrives with
// the MCP subsystem; until then it says so and ends.
#include <cstdio>

int main() {
  std::fprintf(stderr, "[brinvel-mcp] not available in this build\n");
  return 1;
}
