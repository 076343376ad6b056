// The tray in the core: its state, the start-up step, menu choices and the
// commands of the interface. The host (the window shell's tray) is called
// without holding the state's lock: its calls wait for the main thread, and
// the main thread itself takes the lock when an item is chosen.
#include "desktop/tray.h"

#include <filesystem>
#include <type_traits>

#include "agents/agent.h"
#include "base/env.h"
#include "base/log.h"
#include "base/process.h"
#include "base/runtime.h"
#include "base/text.h"
#include "desktop/event_decls.h"
#include "platform/app_state.h"
#include "platform/lifecycle.h"
#include "platform/logs.h"
#include "platform/paths.h"
#include "base/task_owner.h"

namespace brinvel::desktop {

namespace {

// Also the rhythm of kRemoteStatusTick, since each refresh with a tray state emits it.
constexpr auto kRefreshPeriod = std::chrono::seconds(30);

// Reads the number after "recent_session:" or "recent_project:". "12" gives 1, then 1 * 10 + 2 =
// 12. Nine digits at most, so the value stays below 10^9 and cannot overflow; an empty text, a
// sign or any other character gives none.
std::optional<std::size_t> slot_number(std::string_view digits) {
  if (digits.empty() || digits.size() > 9) return std::nullopt;
  std::size_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::size_t>(c - '0');
  }
  return n;
}

// type_identity keeps the payload out of template deduction: P comes from the event alone, so
// callers can pass a braced list or leave the payload out. A failed emit is ignored.
template <class P = Json>
void emit(shell::AppHandle& app, const shell::Event<P>& event, const std::type_identity_t<P>& payload = nullptr) {
  (void)app.emit(event, payload);
}

void hide_main_window(shell::AppHandle& app) {
  if (auto w = app.get_window("main")) (void)w->hide();
}

// Opens a directory with the desktop's handler, off the main thread.
void open_directory(const std::filesystem::path& dir, std::string failure_prefix) {
  // The task runs after this function has returned, so it captures the path and the prefix by
  // value.
  Runtime::global().spawn_blocking([dir, failure_prefix] {
    process::RunOptions opt;
    opt.timeout = std::chrono::seconds(10);
    auto r = process::run(process::Command("xdg-open", {text::lossy_utf8(dir.native())}), opt);
    // Two kinds of failure: the command could not be run to its end, or it ended with an error
    // status, in which case its error output is logged.
    if (!r.ok()) log::error(kTrayTarget, failure_prefix + r.error().message);
    else if (!r->status.success()) log::error(kTrayTarget, failure_prefix + text::lossy_utf8(r->err));
  });
}

// The running instance's own directory comes first; the general data directory is used only while
// no AppState is registered.
void open_data_dir(shell::AppHandle& app) {
  std::filesystem::path dir;
  if (auto s = app.state().try_get<platform::AppState>()) {
    dir = s->instance_dir;
  } else if (auto d = platform::app_data_dir()) {
    dir = *d;
  } else {
    log::error(kTrayTarget, "[tray] 获取数据目录失败: 无法确定应用数据目录");
    return;
  }
  open_directory(dir, "[tray] 打开数据目录失败: ");
}

void open_log_dir() {
  auto dir = platform::resolve_log_dir();
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) {
    // The directory is made first so that the handler has something to open. If that fails it is
    // only logged, and the opening is still tried.
    std::filesystem::create_directories(dir, ec);
    if (ec) log::warn(kTrayTarget, "[tray] 创建日志目录失败: " + AppError::io_message(ec));
  }
  open_directory(dir, "[tray] 打开日志目录失败: ");
}

// The interface gets kRemoteEmergencyStopped in both cases: through the callback given to
// take_and_stop when there is a gateway to stop, directly when there is none. The callback refers
// to app, which must outlive the stop.
void emergency_stop(shell::AppHandle& app) {
  auto gateway = app.state().try_get<RemoteGatewayStatus>();
  bool stopping = gateway && gateway->take_and_stop([&app] {
    emit(app, kRemoteEmergencyStopped);
    refresh_tray_remote_status(app, false);
  });
  if (stopping) {
    log::warn(kTrayTarget, "[tray] 紧急停止远程访问触发");
    return;
  }
  emit(app, kRemoteEmergencyStopped);
  log::info(kTrayTarget, "[tray] 紧急停止：远程访问当前未运行");
}

}  // namespace

// The state's private fields, reached by the functions of this file.
struct TrayOps {
  static std::unique_lock<std::mutex> lock(TrayState& t) { return std::unique_lock(t.mu_); }
  // This and the accessors below hand out references without locking. Callers keep lock() for as
  // long as they use a reference to anything that can change.
  static TrayMenu& menu(TrayState& t) { return t.menu_; }
  static std::string& locale(TrayState& t) { return t.locale_; }
  static bool& running_shown(TrayState& t) { return t.remote_running_shown_; }
  static std::vector<std::string>& session_ids(TrayState& t) { return t.session_ids_; }
  static std::vector<std::string>& project_paths(TrayState& t) { return t.project_paths_; }
  static std::map<std::string, bool>& installed(TrayState& t) { return t.provider_installed_; }
  static bool& icon_created(TrayState& t) { return t.icon_created_; }
  static const std::string& version(TrayState& t) { return t.version_; }
  static std::optional<std::uint32_t> instance(TrayState& t) { return t.instance_; }

  // Changes items of the menu under the lock, then hands the changed items to
  // the host outside it.
  template <class Change>
  static void update_items(TrayState& t, Change change) {
    // Holds copies, so the host works on a snapshot while another thread may already be changing
    // the menu.
    std::vector<TrayItem> changed;
    {
      auto lk = lock(t);
      // Runs with the mutex held. The change must use the TrayOps accessors and not getters such
      // as TrayState::locale(), which would lock the same non-recursive mutex again and deadlock.
      change(menu(t), changed);
    }
    for (const auto& item : changed) (void)t.host().update_item(item);
  }
};

TrayState::TrayState(std::shared_ptr<TrayHost> host, std::string version, std::optional<std::uint32_t> instance)
    : host_(std::move(host)), version_(std::move(version)), instance_(instance) {
  // Every tool counts as installed until update_tray_provider_installed reports otherwise, so the
  // first menu does not wait for detection.
  for (const auto& tool : tray_tool_ids()) provider_installed_[tool] = true;
}

// This getter and those below return copies made under the lock, so the result stays valid when
// the state changes later. None may be called by a thread that already holds the lock.
std::string TrayState::locale() const {
  std::lock_guard lk(mu_);
  return locale_;
}
std::vector<std::string> TrayState::session_ids() const {
  std::lock_guard lk(mu_);
  return session_ids_;
}
std::vector<std::string> TrayState::project_paths() const {
  std::lock_guard lk(mu_);
  return project_paths_;
}
std::map<std::string, bool> TrayState::provider_installed() const {
  std::lock_guard lk(mu_);
  return provider_installed_;
}
TrayMenu TrayState::menu() const {
  std::lock_guard lk(mu_);
  return menu_;
}
bool TrayState::icon_created() const {
  std::lock_guard lk(mu_);
  return icon_created_;
}

// icon_created() has released the lock again before the host is asked.
bool TrayState::icon_shown() const { return icon_created() && host_->host_present(); }

// Replaces the whole stored model and returns a copy, which the caller hands to the host after the
// lock is gone. Building alone changes nothing on screen.
TrayMenu build_tray_menu(TrayState& tray, const std::string& locale, const std::string& active_provider) {
  auto lk = TrayOps::lock(tray);
  TrayMenuInput in{.version = TrayOps::version(tray),
                   .instance = TrayOps::instance(tray),
                   .locale = locale,
                   .active_provider = active_provider,
                   .installed = TrayOps::installed(tray)};
  TrayOps::menu(tray) = build_tray_menu_model(in);
  // A new model has not been given the running glyph yet. With false here, the next refresh of a
  // running gateway counts as a change and sets the green dot.
  TrayOps::running_shown(tray) = false;
  return TrayOps::menu(tray);
}

// A gateway runs when it has a port; with no RemoteGatewayStatus registered the answer is false.
bool remote_gateway_running(shell::AppHandle& app) {
  auto gateway = app.state().try_get<RemoteGatewayStatus>();
  return gateway && gateway->running_port().has_value();
}

Status<> create_tray(shell::AppHandle& app, std::shared_ptr<TrayHost> host, std::optional<std::uint32_t> instance) {
  platform::append_startup_log("初始化系统托盘...");
  auto tray = std::make_shared<TrayState>(std::move(host), platform::kVersion, instance);
  TrayMenu menu = build_tray_menu(*tray, "zh-CN", std::string(agents::kDefaultAgent.id));
  // The handlers keep a reference to app, so it must live as long as the tray can deliver events.
  TrayHost::Handlers handlers{
      .on_menu = [&app](const std::string& id) { handle_tray_event(app, id); },
      .on_left_click = [&app] { handle_tray_icon_click(app); },
  };
  // On failure this returns before the state is registered, so the update functions find no
  // TrayState and do nothing.
  TRY(tray->host().create(tray_icon_image(false), tray_start_tooltip(instance), menu, std::move(handlers)));
  {
    // Locked although the tray is not registered yet, since the host already has the menu and its
    // handlers.
    auto lk = TrayOps::lock(*tray);
    TrayOps::icon_created(*tray) = true;
    TrayOps::locale(*tray) = "zh-CN";
  }
  app.state().manage(tray);

  auto refresher = std::make_shared<TrayStatusRefresher>(
      [&app] { refresh_tray_remote_status(app, remote_gateway_running(app)); }, kRefreshPeriod);
  // The step holds its own shared_ptr, so the refresher still exists when the exit steps run.
  // Stopping it there matters because its tick uses app.
  platform::exit_steps(app).add("tray status", [refresher] { refresher->stop(); });
  app.state().manage(refresher);
  platform::append_startup_log("系统托盘初始化完成");
  log::info(kTrayTarget, "系统托盘初始化完成");
  return ok_unit();
}

// Builds the model, gives it to the host, then records the locale and refreshes the status row.
// The caller must not hold the state's lock, as several of these steps take it.
Status<> rebuild_tray_menu_body(shell::AppHandle& app, const std::string& locale, const std::string& active_provider) {
  auto tray = app.state().try_get<TrayState>();
  if (!tray) return err("TrayState 未初始化");
  TrayMenu menu = build_tray_menu(*tray, locale, active_provider);
  if (!tray->icon_created()) return err("TrayIcon 未初始化");
  auto set = tray->host().set_menu(menu);
  if (!set.ok()) return err("set_menu 失败: " + set.error().text());
  {
    auto lk = TrayOps::lock(*tray);
    // Recorded only once the host has taken the menu, and before the refresh below, which reads
    // the locale to word the status row.
    TrayOps::locale(*tray) = locale;
  }
  refresh_tray_remote_status(app, remote_gateway_running(app));
  return ok_unit();
}

// Works in three steps: change the row under the lock, call the host without it, then lock again
// to record what is shown. The caller supplies running, so an emergency stop can pass false at
// once; the port is read here from the gateway.
void refresh_tray_remote_status(shell::AppHandle& app, bool running) {
  auto tray = app.state().try_get<TrayState>();
  if (!tray) return;
  std::optional<std::uint16_t> port;
  if (auto gateway = app.state().try_get<RemoteGatewayStatus>()) port = gateway->running_port();

  std::optional<TrayItem> row;
  bool icon_changes = false;
  bool icon_created = false;
  {
    auto lk = TrayOps::lock(*tray);
    const std::string& loc = TrayOps::locale(*tray);
    icon_created = TrayOps::icon_created(*tray);
    if (TrayItem* item = find_tray_item(TrayOps::menu(*tray), "remote_status_label")) {
      // The port is shown only while running: with 8080 the label ends in " :8080", and without a
      // known port nothing is added.
      item->label = running ? tray_text("remote_status_running", loc) + (port ? " :" + std::to_string(*port) : "")
                            : tray_text("remote_status_stopped", loc);
      // Compared with what the host last accepted, not with the previous call, so the glyph is
      // changed only when it differs from the one on screen.
      icon_changes = running != TrayOps::running_shown(*tray);
      if (icon_changes) item->icon = running ? TrayGlyph::DotGreen : TrayGlyph::RingGrey;
      row = *item;
    }
  }
  if (row && icon_created) {
    auto updated = tray->host().update_item(*row);
    if (!updated.ok()) {
      log::warn(kTrayTarget, "[tray] 更新远程状态菜单文案失败: " + updated.error().text());
    } else if (icon_changes) {
      auto lk = TrayOps::lock(*tray);
      // Moved on only after a successful update. After a failure the old value stays, and the next
      // refresh tries the glyph again.
      TrayOps::running_shown(*tray) = running;
    }
  }
  if (icon_created) {
    auto image = tray->host().set_icon_image(tray_icon_image(running));
    if (!image.ok()) log::warn(kTrayTarget, "[tray] 切换托盘图标失败: " + image.error().text());
  }
  // Sent even when no icon exists or the host refused an update, so the interface does not depend
  // on the tray being visible.
  emit(app, kRemoteStatusTick, {running, port});
}

void show_main_window(shell::AppHandle& app) {
  auto w = app.get_window("main");
  // Without a main window this does nothing. Otherwise the window is restored and shown before it
  // gets the focus.
  if (!w) return;
  (void)w->unminimize();
  (void)w->show();
  (void)w->set_focus();
}

// Goes through all tools and not just the new one, so the old tick is cleared together with
// setting the new one. A name that matches no tool leaves none ticked.
void set_tray_check_item(shell::AppHandle& app, const std::string& tool) {
  auto tray = app.state().try_get<TrayState>();
  if (!tray) return;
  TrayOps::update_items(*tray, [&](TrayMenu& menu, std::vector<TrayItem>& changed) {
    for (const auto& id : tray_tool_ids()) {
      if (TrayItem* item = find_tray_item(menu, "switch_provider:" + id)) {
        item->checked = id == tool;
        changed.push_back(*item);
      }
    }
  });
}

// An id is either a prefix with an argument or a fixed word. Prefixes are tried first, then the
// fixed words; an id that matches nothing is ignored.
void handle_tray_event(shell::AppHandle& app, const std::string& id) {
  constexpr std::string_view kSwitch = "switch_provider:", kSession = "recent_session:", kProject = "recent_project:";
  if (text::starts_with(id, kSwitch)) {
    std::string tool = id.substr(kSwitch.size());
    emit(app, kTraySwitchProvider, tool);
    set_tray_check_item(app, tool);
    show_main_window(app);
    return;
  }
  auto tray = app.state().try_get<TrayState>();
  if (text::starts_with(id, kSession) || text::starts_with(id, kProject)) {
    bool session = text::starts_with(id, kSession);
    // "recent_session:2" gives slot 2 and so the third remembered id. If the rest is not a number,
    // control falls through to the fixed words, where nothing matches.
    if (auto n = slot_number(std::string_view(id).substr(session ? kSession.size() : kProject.size()))) {
      if (!tray) return;
      // A copy, so the bounds check and the access below see the same list even when an update
      // arrives in between.
      auto remembered = session ? tray->session_ids() : tray->project_paths();
      // A slot showing only the placeholder has no entry behind it.
      if (*n >= remembered.size()) return;
      show_main_window(app);
      emit(app, session ? kTrayActivateSession : kTrayOpenWorkspace, remembered[*n]);
      return;
    }
  }
  // Items that bring the window forward and tell the interface what was asked.
  static const std::map<std::string, const shell::Event<std::nullptr_t>*, std::less<>> kShowAndEmit{
      {"new_session", &kTrayNewSession},      {"remote_start", &kTrayStartRemote},
      {"remote_show_qr", &kTrayShowRemoteQr}, {"open_settings", &kTrayOpenSettings},
      {"check_update", &kTrayCheckUpdate}};
  if (id == "show_window") return show_main_window(app);
  if (id == "hide_window") return hide_main_window(app);
  // Items kept out of this map act without raising the window, such as remote_copy_url and the two
  // directory items.
  if (auto it = kShowAndEmit.find(id); it != kShowAndEmit.end()) {
    show_main_window(app);
    return emit(app, *it->second);
  }
  if (id == "remote_copy_url") return emit(app, kTrayCopyRemoteUrl);
  if (id == "emergency_stop_remote") return emergency_stop(app);
  if (id == "open_data_dir") return open_data_dir(app);
  if (id == "open_log_dir") return open_log_dir();
  if (id == "restart_app") return restart_app_from_tray(app);
  if (id == "quit") return platform::request_quit(app);
}

// A toggle: a window in view is minimised, otherwise it is brought forward.
void handle_tray_icon_click(shell::AppHandle& app) {
  auto w = app.get_window("main");
  if (!w) return;
  auto minimized = w->is_minimized();
  auto visible = w->is_visible();
  // A failed query counts as not minimised here and as not visible below. If visibility is unknown
  // the click therefore shows the window, which is the choice that cannot lose it.
  bool is_min = minimized.ok() && *minimized;
  bool is_vis = visible.ok() && *visible;
  if (is_min || !is_vis) {
    show_main_window(app);
  } else {
    (void)w->minimize();
  }
}

// Fills the fixed slots from the list and remembers the ids in the same order, because a click
// delivers only the slot number. Entries past kSessionSlots are ignored.
void update_tray_recent_sessions(shell::AppHandle& app, const std::vector<RecentSessionMenuItem>& items) {
  auto tray = app.state().try_get<TrayState>();
  if (!tray) return;
  TrayOps::update_items(*tray, [&](TrayMenu& menu, std::vector<TrayItem>& changed) {
    auto& ids = TrayOps::session_ids(*tray);
    // Cleared and refilled under the same lock as the labels, so a click cannot pair a new label
    // with an old id.
    ids.clear();
    for (std::size_t i = 0; i < kSessionSlots; ++i) {
      TrayItem* slot = find_tray_item(menu, "recent_session:" + std::to_string(i));
      if (!slot) continue;
      if (i < items.size()) {
        slot->label = session_slot_label(items[i].title);
        slot->enabled = true;
        ids.push_back(items[i].id);
      } else {
        // With two sessions, slots 0 and 1 are enabled and the rest get this placeholder and are
        // disabled. The locale is read through TrayOps because the lock is already held.
        slot->label = tray_text("no_recent_sessions", TrayOps::locale(*tray));
        slot->enabled = false;
      }
      changed.push_back(*slot);
    }
  });
}

// The counterpart for projects: the label is made from path and name, but the path is what is
// remembered and sent when the slot is chosen.
void update_tray_recent_projects(shell::AppHandle& app, const std::vector<RecentProjectMenuItem>& items) {
  auto tray = app.state().try_get<TrayState>();
  if (!tray) return;
  TrayOps::update_items(*tray, [&](TrayMenu& menu, std::vector<TrayItem>& changed) {
    auto& paths = TrayOps::project_paths(*tray);
    paths.clear();
    for (std::size_t i = 0; i < kProjectSlots; ++i) {
      TrayItem* slot = find_tray_item(menu, "recent_project:" + std::to_string(i));
      if (!slot) continue;
      if (i < items.size()) {
        slot->label = project_slot_label(items[i].path, items[i].name);
        slot->enabled = true;
        paths.push_back(items[i].path);
      } else {
        slot->label = tray_text("no_recent_projects", TrayOps::locale(*tray));
        slot->enabled = false;
      }
      changed.push_back(*slot);
    }
  });
}

// Merges the report into the known statuses and rebuilds the menu only if something changed. Tools
// missing from the report keep their value.
void update_tray_provider_installed(shell::AppHandle& app, const std::map<std::string, bool>& statuses) {
  auto tray = app.state().try_get<TrayState>();
  if (!tray) return;
  std::string locale, active{agents::kDefaultAgent.id};
  {
    auto lk = TrayOps::lock(*tray);
    bool changed = false;
    auto& installed = TrayOps::installed(*tray);
    for (const auto& [tool, value] : statuses) {
      auto it = installed.find(tool);
      // A tool not known before counts as a change, even when it is reported as not installed.
      if (it == installed.end() || it->second != value) {
        installed[tool] = value;
        changed = true;
      }
    }
    if (!changed) return;
    locale = TrayOps::locale(*tray);
    for (const auto& tool : tray_tool_ids()) {
      // The rebuild makes a new model, so the current choice is read from the ticked row first;
      // with no ticked row the default agent stands.
      const TrayItem* item = find_tray_item(TrayOps::menu(*tray), "switch_provider:" + tool);
      if (item && item->checked) {
        active = tool;
        break;
      }
    }
  }
  // Called after the block above has released the lock, because the rebuild locks the same mutex.
  auto rebuilt = rebuild_tray_menu_body(app, locale, active);
  if (!rebuilt.ok()) log::warn(kTrayTarget, "[tray] 重建菜单（Provider 状态变化）失败: " + rebuilt.error().text());
}

void update_tray_tooltip(shell::AppHandle& app, const std::string& text) {
  auto tray = app.state().try_get<TrayState>();
  // The text is not kept in the state, so a tooltip sent before the icon exists is dropped and has
  // to be sent again.
  if (!tray || !tray->icon_created()) return;
  auto set = tray->host().set_tooltip(text);
  if (!set.ok()) log::warn(kTrayTarget, "[tray] 更新托盘 tooltip 失败: " + set.error().text());
}

void restart_app_from_tray(shell::AppHandle& app) {
  bool supervised = env::get("BRINVEL_SUPERVISED").has_value();
  bool rpc = platform::terminals_in_pty_host(app);
  // The handover to the watchdog needs both: a supervisor to start the app again, and terminals
  // that live in the PTY host. If either is missing, the shell restarts the app itself.
  if (supervised && rpc) {
    log::info(kTrayTarget, "[tray] 重启应用：监管中且 PTY 走 RPC，标记 RESTART_REQUESTED 让 watchdog 接管");
    // Set before exit, so the request is already there when the process winds down.
    platform::RESTART_REQUESTED.store(true);
    app.exit(0);
    return;
  }
  log::info(kTrayTarget, std::string("[tray] 重启应用：使用窗口外壳自身的重启 (supervised=") +
                             (supervised ? "true" : "false") + ", pty_rpc=" + (rpc ? "true" : "false") + ")");
  app.restart();
}

// ---- the status refresher ------------------------------------------------------------

TrayStatusRefresher::TrayStatusRefresher(std::function<void()> tick, std::chrono::milliseconds period)
    : shared_(std::make_shared<Shared>()) {
  shared_->tick = std::move(tick);
  // The thread owns what it uses, so one left running at exit touches nothing freed.
  tasks::spawn("tray status refresher", tasks::kNoWait, [s = shared_, period] {
    std::unique_lock lk(s->mu);
    // Waits first and ticks afterwards, so the first tick comes one full period after
    // construction.
    while (!s->stop) {
      // The condition is tested before and after waiting, so a stop requested during a tick is
      // seen at once and a spurious wake-up does not cause an early tick.
      if (s->cv.wait_for(lk, period, [&] { return s->stop; })) break;
      // A tick can wait on the host. Releasing the mutex lets stop() and running() get through
      // meanwhile.
      lk.unlock();
      s->tick();
      s->ticks.fetch_add(1);
      lk.lock();
    }
    // Set while the mutex is held, so a waiting stop() cannot miss it between its check and its
    // sleep.
    s->ended = true;
    s->cv.notify_all();
  });
}

TrayStatusRefresher::~TrayStatusRefresher() { stop(); }

// Asks the thread to end and waits for it, but no longer than wait. A tick still running then
// finishes later on its own, and the thread ends after it. A second call is harmless and returns
// at once when the thread has ended. Calling it from inside the tick would use up the whole wait,
// since ended cannot be set before the tick returns.
void TrayStatusRefresher::stop(std::chrono::milliseconds wait) {
  std::unique_lock lk(shared_->mu);
  shared_->stop = true;
  shared_->cv.notify_all();
  shared_->cv.wait_for(lk, wait, [this] { return shared_->ended; });
}

bool TrayStatusRefresher::running() const {
  std::lock_guard lk(shared_->mu);
  // Looks at ended, not stop, so it stays true while a last tick is finishing.
  return !shared_->ended;
}

}  // namespace brinvel::desktop
