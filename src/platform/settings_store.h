#pragma once
// Settings as the core reads and writes them, each named by its declared
// constant (database/setting.h: `platform::kCloseBehaviorSetting`,
// `app::kMainWindowStateKey`) and read as its declared type with its
// declared fallback. The database backs the store of the running program;
// tests and the command-line runner use the one in memory. Setup registers
// the store as managed state under this type.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "database/setting_catalogue.h"
#include "database/settings.h"
#include "shell/app_handle.h"

namespace brinvel::platform {

// What closing the main window does ("ask", "tray", "quit"; none: ask).
inline constexpr db::Setting<std::string> kCloseBehaviorSetting{"app.closeBehavior", "platform",
                                                                db::SettingTravel::Shareable};

class SettingsStore {
 public:
  virtual ~SettingsStore() = default;
  template <db::SettingName S, class V = typename S::value_type>
  Result<db::SettingValue<V>> get(const S& setting) {
    const db::SettingRef<V> s = db::setting_ref(setting);
    TRY_ASSIGN(auto stored, get_text(s.key()));
    return db::setting_value_of<V>(stored ? std::optional<std::string_view>(*stored) : std::nullopt, s.decl());
  }
  template <db::SettingName S, class V = typename S::value_type>
  Status<> set(const S& setting, const db::SettingInput<V>& value) {
    const db::SettingRef<V> s = db::setting_ref(setting);
    const auto& text = db::store_internal::text_of(value);
    // Held to its declaration as db::write_setting holds a typed write, in
    // memory as in the database: no store keeps what every reader would
    // take for the fallback.
    if (auto problem = db::setting_value_problem(s.decl(), s.key(), text))
      return AppError::invalid_input(std::move(*problem));
    return set_text(s.key(), text);
  }
  // true when a value was removed, false when there was none.
  template <db::SettingName S>
  Result<bool> remove(const S& setting) {
    return remove_text(db::setting_ref(setting).key());
  }

 protected:
  // The stored text; nullopt when the key has no value.
  virtual Result<std::optional<std::string>> get_text(std::string_view key) = 0;
  virtual Status<> set_text(std::string_view key, std::string_view value) = 0;
  virtual Result<bool> remove_text(std::string_view key) = 0;
};

class MemorySettingsStore : public platform::SettingsStore {
 protected:
  Result<std::optional<std::string>> get_text(std::string_view key) override {
    std::lock_guard lk(mu_);
    auto it = values_.find(key);
    if (it == values_.end()) return std::optional<std::string>{};
    return std::optional<std::string>(it->second);
  }
  Status<> set_text(std::string_view key, std::string_view value) override {
    std::lock_guard lk(mu_);
    values_.insert_or_assign(std::string(key), std::string(value));
    return ok_unit();
  }
  Result<bool> remove_text(std::string_view key) override {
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
