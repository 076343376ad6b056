#include "startup/setup.h"

#include <memory>

#include "app/agent_repair.h"
#include "platform/app_state.h"
#include "platform/jobs.h"
#include "app/close_handler.h"
#include "startup/health.h"
#include "app/instance.h"
#include "app/instance_import.h"
#include "platform/lifecycle.h"
#include "providers/setup.h"
#include "pty_backend/startup.h"
#include "providers/tool_store.h"
#include "platform/logs.h"
#include "platform/paths.h"
#include "platform/settings_store.h"
#include "app/window_geometry.h"
#include "base/env.h"
#include "base/error.h"
#include "base/log.h"
#include "sessions/records.h"
#include "base/process.h"

namespace brinvel::startup {

namespace stdfs = std::filesystem;

std::optional<std::uint32_t> parse_instance_arg(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return app::parse_instance_args(args);
}

namespace {

constexpr const char* kTarget = "brinvel_lib";

// Start-up steps write the same line to the start-up log and the application log.
void both(const std::string& line) {
  platform::append_startup_log(line);
  log::info(kTarget, line);
}

std::string io_text(const std::error_code& ec) { return AppError::io_message(ec); }

Status<std::string> create_dir(const stdfs::path& p) {
  std::error_code ec;
  stdfs::create_directories(p, ec);
  if (ec) return err(io_text(ec));
  return ok_unit();
}

// An extra instance's agents get directories of their own: created, seeded
// with the main configuration, and handed to every child through the
// process-wide environment overlay (the process's own environment stays as
// it is, so the log and data directories of this process do not move).
Status<std::string> prepare_instance_agent_dirs(const stdfs::path& home, std::uint32_t n, const app::AgentDirs& d) {
  for (const auto* dir : {&d.claude, &d.codex, &d.gemini, &d.opencode, &d.grok, &d.kimi, &d.codebuddy, &d.pi}) {
    TRY(create_dir(*dir));
  }
  app::copy_cli_config_into_instance(home / ".claude", d.claude);
  auto codex_copied = app::copy_cli_config_into_instance(home / ".codex", d.codex);
  auto gemini_copied = app::copy_cli_config_into_instance(home / ".gemini", d.gemini);
  app::copy_cli_config_into_instance(home / ".grok", d.grok);
  app::copy_cli_config_into_instance(home / ".kimi-code", d.kimi);
  (void)codex_copied;
  (void)gemini_copied;
  // The main instance's own MCP entries ("brinvel", "brinvel-dev") in a copied
  // Codex config.toml and Gemini settings.json: removed by the client
  // integration subsystem (remove_codex_mcp_entry / remove_json_mcp_entry).
  app::sync_claude_mcp_servers_into_instance(home, d.claude);
  process::set_inherited_overlay(app::agent_env_overlay(home, n, d));
  log::info(kTarget, "隔离配置目录: claude=" + app::path_text(d.claude) + ", codex=" + app::path_text(d.codex) +
                         ", gemini=" + app::path_text(d.gemini) + ", opencode=" + app::path_text(d.opencode) +
                         ", grok=" + app::path_text(d.grok) + ", kimi=" + app::path_text(d.kimi) +
                         ", codebuddy=" + app::path_text(d.codebuddy) + ", pi=" + app::path_text(d.pi));
  return ok_unit();
}

}  // namespace

Status<std::string> setup_core(shell::AppHandle& app, const SetupOptions& options) {
  platform::append_startup_log("setup 开始");

  // This platform has no web-view runtime whose version could change under
  // a running program; the runtime guard stays off.
  platform::append_startup_log("WebView2 runtime baseline 取不到（非 Windows 或 loader 不可用），换版守卫不启用");

  auto data_dir = platform::app_data_dir();
  if (!data_dir) return err(std::string("无法获取应用数据目录"));
  TRY(create_dir(*data_dir));
  both("数据目录: " + app::path_text(*data_dir));

  // The command-line runner looks at an instance without claiming it, so it
  // never takes the lock of a program that is starting at the same moment.
  app::InstanceChoice choice;
  if (options.headless) choice.instance = options.instance;
  else {
    auto selected = app::select_instance(*data_dir, options.instance, app::InstanceEnv::from_process());
    if (!selected.ok()) {
      platform::append_startup_log(selected.error());
      return err(selected.error());
    }
    choice = std::move(selected).value();
  }
  if (choice.instance) both("多开实例模式: instance-" + std::to_string(*choice.instance));
  else both("默认实例模式");

  stdfs::path instance_dir =
      choice.instance ? *data_dir / ("instance-" + std::to_string(*choice.instance)) : *data_dir;
  TRY(create_dir(instance_dir));

  // Master key ".secret_key", the shared credential vault and sessions.db
  // (main and read-only connections, migrations, secrets still in plain text).
  TRY_ASSIGN(auto app_state,
             platform::open_app_database(instance_dir, platform::StorageOptions{.app_data_dir = *data_dir, .instance = choice.instance}));

  platform::append_startup_log("计算 CLI 配置目录...");
  auto home = env::home_dir();
  if (!home) return err(std::string("无法获取用户主目录"));
  platform::append_startup_log("用户主目录: " + app::path_text(*home));
  if (!options.headless && app::heal_json_trailing_garbage(*home / ".claude.json") == app::HealOutcome::Repaired)
    platform::append_startup_log("已自动修复损坏的 ~/.claude.json（尾部垃圾型）");
  app::AgentDirs dirs = app::agent_dirs_for(*home, choice.instance);
  if (choice.instance) {
    if (options.headless) {
      process::set_inherited_overlay(app::agent_env_overlay(*home, choice.instance, dirs));
    } else {
      TRY(prepare_instance_agent_dirs(*home, *choice.instance, dirs));
    }
  }

  stdfs::path claude_json = choice.instance ? dirs.claude / ".claude.json" : *home / ".claude.json";
  if (!options.headless) {
    // Official-login backup to OAuth profile: wired by the API profile subsystem (migrate_official_backup).
    app::rollback_unfinished_account_additions({dirs.claude, claude_json, dirs.codex / "auth.json"});
    // reconcile_oauth: wired by the API profile subsystem.
    // OAuth profiles against the credential vault: wired by the database subsystem.
    // Codex login identity refresh: wired by the per-agent configuration subsystem.
    // Network proxy into Claude Code's settings.json: wired by the API profile subsystem.
    // Key pre-approval of the active Claude Code profile: wired by the API profile subsystem.
    if (choice.instance && app::heal_json_trailing_garbage(claude_json) == app::HealOutcome::Repaired)
      platform::append_startup_log("已自动修复损坏的 " + app::path_text(claude_json) + "（尾部垃圾型）");
    app::ensure_onboarding_completed(claude_json);
    app::ensure_installation_checks_disabled(dirs.claude);
    app::ensure_dangerous_mode_prompt_skipped(dirs.claude);
    app::install_session_recorder_hook(dirs.claude);
  }

  // Sessions left "active" by an earlier run are closed before any command reads them.
  if (!options.headless) sessions::close_sessions_left_active(app_state->db);

  auto state = std::make_shared<app::InstanceState>();
  state->data_dir = *data_dir;
  state->instance_dir = instance_dir;
  state->db_path = instance_dir / "sessions.db";
  state->home = *home;
  state->instance = choice.instance;
  state->dirs = dirs;
  state->lock = std::move(choice.lock);
  app.state().manage(state);
  app.state().manage(app_state);
  app.state().manage<platform::SettingsStore>(std::make_shared<platform::DatabaseSettingsStore>(app_state->db));
  app::register_profile_import(app, app_state->db);
  platform::append_startup_log("全局状态注册完成");

  // Translation proxies (states, take-over restore, warm-up): wired by the translation proxy subsystem.
  // MCP host (session-runtime listener, tool executor's handle, health probe,
  // host, danger request watcher): wired by the MCP host subsystem.
  // Dangerous-command guard script refresh: wired by the Claude Code chat subsystem.

  // Managed state in registration order.
  app.state().manage<providers::ToolStore>(providers::make_tool_store(app_state->db));
  providers::setup_providers(app, !options.headless && options.start_background_work);
  // Terminal backends: the pty host when one answers, else in-process terminals.
  pty_backend::start_terminal_backend(app);
  // ProjectTaskRuntime: wired by the workspace subsystem.
  app.state().manage(std::make_shared<platform::DiagState>());
  // RemoteServerState: wired by the remote-access gateway subsystem.
  // SshConnectionPool, RemotePtyManager, SftpTransferRegistry: wired by the SSH subsystem.
  // PairCoordinator: wired by the remote-access gateway subsystem.
  // UpdaterDownloadState: wired by the desktop integration subsystem.
  // CodexAppServerService: wired by the Codex app-server subsystem.
  // ClaudeChatService: wired by the Claude Code chat subsystem.

  if (options.headless) return ok_unit();

  // Mobile upload clean-up thread: wired by the remote-access gateway subsystem.
  // The search-path warm-up started with the provider registry above.
  // Codex config.toml authentication repair: wired by the per-agent configuration subsystem.
  // Status-line script refresh and context write: wired by the client integration subsystem.

  // Tray (a failure to build it ends the start): wired by the desktop integration subsystem.

  if (options.start_background_work) start_heartbeat_monitor(app);

  auto window = app.get_window("main");
  if (!window) {
    platform::append_startup_log("严重错误: 主窗口未找到！");
    log::error(kTarget, "主窗口未找到！");
    return ok_unit();
  }
  platform::append_startup_log("主窗口获取成功");
  auto store = platform::settings_store(app);
  app::restore_main_window_state(*window, store.get());
  auto cell = std::make_shared<app::WindowStateCell>();
  auto events = std::make_shared<app::MainWindowEvents>(app, cell, app::main_window_min_size());
  if (options.start_background_work) {
    if (store) app::start_main_window_state_saver(cell, store);
    start_show_main_window_fallback(app);
  }

  // Window icon (the program's artwork): wired by the desktop integration subsystem.
  if (choice.instance) (void)window->set_title("岚序 Brinvel [实例 " + std::to_string(*choice.instance) + "]");

  app.state().manage(events);

  // Clipboard functions' application handle: wired by the workspace subsystem.

  platform::append_startup_log("setup 完成");

  if (options.start_background_work) platform::start_housekeeping_task(Runtime::global(), platform::main_statement_runner(app_state->db));
  // Monthly usage snapshot and quota monitor: wired by the usage subsystem.

  if (options.start_background_work) {
    if (env::get_nonblank("BRINVEL_MAINTHREAD_HEALTH_FILE"))
      start_mainthread_health_writer(*env::get("BRINVEL_MAINTHREAD_HEALTH_FILE"));
  }

  if (choice.instance) {
    std::string n = std::to_string(*choice.instance);
    platform::append_startup_log("多开实例 instance-" + n + "：跳过全局快捷键注册（仅默认实例持有）");
    log::info(kTarget, "多开实例 instance-" + n + "：全局快捷键由默认实例持有，本实例可用应用内 FAB 触发");
  } else {
    // Global voice shortcut of the default instance: wired by the voice subsystem.
  }
  return ok_unit();
}

}  // namespace brinvel::startup
