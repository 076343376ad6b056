#pragma once
// Settings as the core reads and writes them: texts under dotted keys
// ("app.closeBehavior", "app.mainWindowState"). The database backs the store
// of the running program; tests and the command-line runner use the one in
// memory. Setup registers the store as managed state under this type.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "shell/app_handle.h"

namespace brinvel::platform {

class SettingsStore {
 public:
  virtual ~SettingsStore() = default;
  // The stored text; nullopt when the key has no value.
  virtual Result<std::optional<std::string>> get(std::string_view key) = 0;
  virtual Status<> set(std::string_view key, std::string_view value) = 0;
  // true when a value was removed, false when there was none.
  virtual Result<bool> remove(std::string_view key) = 0;
};

class MemorySettingsStore : public platform::SettingsStore {
 public:
  Result<std::optional<std::string>> get(std::string_view key) override {
    std::lock_guard lk(mu_);
    auto it = values_.find(key);
    if (it == values_.end()) return std::optional<std::string>{};
    return std::optional<std::string>(it->second);
  }
  Status<> set(std::string_view key, std::string_view value) override {
    std::lock_guard lk(mu_);
    values_.insert_or_assign(std::string(key), std::string(value));
    return ok_unit();
  }
  Result<bool> remove(std::string_view key) override {
    std::lock_guard lk(mu_);
    auto it = values_.find(key);
    if (it == values_.end()) return false;
    values_.erase(it);
    return true;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string, std::less<>> values_;
};

// The store registered with the application, or null while none is.
inline std::shared_ptr<SettingsStore> settings_store(shell::AppHandle& app) {
  return app.state().try_get<SettingsStore>();
}

}  // namespace brinvel::platform
