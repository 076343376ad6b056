// The command table against the real start-up: after the headless setup that
// brinvel-invoke runs, every managed state a row asks for is registered, and
// the command list the program prints is the table itself.
#include <cxxabi.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/mcp_endpoint.h"
#include "base/json.h"
#include "base/process.h"
#include "base/testing.h"
#include "module/command_table.h"
#include "commands/modules.h"
#include "context/app_config.h"
#include "desktop/keepawake.h"
#include "mcp_host/host.h"
#include "headless/headless_app.h"
#include "startup/setup.h"

namespace brinvel {
namespace {

using brinvel::testing::TempDir;
namespace stdfs = std::filesystem;

// Rows whose state another piece of the start-up will register; each entry
// names why. An entry whose row is wired (or gone) fails the test, so the list
// only ever shrinks.
const std::map<std::string, std::string>& pending_rows() {
  // Rows whose state no start-up step registers yet, each with the reason.
  static const std::map<std::string, std::string> rows = {};
  return rows;
}

std::string readable_type(const std::string& mangled) {
  int status = 0;
  char* name = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
  std::string out = status == 0 && name ? name : mangled;
  std::free(name);
  return out;
}

// A home, data, configuration, runtime and log directory of the test's own,
// so that neither the developer's files nor a running pty host take part.
struct FreshHome {
  TempDir dir;
  std::map<std::string, std::optional<std::string>> vars;
  FreshHome() {
    for (auto d : {"home", "config", "cache", "state", "run", "logs"}) stdfs::create_directories(dir / d);
    ::chmod((dir / "run").c_str(), 0700);
    vars = {{"HOME", (dir / "home").string()},
            {"XDG_DATA_HOME", std::nullopt},
            {"XDG_CONFIG_HOME", (dir / "config").string()},
            {"XDG_CACHE_HOME", (dir / "cache").string()},
            {"XDG_STATE_HOME", (dir / "state").string()},
            {"XDG_RUNTIME_DIR", (dir / "run").string()},
            {"BRINVEL_LOG_DIR", (dir / "logs").string()},
            {"BRINVEL_SUPERVISED", std::nullopt},
            {"BRINVEL_PTY_HOST_ENDPOINT_ID", std::nullopt},
            {"BRINVEL_MAIN_SHUTDOWN_FLAG", std::nullopt},
            {"BRINVEL_MAINTHREAD_HEALTH_FILE", std::nullopt}};
  }
  // This process's environment, for a start-up in the process itself.
  void enter(brinvel::testing::EnvGuard& env) const {
    for (auto& [name, value] : vars) {
      if (value)
        env.set(name, *value);
      else
        env.unset(name);
    }
  }
};

// The command-line runner's start-up in this process, over a fresh home.
struct HeadlessStart {
  FreshHome fresh;
  brinvel::testing::EnvGuard env;
  shell::HeadlessApp app;
  // The start-up's failure text, or none.
  std::optional<std::string> run() {
    fresh.enter(env);
    startup::SetupOptions options;
    options.headless = true;
    auto setup = startup::setup_core(app, options);
    if (!setup.ok()) return setup.error().text().shown(words_for_test());
    return std::nullopt;
  }
};

TEST(Wiring, EveryStateARowNeedsIsRegisteredByTheHeadlessStartUp) {
  FreshHome fresh;
  brinvel::testing::EnvGuard env;
  fresh.enter(env);
  shell::HeadlessApp app;
  auto main_options = context::main_window_definition();
  main_options.visible = false;
  (void)app.create_window(main_options);
  startup::SetupOptions options;
  options.headless = true;
  auto setup = startup::setup_core(app, options);
  ASSERT_TRUE(setup.ok()) << setup.error().text().shown(words_for_test());

  const auto& table = commands::command_table();
  const auto& pending = pending_rows();
  size_t needs_checked = 0;
  std::set<std::string> pending_seen;
  for (const auto& row : table.entries()) {
    std::vector<std::string> missing;
    for (const auto& need : row.states) {
      ++needs_checked;
      if (!need.present(app.state())) missing.push_back(need.key + " (" + readable_type(need.type) + ")");
    }
    auto p = pending.find(row.name);
    if (p != pending.end()) {
      pending_seen.insert(row.name);
      EXPECT_FALSE(missing.empty()) << row.name << " is wired now: remove it from the pending list (\"" << p->second
                                    << "\")";
      continue;
    }
    for (const auto& m : missing)
      ADD_FAILURE() << "command " << row.name << " needs managed state " << m
                    << ", which the headless start-up does not register";
  }
  for (const auto& [name, reason] : pending)
    EXPECT_TRUE(pending_seen.count(name))
        << name << " is in the pending list (" << reason << ") but no row of the table has that name";
  // The check means something only while rows declare what they need.
  EXPECT_GT(needs_checked, 0u);
}

// The keep-awake counts what the modules whose sessions work add: the
// terminals (desktop's own), the chats in a turn and the Codex turns.
TEST(Wiring, TheKeepAwakeCountsTheProbesOfTheTerminalsChatsAndCodex) {
  HeadlessStart start;
  ASSERT_EQ(start.run(), std::nullopt);
  auto& app = start.app;
  auto work = app.state().try_get<desktop::AgentWorkKeepAwake>();
  ASSERT_TRUE(work);
  EXPECT_EQ(desktop::work_probes(app.state())->size(), 3u);
  EXPECT_EQ(work->check(), 0u);
  EXPECT_FALSE(work->holding());
}

// What modules declare they provide is what their steps register, and the
// order start-up runs them in puts every provider before its users.
TEST(Wiring, DeclaredServicesAreRegisteredAndProvidedBeforeTheyAreNeeded) {
  HeadlessStart start;
  ASSERT_EQ(start.run(), std::nullopt);
  auto& app = start.app;
  auto order = commands::start_order(commands::all_modules());
  ASSERT_TRUE(order.ok()) << order.error().text().shown(words_for_test());
  std::set<std::string> placed;
  size_t declared = 0;
  for (const auto& m : *order) {
    for (const auto& need : m.needs) {
      bool earlier = false;
      for (const auto& other : *order) {
        if (&other == &m) break;
        for (const auto& p : other.provides) earlier = earlier || p == need;
      }
      EXPECT_TRUE(earlier) << m.name << " needs " << need.name << " before a module provides it";
    }
    for (const auto& p : m.provides) {
      ++declared;
      EXPECT_TRUE(p.present(app.state())) << m.name << " declares " << p.name << " but its steps do not register it";
    }
  }
  EXPECT_GT(declared, 0u);
}

// The MCP host's module provides its endpoint and health as services; the
// modules whose rows read the endpoint declare that and start after it, and
// the runner's start-up registers both even where no host serves.
TEST(Wiring, TheMcpEndpointIsAServiceItsReadersStartAfter) {
  HeadlessStart start;
  ASSERT_EQ(start.run(), std::nullopt);
  auto& app = start.app;
  auto published = app.state().try_get<app::McpEndpoint>();
  ASSERT_TRUE(published);
  EXPECT_FALSE(published->endpoint());
  ASSERT_TRUE(app.state().try_get<mcp_host::McpHealth>());
  EXPECT_FALSE(app.state().try_get<mcp_host::McpHealth>()->snapshot().serving);

  auto order = commands::start_order(commands::all_modules());
  ASSERT_TRUE(order.ok()) << order.error().text().shown(words_for_test());
  auto place_of = [&](const std::string& name) {
    for (size_t i = 0; i < order->size(); ++i)
      if ((*order)[i].name == name) return static_cast<int>(i);
    ADD_FAILURE() << "no module " << name;
    return -1;
  };
  const auto endpoint = commands::service<app::McpEndpoint>();
  const auto& host = (*order)[static_cast<size_t>(place_of("mcp_host"))];
  EXPECT_NE(std::find(host.provides.begin(), host.provides.end(), endpoint), host.provides.end());
  EXPECT_NE(std::find(host.provides.begin(), host.provides.end(), commands::service<mcp_host::McpHealth>()),
            host.provides.end());
  for (const char* reader : {"client integration", "mcp_servers"}) {
    const auto& m = (*order)[static_cast<size_t>(place_of(reader))];
    EXPECT_NE(std::find(m.needs.begin(), m.needs.end(), endpoint), m.needs.end()) << reader;
    EXPECT_LT(place_of("mcp_host"), place_of(reader)) << reader;
  }
}

struct Outcome {
  int code = -1;
  std::string out, err;
};

Outcome invoke(const FreshHome& fresh, std::vector<std::string> args) {
  process::Command cmd(std::string(BRINVEL_BIN_DIR) + "/brinvel-invoke", std::move(args));
  for (auto& [name, value] : fresh.vars) cmd.env[name] = value;
  auto r = process::run_child_with_timeout(cmd, 60);
  Outcome o;
  if (!r.ok()) {
    o.err = r.error().text().shown(words_for_test());
    return o;
  }
  o.code = r->status.exited ? r->status.code : -r->status.signal;
  o.out = r->out;
  o.err = r->err;
  return o;
}

TEST(Wiring, TheCommandListIsTheTable) {
  FreshHome fresh;
  auto listed = invoke(fresh, {"--list-commands"});
  ASSERT_EQ(listed.code, 0) << listed.err;
  auto parsed = parse_json(listed.out);
  ASSERT_TRUE(parsed.ok()) << parsed.error().text().shown(words_for_test()) << "\n" << listed.out;
  const Json& rows = *parsed;
  ASSERT_TRUE(rows.is_array());

  const auto& entries = commands::command_table().entries();
  ASSERT_EQ(rows.size(), entries.size());
  const std::set<std::string> kinds = {"inline", "task", "blocking"};
  std::set<std::string> names;
  for (size_t i = 0; i < rows.size(); ++i) {
    const Json& row = rows[i];
    const auto& entry = entries[i];
    SCOPED_TRACE(entry.name);
    ASSERT_TRUE(row.is_object());
    ASSERT_TRUE(row.contains("name") && row["name"].is_string());
    std::string name = row["name"].get<std::string>();
    EXPECT_TRUE(names.insert(name).second) << "listed twice: " << name;
    EXPECT_EQ(name, entry.name);
    ASSERT_TRUE(row.contains("kind") && row["kind"].is_string());
    EXPECT_TRUE(kinds.count(row["kind"].get<std::string>())) << row["kind"];
    EXPECT_EQ(row["kind"].get<std::string>(), commands::kind_name(entry.kind));
    ASSERT_TRUE(row.contains("args") && row["args"].is_array());
    std::vector<std::string> keys;
    for (const auto& k : row["args"]) {
      ASSERT_TRUE(k.is_string()) << k;
      keys.push_back(k.get<std::string>());
    }
    EXPECT_EQ(keys, entry.arg_keys);
  }

  // The list_commands row answers the same through the real start-up and router.
  auto through_row = invoke(fresh, {"list_commands"});
  ASSERT_EQ(through_row.code, 0) << through_row.err;
  auto row_parsed = parse_json(through_row.out);
  ASSERT_TRUE(row_parsed.ok()) << row_parsed.error().text().shown(words_for_test());
  EXPECT_EQ(*row_parsed, rows);
}

}  // namespace
}  // namespace brinvel
