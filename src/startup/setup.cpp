#include "startup/setup.h"

#include <memory>

#include "app/agent_repair.h"
#include "platform/app_state.h"
#include "platform/jobs.h"
#include "startup/health.h"
#include "startup/signals.h"
#include "app/instance.h"
#include "platform/lifecycle.h"
#include "platform/logs.h"
#include "platform/paths.h"
#include "platform/settings_store.h"
#include "base/env.h"
#include "base/error.h"
#include "base/log.h"
#include "commands/modules.h"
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

Status<> create_dir(const stdfs::path& p) {
  std::error_code ec;
  stdfs::create_directories(p, ec);
  if (ec) return err(io_text(ec));
  return ok_unit();
}

// An extra instance's agents get directories of their own: created, seeded
// with the main configuration, and handed to every child through the
// process-wide environment overlay (the process's own environment stays as
// it is, so the log and data directories of this process do not move).
Status<> prepare_instance_agent_dirs(const stdfs::path& home, std::uint32_t n, const app::AgentDirs& d) {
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

// Runs the steps of one place, module by module. A failing fatal step ends
// the start; any other failure is logged and start-up goes on. In the
// command-line runner only the steps marked for it run.
Status<> run_place(const std::vector<commands::Module>& modules, commands::Place place,
                              commands::StartupContext& ctx) {
  for (const auto& m : modules) {
    for (const auto& step : m.steps) {
      if (step.place != place || (ctx.headless && !step.headless)) continue;
      auto r = step.run(ctx);
      if (r.ok()) continue;
      if (step.fatal) {
        platform::append_startup_log(step.name + " 失败: " + r.error().text());
        return err(r.error().text());
      }
      log::warn(kTarget, "启动步骤 " + step.name + " 失败: " + r.error().text());
    }
  }
  return ok_unit();
}

}  // namespace

void start_module_jobs(shell::AppHandle& app, const std::vector<commands::Module>& modules) {
  for (const auto& m : modules) {
    for (const auto& job : m.jobs) {
      auto task = platform::start_periodic(Runtime::global(), job.first_delay, job.period,
                                           [run = job.run, &app] { run(app); });
      // A job lives as long as its module: it stops with the program's
      // other exit steps, before the state it reaches goes away.
      platform::exit_steps(app).add(job.name, [task]() mutable { task.stop(); });
    }
  }
}

void add_module_exit_steps(shell::AppHandle& app, const std::vector<commands::Module>& modules) {
  for (const auto& m : modules)
    for (const auto& e : m.exits) platform::exit_steps(app).add(e.name, [&app, run = e.run] { run(app); });
}

Status<> setup_core(shell::AppHandle& app, const SetupOptions& options) {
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
      platform::append_startup_log(selected.error().text());
      return err(selected.error());
    }
    choice = std::move(selected).value();
  }
  if (choice.instance) both("多开实例模式: instance-" + std::to_string(*choice.instance));
  else both("默认实例模式");

  // The database step begins here, before its instance directory exists.
  platform::append_startup_log("初始化数据库...");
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

  auto state = std::make_shared<app::InstanceState>();
  state->data_dir = *data_dir;
  state->instance_dir = instance_dir;
  state->db_path = instance_dir / "sessions.db";
  state->home = *home;
  state->instance = choice.instance;
  state->dirs = dirs;
  state->lock = std::move(choice.lock);

  commands::StartupContext ctx{.app = app,
                               .headless = options.headless,
                               .background = options.start_background_work,
                               .instance = state,
                               .storage = app_state,
                               .main_window = nullptr};
  auto ordered = commands::start_order(commands::all_modules());
  if (!ordered.ok()) {
    platform::append_startup_log("模块声明有误: " + ordered.error().text());
    return err(ordered.error().text());
  }
  const std::vector<commands::Module> modules = std::move(ordered).value();
  add_module_exit_steps(app, modules);
  using commands::Place;

  TRY(run_place(modules, Place::AgentFiles, ctx));
  TRY(run_place(modules, Place::LeftoverRows, ctx));

  app.state().manage(state);
  app.state().manage(app_state);
  app.state().manage<platform::SettingsStore>(std::make_shared<platform::DatabaseSettingsStore>(app_state->db));
  platform::append_startup_log("全局状态注册完成");

  TRY(run_place(modules, Place::EarlyServices, ctx));
  TRY(run_place(modules, Place::State, ctx));
  commands::add_module_tools(modules, ctx);
  if (options.headless) {
    if (options.serves_calls) {
      TRY(run_place(modules, Place::Threads, ctx));
      // A runner that serves calls for a while (the script mode) keeps its
      // modules' jobs too: the danger guard's requests reach it through one.
      if (options.start_background_work) start_module_jobs(app, modules);
    }
    return ok_unit();
  }

  // The window program quits on SIGTERM and SIGINT as on the tray's Quit.
  if (options.start_background_work) quit_on_signals([&app](int) { app.exit(0); });
  TRY(run_place(modules, Place::Threads, ctx));
  TRY(run_place(modules, Place::Tray, ctx));

  if (options.start_background_work) start_heartbeat_monitor(app);

  auto window = app.get_window("main");
  if (!window) {
    platform::append_startup_log("严重错误: 主窗口未找到！");
    log::error(kTarget, "主窗口未找到！");
    return ok_unit();
  }
  platform::append_startup_log("主窗口获取成功");
  ctx.main_window = window;
  if (options.start_background_work) start_show_main_window_fallback(app);
  TRY(run_place(modules, Place::MainWindow, ctx));

  platform::append_startup_log("setup 完成");
  if (options.commands_ready) options.commands_ready();

  if (options.start_background_work) start_module_jobs(app, modules);
  TRY(run_place(modules, Place::Background, ctx));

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
