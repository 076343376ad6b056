#include "database/settings.h"
#include "database/setting_mask.h"
#include "database/setting_rows.h"

#include <algorithm>
#include <charconv>

#include "base/log.h"
#include "database/record_row.h"
#include "database/setting_catalogue.h"
#include "database/secrets.h"

namespace brinvel::db {

bool is_sensitive_setting(std::string_view key) { return is_sealed_setting(key); }

Result<std::optional<std::string>> get_setting_raw(const SharedConnection& conn, std::string_view key) {
  TRY_ASSIGN(auto guard, lock_conn(conn));
  TRY_ASSIGN(Statement st, guard->prepare("SELECT value FROM settings WHERE key = ?1"));
  if (!st.bind(1, key).ok()) return std::optional<std::string>{};
  auto row = st.step();
  if (!row.ok() || !*row) return std::optional<std::string>{};
  auto v = column_value<std::string>(st, "value");
  if (!v.ok()) return std::optional<std::string>{};
  return std::optional<std::string>(std::move(*v));
}

namespace {

Result<std::optional<std::string>> opened_setting(const SharedConnection& conn, std::string_view key, bool sealed) {
  TRY_ASSIGN(auto raw, get_setting_raw(conn, key));
  if (!raw) return raw;
  if (sealed && is_encrypted_value(*raw)) {
    auto plain = decrypt_secret(*raw);
    if (!plain.ok()) {
      log::error(kDbTarget, "解密 " + std::string(key) + " 失败: " + plain.error().text());
      return std::optional<std::string>{};
    }
    return std::optional<std::string>(std::move(*plain));
  }
  return raw;
}

}  // namespace

Result<std::optional<std::string>> get_setting(const SharedConnection& conn, std::string_view key) {
  return opened_setting(conn, key, is_sensitive_setting(key));
}

namespace setting_text {

std::optional<bool> as_bool(std::string_view text) {
  if (text == "true") return true;
  if (text == "false") return false;
  return std::nullopt;
}

std::optional<std::int64_t> as_number(std::string_view text) {
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

}  // namespace setting_text

namespace store_internal {

Result<std::optional<std::string>> read_text(const SharedConnection& conn, std::string_view key, const SettingDecl& decl) {
  return opened_setting(conn, key, decl.sealed);
}

Status<> write_text(const Database& db, std::string_view key, std::string_view value, const SettingDecl& decl) {
  // The compiler holds a typed write to its type; a number outside the
  // declared range (or a decimal that is no finite number, JSON that does
  // not parse) is refused here as the settings row refuses it, so no road
  // stores what every reader would take for the fallback.
  if (auto problem = setting_value_problem(decl, key, value)) return AppError::invalid_input(std::move(*problem));
  // The catalogue holds this very declaration, so the text path seals alike.
  return store_setting(db, key, value);
}

Result<bool> clear_text(const Database& db, std::string_view key) { return delete_setting_value(db, key); }

std::string text_of(bool v) { return v ? "true" : "false"; }
std::string text_of(std::int64_t v) { return std::to_string(v); }

}  // namespace store_internal

Result<Json> get_declared_setting(const SharedConnection& conn, const SettingDecl& decl, std::string_view key) {
  TRY_ASSIGN(auto stored, get_setting(conn, key));
  std::optional<std::string_view> text;
  if (stored) text = *stored;
  switch (decl.type) {
    case SettingType::Bool: return Json(setting_value_of<bool>(text, decl));
    case SettingType::Number: {
      auto n = setting_value_of<std::int64_t>(text, decl);
      return n ? Json(*n) : Json();
    }
    case SettingType::Decimal: {
      auto n = setting_value_of<double>(text, decl);
      return n ? Json(*n) : Json();
    }
    case SettingType::Json: {
      auto j = setting_value_of<JsonText>(text, decl);
      if (!j || j->empty()) return Json();
      auto parsed = parse_json(*j);
      return parsed.ok() ? std::move(*parsed) : Json();
    }
    case SettingType::Text: break;
  }
  auto t = setting_value_of<std::string>(text, decl);
  return t ? Json(*t) : Json();
}

Status<> store_declared_setting(const Database& db, std::string_view key, std::string_view value) {
  // The mask of a sealed value comes back unchanged from a form: nothing to check.
  if (!is_masked_secret(key, value))
    if (auto problem = setting_value_problem(key, value)) return AppError::invalid_input(std::move(*problem));
  return store_setting(db, key, value);
}

namespace {

// One row of the settings table.
struct StoredSetting {
  std::string key, value;
  static constexpr auto fields = std::make_tuple(field("key", &StoredSetting::key), field("value", &StoredSetting::value));
};

}  // namespace

Result<std::vector<std::pair<std::string, std::string>>> load_all_settings(const SharedConnection& read_conn) {
  std::vector<std::pair<std::string, std::string>> rows;
  {
    TRY_ASSIGN(auto guard, lock_read_conn(read_conn));
    TRY_ASSIGN(Statement st, guard->prepare("SELECT key, value FROM settings ORDER BY key"));
    TRY_ASSIGN(auto stored, read_records<StoredSetting>(st));
    rows.reserve(stored.size());
    for (auto& row : stored) rows.emplace_back(std::move(row.key), std::move(row.value));
  }
  // Opening happens after the lock is given back.
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(rows.size());
  for (auto& [k, v] : rows) {
    if (is_sensitive_setting(k) && is_encrypted_value(v)) {
      auto plain = decrypt_secret(v);
      if (!plain.ok()) {
        log::error(kDbTarget, "解密 " + k + " 失败，跳过: " + plain.error().text());
        continue;
      }
      out.emplace_back(std::move(k), std::move(*plain));
    } else {
      out.emplace_back(std::move(k), std::move(v));
    }
  }
  return out;
}

Result<std::optional<std::string>> stored_setting_value(std::string_view key, std::string_view value) {
  // A form filled from a listing, or a document written from one, sends the
  // mask back for a secret it did not change.
  if (is_masked_secret(key, value)) return std::optional<std::string>();
  if (value.empty() || !is_sensitive_setting(key)) return std::optional<std::string>(value);
  auto sealed = encrypt_secret(value);
  if (!sealed.ok()) {
    // Never stored in the clear: the caller learns the write did not happen.
    log::warn(kDbTarget, "加密 " + std::string(key) + " 失败，拒绝明文存储: " + sealed.error().text());
    return AppError::other("加密 " + std::string(key) + " 失败: " + sealed.error().text());
  }
  return std::optional<std::string>(std::move(*sealed));
}

Status<> store_setting(const Database& db, std::string_view key, std::string_view value) {
  TRY_ASSIGN(auto stored, stored_setting_value(key, value));
  if (!stored) return ok_unit();
  return upsert_setting_row(db.conn, key, *stored);
}

Status<> upsert_setting_row_in(const Connection& c, std::string_view key, std::string_view value) {
  // A value stored again as it is changes nothing, so nothing is written and
  // the disk is not synced: the page tells its language at every start, on
  // the main thread, which the answers of the start view's calls wait for.
  TRY(c.execute("INSERT INTO settings (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET "
                "value = excluded.value, updated_at = datetime('now', 'localtime') "
                "WHERE settings.value IS NOT excluded.value",
                key, value));
  return ok_unit();
}

Status<> upsert_setting_row(const SharedConnection& conn, std::string_view key, std::string_view value) {
  TRY_ASSIGN(auto guard, lock_conn(conn));
  return upsert_setting_row_in(*guard, key, value);
}

Result<bool> delete_setting_value(const Database& db, std::string_view key) {
  TRY_ASSIGN(auto guard, lock_conn(db.conn));
  TRY_ASSIGN(auto n, guard->execute("DELETE FROM settings WHERE key = ?1", key));
  return n > 0;
}

Status<> seal_plain_sensitive_settings(const SharedConnection& conn) {
  for (auto key : sealed_setting_keys()) {
    TRY_ASSIGN(auto raw, get_setting_raw(conn, key));
    if (!raw || raw->empty() || is_encrypted_value(*raw)) continue;
    auto sealed = encrypt_secret(*raw);
    if (!sealed.ok()) {
      log::warn(kDbTarget, "加密 " + std::string(key) + " 失败（保持原值）: " + sealed.error().text());
      continue;
    }
    TRY(upsert_setting_row(conn, key, *sealed));
    log::info(kDbTarget, "已加密 DB 中的敏感设置: " + std::string(key));
  }
  return ok_unit();
}

}  // namespace brinvel::db
