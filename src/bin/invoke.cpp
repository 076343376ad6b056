// brinvel-invoke-full, the whole brinvel-invoke: runs one command through the
// real dispatcher and the headless shell, for scripts, tests and debugging.
// It is reached through the brinvel-invoke front (bin/invoke_front.cpp),
// which answers the database-only rows itself and hands it every other call.
//   brinvel-invoke [--instance=N] [--window=LABEL] [--url=URL] [--events] COMMAND [JSON_ARGS]
//   brinvel-invoke --list-commands   (every row: name, kind, argument keys, as JSON)
//   brinvel-invoke --list-command-types   (the same rows with their argument and
//                                          answer types and record schemas; the
//                                          interface's types are generated from it)
//   brinvel-invoke --list-event-types   (the events the modules declare, their
//                                        payloads' records and the install stages:
//                                        generated into the interface's types too)
//   brinvel-invoke --tool-catalogue   (the MCP tools the modules declare: the
//                                      catalogue the MCP host compiles in)
//   brinvel-invoke --published-tools  (the tools/list answer built from it)
//   brinvel-invoke --list-gateway-routes  (the phone gateway's routes with the
//                                          members each reads and their types)
//   brinvel-invoke --list-settings   (every declared setting: key, type,
//                                     fallback, travel; the interface's
//                                     setting types are generated from it)
//   brinvel-invoke [--instance=N] [--window=LABEL] [--url=URL] [--drain-ms=N] --script
// Prints the JSON result on standard output and exits 0, or the error text on
// standard error and exits 1. Raw-byte results are written as they are. A
// reply the row streams is written as it is produced; when it fails midway,
// standard output holds the text cut short and the exit code is 1.
// The script form reads calls as JSON lines and writes replies and events as
// JSON lines (bin/invoke_script.h); it exits 1 when a call stayed unanswered.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <limits>
#include <set>
#include <mutex>
#include <string>
#include <thread>

#include "app/close_handler.h"
#include "bin/invoke_once.h"
#include "bin/invoke_script.h"
#include "startup/application.h"
#include "startup/setup.h"
#include "startup/signals.h"
#include "base/env.h"
#include "base/json.h"
#include "base/log.h"
#include "base/runtime.h"
#include "context/app_config.h"
#include "context/permissions.h"
#include "commands/modules.h"
#include "gateway/requests.h"
#include "headless/headless_app.h"
#include "mcp_host/catalogue.h"
#include "mcp_tool/tool.h"
#include "database/setting_catalogue.h"
#include "base/type_desc.h"
#include "providers/install/install_stage.h"

using namespace brinvel;

// The catalogue of the tools every module declares, as tools/gen_tool_catalogue.py
// writes it (one member per line, a final line feed); or the tools/list answer
// the MCP host builds from it.
static int list_tools(bool published) {
  shell::HeadlessApp app;
  auto registry = std::make_shared<mcp_tool::ToolRegistry>();
  app.state().manage(registry);
  commands::StartupContext ctx{app};
  ctx.headless = true;
  commands::add_module_tools(commands::all_modules(), ctx);
  auto catalogue = registry->catalogue();
  if (!catalogue.ok()) {
    print_failure(stderr, "brinvel-invoke: the tools' declarations disagree: ", catalogue.error().text());
    return 1;
  }
  const std::string text = catalogue->dump(1) + "\n";
  if (!published) {
    std::cout << text;
    return 0;
  }
  auto router = mcp_host::ToolRouter::build(text);
  if (!router.ok()) {
    print_failure(stderr, "brinvel-invoke: the catalogue does not build: ", router.error().text());
    return 1;
  }
  std::cout << Json{{"tools", router->sorted_definitions()}}.dump();
  return 0;
}

// The events the modules declare (shell/event.h), which the interface reads
// through generated types (tools/gen_ui_api.py): each event's name and the
// type it carries, the records' schemas, and the install stages in their
// order, each with its word and where it puts the interface's bar. An event
// has one owner: declared twice, the listing is refused.
static int list_event_types() {
  Json records = Json::object();
  Json events = Json::array();
  std::set<std::string, std::less<>> seen;
  for (const auto& m : commands::all_modules())
    for (const auto& list : m.events)
      for (const auto& e : list) {
        if (!seen.insert(std::string(e.name)).second) {
          std::cerr << "brinvel-invoke: the event " << e.name << " is declared twice\n";
          return 1;
        }
        events.push_back(Json{{"name", e.name}, {"payload", e.payload(records)}});
      }
  Json stages = Json::array();
  for (const auto& st : providers::kInstallStages) stages.push_back(Json{{"word", st.word}, {"reached", st.reached}});
  std::cout << Json{{"events", std::move(events)}, {"records", std::move(records)}, {"installStages", std::move(stages)}}
                   .dump()
            << "\n";
  return 0;
}

static int usage() {
  std::cerr << "usage: brinvel-invoke [--instance=N] [--window=LABEL] [--url=URL] [--events] COMMAND [JSON_ARGS]\n"
               "       brinvel-invoke --list-commands\n"
               "       brinvel-invoke --list-command-types | --list-event-types\n"
               "       brinvel-invoke --tool-catalogue | --published-tools | --list-gateway-routes\n"
               "       brinvel-invoke --list-settings\n"
               "       brinvel-invoke [--instance=N] [--window=LABEL] [--url=URL] [--drain-ms=N] --script\n";
  return 2;
}

int main(int argc, char** argv) {
  std::string window = "main";
  std::string url = std::string(context::kAppOrigin) + "/index.html";
  bool show_events = false;
  bool script = false;
  std::optional<long long> drain_ms;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--window=", 0) == 0) window = a.substr(9);
    else if (a.rfind("--url=", 0) == 0) url = a.substr(6);
    else if (a == "--events") show_events = true;
    else if (a == "--script") script = true;
    else if (a.rfind("--drain-ms=", 0) == 0) {
      try {
        size_t used = 0;
        drain_ms = std::stoll(a.substr(11), &used);
        if (used != a.size() - 11 || *drain_ms < 0) return usage();
      } catch (const std::exception&) {
        return usage();
      }
    }
    else if (a == "--list-commands") {
      std::cout << commands::command_table().describe().dump() << "\n";
      return 0;
    }
    else if (a == "--list-command-types") {
      std::cout << commands::command_table().describe_types().dump() << "\n";
      return 0;
    }
    else if (a == "--list-event-types") {
      return list_event_types();
    }
    else if (a == "--list-gateway-routes") {
      std::cout << gateway::route_fields().dump() << "\n";
      return 0;
    }
    else if (a == "--list-settings") {
      Json out = Json::array();
      for (const auto& d : db::setting_catalogue()) {
        Json one{{"key", d.key},
                 {"owner", d.owner},
                 {"type", db::setting_type_name(d.type)},
                 {"fallback", d.fallback},
                 {"travel", db::setting_travel_name(d.travel)},
                 {"sealed", d.sealed},
                 {"family", d.family}};
        // A number's range, the ends it declares.
        if (d.min != std::numeric_limits<std::int64_t>::min()) one["min"] = d.min;
        if (d.max != std::numeric_limits<std::int64_t>::max()) one["max"] = d.max;
        // A family's members, where it names them.
        if (!d.members.empty()) {
          Json members = Json::array();
          for (std::string_view m : d.members) members.push_back(std::string(m));
          one["members"] = std::move(members);
        }
        out.push_back(std::move(one));
      }
      std::cout << out.dump() << "\n";
      return 0;
    }
    else if (a == "--tool-catalogue" || a == "--published-tools") {
      return list_tools(a == "--published-tools");
    }
    else if (a.rfind("--instance", 0) == 0) {
      if (a == "--instance") ++i;
    } else if (a == "-h" || a == "--help") return usage();
    else positional.push_back(a);
  }
  if (script ? !positional.empty() : (positional.empty() || positional.size() > 2 || drain_ms)) return usage();
  // Standard error carries the command's error text; log records reach it
  // only when asked for with BRINVEL_LOG.
  if (!env::present("BRINVEL_LOG")) log::set_stderr_level(log::Level::Error);

  // The row and its arguments, where the one-off form was given them.
  char* one_off[] = {argv[0], positional.empty() ? nullptr : positional[0].data(),
                     positional.size() == 2 ? positional[1].data() : nullptr};
  auto given = invoke::command_line_args(static_cast<int>(positional.size()) + 1, one_off);
  if (!given) return 2;
  Json args = std::move(*given);

  // A streamed reply's text goes to standard output as it comes; its end
  // (the line feed, or the error on standard error) comes with the reply.
  // A reader that went away (a closed pipe) stops the producer.
  ::signal(SIGPIPE, SIG_IGN);

  // A row that needs nothing of the start-up, called once from the main
  // window's own page (what the router lets through), is answered without
  // starting the program: a search from a script pays for the search.
  // An instance's agents keep their files elsewhere, which only the start-up sets.
  if (!script && !show_events && window == "main" && context::is_local_page(url) &&
      !startup::parse_instance_arg(argc, argv)) {
    const auto* entry = commands::command_table().find(positional[0]);
    if (entry && entry->without_setup) {
      shell::HeadlessApp bare;
      std::_Exit(invoke::answer_once(commands::command_table(), *entry, std::move(args), bare,
                                     {window, window, url, true}));
    }
  }

  shell::HeadlessApp app;
  // Installed before start-up so that its events are streamed too.
  std::optional<invoke::ScriptSession> session;
  if (script) {
    // The flag speaks for the desktop program the watchdog supervises; a
    // script run from one of its terminals inherits the variable, and its own
    // orderly end must not be taken for that program's.
    ::unsetenv("BRINVEL_MAIN_SHUTDOWN_FLAG");
    session.emplace(app, stdout);
  }
  // The windows the program itself would have, so window commands find theirs.
  auto main_options = context::main_window_definition();
  main_options.visible = false;
  (void)app.create_window(main_options);
  if (window != "main") {
    shell::WindowOptions o;
    o.label = window;
    (void)app.create_window(o);
  }

  startup::SetupOptions options;
  options.instance = startup::parse_instance_arg(argc, argv);
  options.headless = true;
  options.serves_calls = script;
  if (auto s = startup::setup_core(app, options); !s.ok()) {
    print_failure(stderr, "", s.error().text());
    return 1;
  }
  startup::Application application(app);
  if (session) {
    invoke::ScriptOptions script_options;
    script_options.caller = {window, window, url, true};
    if (drain_ms) script_options.drain = std::chrono::milliseconds(*drain_ms);
    // The end the window's loop has: the exit hook, asked and then ended.
    // Background work a call started may still be running; it ends with us.
    static std::atomic<bool> finishing{false};
    auto finish = [&app](int code) {
      // The session's own end and a signal may meet: the first one ends the process.
      if (finishing.exchange(true))
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
      app.exit(code);
      app::on_app_exit(app, app::RunEvent::ExitRequested);
      app::on_app_exit(app, app::RunEvent::Exit);
      // Not every stream: standard input may be locked by the read a signal interrupted.
      std::fflush(stdout);
      std::fflush(stderr);
      std::_Exit(code);
    };
    // A signal ends the session the same way, whatever call is under way.
    startup::quit_on_signals([&finish](int sig) { finish(128 + sig); });
    finish(session->run(application.router(), std::cin, script_options));
  }

  std::mutex mu;
  std::condition_variable cv;
  std::optional<commands::Reply> reply;
  commands::Invocation inv;
  inv.command = positional[0];
  inv.args = std::move(args);
  inv.caller = {window, window, url, true};
  inv.stream_out = invoke::write_stream_piece;
  inv.respond = [&](commands::Reply r) {
    std::lock_guard lk(mu);
    if (!reply) reply = std::move(r);
    cv.notify_all();
  };
  application.router().route(std::move(inv));
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return reply.has_value(); });
  }
  if (show_events) {
    for (auto& e : app.events()) {
      Json j{{"target", e.target}, {"event", e.event}, {"payload", e.payload}};
      std::cerr << "event: " << j.dump() << "\n";
    }
  }
  // Background work a command started may still be running; it ends with us.
  std::_Exit(invoke::print_reply(*reply));
}
