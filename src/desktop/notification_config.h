#pragma once
// Notification channels: the rows of `notification_configs`, their validation,
// and the secret rules. An e-mail channel's password is sealed at rest and
// leaves this module towards the interface only as the mask; webhook secrets
// are signing keys the user reads back, so they stay as entered.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/path_arg.h"
#include "base/json.h"
#include "base/result.h"
#include "database/database.h"

namespace brinvel::desktop {

// Six U+2022 bullets: stands for a stored e-mail password.
inline constexpr std::string_view kSecretMask = "\u2022\u2022\u2022\u2022\u2022\u2022";
inline constexpr const char* kNotifyTarget = "brinvel_lib::services::notification";

// Stored in notification_configs; its events column (JSON text, the default
// events when it does not parse) is read by the store's own rule.
struct NotificationConfig {
  std::int64_t id = 0;
  std::string name;
  std::string provider;
  std::string webhook_url;
  std::string secret;
  bool enabled = true;
  std::vector<std::string> events;
  std::int32_t long_running_threshold = 600;
  std::string template_text;
  std::string created_at;
  std::string updated_at;
  static constexpr const char* record_name = "struct NotificationConfig";
  static constexpr auto fields = std::make_tuple(
      field("id", &NotificationConfig::id), field("name", &NotificationConfig::name),
      field("provider", &NotificationConfig::provider), field("webhook_url", &NotificationConfig::webhook_url),
      field("secret", &NotificationConfig::secret).null_default(), field("enabled", &NotificationConfig::enabled),
      field("events", &NotificationConfig::events).no_column(),
      field("long_running_threshold", &NotificationConfig::long_running_threshold),
      field("template", &NotificationConfig::template_text).null_default(),
      field("created_at", &NotificationConfig::created_at),
      field("updated_at", &NotificationConfig::updated_at));
};

struct CreateNotificationInput {
  std::string name;
  std::string provider;
  std::string webhook_url;
  std::optional<std::string> secret;
  std::optional<bool> enabled;
  std::vector<std::string> events;
  std::optional<std::int32_t> long_running_threshold;
  std::optional<std::string> template_text;
  static constexpr const char* record_name = "struct CreateNotificationInput";
  static constexpr auto fields = std::make_tuple(
      field("name", &CreateNotificationInput::name), field("provider", &CreateNotificationInput::provider),
      field("webhook_url", &CreateNotificationInput::webhook_url), field("secret", &CreateNotificationInput::secret),
      field("enabled", &CreateNotificationInput::enabled), field("events", &CreateNotificationInput::events),
      field("long_running_threshold", &CreateNotificationInput::long_running_threshold),
      field("template", &CreateNotificationInput::template_text));
};

struct UpdateNotificationInput {
  std::optional<std::string> name;
  std::optional<std::string> provider;
  std::optional<std::string> webhook_url;
  std::optional<std::string> secret;
  std::optional<bool> enabled;
  std::optional<std::vector<std::string>> events;
  std::optional<std::int32_t> long_running_threshold;
  std::optional<std::string> template_text;
  static constexpr const char* record_name = "struct UpdateNotificationInput";
  static constexpr auto fields = std::make_tuple(
      field("name", &UpdateNotificationInput::name), field("provider", &UpdateNotificationInput::provider),
      field("webhook_url", &UpdateNotificationInput::webhook_url), field("secret", &UpdateNotificationInput::secret),
      field("enabled", &UpdateNotificationInput::enabled), field("events", &UpdateNotificationInput::events),
      field("long_running_threshold", &UpdateNotificationInput::long_running_threshold),
      field("template", &UpdateNotificationInput::template_text));
};

// One event on its way to the channels.
struct NotificationPayload {
  std::string event;
  std::string provider;
  std::string session_title;
  // Shown, never opened: the session's folder may be on a host (or a dash).
  std::string project_path;
  std::string elapsed;
  std::string message_preview;
  std::optional<bool> desktop;
  static constexpr const char* record_name = "struct NotificationPayload";
  static constexpr auto fields = std::make_tuple(
      field("event", &NotificationPayload::event), field("provider", &NotificationPayload::provider),
      field("session_title", &NotificationPayload::session_title),
      field("project_path", &NotificationPayload::project_path).as<HostPath>(), field("elapsed", &NotificationPayload::elapsed),
      field("message_preview", &NotificationPayload::message_preview), field("desktop", &NotificationPayload::desktop));
};

// "未知的 provider: {}" unless one of the six kinds (exact).
Status<> validate_notification_config(std::string_view provider);
bool is_email_channel(std::string_view provider);
// The form a secret is stored in: an e-mail password sealed (never twice),
// everything else unchanged. Sealing fails without a master key.
Result<std::string> notification_secret_fields(std::string_view provider, std::string_view secret);
// An e-mail channel's non-empty secret becomes the mask.
NotificationConfig mask_notification_secrets(NotificationConfig config);

Result<std::optional<NotificationConfig>> load_notification_config(const db::Database& db, std::int64_t id);
// All rows by id, masked.
Result<std::vector<NotificationConfig>> list_notifications(const db::Database& db);
// The masked row, or none.
Result<std::optional<NotificationConfig>> get_notification(const db::Database& db, std::int64_t id);
// The stored row as read back, not masked.
Result<NotificationConfig> create_notification(const db::Database& db, const CreateNotificationInput& input);
Status<> update_notification(const db::Database& db, std::int64_t id, const UpdateNotificationInput& input);
Result<bool> delete_notification(const db::Database& db, std::int64_t id);
// The enabled channels by id, secrets as stored.
Result<std::vector<NotificationConfig>> list_enabled_channels(const db::Database& db);

}  // namespace brinvel::desktop
