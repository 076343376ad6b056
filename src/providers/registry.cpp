#include "providers/registry.h"

#include <algorithm>
#include <thread>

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

size_t order_position(std::string_view id) {
  size_t n = std::size(kRegistryOrder);
  for (size_t i = 0; i < n; ++i)
    if (id == kRegistryOrder[i]) return i;
  return n;
}

}  // namespace

std::optional<std::string> probe_version_via_which(const std::string& executable) {
  process::Command which("which", {executable});
  apply_enhanced_path(which);
  auto out = run_detect_command_with_timeout(which, 3);
  if (!out) return std::nullopt;
  std::string first = out->substr(0, out->find('\n'));
  auto path = std::string(text::trim(first));
  if (path.empty()) return std::string("installed");
  process::Command probe(path, {"--version"});
  if (auto v = run_detect_command_with_timeout(probe, 5))
    if (auto parsed = parse_cli_version(*v)) return parsed;
  return std::string("installed");
}

Result<std::optional<std::string>> CliProvider::detect_version() const {
  process::Command cmd(facts_.executable, {"--version"});
  apply_enhanced_path(cmd);
  if (auto out = run_detect_command_with_timeout(cmd, 5))
    if (auto v = parse_cli_version(*out)) return std::optional<std::string>(*v);
  auto found = probe_version_via_which(facts_.executable);
  if (found || !facts_.installed_program) return found;
  auto program = facts_.installed_program();
  if (!program) return std::optional<std::string>{};
  process::Command direct(program->string(), {"--version"});
  if (auto out = run_detect_command_with_timeout(direct, 5))
    if (auto v = parse_cli_version(*out)) return std::optional<std::string>(*v);
  return std::optional<std::string>("installed");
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
  std::vector<std::optional<std::string>> versions(providers.size());
  {
    std::vector<std::jthread> threads;
    threads.reserve(providers.size());
    for (size_t i = 0; i < providers.size(); ++i) {
      threads.emplace_back([&, i] {
        try {
          auto v = providers[i]->detect_version();
          if (v.ok()) versions[i] = std::move(v).value();
        } catch (...) {
          // A probe that fails in any way means the agent is not installed.
        }
      });
    }
  }
  std::vector<ToolDetectionResult> out;
  out.reserve(providers.size());
  for (size_t i = 0; i < providers.size(); ++i) out.push_back(to_detection_result(*providers[i], versions[i]));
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
