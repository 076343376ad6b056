// Commands of the SSH remote hosts: the saved hosts, connecting and
// disconnecting them, the environment probe and whole-file access. The
// connected hosts are also published as shells for the remote workspaces of
// other subsystems (see the ssh module).
#include "base/content_arg.h"
#include "base/path_arg.h"
#include "base/text.h"
#include "database/dashboard.h"
#include "remote/saved_hosts.h"
#include "database/settings.h"
#include "platform/app_state.h"
#include "providers/install/tool_install.h"
#include "providers/registry.h"
#include "ssh/env_probe.h"
#include "ssh/file_io.h"
#include "ssh/hosts.h"
#include "ssh/module.h"
#include "ssh/remote_fs.h"
#include "ssh/remote_host.h"
#include "ssh/remote_install.h"
#include "ssh/sftp.h"
#include "ssh/socks.h"
#include "ssh/transfers.h"

namespace brinvel::commands {

namespace {

using platform::AppState;
using ssh::SshConnectionPool;
using OptText = std::optional<std::string>;

// Lists the executable of each registered provider in registry order. It is built anew for each
// connect, test and probe, so it follows the registry's present contents.
std::vector<std::string> agent_executables(const providers::ProviderRegistry& registry) {
  std::vector<std::string> out;
  for (const auto& p : registry.list()) out.push_back(p->executable());
  return out;
}

// Makes an unknown id an error of its own; a failed lookup keeps the database's error. The setters
// below call it first because in SQL an UPDATE that matches no row still succeeds.
Status<> require_row(const db::Database& db, const std::string& id) {
  TRY_ASSIGN(auto row, ssh::db_get_remote_host(db, id));
  if (!row) return err("远程主机不存在: " + id);
  return ok_unit();
}

// Checks the connection before the database is read, so a host that is offline gets a plain answer
// at once. The host's saved tool paths and the providers' executables then go into one probe. Both
// detect commands and the probe step of a tool install run through here.
Result<ssh::RemoteEnvReport> detect_env(AppState& s, SshConnectionPool& pool, const providers::ProviderRegistry& reg,
                                        const std::string& host_id) {
  if (!pool.is_connected(host_id)) return err("远程主机未连接");
  TRY_ASSIGN(auto overrides, db::get_remote_host_tool_paths(s.db, host_id));
  return ssh::remote_env_probe(pool, host_id, "", "match", overrides, agent_executables(reg));
}

// Sets or removes one tool's path override. The overrides of a host are stored together as one
// JSON text, so the whole map is read, changed in one entry and written back; the entries of other
// tools stay as they were.
Status<> set_tool_path(AppState& s, SshConnectionPool& pool, const std::string& host_id, const std::string& tool,
                       const OptText& path) {
  // A missing path and a blank one both end up empty and mean removal. " /opt/bin/node " is
  // trimmed to "/opt/bin/node" and accepted, while "bin/node" or "~/node" is refused because the
  // first character must be a slash.
  std::string p = path ? std::string(text::trim(*path)) : std::string();
  if (!p.empty() && p[0] != '/') return err("请填写远端的绝对路径（以 / 开头），当前填的是：" + p);
  TRY_ASSIGN(auto paths, db::get_remote_host_tool_paths(s.db, host_id));
  // Erasing a tool that has no entry changes nothing, so a removal may be repeated.
  if (p.empty()) paths.erase(tool);
  else paths[tool] = p;
  std::optional<std::string> stored;
  // Removing the last override leaves stored without a value rather than holding "{}". With one
  // entry the text is {"node":"/opt/bin/node"}.
  if (!paths.empty()) stored = Json(paths).dump();
  {
    // The inner block releases the connection guard before the pool is called, so the database
    // lock is not held during that call.
    TRY_ASSIGN(auto guard, db::lock_conn(s.db.conn));
    TRY(guard->execute(
        "UPDATE remote_hosts SET tool_paths = ?2, updated_at = datetime('now', 'localtime') WHERE id = ?1", host_id,
        stored));
  }
  // Comes after the update on purpose: if the write fails, TRY has already returned and the pool's
  // parameters for this host are left alone.
  pool.forget_connect_params(host_id);
  return ok_unit();
}

// A failed read is treated like a setting that was never set. Callers get nullopt in both cases
// and go on without the value.
std::optional<std::string> setting(AppState& s, const db::Setting<std::string>& declared) {
  auto v = db::read_setting(s.db.conn, declared);
  return v.ok() ? *v : std::nullopt;
}

// A row on a path of a host: refused first when the path is a listed name
// that is not the host's (ssh::host_path_actable).
template <class Act>
auto on_host_path(SshConnectionPool& pool, const std::string& host_id, const std::string& path, Act&& act)
    -> decltype(act()) {
  // act runs on the calling thread before this function returns, which is why the handlers below
  // can capture their arguments by reference. Its return type is also the type of the refusal, so
  // act must return a Result or Status that can be built from err.
  if (auto actable = ssh::host_path_actable(pool, host_id, path); !actable) return err(std::move(actable).error());
  return act();
}

// The callback holds app by reference and must not be kept longer than app lives. A failed emit is
// ignored, so a lost progress line does not end the installation.
ssh::InstallProgress install_progress(shell::AppHandle& app) {
  return [&app](std::optional<providers::InstallStage> stage, const std::string& text) {
    (void)app.emit(ssh::kRemoteInstallProgress, providers::install_progress_event(stage, text));
  };
}

}  // namespace

// Fills the table with one entry per command. The entries of params(...) match the handler's
// parameters by position, so both lists must be changed together. State entries arrive as
// references to shared services, while argument wrappers such as HostId and HostPath arrive as
// plain strings. Handlers hold no state of their own; what lasts between calls lives in the
// database, the pool, the transfer registry and the SOCKS listeners.
void register_ssh_commands(CommandTable& t) {
  using Pool = State<SshConnectionPool>;
  using Registry = State<providers::ProviderRegistry>;

  t.add("list_remote_hosts", Kind::Inline, params(State<AppState>{"state"}),
        [](AppState& s) { return ssh::db_list_remote_hosts(s.db); });
  t.add("get_remote_host", Kind::Inline, params(State<AppState>{"state"}, Arg<std::string>{"id"}),
        [](AppState& s, std::string id) { return ssh::db_get_remote_host(s.db, id); });
  t.add("create_remote_host", Kind::Inline,
        params(State<AppState>{"state"}, Arg<ssh::CreateRemoteHostInput>{"input"}),
        [](AppState& s, ssh::CreateRemoteHostInput in) { return ssh::create_remote_host(s.db, in); });
  t.add("set_remote_host_proxy_mode", Kind::Inline,
        params(State<AppState>{"state"}, Arg<std::string>{"id"}, Arg<std::string>{"mode"}, Arg<OptText>{"proxyUrl"}),
        [](AppState& s, std::string id, std::string mode, OptText url) -> Status<> {
          // The mode is checked before the database is touched. The URL is passed on as given, so
          // "url" without a URL is not caught at this point.
          if (mode != "direct" && mode != "url" && mode != "local") return err("无效的代理模式: " + mode);
          TRY(require_row(s.db, id));
          return ssh::set_remote_host_proxy_mode(s.db, id, mode, url);
        });
  t.add("set_remote_host_use_tmux", Kind::Inline,
        params(State<AppState>{"state"}, Arg<std::string>{"id"}, Arg<bool>{"useTmux"}),
        [](AppState& s, std::string id, bool use) -> Status<> {
          TRY(require_row(s.db, id));
          return ssh::set_remote_host_use_tmux(s.db, id, use);
        });

  t.add("connect_remote_host", Kind::Task,
        params(State<AppState>{"state"}, Pool{"pool"}, Registry{"registry"},
               Arg<ssh::ConnectRemoteHostInput>{"input"}),
        [](AppState& s, SshConnectionPool& pool, providers::ProviderRegistry& reg, ssh::ConnectRemoteHostInput in) {
          return ssh::connect_remote_host(s.db, pool, in, agent_executables(reg), ssh::os_keyring());
        });
  // Receives neither the database nor the pool, so all that the test needs to know about the host
  // has to be in the input.
  t.add("test_remote_host_connection", Kind::Task,
        params(Registry{"registry"}, Arg<ssh::TestRemoteHostInput>{"input"}),
        [](providers::ProviderRegistry& reg, ssh::TestRemoteHostInput in) {
          return ssh::test_remote_host_connection(in, agent_executables(reg));
        });
  t.add("delete_remote_host", Kind::Task, params(State<AppState>{"state"}, Pool{"pool"}, Arg<std::string>{"id"}),
        [](AppState& s, SshConnectionPool& pool, std::string id) {
          return ssh::delete_remote_host(s.db, pool, id, ssh::os_keyring());
        });
  t.add("cancel_remote_connect", Kind::Task, params(Pool{"pool"}, Arg<remote::HostId>{"hostId"}),
        [](SshConnectionPool& pool, std::string id) -> Status<> {
          // Nothing is read back from the pool, so the ok answer does not tell whether a connect
          // was under way.
          pool.cancel(id);
          return ok_unit();
        });
  t.add("disconnect_remote_host", Kind::Task, params(Pool{"pool"}, Arg<remote::HostId>{"hostId"}),
        [](SshConnectionPool& pool, std::string id) -> Status<> {
          // Answers ok in the same way as the cancel above, whatever the pool did with the id.
          pool.disconnect(id);
          return ok_unit();
        });
  t.add("is_remote_host_connected", Kind::Task, params(Pool{"pool"}, Arg<remote::HostId>{"hostId"}),
        [](SshConnectionPool& pool, std::string id) -> Result<bool> { return pool.is_connected(id); });

  t.add("detect_remote_env", Kind::Task,
        params(State<AppState>{"state"}, Pool{"pool"}, Registry{"registry"}, Arg<remote::HostId>{"hostId"}),
        [](AppState& s, SshConnectionPool& pool, providers::ProviderRegistry& reg, std::string id) {
          return detect_env(s, pool, reg, id);
        });
  t.add("detect_remote_tools", Kind::Task,
        params(State<AppState>{"state"}, Pool{"pool"}, Registry{"registry"}, Arg<remote::HostId>{"hostId"}),
        [](AppState& s, SshConnectionPool& pool, providers::ProviderRegistry& reg,
           std::string id) -> Result<std::vector<ssh::ToolDetection>> {
          // Runs the same full probe as detect_remote_env and hands out just the tool list, so it
          // costs as much and fails in the same cases, for one when the host is not connected.
          TRY_ASSIGN(auto report, detect_env(s, pool, reg, id));
          return std::move(report.tools);
        });
  t.add("set_remote_host_tool_path", Kind::Task,
        params(State<AppState>{"state"}, Pool{"pool"}, Arg<remote::HostId>{"hostId"}, Arg<std::string>{"tool"},
               Arg<std::optional<HostPath>>{"path"}),
        [](AppState& s, SshConnectionPool& pool, std::string id, std::string tool, std::optional<HostPath> given) {
          // Inside an optional the HostPath wrapper is not unwrapped for the handler, so its value
          // is taken out here. An omitted path stays nullopt, which set_tool_path takes as
          // removing the override.
          OptText path = given ? OptText(std::move(given->value)) : std::nullopt;
          return set_tool_path(s, pool, id, tool, path);
        });

  t.add("read_remote_text_file", Kind::Task, params(Pool{"pool"}, Arg<remote::HostId>{"hostId"}, Arg<HostPath>{"path"}),
        [](SshConnectionPool& pool, std::string id, std::string path) {
          return on_host_path(pool, id, path, [&] { return ssh::ssh_read_remote_file(pool, id, path); });
        });
  t.add("write_remote_text_file", Kind::Task,
        params(Pool{"pool"}, Arg<remote::HostId>{"hostId"}, Arg<HostPath>{"path"}, Arg<Content>{"content"}),
        [](SshConnectionPool& pool, std::string id, std::string path, std::string content) {
          return on_host_path(pool, id, path, [&] { return ssh::ssh_write_remote_file(pool, id, path, content); });
        });

  // A host's files through its shell (the browser's rows besides SFTP).
  t.add("check_remote_directory_exists", Kind::Task,
        params(Pool{"pool"}, Arg<remote::HostId>{"hostId"}, Arg<HostPath>{"path"}),
        [](SshConnectionPool& pool, std::string id, std::string path) {
          return ssh::check_remote_directory_exists(pool, id, path);
        });
  // The path check is made on the parent directory, as that is the path the caller names on the
  // host; the new entry's name goes on as a separate argument. create_remote_file and
  // sftp_make_dir follow the same pattern.
  t.add("create_remote_directory", Kind::Task,
        params(Pool{"pool"}, Arg<remote::HostId>{"hostId"}, Arg<HostPath>{"parentPath"}, Arg<std::string>{"name"}),
        [](SshConnectionPool& pool, std::string id, std::string parent, std::string name) {
          return on_host_path(pool, id, parent, [&] { return ssh::create_remote_directory(pool, id, parent, name); });
        });
  t.add("create_remote_file", Kind::Task,
        params(Pool{"pool"}, Arg<remote::HostId>{"hostId"}, Arg<HostPath>{"parentPath"}, Arg<std::string>{"name"}),
        [](SshConnectionPool& pool, std::string id, std::string parent, std::string name) {
          return on_host_path(pool, id, parent, [&] { return ssh::create_remote_file(pool, id, parent, name); });
        });
  // The check covers the existing path. newName is handed over next to it and is not joined to a
  // path here.
  t.add("rename_remote_path", Kind::Task,
        params(Pool{"pool"}, Arg<remote::HostId>{"hostId"}, Arg<HostPath>{"path"}, Arg<std::string>{"newName"}),
        [](SshConnectionPool& pool, std::string id, std::string path, std::string name) {
          return on_host_path(pool, id, path, [&] { return ssh::rename_remote_path(pool, id, path, name); });
        });
  t.add("delete_remote_path", Kind::Task, params(Pool{"pool"}, Arg<remote::HostId>{"hostId"}, Arg<HostPath>{"path"}),
        [](SshConnectionPool& pool, std::string id, std::string path) {
          return on_host_path(pool, id, path, [&] { return ssh::delete_remote_path(pool, id, path); });
        });
  t.add("read_remote_file_as_data_url", Kind::Task,
        params(Pool{"pool"}, Arg<remote::HostId>{"hostId"}, Arg<HostPath>{"path"}),
        [](SshConnectionPool& pool, std::string id, std::string path) {
          return on_host_path(pool, id, path, [&] { return ssh::read_remote_file_as_data_url(pool, id, path); });
        });
  t.add("ensure_remote_directory", Kind::Task,
        params(Pool{"pool"}, Arg<remote::HostId>{"hostId"}, Arg<HostPath>{"path"}),
        [](SshConnectionPool& pool, std::string id, std::string path) {
          return ssh::ensure_remote_directory(pool, id, path);
        });

  // Node.js and the agents installed on a host, the output streamed as it comes.
  t.add("install_remote_nodejs", Kind::Task,
        params(State<AppState>{"state"}, Pool{"pool"}, AppCtx{}, Arg<remote::HostId>{"hostId"},
               Arg<std::string>{"distroFamily"}, Arg<bool>{"isRoot"}, Arg<OptText>{"majorVersion"}),
        [](AppState& s, SshConnectionPool& pool, shell::AppHandle& app, std::string id, std::string family,
           bool root, OptText major) {
          // The setting is read at each call, so a changed value counts from the next installation
          // on. An unset or unreadable one is passed as nullopt.
          return ssh::install_remote_nodejs(pool, id, family, root, major, setting(s, ssh::kNodeSetupBaseSetting),
                                            install_progress(app));
        });
  t.add("install_remote_tool", Kind::Task,
        params(State<AppState>{"state"}, Pool{"pool"}, Registry{"registry"}, AppCtx{}, Arg<remote::HostId>{"hostId"},
               Arg<std::string>{"toolId"}, Arg<OptText>{"version"}),
        [](AppState& s, SshConnectionPool& pool, providers::ProviderRegistry& reg, shell::AppHandle& app,
           std::string id, std::string tool, OptText version) {
          // Gathers what the installer may need: plain values that are settled now, and three
          // callbacks for work that is done only if the installer asks for it. The callbacks copy
          // id and tool but refer to s, pool and reg, so they must not outlive those services.
          ssh::RemoteToolSource source;
          source.tool_id = tool;
          source.version = version;
          source.npm_package = providers::npm_package_for_tool(tool);
          source.npm_registry = setting(s, ssh::kRemoteNpmRegistrySetting);
          // Being a callback, a tool without an install script is reported only when the script is
          // asked for; an installation that does not ask is not stopped by it.
          source.script_url = [&s, tool]() -> Result<std::string> {
            const auto* installer = providers::script_installer_for(tool);
            if (!installer) return err("没有 " + tool + " 的安装脚本");
            // Holds at most one pair, the key of this installer's own setting and its value. When
            // the setting is unset the list stays empty, and script_install_url has to work
            // without an override.
            providers::SettingsList settings;
            if (auto url = setting(s, *installer->setting))
              settings.emplace_back(std::string(installer->setting->key()), *url);
            return providers::script_install_url(settings, *installer);
          };
          // A failure to work out the proxy becomes an empty map, so the installation goes on
          // without proxy variables instead of ending here.
          source.proxy_env = [&s, &pool, id]() {
            auto env = ssh::get_remote_proxy_env(s.db, pool, id);
            return env.ok() ? *env : std::map<std::string, std::string>{};
          };
          // Probes the host through detect_env, so saved tool paths apply here too. The report
          // itself is dropped; the installer learns only whether the probe succeeded.
          source.probe = [&s, &pool, &reg, id]() -> Status<> {
            TRY(detect_env(s, pool, reg, id));
            return ok_unit();
          };
          return ssh::install_remote_tool(pool, id, source, install_progress(app));
        });

  t.add("sftp_list_dir", Kind::Task, params(Pool{"pool"}, Arg<remote::HostId>{"hostId"}, Arg<HostPath>{"path"}),
        [](SshConnectionPool& pool, std::string id, std::string path) { return on_host_path(pool, id, path, [&] { return ssh::sftp_list_dir(pool, id, path); }); });
  t.add("sftp_remove_file", Kind::Task, params(Pool{"pool"}, Arg<remote::HostId>{"hostId"}, Arg<HostPath>{"path"}),
        [](SshConnectionPool& pool, std::string id, std::string path) {
          return on_host_path(pool, id, path, [&] { return ssh::sftp_remove_file(pool, id, path); });
        });
  // The mode travels as text and is not parsed or checked for range here.
  t.add("sftp_chmod", Kind::Task,
        params(Pool{"pool"}, Arg<remote::HostId>{"hostId"}, Arg<HostPath>{"path"}, Arg<std::string>{"mode"}),
        [](SshConnectionPool& pool, std::string id, std::string path, std::string mode) {
          return on_host_path(pool, id, path, [&] { return ssh::sftp_chmod(pool, id, path, mode); });
        });
  t.add("sftp_rename", Kind::Task,
        params(Pool{"pool"}, Arg<remote::HostId>{"hostId"}, Arg<HostPath>{"path"}, Arg<std::string>{"newName"}),
        [](SshConnectionPool& pool, std::string id, std::string path, std::string name) {
          return on_host_path(pool, id, path, [&] { return ssh::sftp_rename(pool, id, path, name); });
        });
  t.add("sftp_make_dir", Kind::Task,
        params(Pool{"pool"}, Arg<remote::HostId>{"hostId"}, Arg<HostPath>{"parentPath"}, Arg<std::string>{"name"}),
        [](SshConnectionPool& pool, std::string id, std::string parent, std::string name) {
          return on_host_path(pool, id, parent, [&] { return ssh::sftp_make_dir(pool, id, parent, name); });
        });

  using Transfers = State<ssh::TransferRegistry>;
  // shared_from_this hands the transfer code owning pointers, so pool and registry can stay alive
  // for as long as it keeps them. Both objects must already be owned by a shared_ptr, otherwise
  // the call throws std::bad_weak_ptr. Only the remote path goes through the host check, as the
  // other one is a local folder.
  t.add("sftp_download", Kind::Task,
        params(Pool{"pool"}, Transfers{"registry"}, Arg<remote::HostId>{"hostId"}, Arg<HostPath>{"remotePath"},
               Arg<FolderPath>{"localDir"}),
        [](SshConnectionPool& pool, ssh::TransferRegistry& reg, std::string id, std::string remote,
           std::string local) -> Result<std::uint64_t> {
          return on_host_path(pool, id, remote, [&]() -> Result<std::uint64_t> { return ssh::sftp_download(pool.shared_from_this(), reg.shared_from_this(), id, remote, local); });
        });
  t.add("sftp_upload", Kind::Task,
        params(Pool{"pool"}, Transfers{"registry"}, Arg<remote::HostId>{"hostId"},
               Arg<PathList<FileOrFolderPath>>{"localPaths"}, Arg<HostPath>{"remoteDir"}),
        [](SshConnectionPool& pool, ssh::TransferRegistry& reg, std::string id, std::vector<std::string> locals,
           std::string remote) -> Result<std::vector<std::uint64_t>> {
          // One check of the target directory covers the whole list of local paths; if it is
          // refused, sftp_upload is not called for any of them. The return type is spelled out so
          // that on_host_path can return its refusal as the same Result.
          return on_host_path(pool, id, remote, [&]() -> Result<std::vector<std::uint64_t>> {
            return ssh::sftp_upload(pool.shared_from_this(), reg.shared_from_this(), id, locals, remote);
          });
        });
  t.add("sftp_transfer_cancel", Kind::Inline, params(Transfers{"registry"}, Arg<std::uint64_t>{"id"}),
        [](ssh::TransferRegistry& reg, std::uint64_t id) -> Status<> {
          // The registry's reaction is not reported, so ok does not prove that a transfer with
          // this number was running.
          reg.cancel(id);
          return ok_unit();
        });

  // Here a failure reaches the caller as an error, unlike in install_remote_tool, where the same
  // lookup falls back to an empty map.
  t.add("get_remote_proxy_env", Kind::Task, params(State<AppState>{"state"}, Pool{"pool"}, Arg<remote::HostId>{"hostId"}),
        [](AppState& s, SshConnectionPool& pool, std::string id) { return ssh::get_remote_proxy_env(s.db, pool, id); });
  // The local SOCKS5 proxy through the host (started once, then kept), and
  // its port while it runs, for the hosts view.
  t.add("ensure_remote_socks_proxy", Kind::Task, params(Pool{"pool"}, Arg<remote::HostId>{"hostId"}),
        [](SshConnectionPool& pool, std::string id) -> Result<std::uint16_t> {
          // A caller's id starts a listener (a port, a thread, descriptors)
          // kept for the rest of the process: only a saved host gets one (the
          // id's type saw to that). It may be started before the host
          // connects; its CONNECTs fail until the connection is up, then the
          // same listener serves it.
          if (auto port = ssh::socks_listener_port(id)) return *port;
          // Reached only when no port is known for the host yet. The listener code gets an owning
          // pointer to the pool, since the listener goes on after this command has returned.
          return ssh::socks_ensure_listener(pool.shared_from_this(), id);
        });
  // Only looks the port up and does not start a listener. No listener is a normal answer, nullopt
  // inside a successful result, so the caller must tell it apart from an error.
  t.add("get_remote_socks_proxy_port", Kind::Inline, params(Arg<remote::HostId>{"hostId"}),
        [](std::string id) -> Result<std::optional<std::uint16_t>> { return ssh::socks_listener_port(id); });
}

}  // namespace brinvel::commands
