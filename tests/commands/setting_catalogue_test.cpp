// The store's catalogue of settings is what the modules declare: each
// module's list, in module order, and nothing else, each key once.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "commands/modules.h"
#include "database/setting_catalogue.h"

namespace brinvel {
namespace {

TEST(SettingCatalogue, IsTheModulesListsInModuleOrder) {
  std::vector<std::string> from_modules;
  for (const auto& m : commands::all_modules())
    for (const auto& list : m.settings)
      for (const auto& d : list) from_modules.emplace_back(d.key);
  std::vector<std::string> catalogue;
  for (const auto& d : db::setting_catalogue()) catalogue.emplace_back(d.key);
  EXPECT_EQ(catalogue, from_modules);

  std::set<std::string> seen;
  for (const auto& d : db::setting_catalogue()) {
    EXPECT_TRUE(seen.insert(std::string(d.key)).second) << d.key << " is declared twice";
    // The declared fallback is a value of the declared type.
    const std::string key = !d.family          ? std::string(d.key)
                            : d.members.empty() ? std::string(d.key) + "member"
                                                : std::string(d.key) + std::string(d.members.front());
    if (!d.fallback.empty()) {
      EXPECT_EQ(db::setting_value_problem(key, d.fallback), std::nullopt) << key;
    }
  }
}

}  // namespace
}  // namespace brinvel
