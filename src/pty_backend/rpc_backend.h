#pragma once
// The terminal backend whose terminals live in the pty host. Each terminal is
// a host session named by a string id; the backend maps terminal ids to
// session ids, buffers each terminal's output until `read` takes it (bounded
// at 8 MiB by dropping the oldest chunks, reported as "pty-output-dropped"),
// fans it out to live subscribers, and after a restart of the workbench
// adopts the sessions the host kept alive.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "pty_backend/backend.h"
#include "pty_backend/client.h"

namespace brinvel::pty_backend {

struct RpcOptions {
  std::chrono::milliseconds read_wait{30000};
  size_t output_budget = 8u * 1024 * 1024;
  std::chrono::milliseconds drop_report_interval{2000};
};

class RpcSession;

class RpcBackend : public PtyBackend {
 public:
  RpcBackend(std::shared_ptr<PtyHostClient> client, Emitter emitter, RpcOptions options = {});
  ~RpcBackend() override;

  Result<std::uint32_t> spawn(const SpawnParams& p) override;
  Status<> write(std::uint32_t id, std::string_view data) override;
  Result<Bytes> read(std::uint32_t id) override;
  std::optional<Result<Bytes>> try_read(std::uint32_t id) override;
  Status<> resize(std::uint32_t id, std::uint16_t cols, std::uint16_t rows) override;
  Status<> kill(std::uint32_t id) override;
  Result<std::uint32_t> exit_status(std::uint32_t id) override;
  std::vector<ActiveTerminal> list_pty_with_session() override;
  Result<TerminalSnapshot> snapshot(std::uint32_t id, bool include_history) override;
  Status<> reset_screen(std::uint32_t id) override;
  Result<OutputSubscription> subscribe_output(std::uint32_t id) override;
  Result<std::chrono::nanoseconds> last_output_elapsed(std::uint32_t id) override;
  Result<std::uint32_t> pid(std::uint32_t id) override;
  std::optional<size_t> try_count_terminals() override;

  PtyHostClient& client() { return *client_; }

 private:
  std::shared_ptr<RpcSession> register_session(const std::string& session_id, std::uint32_t id);
  void unregister(std::uint32_t id, const std::string& session_id);
  Result<std::shared_ptr<RpcSession>> session(std::uint32_t id);
  Result<std::string> resolve_session_id(std::uint32_t id);

  std::shared_ptr<PtyHostClient> client_;
  Emitter emitter_;
  RpcOptions options_;
  std::mutex terminals_mu_;
  std::map<std::uint32_t, std::shared_ptr<RpcSession>> terminals_;
  std::mutex session_ids_mu_;
  std::map<std::string, std::uint32_t> session_ids_;
  std::atomic<std::uint32_t> next_id_{1};
};

}  // namespace brinvel::pty_backend
