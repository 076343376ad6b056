// What a terminal's child sees of this instance: the process-wide overlay an
// extra instance sets for its agents reaches terminals of both backends,
// also when the pty host was started with another instance's environment.
// And the heartbeat's terminal part.
#include <gtest/gtest.h>

#include "base/process.h"
#include "host_fixture.h"
#include "pty_backend/heartbeat.h"
#include "pty_backend/in_process.h"
#include "pty_backend/rpc_backend.h"
#include "headless/headless_app.h"
#include "base/testing.h"

namespace brinvel::pty_backend {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Puts the process-wide overlay back when the test ends.
struct OverlayGuard {
  process::EnvOverlay saved = process::inherited_overlay();
  ~OverlayGuard() { process::set_inherited_overlay(saved); }
};

// The parameter picks the backend: true runs the terminal in a separate host process, false inside
// the test process.
class TerminalEnvironment : public ::testing::TestWithParam<bool> {};

TEST_P(TerminalEnvironment, TheInstanceOverlayReachesTheTerminal) {
  bool via_host = GetParam();
  std::string dir = temp_dir("env");
  // The environment the host starts with is the first instance's.
  brinvel::testing::EnvGuard env;
  // The echoed line can tell its sources apart: CLAUDE_CONFIG_DIR differs between environment and
  // overlay, CODEX_HOME is given only by the overlay, and BRINVEL_PROBE_KEEP only by the
  // environment.
  env.set("CLAUDE_CONFIG_DIR", "/first/claude").unset("CODEX_HOME").set("BRINVEL_PROBE_KEEP", "kept");
  std::unique_ptr<HostProcess> host;
  // HostProcess passes on environ as it is at this moment, so the variables above must be set
  // first. The overlay below is set in the test process alone and has to reach the host's terminal
  // by way of the spawn.
  if (via_host) host = std::make_unique<HostProcess>(dir + "/host.sock");

  // Must come before the next line, because it saves the overlay that is in force when it is
  // constructed.
  OverlayGuard restore;
  process::set_inherited_overlay({{"CLAUDE_CONFIG_DIR", "/second/claude"}, {"CODEX_HOME", "/second/codex"}});

  // Declared before the backend and so destroyed after it: the emitter keeps a pointer to this
  // log.
  EventLog events;
  std::shared_ptr<PtyBackend> b;
  if (via_host) {
    auto client = PtyHostClient::connect(dir + "/host.sock", events.emitter(), quick_reconnect(1));
    ASSERT_TRUE(client.ok()) << client.error().text;
    b = std::make_shared<RpcBackend>(std::move(client).value(), events.emitter());
  } else {
    b = std::make_shared<InProcessBackend>(InProcessOptions{300ms});
  }
  // The closing " end" is what read_until waits for; once it has arrived, the three values before
  // it have arrived too.
  auto id = b->spawn(sh("echo \"cfg=$CLAUDE_CONFIG_DIR codex=$CODEX_HOME keep=$BRINVEL_PROBE_KEEP end\""));
  ASSERT_TRUE(id.ok()) << id.error().text().shown(words_for_test());
  auto out = read_until(*b, id.value(), " end");
  EXPECT_NE(out.find("cfg=/second/claude codex=/second/codex keep=kept end"), std::string::npos) << out;

  // A variable the caller sets itself wins over the overlay.
  auto p = sh("echo \"cfg=$CLAUDE_CONFIG_DIR end\"");
  // The overlay still says /second/claude here, so the order of precedence shown is inherited
  // environment, then overlay, then the caller's own env.
  p.env["CLAUDE_CONFIG_DIR"] = "/caller";
  auto own = b->spawn(p);
  ASSERT_TRUE(own.ok()) << own.error().text().shown(words_for_test());
  auto out2 = read_until(*b, own.value(), " end");
  EXPECT_NE(out2.find("cfg=/caller end"), std::string::npos) << out2;
  std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Backends, TerminalEnvironment, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "PtyHost" : "InProcess"; });

// A backend whose terminal table is held by another thread right now.
class BusyBackend : public PtyBackend {
 public:
  Result<std::uint32_t> spawn(const SpawnParams&) override { return err("busy"); }
  Status<> write(std::uint32_t, std::string_view) override { return err("busy"); }
  Result<Bytes> read(std::uint32_t) override { return err("busy"); }
  Status<> resize(std::uint32_t, std::uint16_t, std::uint16_t) override { return err("busy"); }
  Status<> kill(std::uint32_t) override { return err("busy"); }
  Result<std::uint32_t> exit_status(std::uint32_t) override { return err("busy"); }
  // This signature has no room for an error, so a busy table looks like an empty one here.
  std::vector<ActiveTerminal> list_pty_with_session() override { return {}; }
  Result<OutputSubscription> subscribe_output(std::uint32_t) override { return err("busy"); }
  Result<std::chrono::nanoseconds> last_output_elapsed(std::uint32_t) override { return err("busy"); }
  Result<std::uint32_t> pid(std::uint32_t) override { return err("busy"); }
  // Having no count is different from a count of zero: the probe turns nullopt into "pty=locked",
  // while an idle backend gives "pty=0".
  std::optional<size_t> try_count_terminals() override { return std::nullopt; }
};

TEST(HeartbeatProbe, CountsTheRegisteredBackendsTerminals) {
  shell::HeadlessApp app;
  EXPECT_EQ(heartbeat_probe_text(app), "pty=unavailable");

  auto in_process = std::make_shared<InProcessBackend>(InProcessOptions{300ms});
  // Registered under the interface type, with the test keeping its own pointer to the same object,
  // so the spawns and kills below change what the probe counts through the app.
  app.state().manage<PtyBackend>(in_process);
  EXPECT_EQ(heartbeat_probe_text(app), "pty=0");
  // The sleeps outlast the checks, so the count goes from 2 to 1 because of the kill and not
  // because a program ended by itself.
  auto a = in_process->spawn(sh("sleep 30"));
  auto b = in_process->spawn(sh("sleep 30"));
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(heartbeat_probe_text(app), "pty=2");
  ASSERT_TRUE(in_process->kill(a.value()).ok());
  EXPECT_EQ(heartbeat_probe_text(app), "pty=1");
  ASSERT_TRUE(in_process->kill(b.value()).ok());

  BusyBackend busy;
  EXPECT_EQ(heartbeat_probe_text(&busy), "pty=locked");
}

TEST(HeartbeatProbe, CountsTheTerminalsOfTheRpcBackend) {
  std::string dir = temp_dir("probe");
  HostProcess host(dir + "/host.sock");
  EventLog events;
  auto client = PtyHostClient::connect(dir + "/host.sock", events.emitter(), quick_reconnect(1));
  ASSERT_TRUE(client.ok()) << client.error().text;
  RpcBackend b(std::move(client).value(), events.emitter());
  EXPECT_EQ(heartbeat_probe_text(&b), "pty=0");
  auto id = b.spawn(sh("sleep 30"));
  ASSERT_TRUE(id.ok()) << id.error().text().shown(words_for_test());
  EXPECT_EQ(heartbeat_probe_text(&b), "pty=1");
  ASSERT_TRUE(b.kill(id.value()).ok());
  // Checked without polling: the count has to be down by the time kill returns.
  EXPECT_EQ(heartbeat_probe_text(&b), "pty=0");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace brinvel::pty_backend
