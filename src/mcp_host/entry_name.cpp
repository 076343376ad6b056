/*
 * The identifier's suffix alone decides which entry name is chosen.
 */
#include "mcp_host/entry_name.h"

namespace brinvel::mcp_host {

// Case-sensitive: "a.dev" matches, while "a.dev.b", "dev" and an empty text do not.
bool is_dev_identifier(const std::string& identifier) { return identifier.ends_with(".dev"); }

std::string mcp_entry_name(const std::string& identifier) {
  return is_dev_identifier(identifier) ? "brinvel-dev" : "brinvel";
}

}  // namespace brinvel::mcp_host
