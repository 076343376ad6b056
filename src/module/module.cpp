/*
 * Orders modules by repeated scans, placing one per round once its providers are placed, and fails
 * when a need has no provider or a round places nothing.
 */
#include "module/module.h"

#include "base/type_desc.h"

namespace brinvel::commands {

std::string type_name(const std::type_info& t) { return demangled_type_name(t); }

Result<std::vector<Module>> start_order(const std::vector<Module>& modules) {
  auto provider_of = [&](const Service& s) -> const Module* {
    for (const auto& m : modules)
      for (const auto& p : m.provides)
        if (p == s) return &m;
    return nullptr;
  };
  // Rules out a null provider before the rounds below, where is_placed subtracts pointers into
  // modules.
  for (const auto& m : modules)
    for (const auto& need : m.needs)
      if (!provider_of(need)) return err("模块 " + m.name + " 需要的服务 " + need.name + " 没有模块提供");

  // Each round places the first module (in the given order) whose providers
  // are all placed, so modules keep their order wherever no need moves them.
  std::vector<Module> ordered;
  std::vector<bool> placed(modules.size(), false);
  auto is_placed = [&](const Module* m) { return placed[static_cast<size_t>(m - modules.data())]; };
  while (ordered.size() < modules.size()) {
    bool progressed = false;
    for (size_t i = 0; i < modules.size(); ++i) {
      if (placed[i]) continue;
      bool ready = true;
      for (const auto& need : modules[i].needs) {
        const Module* p = provider_of(need);
        // A module that is its own provider does not wait for itself.
        if (p != &modules[i] && !is_placed(p)) ready = false;
      }
      if (!ready) continue;
      placed[i] = true;
      ordered.push_back(modules[i]);
      progressed = true;
      // Rescanning from the front lets a freed module go next: A, B, C with A needing B gives B,
      // A, C, not B, C, A.
      break;
    }
    if (!progressed) {
      std::string waiting;
      // Also names modules outside the cycle that wait on it.
      for (size_t i = 0; i < modules.size(); ++i)
        if (!placed[i]) waiting += (waiting.empty() ? "" : ", ") + modules[i].name;
      return err("模块之间的服务需求构成循环: " + waiting);
    }
  }
  return ordered;
}

}  // namespace brinvel::commands
