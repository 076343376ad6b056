/*
 * Checks what the program reports about the local machine: search path entries, installed agents,
 * and the Node.js and npm it would use. FakeToolchain runs real processes but limits their search
 * path to one directory, which script fills with small shell programs, so results don't depend on
 * what the host has installed. Each test sets up programs and environment variables, calls a
 * detection function and compares its report, often as JSON to fix the key order too.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "app/local_env.h"
#include "base/text.h"
#include "support.h"

namespace brinvel::app {
namespace {

using testing::write_text;
namespace stdfs = std::filesystem;

// Writes a shell program and makes it executable for its owner; without that permission it could
// be neither found nor run. Calling it again for the same path replaces the program, which is how
// a test changes a version midway.
void script(const stdfs::path& p, const std::string& body) {
  write_text(p, "#!/bin/sh\n" + body + "\n");
  stdfs::permissions(p, stdfs::perms::owner_all);
}

// A toolchain over real processes: the enhanced path is a directory of fake
// executables.
class FakeToolchain : public providers::AgentToolchain {
 public:
  stdfs::path bin;
  std::vector<providers::ToolProbe> probes;
  std::map<std::string, std::optional<std::string>> custom;
  explicit FakeToolchain(stdfs::path b) : bin(std::move(b)) {
    // Uses bin, not b, whose content has been moved away.
    stdfs::create_directories(bin);
    // Only the fake executables and `which` itself are on the search path.
    auto which = process::resolve_program(process::Command("which"));
    // The link fails if it already exists, so each toolchain needs a directory of its own. On a
    // host without which, no link is made.
    if (which) stdfs::create_symlink(*which, bin / "which");
  }
  std::string enhanced_path() override { return bin.string(); }
  // The path is replaced, not extended, so programs installed on the host stay out of reach.
  void apply_enhanced_path(process::Command& cmd) override { cmd.env["PATH"] = enhanced_path(); }
  // The limit is in seconds. A failed start, a timeout or a nonzero exit all count as not
  // detected, whereas a successful run that prints only blanks is reported as "unknown", so the
  // tool still counts as present.
  std::optional<std::string> run_detect(const process::Command& cmd, std::uint64_t limit) override {
    process::RunOptions o;
    o.timeout = std::chrono::seconds(limit);
    auto r = process::run(cmd, o);
    if (!r.ok() || !r->status.success()) return std::nullopt;
    auto t = std::string(text::trim(r->out));
    return t.empty() ? "unknown" : t;
  }
  std::vector<providers::ToolProbe> providers() override { return probes; }
  // Looking up an unknown id adds an entry without a value, which reads as no custom path.
  Result<std::optional<std::string>> custom_path(const std::string& id) override { return custom[id]; }
  Status<> set_custom_path(const std::string& id, const std::optional<std::string>& p) override {
    custom[id] = p;
    return ok_unit();
  }
};

TEST(PathDiagnosticsTest, EntriesAndToolChecks) {
  testing::TempDir dir;
  stdfs::create_directories(dir / "exists");
  // Built before PATH is changed below, because its constructor looks up the host's which.
  FakeToolchain tc(dir / "bin");
  // The double colon and the trailing one make empty entries, which must not appear in the report:
  // just two of the parts are listed, in order, each with whether it exists.
  testing::ScopedEnv env({{"PATH", (dir / "exists").string() + "::" + (dir / "missing").string() + ":"},
                          {"SHELL", std::nullopt}});
  script(tc.bin / "claude", "echo 1.0");
  tc.probes = {
      {"claude-code", "Claude Code", "claude", [] { return std::nullopt; }},  // found by which only
      {"codex", "Codex", "codex", [] { return std::optional<std::string>("0.9"); }},
      {"gemini", "Gemini", "gemini", [] { return std::nullopt; }},
  };
  auto d = get_path_diagnostics(tc);
  Json j = d;
  EXPECT_EQ(j["path_entries"].dump(), Json::array({{{"path", (dir / "exists").string()}, {"exists", true}},
                                                   {{"path", (dir / "missing").string()}, {"exists", false}}})
                                          .dump());
  EXPECT_EQ(d.user_shell, "unknown");
  EXPECT_TRUE(d.shell_path_ok);
  EXPECT_TRUE(j["shell_path"].is_null());
  ASSERT_EQ(d.tool_checks.size(), 3u);
  // Being found by either route is enough: claude by which alone, codex by its probe alone. Gemini
  // has neither and is simply not installed, with no error.
  EXPECT_EQ(d.tool_checks[0].which_path, (tc.bin / "claude").string());
  EXPECT_TRUE(d.tool_checks[0].is_installed);
  EXPECT_EQ(d.tool_checks[1].which_path, std::nullopt);
  EXPECT_TRUE(d.tool_checks[1].is_installed);
  EXPECT_FALSE(d.tool_checks[2].is_installed);
  EXPECT_TRUE(j["tool_checks"][2]["error"].is_null());
  EXPECT_EQ(j.begin().key(), "process_path");
}

// The agents' checks run side by side: each probe waits until every other
// one has started, which only checks made at the same time get past (one
// after another, the first would wait out the ceiling and answer nothing).
TEST(PathDiagnosticsTest, AgentsAreCheckedSideBySide) {
  testing::TempDir dir;
  FakeToolchain tc(dir / "bin");
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  // Has to equal the number of probes added below, or the wait could never end early.
  const int count = 4;
  auto probe = [&]() -> std::optional<std::string> {
    std::unique_lock lock(mu);
    ++started;
    cv.notify_all();
    // Waiting releases the mutex, so the other probes can enter and count themselves. The last one
    // makes started equal 4 and wakes the rest. The 120 seconds are spent only when the checks do
    // not overlap.
    if (!cv.wait_for(lock, std::chrono::seconds(120), [&] { return started == count; })) return std::nullopt;
    return std::string("1.0");
  };
  for (int i = 0; i < count; ++i) tc.probes.push_back({"agent-" + std::to_string(i), "Agent", "agent", probe});
  auto d = get_path_diagnostics(tc);
  ASSERT_EQ(d.tool_checks.size(), static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    // Results keep the order of the probes, whichever finishes first.
    EXPECT_EQ(d.tool_checks[i].id, "agent-" + std::to_string(i));
    EXPECT_EQ(d.tool_checks[i].version, "1.0");
  }
}

TEST(NodeDetection, VersionsManagersAndFallbacks) {
  testing::TempDir dir;
  // Every manager variable is set or cleared here, so the host's own setup can't affect the
  // answer. VOLTA_HOME alone is set, which yields "volta".
  testing::ScopedEnv env({{"NVM_DIR", std::nullopt}, {"NVM_HOME", std::nullopt}, {"NVM_SYMLINK", std::nullopt},
                          {"FNM_DIR", std::nullopt}, {"VOLTA_HOME", std::string("/v")}, {"ASDF_DIR", std::nullopt}});
  FakeToolchain tc(dir / "bin");
  script(tc.bin / "node", "echo v22.3.0");
  script(tc.bin / "npm", "echo 10.8.1");
  auto e = detect_local_nodejs(tc, std::nullopt);
  Json expected = {{"nodeInstalled", true}, {"nodeVersion", "22.3.0"}, {"nodePath", (tc.bin / "node").string()},
                   {"nodeMeetsMin", true},  {"npmInstalled", true},   {"npmVersion", "10.8.1"},
                   {"manager", "volta"},    {"minRequired", 20}};
  EXPECT_EQ(Json(e).dump(), expected.dump());

  // A custom node wins over the search path; "nvm" in its path names the manager.
  script(dir / "nvm/versions/node/v18/bin/node", "echo v18.19.0");
  auto custom = (dir / "nvm/versions/node/v18/bin/node").string();
  // The path decides the manager ahead of VOLTA_HOME, which is still set. Version 18.19.0 is
  // reported although it is below the minimum of 20.
  e = detect_local_nodejs(tc, custom);
  EXPECT_EQ(e.nodePath, custom);
  EXPECT_EQ(e.nodeVersion, "18.19.0");
  EXPECT_FALSE(e.nodeMeetsMin);
  EXPECT_EQ(e.manager, "nvm");

  // A custom node whose probe fails falls back to the search path.
  script(dir / "broken-node", "exit 3");
  // Exit status 3 makes run_detect return nothing, so the custom path is dropped for this call and
  // node from the search path is reported.
  e = detect_local_nodejs(tc, (dir / "broken-node").string());
  EXPECT_EQ(e.nodePath, (tc.bin / "node").string());

  // A bare major version of 20 meets the minimum.
  script(tc.bin / "node", "echo 20");
  EXPECT_TRUE(detect_local_nodejs(tc, std::nullopt).nodeMeetsMin);
}

TEST(NodeDetection, NpmFoundBesideNodeAndNothingInstalled) {
  testing::TempDir dir;
  FakeToolchain tc(dir / "bin");
  // npm missing from the search path, but its script lies under node's prefix.
  script(tc.bin / "node", "if [ \"$1\" = --version ]; then echo v20.1.0; else echo 9.9.9; fi");
  write_text(dir / "lib/node_modules/npm/bin/npm-cli.js", "// npm");
  auto e = detect_local_nodejs(tc, std::nullopt);
  EXPECT_EQ(e.npmVersion, "9.9.9");

  FakeToolchain empty(dir / "empty");
  // Cleared before the second detection so that no manager is reported from the host's
  // environment.
  testing::ScopedEnv env({{"NVM_DIR", std::nullopt}, {"NVM_HOME", std::nullopt}, {"NVM_SYMLINK", std::nullopt},
                          {"FNM_DIR", std::nullopt}, {"VOLTA_HOME", std::nullopt}, {"ASDF_DIR", std::nullopt}});
  auto none = detect_local_nodejs(empty, std::nullopt);
  EXPECT_EQ(Json(none).dump(),
            R"({"nodeInstalled":false,"nodeVersion":null,"nodePath":null,"nodeMeetsMin":false,"npmInstalled":false,)"
            R"("npmVersion":null,"manager":null,"minRequired":20})");
}

TEST(NodeDetection, CustomPathIsCheckedBeforeItIsStored) {
  testing::TempDir dir;
  FakeToolchain tc(dir / "bin");
  script(dir / "node", "echo v22.0.0");
  ASSERT_TRUE(set_local_node_custom_path(tc, (dir / "node").string()).ok());
  EXPECT_EQ(get_local_node_custom_path(tc).value(), (dir / "node").string());
  auto missing = set_local_node_custom_path(tc, std::string("/no/such/node"));
  EXPECT_EQ(missing.ok() ? "" : missing.error().text().shown(words_for_test()), "路径不存在: /no/such/node");
  // The refused path leaves the earlier one in place, so the check comes before anything is
  // stored.
  EXPECT_EQ(get_local_node_custom_path(tc).value(), (dir / "node").string());
  ASSERT_TRUE(set_local_node_custom_path(tc, std::string("")).ok());
  EXPECT_EQ(get_local_node_custom_path(tc).value(), std::nullopt);
}

}  // namespace
}  // namespace brinvel::app
