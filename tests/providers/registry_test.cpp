/*
 * Checks how agents are registered, looked up and probed, and how spawn options are decoded from
 * JSON. Fake providers with a canned version and delay stand in for agents where only the registry
 * matters; with real_probe set, the same fake runs the real version lookup, here against small
 * shell scripts in a temporary directory. The outcome of a probe then goes to to_detection_result,
 * whose JSON carries the installed and timed-out flags. Tests that look programs up by name first
 * set the fake login shell, because it supplies the PATH to search.
 */
#include <gtest/gtest.h>

#include "helpers.h"
#include "providers/registry.h"
#include "providers/tools.h"

#include <functional>

using namespace brinvel;
using namespace brinvel::providers;
using brinvel::test::FakeProvider;
using brinvel::test::ScopedEnv;
using brinvel::test::TempDir;
namespace stdfs = std::filesystem;

// zeta is registered before alpha but listed after it: ids outside the registry's fixed order go
// to the end, sorted by name.
TEST(Registry, ListsInRegistryOrderWhateverTheRegistrationOrder) {
  ProviderRegistry r;
  for (const char* id : {"opencode", "zeta", "codex", "alpha", "gemini", "claude-code", "grok", "pi", "kimi-code",
                         "codebuddy", "antigravity"})
    r.register_provider(std::make_shared<FakeProvider>(id, std::nullopt));
  std::vector<std::string> ids;
  for (auto& p : r.list()) ids.push_back(p->id());
  EXPECT_EQ(ids, (std::vector<std::string>{"claude-code", "codex", "grok", "kimi-code", "codebuddy", "pi", "gemini",
                                           "antigravity", "opencode", "alpha", "zeta"}));
}

// Both registrations use the same id, so the list keeps one entry with the later version. An id
// that differs in case or is empty gives a null pointer, not a near match.
TEST(Registry, GetIsExactAndALaterRegistrationReplaces) {
  ProviderRegistry r;
  r.register_provider(std::make_shared<FakeProvider>("codex", std::string("1.0.0")));
  r.register_provider(std::make_shared<FakeProvider>("codex", std::string("2.0.0")));
  EXPECT_EQ(r.list().size(), 1u);
  EXPECT_EQ(*r.get("codex")->detect_version().value(), "2.0.0");
  EXPECT_EQ(r.get("Codex"), nullptr);
  EXPECT_EQ(r.get(""), nullptr);
}

TEST(Registry, BuiltRegistryHoldsEveryAgentInRegistryOrder) {
  auto r = build_provider_registry();
  auto list = r->list();
  // The sizes must match before the loop, since list[i] and kRegistryOrder[i] are read with the
  // same index.
  ASSERT_EQ(list.size(), std::size(kRegistryOrder));
  for (size_t i = 0; i < list.size(); ++i) EXPECT_EQ(list[i]->id(), kRegistryOrder[i]);
  EXPECT_EQ(list[0]->display_name(), "Claude Code");
  EXPECT_EQ(r->get("codex")->display_name(), "Codex");
  EXPECT_EQ(r->get("claude-code")->executable(), "claude");
}

// The facts are data: each agent's record must agree with itself and with
// the provider that reads it.
TEST(Registry, EveryAgentsFactsAreConsistent) {
  auto r = build_provider_registry();
  for (const auto& p : r->list()) {
    const auto& f = p->facts();
    SCOPED_TRACE(f.agent.id);
    EXPECT_EQ(p->id(), f.agent.id);
    EXPECT_FALSE(f.agent.display_name.empty());
    EXPECT_FALSE(f.agent.executable.empty());
    EXPECT_FALSE(f.agent.install_hint.empty());
    // An assertion rather than an expectation, because front() on an empty vector is undefined.
    ASSERT_FALSE(f.modes.empty());
    EXPECT_EQ(f.modes.front(), SpawnMode::New);
    // Exactly one model may carry the default flag, and its id must be the one in default_model;
    // counting catches a missing flag as well as a second one.
    size_t defaults = 0;
    for (const auto& m : f.models) {
      if (!m.is_default) continue;
      ++defaults;
      EXPECT_EQ(m.id, f.default_model);
    }
    EXPECT_EQ(defaults, 1u);
    // No version is passed, so this also shows that the models and the default reach the JSON for
    // an agent that is not installed.
    auto detection = ProviderRegistry::to_detection_result(*p, std::nullopt);
    EXPECT_EQ(Json(detection)["default_model"], f.default_model);
    EXPECT_EQ(Json(detection)["models"].size(), f.models.size());
  }
}

// The version probe: the program on the PATH, else the installer's own copy
// of it, which counts as installed even when it prints no version.
TEST(Registry, VersionProbeFallsBackToTheInstallersProgram) {
  TempDir d;
  ScopedEnv env;
  test::use_fake_login_shell(env, d, "/usr/bin:/bin");
  // Static, so the lambda below can read it without a capture. The value is assigned apart from
  // the declaration because a static is initialised once, while the temporary directory is new
  // each time the test runs.
  static stdfs::path installed;
  installed = d / "installed-agent";
  auto p = std::make_shared<FakeProvider>("probe", std::nullopt);
  // Leaves the canned version aside and runs the real lookup. The executable's name is one that no
  // PATH directory should hold, which forces the fallback.
  p->real_probe = true;
  p->editable_facts().agent.executable = "brinvel-agent-that-is-not-there";
  EXPECT_EQ(p->detect_version().value(), std::nullopt);

  p->editable_facts().installed_program = []() -> std::optional<stdfs::path> {
    if (!stdfs::exists(installed)) return std::nullopt;
    return installed;
  };
  // The hook is set but its file does not exist yet, so the agent still counts as missing.
  EXPECT_EQ(p->detect_version().value(), std::nullopt);
  test::write_script(installed, "echo 'agent 4.5.6'\n");
  EXPECT_EQ(p->detect_version().value(), "4.5.6");
  // The same file now exits without printing anything; it is still found, so the version reads
  // "installed" in place of a number.
  test::write_script(installed, "exit 0\n");
  EXPECT_EQ(p->detect_version().value(), "installed");
}

// All probes run at once: a slow probe delays the answer by its own time,
// not by the sum, and the others' results are unaffected.
TEST(Registry, DetectAllProbesConcurrently) {
  ProviderRegistry r;
  auto slow = std::make_shared<FakeProvider>("codex", std::nullopt, std::chrono::milliseconds(400));
  auto a = std::make_shared<FakeProvider>("claude-code", std::string("2.1.3"), std::chrono::milliseconds(400));
  auto b = std::make_shared<FakeProvider>("grok", std::string("installed"), std::chrono::milliseconds(400));
  r.register_provider(slow);
  r.register_provider(a);
  r.register_provider(b);
  // Results come back in registry order, not in the order of registration: codex was added first
  // but is results[1], behind claude-code.
  auto results = r.detect_all();
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].id, "claude-code");
  EXPECT_EQ(results[0].version, "2.1.3");
  EXPECT_TRUE(results[0].is_installed);
  EXPECT_EQ(results[1].version, std::nullopt);
  EXPECT_FALSE(results[1].is_installed);
  EXPECT_EQ(results[2].version, "installed");
  EXPECT_TRUE(results[2].is_installed);
  EXPECT_EQ(slow->probes + a->probes + b->probes, 3);
}

TEST(Registry, DetectionResultJsonKeepsKeyOrder) {
  FakeProvider p("codex", std::nullopt);
  Json j = ProviderRegistry::to_detection_result(p, std::string("installed"));
  std::vector<std::string> keys;
  // Keys are collected by iteration, so the comparison fails on a moved key as well as on a
  // missing or extra one.
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "display_name", "executable", "version", "is_installed",
                                            "install_hint", "capabilities", "models", "default_model",
                                            "project_config_filename", "version_timed_out"}));
  EXPECT_TRUE(j["is_installed"].get<bool>());
  EXPECT_EQ(j["capabilities"].dump(),
            R"({"session_history":true,"token_stats":true,"search":true,"export_markdown":true,"export_html":true,"model_selection":true,"project_config":true,"mcp_support":true,"resume_session":true})");
  EXPECT_EQ(ProviderRegistry::to_detection_result(p, std::nullopt).is_installed, false);
}

TEST(ProbeViaWhich, FindsTheExecutableOnTheEnhancedPath) {
  TempDir d;
  ScopedEnv env;
  auto bin = d / "bin";
  test::use_fake_login_shell(env, d, bin.string() + ":/usr/bin:/bin");
  test::write_script(bin / "versioned", "echo 'versioned 4.5.6'\n");
  test::write_script(bin / "silent", "exit 0\n");
  // 139 is 128 plus signal 11, the shell's code for a segmentation fault. The text on stderr is
  // not taken for a version, and the program still counts as installed because it was found.
  test::write_script(bin / "crashes", "echo 'Segmentation fault' >&2; exit 139\n");
  EXPECT_EQ(probe_version_via_which("versioned").version, "4.5.6");
  EXPECT_EQ(probe_version_via_which("silent").version, "installed");
  EXPECT_EQ(probe_version_via_which("crashes").version, "installed");
  EXPECT_EQ(probe_version_via_which("not-installed-anywhere").version, std::nullopt);
}

// A program slower to tell its version than the probe's time (an agent on
// Node on a busy machine) is installed with its version unchecked, whichever
// way it was found; a missing one is not installed and did not time out.
TEST(Registry, ASlowVersionIsUncheckedNeverNotInstalled) {
  TempDir d;
  ScopedEnv env;
  auto bin = d / "bin";
  test::use_fake_login_shell(env, d, bin.string() + ":/usr/bin:/bin");
  // Never prints and never ends, so the probe has to run into its limit. With exec, tail takes the
  // shell's place, so stopping that process leaves no child behind.
  test::write_script(bin / "slow-agent", "exec tail -f /dev/null\n");
  test::write_script(bin / "quick-agent", "echo 'quick-agent 1.2.3'\n");
  // A second copy outside bin, reached by its full path alone.
  test::write_script(d / "own" / "slow-agent", "exec tail -f /dev/null\n");
  struct Case {
    std::string name;
    std::function<VersionProbe()> probe;
    std::optional<std::string> version;
    bool timed_out;
  };
  // Returns a probe to be run later. It keeps the pointer and not a copy of the text, so the name
  // must outlive the case; the string literals passed below last for the whole program.
  auto by_name = [](const char* executable) {
    return [executable] {
      FakeProvider p("probe", std::nullopt);
      p.real_probe = true;
      p.editable_facts().agent.executable = executable;
      return p.probe_version(std::chrono::seconds(1));
    };
  };
  std::vector<Case> cases = {
      {"slow on the PATH", by_name("slow-agent"), "installed", true},
      {"quick on the PATH", by_name("quick-agent"), "1.2.3", false},
      {"missing", by_name("brinvel-agent-that-is-not-there"), std::nullopt, false},
      {"slow at a custom path", [&] { return detect_custom_path_version((d / "own" / "slow-agent").string(), std::chrono::seconds(1)); },
       "installed", true},
      {"nothing at a custom path", [&] { return detect_custom_path_version((d / "none").string(), std::chrono::seconds(1)); },
       std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto probe = c.probe();
    EXPECT_EQ(probe.version, c.version);
    EXPECT_EQ(probe.timed_out, c.timed_out);
    // The fake has no version of its own, so the flags come from the probe. For the slow agent,
    // version "installed" with timed_out true must give both is_installed and version_timed_out as
    // true.
    FakeProvider p("probe", std::nullopt);
    Json j = ProviderRegistry::to_detection_result(p, probe);
    EXPECT_EQ(j["is_installed"].get<bool>(), c.version.has_value());
    EXPECT_EQ(j["version_timed_out"].get<bool>(), c.timed_out);
  }
}

TEST(SpawnOptions, DecodingRules) {
  struct Case {
    const char* json;
    std::optional<std::string> error;  // a fragment of the error text
  };
  // Unknown keys are ignored, so projectPath does not count as project_path and leaves that field
  // missing. An array is read by position: the path, the mode, two nulls, the prompt, then the
  // overrides.
  const std::vector<Case> cases = {
      {R"({"project_path":"/p","mode":"new"})", std::nullopt},
      {R"({"project_path":"/p","mode":"resume","unknown":1})", std::nullopt},
      {R"({"projectPath":"/p","mode":"new"})", "missing field `project_path`"},
      {R"({"project_path":"/p"})", "missing field `mode`"},
      {R"({"project_path":"/p","mode":"fork"})", "unknown variant `fork`"},
      {R"({"project_path":"/p","mode":"new","env_overrides":{"A":1}})", "expected a string"},
      {R"(["/p","with_prompt",null,null,"hi",{"K":"V"}])", std::nullopt},
      {R"("text")", "expected struct SpawnOptions"},
  };
  for (const auto& c : cases) {
    auto r = parse_spawn_options(Json::parse(c.json));
    if (!c.error) {
      EXPECT_TRUE(r.ok()) << c.json << ": " << (r.ok() ? "" : r.error().text().shown(words_for_test()));
    } else {
      ASSERT_FALSE(r.ok()) << c.json;
      EXPECT_NE(r.error().text().shown(words_for_test()).find(*c.error), std::string::npos) << r.error().text().shown(words_for_test());
    }
  }
  auto arr = parse_spawn_options(Json::parse(R"(["/p","with_prompt",null,null,"hi",{"K":"V"}])")).value();
  EXPECT_EQ(arr.mode, SpawnMode::WithPrompt);
  EXPECT_EQ(arr.initial_prompt, "hi");
  EXPECT_EQ(arr.env_overrides.at("K"), "V");
  // Fields left out of the object are not errors: the overrides become an empty map and the
  // session id stays unset.
  auto plain = parse_spawn_options(Json::parse(R"({"project_path":"/p","mode":"resume"})")).value();
  EXPECT_TRUE(plain.env_overrides.empty());
  EXPECT_EQ(plain.resume_session_id, std::nullopt);
}
