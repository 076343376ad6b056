#include "app/mcp_endpoint.h"

#include <mutex>

namespace brinvel::app {

namespace {

template <typename T>
struct Cell {
  std::mutex mu;
  std::optional<T> value;
};

Cell<Endpoint>& endpoint_cell() {
  static Cell<Endpoint> cell;
  return cell;
}

Cell<std::string>& install_token_cell() {
  static Cell<std::string> cell;
  return cell;
}

template <typename T>
std::optional<T> read(Cell<T>& cell) {
  std::lock_guard lock(cell.mu);
  return cell.value;
}

template <typename T>
void replace(Cell<T>& cell, std::optional<T> value) {
  std::lock_guard lock(cell.mu);
  cell.value = std::move(value);
}

}  // namespace

std::optional<Endpoint> current_mcp_endpoint() { return read(endpoint_cell()); }
void publish_mcp_endpoint(std::optional<Endpoint> endpoint) { replace(endpoint_cell(), std::move(endpoint)); }
std::optional<std::string> current_mcp_install_token() { return read(install_token_cell()); }
void publish_mcp_install_token(std::optional<std::string> token) { replace(install_token_cell(), std::move(token)); }

}  // namespace brinvel::app
