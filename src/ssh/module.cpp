// SSH remote hosts: the connection pool as managed state (its watch threads
// end and its connections close at exit), its events reaching every window,
// and every connected host published as a shell for the remote workspaces of
// the other subsystems, so they never open connections of their own; the
// session library hears of each host through its listener.
#include "ssh/module.h"

#include "platform/app_state.h"
#include "remote/saved_hosts.h"
#include "remote/shell.h"
#include "ssh/event_decls.h"
#include "ssh/hosts.h"
#include "ssh/pool.h"
#include "ssh/remote_pty.h"
#include "ssh/transfers.h"
#include "ssh/setting_decls.h"

namespace brinvel::commands {

namespace {

// One host's shell over the pooled connection: each call opens its own
// channel, so the shell stays valid across reconnects.
class PooledShell final : public remote::RemoteShell {
 public:
  PooledShell(std::weak_ptr<ssh::SshConnectionPool> pool, std::string host_id)
      : pool_(std::move(pool)), host_id_(std::move(host_id)) {}
  Result<remote::RemoteExec> exec(const std::string& command,
                                        const std::optional<std::string>& input) override {
    auto pool = pool_.lock();
    if (!pool) return err("Remote host " + host_id_ + " 未连接");
    ssh::RunOptions o;
    o.input = input;
    TRY_ASSIGN(auto r, pool->run(host_id_, command, o));
    return remote::RemoteExec{std::move(r.out), std::move(r.err), r.status.value_or(-1)};
  }
  Result<remote::RemoteExec> exec_bounded(const std::string& command, std::chrono::seconds limit,
                                          std::size_t max_output, const std::optional<std::string>& input) override {
    auto pool = pool_.lock();
    if (!pool) return err("Remote host " + host_id_ + " 未连接");
    ssh::RunOptions o;
    o.input = input;
    o.limit = limit;
    o.max_output = max_output;
    TRY_ASSIGN(auto r, pool->run(host_id_, command, o));
    return remote::RemoteExec{std::move(r.out), std::move(r.err), r.status.value_or(-1)};
  }

 private:
  std::weak_ptr<ssh::SshConnectionPool> pool_;
  std::string host_id_;
};

// The saved hosts, for the decoders of every row that takes a host id.
class StoredHosts final : public remote::SavedHosts {
 public:
  explicit StoredHosts(std::weak_ptr<platform::AppState> storage) : storage_(std::move(storage)) {}
  Result<bool> saved(const std::string& host_id) const override {
    auto storage = storage_.lock();
    if (!storage) return err("远程主机列表已关闭");
    TRY_ASSIGN(auto host, ssh::db_get_remote_host(storage->db, host_id));
    return host.has_value();
  }

 private:
  std::weak_ptr<platform::AppState> storage_;
};

Status<> register_ssh_state(StartupContext& c) {
  c.app.state().manage<remote::SavedHosts>(
      std::make_shared<StoredHosts>(c.storage ? c.storage : c.app.state().try_get<platform::AppState>()));
  auto pool = ssh::SshConnectionPool::create(c.background);
  c.app.state().manage(pool);
  c.app.state().manage(std::make_shared<ssh::RemotePtyManager>());
  shell::AppHandle* app = &c.app;
  c.app.state().manage(std::make_shared<ssh::TransferRegistry>([app](const ssh::TransferProgress& p) {
    (void)app->emit(ssh::kTransferProgress, p);
  }));
  pool->set_emitter([app](const shell::Event<std::string>& event, const std::string& host_id) {
    (void)app->emit(event, host_id);
  });
  std::weak_ptr<ssh::SshConnectionPool> weak = pool;
  std::weak_ptr<remote::RemoteShells> weak_shells = c.app.state().try_get<remote::RemoteShells>();
  std::weak_ptr<remote::ShellListener> weak_listener = c.app.state().try_get<remote::ShellListener>();
  pool->set_watcher([weak, weak_shells, weak_listener](const std::string& host_id, bool connected) {
    auto shells = weak_shells.lock();
    auto listener = weak_listener.lock();
    std::shared_ptr<remote::RemoteShell> shell;
    if (connected) shell = std::make_shared<PooledShell>(weak, host_id);
    if (shells) {
      if (connected) shells->connect(host_id, shell);
      else shells->disconnect(host_id);
    }
    // The host's session library reads its stores over the same shell.
    if (listener) {
      if (connected) {
        // The host's agents run from where its environment probe found them.
        auto tool_env = [weak, host_id]() -> std::optional<remote::ToolEnv> {
          auto pool = weak.lock();
          auto params = pool ? pool->connect_params(host_id) : std::nullopt;
          if (!params) return std::nullopt;
          return remote::ToolEnv{params->resolved_path, params->tool_paths};
        };
        listener->connected(host_id, shell, tool_env);
      }
      else listener->disconnected(host_id);
    }
  });
  return ok_unit();
}

}  // namespace

Module ssh_module() {
  return Module{
      .name = "ssh",
      .commands =
          [](CommandTable& t) {
            register_ssh_commands(t);
            register_remote_terminal_commands(t);
          },
      .steps = {{Place::State, "ssh connection pool", register_ssh_state, true}},
      .jobs = {},
      .exits = {{"ssh connections",
                 [](shell::AppHandle& app) {
                   // Terminals first: their channels live on the pool's connections.
                   if (auto terminals = app.state().try_get<ssh::RemotePtyManager>()) terminals->shutdown();
                   if (auto pool = app.state().try_get<ssh::SshConnectionPool>()) pool->shutdown();
                 }}},
      .provides = {service<remote::SavedHosts>()},
      .needs = {service<remote::RemoteShells>(), service<remote::ShellListener>()},
      .settings = {ssh::kSshSettings},
      .events = {ssh::kSshEvents},
  };
}

}  // namespace brinvel::commands
