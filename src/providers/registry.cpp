/*
 * Finds out which command-line agents this machine has and in which version, and hands out their
 * providers by id or in the agents' order. `build_provider_registry` fills the map; `detect_all`
 * takes the sorted list, probes each provider on its own thread and turns the probes into results.
 * A probe tries the bare name, then the path `which` finds, then a place the provider knows, and
 * stops at the first answer. The threads need no lock, as each writes its own slot of a vector.
 */
#include "providers/registry.h"

#include <algorithm>
#include <thread>

#include "base/task_owner.h"
#include "providers/claude_code/provider.h"
#include "providers/codex/provider.h"
#include "providers/antigravity/provider.h"
#include "providers/codebuddy/provider.h"
#include "providers/gemini/provider.h"
#include "providers/grok/provider.h"
#include "providers/kimi_code/provider.h"
#include "providers/opencode/provider.h"
#include "providers/pi/provider.h"
#include "base/text.h"
#include "providers/enhanced_path.h"

namespace brinvel::providers {

namespace {

size_t order_position(std::string_view id) { return agents::order_of(id); }

}  // namespace

namespace {

// A `--version` answer: its version, "installed" when it told none or ran
// out of time (it started, so it is there); none when it could not run.
std::optional<VersionProbe> ask_version(const process::Command& cmd, std::chrono::seconds limit) {
  auto r = run_detect_command(cmd, static_cast<std::uint64_t>(limit.count()));
  if (r.timed_out) return VersionProbe{std::string("installed"), true};
  if (r.out)
    if (auto v = parse_cli_version(*r.out)) return VersionProbe{v, false};
  return std::nullopt;
}

// `which` itself is quick; it gets a third of a probe's time.
std::uint64_t which_limit(std::chrono::seconds limit) { return std::max<std::uint64_t>(3, limit.count() / 3); }

}  // namespace

// No version with the flag set means `which` itself ran out of time; an empty probe means it gave
// no output. Once there is output, the answer has a version text, at the least "installed".
VersionProbe probe_version_via_which(const std::string& executable, std::chrono::seconds limit) {
  process::Command which("which", {executable});
  apply_enhanced_path(which);
  // With a limit of 30 seconds `which` gets 10; with 6 it gets 3, the floor, not 2.
  auto out = run_detect_command(which, which_limit(limit));
  if (out.timed_out) return {std::nullopt, true};
  if (!out.out) return {};
  std::string first = out.out->substr(0, out.out->find('\n'));
  auto path = std::string(text::trim(first));
  if (path.empty()) return {std::string("installed")};
  if (auto v = ask_version(process::Command(path, {"--version"}), limit)) return *v;
  return {std::string("installed")};
}

// Each step has a time limit of its own, so the whole probe can take longer than `limit`. A
// program that starts but runs out of time on `--version` ends the probe there: it counts as
// found.
VersionProbe CliProvider::probe_version(std::chrono::seconds limit) const {
  process::Command cmd(executable(), {"--version"});
  apply_enhanced_path(cmd);
  if (auto v = ask_version(cmd, limit)) return *v;
  auto found = probe_version_via_which(executable(), limit);
  if (found.version || !facts_.installed_program) return found;
  // Reached after a `which` that timed out as well; that flag is dropped once a program turns up
  // here.
  auto program = facts_.installed_program();
  if (!program) return found;
  if (auto v = ask_version(process::Command(program->string(), {"--version"}), limit)) return *v;
  return {std::string("installed")};
}

void ProviderRegistry::register_provider(std::shared_ptr<CliProvider> provider) {
  auto id = provider->id();
  providers_[id] = std::move(provider);
}

std::shared_ptr<CliProvider> ProviderRegistry::get(std::string_view id) const {
  auto it = providers_.find(id);
  return it == providers_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<CliProvider>> ProviderRegistry::list() const {
  std::vector<std::pair<std::string, std::shared_ptr<CliProvider>>> items(providers_.begin(), providers_.end());
  std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
    auto pa = order_position(a.first), pb = order_position(b.first);
    if (pa != pb) return pa < pb;
    return a.first < b.first;
  });
  std::vector<std::shared_ptr<CliProvider>> out;
  out.reserve(items.size());
  for (auto& [id, p] : items) out.push_back(std::move(p));
  return out;
}

std::vector<ToolDetectionResult> ProviderRegistry::detect_all() const {
  auto providers = list();
  // Sized before the threads start, so that no slot moves while they write. A probe that throws
  // leaves its slot empty.
  std::vector<VersionProbe> probes(providers.size());
  {
    std::vector<tasks::Thread> threads;
    threads.reserve(providers.size());
    for (size_t i = 0; i < providers.size(); ++i) {
      // `i` is copied because the loop goes on changing it. The two vectors are captured by
      // reference: they outlive the inner block, at whose end the threads are destroyed.
      threads.emplace_back("version probe", [&, i] {
        try {
          probes[i] = providers[i]->probe_version();
        } catch (...) {
          // A probe that fails in any way means the agent is not installed.
        }
      });
    }
  }
  std::vector<ToolDetectionResult> out;
  out.reserve(providers.size());
  for (size_t i = 0; i < providers.size(); ++i) out.push_back(to_detection_result(*providers[i], probes[i]));
  return out;
}

ToolDetectionResult ProviderRegistry::to_detection_result(const CliProvider& p, std::optional<std::string> version) {
  ToolDetectionResult r;
  r.id = p.id();
  r.display_name = p.display_name();
  r.executable = p.executable();
  r.is_installed = version.has_value();
  r.version = std::move(version);
  r.install_hint = p.install_hint();
  r.capabilities = p.capabilities();
  r.models = p.models();
  r.default_model = p.default_model();
  r.project_config_filename = p.project_config_filename();
  return r;
}

ToolDetectionResult ProviderRegistry::to_detection_result(const CliProvider& p, const VersionProbe& probe) {
  auto r = to_detection_result(p, probe.version);
  // Separate from `is_installed`: a `which` that timed out gives false there with this flag set,
  // an agent that started but did not answer gives true with it set.
  r.version_timed_out = probe.timed_out;
  return r;
}

// The order of these calls does not show in a listing: the map sorts by id, and `list` sorts by
// the agents' order.
std::shared_ptr<ProviderRegistry> build_provider_registry() {
  auto registry = std::make_shared<ProviderRegistry>();
  registry->register_provider(std::make_shared<ClaudeCodeProvider>());
  registry->register_provider(std::make_shared<CodexProvider>());
  registry->register_provider(std::make_shared<GeminiProvider>());
  registry->register_provider(std::make_shared<GrokProvider>());
  registry->register_provider(std::make_shared<KimiCodeProvider>());
  registry->register_provider(std::make_shared<CodeBuddyProvider>());
  registry->register_provider(std::make_shared<PiProvider>());
  registry->register_provider(std::make_shared<AntigravityProvider>());
  registry->register_provider(std::make_shared<OpenCodeProvider>());
  return registry;
}

}  // namespace brinvel::providers
