// Every agent's descriptor through every facet, and every feature that lists
// or names agents answering for every agent as the descriptor says: a feature
// that keeps its own copy of an agent's id, name, flag or directory shows up
// here as the agent it disagrees about.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "agent_sessions/tools.h"
#include "agents/agent.h"
#include "agents/launch_options.h"
#include "agents/one_shot.h"
#include "agents/paths.h"
#include "base/process.h"
#include "base/testing.h"
#include "desktop/tray_menu.h"
#include "providers/agent_facts.h"
#include "providers/install/tool_install.h"
#include "providers/registry.h"
#include "sessions/remote_library_parts.h"

namespace brinvel::agents {
namespace {

namespace stdfs = std::filesystem;
using testing::EnvGuard;
using testing::TempDir;

std::string name_of(const Agent* a) { return std::string(a->id); }

// What /bin/sh makes of the agent's remote expression after `setup`.
std::string shell_expands(const Agent& agent, const std::string& setup) {
  process::Command cmd("/bin/sh", {"-c", setup + "; printf '%s' \"" + std::string(agent.remote_home) + "\""});
  process::RunOptions options;
  options.timeout = std::chrono::seconds(20);
  auto r = process::run(cmd, options);
  if (!r.ok()) return "(sh failed: " + r.error().message.shown(words_for_test()) + ")";
  return r->out;
}

TEST(AgentDescriptor, EveryAgentIsDeclaredOnceAndWhole) {
  std::set<std::string_view> ids, executables;
  for (const Agent* a : kAll) {
    SCOPED_TRACE(name_of(a));
    EXPECT_TRUE(ids.insert(a->id).second) << "an id twice";
    EXPECT_TRUE(executables.insert(a->executable).second) << "a program twice";
    EXPECT_FALSE(a->display_name.empty());
    EXPECT_FALSE(a->install_hint.empty());
    EXPECT_FALSE(a->default_home.empty());
    EXPECT_FALSE(a->remote_home.empty());
    EXPECT_EQ(find(a->id), a);
    EXPECT_EQ(kAll[order_of(a->id)], a);
    // An agent a variable moves can be moved for an extra instance too.
    EXPECT_EQ(a->home_var != nullptr, !a->instance_home.empty());
    // The npm agents' hint is the npm command of their package.
    if (!a->npm_package.empty()) {
      EXPECT_EQ(a->install_hint, "npm install -g " + std::string(a->npm_package));
    }
  }
  EXPECT_EQ(ids.size(), 9u);
  EXPECT_EQ(find("vim"), nullptr);
  EXPECT_EQ(order_of("vim"), std::size(kAll));
  std::size_t moved = 0;
  for (const Agent* a : kAll) moved += a->home_var ? 1 : 0;
  EXPECT_EQ(std::size(kAgentHomes), moved);
  for (const Agent* a : kAgentHomes) EXPECT_NE(a->home_var, nullptr) << name_of(a);
}

// The directory: unset and blank variables fall back to the default below
// the home folder, a set one wins even when it names a missing folder, and
// the remote expression a shell expands comes to the same directory.
TEST(AgentDescriptor, HomesHereAndOnAHostFollowOneRule) {
  TempDir dir;
  EnvGuard env;
  const stdfs::path home = dir.path() / "home";
  const stdfs::path missing = dir.path() / "not-there";
  env.set("HOME", home.string());
  struct Case {
    const char* what;
    std::optional<std::string> value;  // none: unset
    bool moved;                        // the variable's value wins
    bool shell_agrees;                 // sh's ${VAR:-...} reads it the same way
  };
  const Case cases[] = {
      {"unset", std::nullopt, false, true},
      {"empty", std::string(), false, true},
      // sh counts spaces as a value; the agents and this program do not.
      {"blank", std::string("   "), false, false},
      {"a missing folder", missing.string(), true, true},
  };
  for (const Agent* a : kAll) {
    for (const auto& c : cases) {
      SCOPED_TRACE(name_of(a) + " with the variable " + c.what);
      if (a->home_var) {
        if (c.value) env.set(a->home_var, *c.value);
        else env.unset(a->home_var);
      }
      const bool moved = c.moved && a->home_var;
      const stdfs::path expected = moved ? missing : home / a->default_home;
      auto found = agents::home(*a);
      ASSERT_TRUE(found.ok()) << found.error().text().shown(words_for_test());
      EXPECT_EQ(*found, expected);
      EXPECT_EQ(home_from_variable(*a), moved ? std::optional<stdfs::path>(missing) : std::nullopt);

      if (!c.shell_agrees) continue;
      std::string setup = "HOME='" + home.string() + "'";
      if (a->home_var) {
        if (c.value) setup += "; " + std::string(a->home_var) + "='" + *c.value + "'";
        else setup += "; unset " + std::string(a->home_var);
      }
      EXPECT_EQ(shell_expands(*a, setup), expected.string());
      EXPECT_EQ(remote_path(*a, "x.json"), std::string(a->remote_home) + "/x.json");
    }
    if (a->home_var) env.unset(a->home_var);
  }
}

TEST(AgentDescriptor, TheProgramIsTheExecutableOnTheSearchPath) {
  TempDir dir;
  const auto bin = dir.path() / "bin";
  stdfs::create_directories(bin);
  for (const Agent* a : kAll) {
    SCOPED_TRACE(name_of(a));
    EXPECT_EQ(find_program(*a, std::nullopt, bin.string()).program, std::nullopt);
    testing::write_script(bin / std::string(a->executable), "#!/bin/sh\n");
    auto found = find_program(*a, std::nullopt, bin.string());
    EXPECT_EQ(found.program, bin / std::string(a->executable));
    EXPECT_FALSE(found.custom_missing);
  }
}

// The one-shot call: the prompt last, the answering agent's own arguments
// before it, and none of them one that skips approvals. An agent without a
// one-shot form of its own is answered by Claude Code.
TEST(AgentDescriptor, TheOneShotCallIsReadOnlyForEveryAgent) {
  for (const Agent* a : kAll) {
    SCOPED_TRACE(name_of(a));
    const Agent& answers = one_shot_agent(a->id);
    EXPECT_EQ(&answers, a->one_shot ? a : &kClaude);
    ASSERT_NE(answers.one_shot, nullptr);
    const OneShot& form = *answers.one_shot;
    EXPECT_FALSE(form.args.empty());
    auto call = agent_call(a->id, "the prompt");
    ASSERT_EQ(call.args.size(), form.args.size() + 1);
    EXPECT_EQ(call.args.back(), "the prompt");
    for (std::size_t i = 0; i < form.args.size(); ++i) EXPECT_EQ(call.args[i], form.args[i]);
    EXPECT_EQ(call.stream_json, form.stream_json);
    EXPECT_EQ(one_shot_reads_files(a->id), form.reads_files);
    for (const Agent* b : kAll)
      for (const auto& arg : call.args)
        if (!b->approval_bypass_flag.empty()) {
          EXPECT_NE(arg, b->approval_bypass_flag) << name_of(b);
        }
  }
  // An id no agent has gets Claude Code's form.
  EXPECT_EQ(&one_shot_agent("claude"), &kClaude);
  EXPECT_EQ(agent_call("claude", "p").args, agent_call(kClaude.id, "p").args);
}

// The features that list or name agents answer for every agent, in the
// agents' order, as the descriptor says.
TEST(AgentDescriptor, EveryFeatureAnswersForEveryAgent) {
  const auto& facts = providers::all_facts();
  ASSERT_EQ(facts.size(), std::size(kAll));
  auto registry = providers::build_provider_registry();
  auto listed = registry->list();
  ASSERT_EQ(listed.size(), std::size(kAll));
  const auto& tray_ids = desktop::tray_tool_ids();
  ASSERT_EQ(tray_ids.size(), std::size(kAll));
  for (std::size_t i = 0; i < std::size(kAll); ++i) {
    const Agent* a = kAll[i];
    SCOPED_TRACE(name_of(a));
    // The providers' facts are the descriptor plus what the providers read.
    EXPECT_EQ(facts[i]->agent.id, a->id);
    EXPECT_EQ(providers::facts_of(a->id), facts[i]);
    auto provider = registry->get(a->id);
    ASSERT_NE(provider, nullptr);
    EXPECT_EQ(listed[i], provider);
    EXPECT_EQ(provider->display_name(), a->display_name);
    EXPECT_EQ(provider->executable(), a->executable);
    EXPECT_EQ(provider->install_hint(), a->install_hint);
    // Installing it.
    EXPECT_EQ(providers::npm_package_for_tool(std::string(a->id)).value_or(""), a->npm_package);
    EXPECT_EQ(providers::tool_executable_name(std::string(a->id)).has_value(), !a->npm_package.empty());
    // Searching its sessions on a host: OpenCode's database is brought over
    // whole and Claude Code's transcripts are read from the host's kept
    // copies; every other agent has a store searched there.
    EXPECT_EQ(sessions::agent_search_store(std::string(a->id)).has_value(), a != &kOpenCodeData && a != &kClaude);
    // The tray.
    EXPECT_EQ(tray_ids[i], a->id);
    EXPECT_EQ(desktop::tray_provider_label(a->id), a->display_name);
    // Agents started by another agent: its own approval flag, which its
    // declared launch options never let through; each declared option passes
    // (with a value where it takes one), and nothing else does.
    const std::string id(a->id);
    EXPECT_EQ(agent_sessions::default_cli_args(id), a->approval_bypass_flag);
    if (!a->approval_bypass_flag.empty()) {
      EXPECT_EQ(agent_sessions::refused_cli_word(id, {std::string(a->approval_bypass_flag)}), a->approval_bypass_flag);
    }
    EXPECT_EQ(agent_sessions::refused_cli_word(id, {"-y"}), "-y");
    const auto allowed = launch_options_of(a->id);
    EXPECT_FALSE(allowed.options.empty());
    for (const auto& o : allowed.options) {
      std::vector<std::string> words{std::string(o.name)};
      // A session id in the agent's own form.
      const std::string session_id = a->session_ids == IdForm::Uuid       ? "0b0e8a8e-5c1f-4c52-9a55-3f1f4b8f6a11"
                                     : a->session_ids == IdForm::OpenCode ? "ses_4b2f9a"
                                                                          : "s1";
      if (o.value) words.push_back(o.config ? std::string(allowed.config_keys.front()) + "=x" : o.session ? session_id : "x");
      EXPECT_EQ(agent_sessions::refused_cli_word(id, words), std::nullopt) << o.name;
      if (o.value) {
        EXPECT_EQ(agent_sessions::refused_cli_word(id, {std::string(o.name)}), std::string(o.name));
      }
    }
  }
  EXPECT_EQ(providers::facts_of("vim"), nullptr);
  EXPECT_EQ(agent_sessions::default_cli_args("vim"), "");
}

}  // namespace
}  // namespace brinvel::agents
