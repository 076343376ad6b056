// The Codex configuration rows: config.toml and auth.json, profiles and
// logins, auth status, rate limits and reset credits, the effort catalogue,
// and the resume precheck. Bodies call codex_config; its MCP server
// list is among the agents' lists in mcp_servers.cpp.
#include "agents/paths.h"
#include "codex_config/catalog.h"
#include "codex_config/files.h"
#include "codex_config/config.h"
#include "codex_config/module.h"
#include "codex_config/service.h"
#include "remote/workspace_file.h"

namespace brinvel::commands {

namespace {

namespace cc = codex_config;
using ConfigSvc = State<cc::CodexConfigService>;
using Hosts = State<remote::RemoteShells>;
using OptText = std::optional<std::string>;

// Create and update both build their input here. An absent useProxy becomes false, so an update
// that omits it passes "off" and not "leave as it is". The five texts share one type, so swapping
// two of them at a call still compiles: keep the order name, provider, key, base, model.
cc::CodexProfileInput input(std::string name, std::string provider, std::string key, std::string base,
                            std::string model, std::optional<bool> proxy) {
  return cc::CodexProfileInput{std::move(name), std::move(provider), std::move(key), std::move(base),
                               std::move(model), proxy.value_or(false)};
}

// Sets the pool on a copy of the service's Env. The pointer is borrowed, so the Env must not
// outlive the hosts reference; the handlers use it only within their own call.
cc::Env with_hosts(const cc::CodexConfigService& s, const remote::RemoteShells& hosts) {
  auto env = s.env();
  env.hosts = &hosts;
  return env;
}

// The raw editors of a remote workspace's Codex files: the same workspace
// files as the other agents' raw editors, expanded by the host's shell.
enum class RawCodexFile { Config, Auth };

// True only if an id is present and names a remote host. The handlers rely on this when they
// dereference ws on the remote branch.
bool is_remote(const OptText& ws) { return ws && remote::remote_host_of(*ws).has_value(); }

Result<remote::WorkspaceFile> raw_codex_file(RawCodexFile f) {
  const bool config = f == RawCodexFile::Config;
  TRY_ASSIGN(auto local, config ? cc::codex_config_toml_path() : cc::codex_auth_json_path());
  std::string name = config ? "config.toml" : "auth.json";
  return remote::WorkspaceFile{local, std::string(agents::kCodexRemoteHome) + "/" + name, name, remote::Privacy::Secret};
}

// Expects ws to be a remote workspace already; the caller decides that with is_remote.
Result<std::string> read_remote_raw(const remote::RemoteShells& hosts, const std::string& ws, RawCodexFile f) {
  TRY_ASSIGN(auto file, raw_codex_file(f));
  return remote::read_workspace_file(&hosts, ws, file);
}

// Writes content as given, without looking at it. The handlers must run the matching
// check_codex_*_text first.
Status<> write_remote_raw(const remote::RemoteShells& hosts, const std::string& ws, RawCodexFile f,
                          const std::string& content) {
  TRY_ASSIGN(auto file, raw_codex_file(f));
  return remote::write_workspace_file(&hosts, ws, file, content);
}

}  // namespace

// Each row ties a command name and its named arguments to a handler that forwards to codex_config.
// The params follow the order of the handler's own parameters, and neighbours of the same type,
// such as two OptText, could be swapped without a compile error. Rows that take the host pool are
// all Kind::Task and no Inline row takes it, so a row that gains remote access should change its
// kind too.
void register_codex_config_commands(CommandTable& t) {
  t.add("read_codex_config", Kind::Task, params(Hosts{"pool"}, Arg<OptText>{"workspaceId"}),
        [](remote::RemoteShells& hosts, OptText ws) -> Result<std::string> {
          if (is_remote(ws)) return read_remote_raw(hosts, *ws, RawCodexFile::Config);
          return cc::read_codex_file("config.toml");
        });
  t.add("write_codex_config", Kind::Task,
        params(Hosts{"pool"}, Arg<OptText>{"workspaceId"}, Arg<std::string>{"content"}),
        [](remote::RemoteShells& hosts, OptText ws, std::string content) -> Status<> {
          if (!is_remote(ws)) return cc::write_codex_config_text(content);
          // The text is checked on this side before the host is contacted: TRY returns the error,
          // so rejected text never replaces the remote file.
          TRY(cc::check_codex_config_text(content));
          return write_remote_raw(hosts, *ws, RawCodexFile::Config, content);
        });
  t.add("read_codex_auth", Kind::Task, params(Hosts{"pool"}, Arg<OptText>{"workspaceId"}),
        [](remote::RemoteShells& hosts, OptText ws) -> Result<std::string> {
          if (is_remote(ws)) return read_remote_raw(hosts, *ws, RawCodexFile::Auth);
          return cc::read_codex_file("auth.json");
        });
  t.add("write_codex_auth", Kind::Task,
        params(Hosts{"pool"}, Arg<OptText>{"workspaceId"}, Arg<std::string>{"content"}),
        [](remote::RemoteShells& hosts, OptText ws, std::string content) -> Status<> {
          if (!is_remote(ws)) return cc::write_codex_auth_text(content);
          // Same order as for config.toml, with the check for auth.json: a rejected login text
          // stops here and the host keeps its file.
          TRY(cc::check_codex_auth_text(content));
          return write_remote_raw(hosts, *ws, RawCodexFile::Auth, content);
        });
  // Takes no workspace, so the caller cannot ask for a remote one.
  t.add("get_codex_api_config", Kind::Inline, params(), [] { return cc::get_codex_api_config(); });
  t.add("get_codex_rate_limits", Kind::Task, params(ConfigSvc{"state"}, Hosts{"pool"}, Arg<OptText>{"workspaceId"}),
        [](cc::CodexConfigService& s, remote::RemoteShells& hosts, OptText ws) {
          return cc::get_codex_rate_limits(s.reader(), ws, &hosts);
        });
  // Unlike the rate limits row, this one passes no hosts. An absent creditId is handed on as
  // absent, not replaced by a default here.
  t.add("consume_codex_reset_credit", Kind::Task,
        params(ConfigSvc{"state"}, Arg<OptText>{"workspaceId"}, Arg<OptText>{"creditId"}),
        [](cc::CodexConfigService& s, OptText ws, OptText credit) {
          return cc::consume_codex_reset_credit(s.reader(), ws, credit);
        });
  // Applies a config given directly by the caller. The callee gets the proxy port, which may be
  // null, but not the database or a profile id.
  t.add("set_codex_api_config", Kind::Inline, params(ConfigSvc{"state"}, Arg<cc::CodexApiConfig>{"apiConfig"}),
        [](cc::CodexConfigService& s, cc::CodexApiConfig c) {
          auto env = s.env();
          return cc::apply_profile_to_codex_config(c, env.proxy);
        });
  t.add("get_codex_auth_status", Kind::Task, params(Hosts{"pool"}, Arg<OptText>{"workspaceId"}),
        [](remote::RemoteShells& hosts, OptText ws) { return cc::get_codex_auth_status(ws, &hosts); });
  // The precheck returns a plain struct and has no error of its own to report; the on_failure text
  // is a prefix for a failure of the job around it.
  t.add("precheck_codex_resume", Kind::Blocking, params(Arg<std::string>{"sessionRef"}),
        [](std::string ref) { return cc::precheck_codex_resume(ref); })
      .on_failure("阻塞任务执行失败: ");
  t.add("get_codex_effort_catalog", Kind::Blocking, params(), [] { return cc::get_codex_effort_catalog(); })
      .on_failure("阻塞任务执行失败: ");
  // This row and the create, update and delete rows use the service's Env as it comes, without
  // adding the host pool.
  t.add("list_codex_api_profiles", Kind::Inline, params(ConfigSvc{"state"}, Arg<OptText>{"workspaceId"}),
        [](cc::CodexConfigService& s, OptText ws) { return cc::list_codex_api_profiles(s.env(), ws); });
  t.add("create_codex_api_profile", Kind::Inline,
        params(ConfigSvc{"state"}, Arg<std::string>{"name"}, Arg<std::string>{"provider"}, Arg<std::string>{"apiKey"},
               Arg<std::string>{"baseUrl"}, Arg<std::string>{"model"}, Arg<std::optional<bool>>{"useProxy"},
               Arg<OptText>{"workspaceId"}),
        [](cc::CodexConfigService& s, std::string name, std::string provider, std::string key, std::string base,
           std::string model, std::optional<bool> proxy, OptText ws) {
          return cc::create_codex_api_profile(s.env(), input(name, provider, key, base, model, proxy), ws);
        });
  // Takes the whole profile, not a patch: the text fields are not optional, so callers send
  // unchanged values again. There is no workspaceId; the profile is found by id alone.
  t.add("update_codex_api_profile", Kind::Inline,
        params(ConfigSvc{"state"}, Arg<std::string>{"id"}, Arg<std::string>{"name"}, Arg<std::string>{"provider"},
               Arg<std::string>{"apiKey"}, Arg<std::string>{"baseUrl"}, Arg<std::string>{"model"},
               Arg<std::optional<bool>>{"useProxy"}),
        [](cc::CodexConfigService& s, std::string id, std::string name, std::string provider, std::string key,
           std::string base, std::string model, std::optional<bool> proxy) {
          return cc::update_codex_api_profile(s.env(), id, input(name, provider, key, base, model, proxy));
        });
  t.add("delete_codex_api_profile", Kind::Inline, params(ConfigSvc{"state"}, Arg<std::string>{"id"}),
        [](cc::CodexConfigService& s, std::string id) { return cc::delete_codex_api_profile(s.env(), id); });

  // The id may be absent, and that is passed on as it is, not refused here. The pool goes along
  // because a switch also works on the files of a remote workspace.
  t.add("switch_codex_api_profile", Kind::Task,
        params(ConfigSvc{"state"}, Hosts{"pool"}, Arg<OptText>{"id"}, Arg<OptText>{"workspaceId"}),
        [](cc::CodexConfigService& s, remote::RemoteShells& hosts, OptText id, OptText ws) {
          return cc::switch_codex_api_profile(with_hosts(s, hosts), id, ws);
        });
  t.add("import_codex_oauth_as_profile", Kind::Task,
        params(ConfigSvc{"state"}, Hosts{"pool"}, Arg<std::string>{"name"}, Arg<OptText>{"workspaceId"}),
        [](cc::CodexConfigService& s, remote::RemoteShells& hosts, std::string name, OptText ws) {
          return cc::import_codex_oauth_as_profile(with_hosts(s, hosts), name, ws);
        });
  // Both ids are optional texts: the profile comes first, then the workspace, in params, handler
  // and call alike.
  t.add("get_codex_account_info", Kind::Task,
        params(ConfigSvc{"state"}, Hosts{"pool"}, Arg<OptText>{"profileId"}, Arg<OptText>{"workspaceId"}),
        [](cc::CodexConfigService& s, remote::RemoteShells& hosts, OptText id, OptText ws) {
          return cc::get_codex_account_info(with_hosts(s, hosts), id, ws);
        });
  // First step of a new login: prepare, then the login itself, then either finalize to keep it as
  // a profile or abort to give it up. The result carries no token for the later calls, so they
  // must be given the same workspaceId to reach the same Codex home.
  t.add("prepare_new_codex_login", Kind::Task, params(ConfigSvc{"state"}, Hosts{"pool"}, Arg<OptText>{"workspaceId"}),
        [](cc::CodexConfigService& s, remote::RemoteShells& hosts, OptText ws) {
          return cc::prepare_new_codex_login(with_hosts(s, hosts), ws);
        });
  // The name may be left out here, whereas import_codex_oauth_as_profile requires one.
  t.add("finalize_new_codex_login", Kind::Task,
        params(ConfigSvc{"state"}, Hosts{"pool"}, Arg<OptText>{"name"}, Arg<OptText>{"workspaceId"}),
        [](cc::CodexConfigService& s, remote::RemoteShells& hosts, OptText name, OptText ws) {
          return cc::finalize_new_codex_login(with_hosts(s, hosts), name, ws);
        });
  // Needs no service state: giving up a login touches no profile row, so only the workspace and
  // the hosts are passed.
  t.add("abort_new_codex_login", Kind::Task, params(Hosts{"pool"}, Arg<OptText>{"workspaceId"}),
        [](remote::RemoteShells& hosts, OptText ws) { return cc::abort_new_codex_login(ws, &hosts); });
}

}  // namespace brinvel::commands
