// Child modes of this test program, for tests that need real separate
// processes: with BRINVEL_APPCORE_CHILD set, the program does not run its
// tests but one of these modes and exits.
//   select: picks an instance in the data directory named by the first
//           argument, prints "instance=... locked=...", holds its lock until
//           standard input closes.
//   app:    the application on the headless shell through the real setup
//           sequence; it takes commands from the file BRINVEL_TEST_CONTROL
//           ("close", "restart") and ends the way the program ends.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <thread>

#include "startup/application.h"
#include "app/close_handler.h"
#include "app/instance.h"
#include "platform/lifecycle.h"
#include "platform/logs.h"
#include "platform/settings_store.h"
#include "startup/setup.h"
#include "base/env.h"
#include "context/app_config.h"
#include "headless/headless_app.h"

namespace {

using namespace brinvel;

std::vector<std::string> child_args() {
  std::vector<std::string> out;
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string arg;
  while (std::getline(in, arg, '\0')) out.push_back(arg);
  if (!out.empty()) out.erase(out.begin());
  return out;
}

[[noreturn]] void run_select() {
  auto args = child_args();
  auto selected = app::select_instance(args.at(0), app::parse_instance_args(args), app::InstanceEnv::from_process());
  if (!selected.ok()) {
    std::cout << "error=" << selected.error().text().shown(words_for_test()) << std::endl;
    std::_Exit(1);
  }
  auto& choice = selected.value();
  std::cout << "instance=" << (choice.instance ? std::to_string(*choice.instance) : "default")
            << " locked=" << (choice.lock.held() ? 1 : 0) << std::endl;
  char buf[64];
  while (::read(0, buf, sizeof buf) > 0) {
  }
  std::_Exit(0);
}

[[noreturn]] void run_app() {
  platform::install_panic_hook();
  platform::capture_log_dir();
  platform::renew_startup_log();
  auto args = child_args();
  shell::HeadlessApp shell_app;
  auto main_options = context::main_window_definition();
  (void)shell_app.create_window(main_options);
  auto store = std::make_shared<platform::MemorySettingsStore>();
  if (auto b = env::get("BRINVEL_TEST_CLOSE_BEHAVIOR")) (void)store->set(platform::kCloseBehaviorSetting, *b);
  shell_app.state().manage<platform::SettingsStore>(store);
  // Registered before start-up, whose terminal backend then keeps this one.
  if (env::present("BRINVEL_TEST_PTY_VIA_RPC"))
    shell_app.state().manage(std::make_shared<platform::TerminalHosting>(platform::TerminalHosting{true}));

  startup::SetupOptions options;
  options.instance = app::parse_instance_args(args);
  if (auto s = startup::setup_core(shell_app, options); !s.ok()) {
    std::cout << "setup failed: " << s.error().text().shown(words_for_test()) << std::endl;
    std::_Exit(1);
  }
  startup::Application application(shell_app);
  auto state = shell_app.state().try_get<app::InstanceState>();
  std::cout << "ready pid=" << ::getpid() << " instance="
            << (state->instance ? std::to_string(*state->instance) : "default")
            << " dir=" << state->instance_dir.string() << " locked=" << (state->lock.held() ? 1 : 0) << std::endl;

  auto control = env::get("BRINVEL_TEST_CONTROL").value_or("");
  auto events = shell_app.state().try_get<app::MainWindowEvents>();
  for (;;) {
    if (auto code = shell_app.wait_for_exit(std::chrono::milliseconds(50))) {
      app::on_app_exit(shell_app, app::RunEvent::ExitRequested);
      app::on_app_exit(shell_app, app::RunEvent::Exit);
      std::cout << "exiting code=" << *code << " restart=" << (shell_app.restart_requested() ? 1 : 0) << std::endl;
      // A restart handed to the watchdog ends the process from its own thread.
      if (platform::RESTART_REQUESTED.load()) std::this_thread::sleep_for(std::chrono::seconds(5));
      std::_Exit(*code);
    }
    if (control.empty()) continue;
    std::ifstream in(control);
    std::string cmd;
    if (!(in >> cmd)) continue;
    in.close();
    std::remove(control.c_str());
    if (cmd == "close") {
      bool prevented = events->on_close_requested();
      std::cout << "close prevented=" << (prevented ? 1 : 0) << std::endl;
    } else if (cmd == "restart") {
      commands::Invocation inv;
      inv.command = "restart_app";
      inv.caller = {"main", "main", "brinvel://localhost/index.html", true};
      inv.respond = [](commands::Reply r) { std::cout << "restart_app reply=" << r.body << std::endl; };
      application.router().route(std::move(inv));
    }
  }
}

class ChildModes : public ::testing::Environment {
 public:
  void SetUp() override {
    auto mode = env::get("BRINVEL_APPCORE_CHILD");
    if (!mode) return;
    if (*mode == "select") run_select();
    if (*mode == "app") run_app();
    std::_Exit(2);
  }
};

[[maybe_unused]] auto* const registered = ::testing::AddGlobalTestEnvironment(new ChildModes);

}  // namespace
