// The toolchain the environment checks see: the enhanced PATH and its
// detection runner, the registered providers with their version probes, and
// the user-chosen executable paths kept in the tool store.
#include "providers/agent_toolchain.h"

#include "providers/enhanced_path.h"
#include "providers/registry.h"
#include "providers/tool_store.h"
#include "providers/tools.h"

namespace brinvel::providers {

namespace {

// Each method hands its work to the enhanced-path and detection functions, the provider registry
// or the tool store. The object shares ownership of the registry and the store. The registry is
// used without a null check and so must be present; the store may be null, and only the two
// custom-path methods need it.
class RegistryToolchain final : public AgentToolchain {
 public:
  RegistryToolchain(std::shared_ptr<const ProviderRegistry> registry, std::shared_ptr<ToolStore> store)
      : registry_(std::move(registry)), store_(std::move(store)) {}

  std::string enhanced_path() override { return build_enhanced_path(); }
  // The namespace qualifier is needed: inside the class the bare name finds this method, which
  // would then call itself without end.
  void apply_enhanced_path(process::Command& cmd) override { providers::apply_enhanced_path(cmd); }
  std::optional<std::string> run_detect(const process::Command& cmd, std::uint64_t limit_secs) override {
    return run_detect_command_with_timeout(cmd, limit_secs);
  }

  std::vector<ToolProbe> providers() override {
    std::vector<ToolProbe> out;
    for (const auto& p : registry_->list()) {
      // The version check is deferred: listing the providers runs no probe, and detect_version is
      // called only when the caller invokes version(). A failed check and a check that finds no
      // version both come back as nullopt.
      out.push_back({p->id(), p->display_name(), p->executable(), [p]() -> std::optional<std::string> {
                       auto v = p->detect_version();
                       return v.ok() ? *v : std::nullopt;
                     }});
    }
    return out;
  }

  Result<std::optional<std::string>> custom_path(const std::string& tool_id) override {
    if (!store_) return err("数据库未就绪");
    return store_->get_cli_tool_custom_path(tool_id);
  }

  Status<> set_custom_path(const std::string& tool_id, const std::optional<std::string>& path) override {
    if (!store_) return err("数据库未就绪");
    // The upsert writes a whole row, so the display name and executable go along with the path.
    auto [display, executable] = names_of(tool_id);
    return store_->upsert_cli_tool_custom_path(tool_id, display, executable, path);
  }

 private:
  // Node.js is no provider but keeps its chosen executable in the same rows.
  std::pair<std::string, std::string> names_of(const std::string& tool_id) const {
    if (tool_id == kNodeToolId) return {"Node.js", "node"};
    if (auto p = registry_->get(tool_id)) return {p->display_name(), p->executable()};
    // An id the registry does not know stands in for both names, so its path is still passed to
    // the store.
    return {tool_id, tool_id};
  }

  std::shared_ptr<const ProviderRegistry> registry_;
  std::shared_ptr<ToolStore> store_;
};

}  // namespace

std::shared_ptr<AgentToolchain> make_agent_toolchain(std::shared_ptr<const ProviderRegistry> registry,
                                                     std::shared_ptr<ToolStore> store) {
  return std::make_shared<RegistryToolchain>(std::move(registry), std::move(store));
}

}  // namespace brinvel::providers
