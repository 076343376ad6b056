// The start-up order of modules from what they provide and need: the given
// order where no need moves a module, a provider before its users, and a
// clear failure for a need nobody provides or modules needing each other.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "module/module.h"
#include "commands/modules.h"

namespace brinvel::commands {
namespace {

struct A {};
struct B {};
struct C {};

Module mod(std::string name, std::vector<Service> provides, std::vector<Service> needs) {
  Module m;
  m.name = std::move(name);
  m.provides = std::move(provides);
  m.needs = std::move(needs);
  return m;
}

std::string names(const std::vector<Module>& ms) {
  std::string out;
  for (const auto& m : ms) out += (out.empty() ? "" : " ") + m.name;
  return out;
}

TEST(ModuleOrder, ProvidersComeFirstAndEverythingElseKeepsItsPlace) {
  struct Case {
    const char* name;
    std::vector<Module> modules;
    std::string want;  // the names in order, or "error:" and the message
  };
  const std::vector<Case> cases = {
      {"already in order",
       {mod("a", {service<A>()}, {}), mod("x", {}, {}), mod("b", {service<B>()}, {service<A>()})},
       "a x b"},
      {"a user declared before its provider moves after it",
       {mod("user", {}, {service<A>()}), mod("x", {}, {}), mod("provider", {service<A>()}, {}), mod("y", {}, {})},
       "x provider user y"},
      {"a chain", {mod("c", {service<C>()}, {service<B>()}), mod("b", {service<B>()}, {service<A>()}),
                   mod("a", {service<A>()}, {})},
       "a b c"},
      {"a module may use what it provides itself", {mod("self", {service<A>()}, {service<A>()})}, "self"},
      {"a need nobody provides", {mod("a", {}, {}), mod("lonely", {}, {service<B>()})},
       "error:模块 lonely 需要的服务 brinvel::commands::(anonymous namespace)::B 没有模块提供"},
      {"modules needing each other",
       {mod("x", {}, {}), mod("a", {service<A>()}, {service<B>()}), mod("b", {service<B>()}, {service<A>()})},
       "error:模块之间的服务需求构成循环: a, b"},
  };
  for (const auto& c : cases) {
    auto r = start_order(c.modules);
    if (c.want.starts_with("error:")) {
      ASSERT_FALSE(r.ok()) << c.name << " ordered as " << names(*r);
      EXPECT_EQ(r.error().text().shown(words_for_test()), c.want.substr(6)) << c.name;
    } else {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().text().shown(words_for_test());
      EXPECT_EQ(names(*r), c.want) << c.name;
    }
  }
}

// The Codex proxy hands its port to the Codex configuration service: declared
// in the wrong order, the modules still start the service first.
TEST(ModuleOrder, TheProxiesStartAfterTheCodexConfigurationWhateverTheirPlaceInTheList) {
  std::vector<Module> modules = all_modules();
  auto at = [&](const std::vector<Module>& ms, const std::string& name) {
    for (size_t i = 0; i < ms.size(); ++i)
      if (ms[i].name == name) return static_cast<long>(i);
    return -1L;
  };
  const long config = at(modules, "codex config"), proxies = at(modules, "proxies");
  ASSERT_GE(config, 0);
  ASSERT_GE(proxies, 0);
  Module moved = modules[static_cast<size_t>(config)];
  modules.erase(modules.begin() + config);
  modules.push_back(moved);
  auto r = start_order(modules);
  ASSERT_TRUE(r.ok()) << r.error().text().shown(words_for_test());
  EXPECT_LT(at(*r, "codex config"), at(*r, "proxies"));
  EXPECT_EQ(r->size(), modules.size());
}

// The agents' files are adjusted first: the application core's repairs and
// the API profiles' work in one step, before the Codex login's repair, and
// the module that holds it adds no other step, row or job, so the program's
// start runs and lists what it did before.
TEST(ModuleOrder, TheAgentFilesAreAdjustedFirstThenTheCodexLoginIsRepaired) {
  auto r = start_order(all_modules());
  ASSERT_TRUE(r.ok()) << r.error().text().shown(words_for_test());
  ASSERT_GE(r->size(), 2u);
  EXPECT_EQ((*r)[0].name, "application core");
  EXPECT_EQ((*r)[1].name, "agent files");
  std::vector<std::string> agent_file_steps;
  for (const auto& m : *r)
    for (const auto& step : m.steps)
      if (step.place == Place::AgentFiles) agent_file_steps.push_back(m.name + ": " + step.name);
  EXPECT_EQ(agent_file_steps,
            (std::vector<std::string>{"agent files: agent files", "codex config: codex login and provider repair"}));
  const auto& adjust = (*r)[1];
  EXPECT_EQ(adjust.steps.size(), 1u);
  EXPECT_FALSE(adjust.commands);
  EXPECT_TRUE(adjust.jobs.empty());
  EXPECT_TRUE(adjust.exits.empty());
  EXPECT_TRUE(adjust.needs.empty());
  EXPECT_TRUE(adjust.provides.empty());
}

}  // namespace
}  // namespace brinvel::commands
