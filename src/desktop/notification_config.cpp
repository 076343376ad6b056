/*
 * Keeps notification channels in the notification_configs table. Reads share select_configs for
 * the columns and config_rows for decoding, which belong together because events is stored as JSON
 * text beside the record's own columns. An email secret is encrypted before it is written;
 * list_notifications and get_notification replace it with a mask, while load_notification_config
 * and list_enabled_channels return it as stored. An update accepts that mask back as "unchanged".
 * Functions that touch the database take the connection lock themselves, so they are called
 * without holding it.
 */
#include "desktop/notification_config.h"

#include <algorithm>
#include <array>
#include <functional>

#include "base/text.h"
#include "database/record_row.h"
#include "database/secrets.h"

namespace brinvel::desktop {

namespace {

// The tail goes into the SQL as it stands: callers pass fixed text and bind values as parameters.
std::string select_configs(const char* tail) {
  return "SELECT " + db::record_column_list<NotificationConfig>() + ", events FROM notification_configs " + tail;
}
constexpr std::array<std::string_view, 6> kKinds = {"dingtalk", "wework", "feishu", "slack", "generic", "email"};

// Stands in for stored events that can't be read, so a damaged row still has events to report.
std::vector<std::string> default_events() { return {"answer_done", "session_error"}; }

// Falls back only when the text isn't JSON or isn't a list of strings; a stored "[]" is valid and
// stays empty.
std::vector<std::string> events_from_text(const std::string& text) {
  auto parsed = parse_json(text);
  if (!parsed.ok()) return default_events();
  auto list = decode<std::vector<std::string>>(*parsed);
  if (!list.ok()) return default_events();
  return *list;
}

std::string events_to_text(const std::vector<std::string>& events) { return Json(events).dump(); }

// The rows of a statement over select_configs(), the columns found once.
Result<std::vector<NotificationConfig>> config_rows(db::Statement& st) {
  TRY_ASSIGN(auto columns, db::RecordColumns<NotificationConfig>::of(st));
  TRY_ASSIGN(int events_col, db::column_index(st, "events"));
  std::vector<NotificationConfig> out;
  while (true) {
    TRY_ASSIGN(bool row, st.step());
    if (!row) break;
    // A row that can't be read fails the whole call, unlike bad events text, which just falls back
    // to the defaults.
    TRY_ASSIGN(auto c, columns.read(st));
    TRY_ASSIGN(auto events, st.text(events_col));
    c.events = events_from_text(events);
    out.push_back(std::move(c));
  }
  return out;
}

// For statements without parameters; load_notification_config prepares its own because it binds an
// id.
Result<std::vector<NotificationConfig>> query_all(const db::Database& db, const std::string& sql) {
  TRY_ASSIGN(auto conn, db::lock_conn(db.conn));
  TRY_ASSIGN(auto st, conn->prepare(sql));
  return config_rows(st);
}

}  // namespace

// Exact comparison with kKinds: "Email" is refused.
Status<> validate_notification_config(std::string_view provider) {
  for (auto k : kKinds)
    if (k == provider) return ok_unit();
  return err("未知的 provider: " + std::string(provider));
}

// Decides both encryption and masking, so the two can't disagree on which providers they cover.
bool is_email_channel(std::string_view provider) { return provider == "email"; }

// A value already encrypted passes through, so saving it again doesn't wrap it twice. An empty
// secret stays empty, and other providers keep their text as given.
Result<std::string> notification_secret_fields(std::string_view provider, std::string_view secret) {
  if (is_email_channel(provider) && !secret.empty() && !db::is_encrypted_value(secret))
    return db::encrypt_secret(secret);
  return std::string(secret);
}

// An empty secret is left empty, so a reader can tell "none set" from "set but hidden".
NotificationConfig mask_notification_secrets(NotificationConfig config) {
  if (is_email_channel(config.provider) && !config.secret.empty()) config.secret = std::string(kSecretMask);
  return config;
}

// Gives the secret as stored, without the mask. An id with no row is an empty optional, not an
// error.
Result<std::optional<NotificationConfig>> load_notification_config(const db::Database& db, std::int64_t id) {
  TRY_ASSIGN(auto conn, db::lock_conn(db.conn));
  TRY_ASSIGN(auto st, conn->prepare(select_configs("WHERE id = ?1")));
  TRY(st.bind(1, id));
  TRY_ASSIGN(auto rows, config_rows(st));
  if (rows.empty()) return std::optional<NotificationConfig>{};
  return std::optional<NotificationConfig>(std::move(rows.front()));
}

Result<std::vector<NotificationConfig>> list_notifications(const db::Database& db) {
  TRY_ASSIGN(auto rows,
             query_all(db, select_configs("ORDER BY id ASC")));
  for (auto& r : rows) r = mask_notification_secrets(std::move(r));
  return rows;
}

Result<std::optional<NotificationConfig>> get_notification(const db::Database& db, std::int64_t id) {
  TRY_ASSIGN(auto row, load_notification_config(db, id));
  if (row) *row = mask_notification_secrets(std::move(*row));
  return row;
}

// Name and URL must hold something after trimming, for email as well. Everything is checked before
// the connection is locked.
Result<NotificationConfig> create_notification(const db::Database& db, const CreateNotificationInput& input) {
  TRY(validate_notification_config(input.provider));
  std::string name(text::trim(input.name));
  if (name.empty()) return err("名称不能为空");
  std::string url(text::trim(input.webhook_url));
  if (url.empty()) return err("Webhook URL 不能为空");
  TRY_ASSIGN(auto secret, notification_secret_fields(input.provider, text::trim(input.secret.value_or(""))));
  // A given threshold is raised to at least 30 (10 becomes 30, 45 stays); without one it is 600.
  std::int32_t threshold =
      input.long_running_threshold ? std::max<std::int32_t>(*input.long_running_threshold, 30) : 600;
  bool enabled = input.enabled.value_or(true);
  std::string tmpl(text::trim(input.template_text.value_or("")));
  std::int64_t id = 0;
  {
    TRY_ASSIGN(auto conn, db::lock_conn(db.conn));
    TRY(
        conn->execute("INSERT INTO notification_configs (name, provider, webhook_url, secret, enabled, events, "
                      "long_running_threshold, template) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                      name, input.provider, url, secret, enabled, events_to_text(input.events), threshold, tmpl));
    // Read under the same lock as the insert, so no other insert on this connection can change it
    // in between. The block then ends the hold before load_notification_config locks again.
    id = conn->last_insert_rowid();
  }
  // Read back so that the result also carries what the database filled in itself.
  TRY_ASSIGN(auto row, load_notification_config(db, id));
  if (!row) return err("创建后读取配置失败");
  return std::move(*row);
}

// Only the fields present in the input are written; the others keep their stored values.
Status<> update_notification(const db::Database& db, std::int64_t id, const UpdateNotificationInput& input) {
  if (input.provider) {
    TRY(validate_notification_config(*input.provider));
  }
  std::optional<std::string> stored_secret;
  // The mask is what get_notification shows for an email secret. Sent back untouched it means
  // "keep"; without this test it would overwrite the real one.
  if (input.secret && *input.secret != kSecretMask) {
    std::string kind;
    if (input.provider) {
      // The provider named in this update wins, since the row will carry it afterwards; otherwise
      // the stored one decides whether to encrypt.
      kind = *input.provider;
    } else {
      TRY_ASSIGN(auto row, load_notification_config(db, id));
      if (row) kind = row->provider;
    }
    TRY_ASSIGN(auto s, notification_secret_fields(kind, *input.secret));
    stored_secret = std::move(s);
  }
  std::vector<std::string> sets;
  // Grows in step with sets: the binder at a position fills the placeholder at the same position,
  // so each push to one needs a push to the other.
  std::vector<std::function<Status<>(db::Statement&, int)>> binds;
  auto text_field = [&](const char* column, const std::optional<std::string>& v) {
    if (!v) return;
    sets.push_back(std::string(column) + " = ?");
    // Captures v by copy: the binders run later, when the temporary made for events is gone.
    binds.push_back([v](db::Statement& st, int i) { return st.bind(i, *v); });
  };
  text_field("name", input.name);
  text_field("provider", input.provider);
  text_field("webhook_url", input.webhook_url);
  text_field("secret", stored_secret);
  if (input.enabled) {
    sets.push_back("enabled = ?");
    bool e = *input.enabled;
    binds.push_back([e](db::Statement& st, int i) { return st.bind(i, e); });
  }
  if (input.events) text_field("events", events_to_text(*input.events));
  if (input.long_running_threshold) {
    sets.push_back("long_running_threshold = ?");
    int t = *input.long_running_threshold;
    binds.push_back([t](db::Statement& st, int i) { return st.bind(i, t); });
  }
  text_field("template", input.template_text);
  // Nothing to write, for instance when only the mask was sent: updated_at stays as it was.
  if (sets.empty()) return ok_unit();
  std::string sql = "UPDATE notification_configs SET ";
  for (const auto& s : sets) sql += s + ", ";
  // Each part ends in a comma, so this fixed column closes the list. Name and enabled give "SET
  // name = ?, enabled = ?, updated_at = ... WHERE id = ?", with the id as third parameter.
  sql += "updated_at = datetime('now', 'localtime') WHERE id = ?";
  TRY_ASSIGN(auto conn, db::lock_conn(db.conn));
  TRY_ASSIGN(auto st, conn->prepare(sql));
  int i = 0;
  for (auto& b : binds) {
    // SQLite counts parameters from 1, hence the increment first; the id follows the last binder.
    TRY(b(st, ++i));
  }
  TRY(st.bind(++i, id));
  TRY(st.run());
  return ok_unit();
}

// False when no row had this id.
Result<bool> delete_notification(const db::Database& db, std::int64_t id) {
  TRY_ASSIGN(auto conn, db::lock_conn(db.conn));
  TRY_ASSIGN(auto changed, conn->execute("DELETE FROM notification_configs WHERE id = ?1", id));
  return changed > 0;
}

// Secrets come as stored here, not masked as in list_notifications.
Result<std::vector<NotificationConfig>> list_enabled_channels(const db::Database& db) {
  return query_all(db,
                   select_configs("WHERE enabled = 1 ORDER BY id ASC"));
}

}  // namespace brinvel::desktop
