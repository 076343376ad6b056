/*
 * Keeps what decides the next API profile of an agent in a workspace, and makes that choice. The
 * settings, the order and enrolment, the health and the switch log live in database tables, and
 * the functions share no state but these. A pick loads the settings, counts the past hour's logged
 * switches, frees ended cool-downs and then walks the profiles in rotation order from the current
 * one. It neither switches nor logs: the caller reports the outcome through log_rotation, and the
 * hourly cap counts those rows. Health written by a failed preflight or a cooling mark keeps a
 * profile out of later picks.
 */
#include "api_profiles/rotation.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <set>

#include "api_profiles/store.h"
#include "api_profiles/tester.h"
#include "base/log.h"
#include "base/time_text.h"
#include "database/record_row.h"

namespace brinvel::api_profiles {
namespace {

constexpr const char* kRotationLog = "brinvel_lib::services::rotation";

// The cast comes before the clamp, so an unsigned value above the signed range turns negative and
// ends at the lower bound: for the hourly cap 4294967295 becomes -1 and then 1, not 20.
template <class T>
T clamp_i32(T v, std::int64_t lo, std::int64_t hi) {
  // Compared as signed 32-bit numbers, as the interface sends them.
  auto s = static_cast<std::int32_t>(v);
  return static_cast<T>(std::clamp<std::int64_t>(s, lo, hi));
}

}  // namespace

Result<RotationConfig> load_rotation_config(const db::Database& db, const std::string& workspace_id,
                                            const std::string& tool_id) {
  // These struct defaults are the answer for a pair that has no stored row, so rotation starts
  // disabled with a cap of 3 switches an hour. A database error is returned as an error and does
  // not fall back to them.
  RotationConfig c;
  c.workspace_id = workspace_id;
  c.tool_id = tool_id;
  TRY_ASSIGN(auto guard, db::lock_conn(db.conn));
  TRY_ASSIGN(db::Statement st, guard->prepare("SELECT " + db::record_column_list<RotationConfig>() +
                                              " FROM profile_rotation_config WHERE workspace_id = ?1 AND tool_id = ?2"));
  TRY(st.bind_all(workspace_id, tool_id));
  TRY_ASSIGN(auto row, db::read_first_record<RotationConfig>(st));
  if (!row) return c;
  return std::move(*row);
}

// One row per workspace and agent: the conflict branch overwrites each setting with the new value,
// so the caller has to pass a complete config, not only the fields that changed.
Status<> set_rotation_config(const db::Database& db, RotationConfig c) {
  c.max_switches_per_hour = clamp_i32(c.max_switches_per_hour, 1, 20);
  c.proactive_threshold = clamp_i32(c.proactive_threshold, 50, 99);
  TRY_ASSIGN(auto guard, db::lock_conn(db.conn));
  TRY(guard->execute(
      "INSERT INTO profile_rotation_config (workspace_id, tool_id, enabled, max_switches_per_hour, resume_prompt, "
      "preflight_check, proactive_enabled, proactive_threshold, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, "
      "datetime('now', 'localtime')) ON CONFLICT(workspace_id, tool_id) DO UPDATE SET enabled = excluded.enabled, "
      "max_switches_per_hour = excluded.max_switches_per_hour, resume_prompt = excluded.resume_prompt, "
      "preflight_check = excluded.preflight_check, proactive_enabled = excluded.proactive_enabled, "
      "proactive_threshold = excluded.proactive_threshold, updated_at = excluded.updated_at",
      c.workspace_id, c.tool_id, static_cast<std::int64_t>(c.enabled ? 1 : 0),
      static_cast<std::int64_t>(c.max_switches_per_hour), c.resume_prompt,
      static_cast<std::int64_t>(c.preflight_check ? 1 : 0), static_cast<std::int64_t>(c.proactive_enabled ? 1 : 0),
      static_cast<std::int64_t>(c.proactive_threshold)));
  return ok_unit();
}

// Only rows in state 'cooling' with an end time are freed; an unreachable profile stays as it is.
// Times are compared as text in local time, which works because year to second stand in
// fixed-width order. The last_error of a freed profile is kept.
Result<std::int64_t> expire_cooldowns(const db::Database& db) {
  TRY_ASSIGN(auto guard, db::lock_conn(db.conn));
  return guard->execute(
      "UPDATE profile_health SET state = 'available', cooled_until = NULL, updated_at = datetime('now', 'localtime') "
      "WHERE state = 'cooling' AND cooled_until IS NOT NULL AND cooled_until <= datetime('now', 'localtime')");
}

Result<std::vector<RotationProfileMeta>> rotation_candidates(const db::Database& db, const std::string& tool_id,
                                                             const std::string& workspace_id) {
  TRY_ASSIGN(auto guard, db::lock_conn(db.conn));
  // The left join keeps profiles that have no health row and counts them as available; a NULL
  // enrolment counts as enrolled and a NULL workspace as 'local'. The sort order matters to
  // pick_next_rotation_profile, which walks these rows as a ring; equal orders fall back to the
  // creation time.
  TRY_ASSIGN(db::Statement st,
             guard->prepare("SELECT p.id AS profile_id, COALESCE(p.rotation_order, 0) AS rotation_order, "
                            "COALESCE(p.rotation_enrolled, 1) AS rotation_enrolled, COALESCE(h.state, 'available') AS "
                            "state, h.cooled_until, h.last_error, h.last_used_at FROM "
                            "api_profiles p LEFT JOIN profile_health h ON h.profile_id = p.id WHERE p.tool_id = ?1 AND "
                            "COALESCE(p.workspace_id, 'local') = ?2 ORDER BY COALESCE(p.rotation_order, 0) ASC, "
                            "p.created_at ASC"));
  TRY(st.bind_all(tool_id, workspace_id));
  return db::read_records<RotationProfileMeta>(st);
}

Result<std::vector<RotationProfileMeta>> list_rotation_meta(const db::Database& db, const std::string& workspace_id,
                                                            const std::string& tool_id) {
  // Ended cool-downs are freed before the read, otherwise a profile whose time has come would
  // still be listed as cooling and passed over by the pick.
  TRY(expire_cooldowns(db));
  return rotation_candidates(db, tool_id, workspace_id);
}

Status<> set_rotation_order(const db::Database& db, const Json& entries) {
  using Entry = std::tuple<std::string, std::int32_t, bool>;
  if (!entries.is_array()) return AppError::invalid_input("entries 必须是数组");
  std::vector<Entry> parsed;
  for (size_t i = 0; i < entries.size(); ++i) {
    const Json& e = entries[i];
    if (!e.is_array() || e.size() != 3 || !e[0].is_string() || !e[1].is_number_integer() || !e[2].is_boolean())
      return AppError::invalid_input("entries[" + std::to_string(i) + "] 应为 [档案 id, 顺序, 是否参与]");
    // Read as 64 bits and checked before narrowing: 2147483648 is refused here instead of wrapping
    // to a negative order that would put the profile first.
    auto order = e[1].get<std::int64_t>();
    if (order < INT32_MIN || order > INT32_MAX)
      return AppError::invalid_input("entries[" + std::to_string(i) + "] 的顺序超出范围");
    parsed.emplace_back(e[0].get<std::string>(), static_cast<std::int32_t>(order), e[2].get<bool>());
  }
  TRY_ASSIGN(auto guard, db::lock_conn(db.conn));
  TRY_ASSIGN(auto tx, db::Transaction::begin(*guard, db::Transaction::Mode::Deferred));
  for (const auto& [id, order, enrolled] : parsed) {
    // An id without a row changes nothing and is not an error. If an id occurs twice, the later
    // entry wins.
    auto r = guard->execute("UPDATE api_profiles SET rotation_order = ?2, rotation_enrolled = ?3, updated_at = "
                            "datetime('now', 'localtime') WHERE id = ?1",
                            id, static_cast<std::int64_t>(order), static_cast<std::int64_t>(enrolled ? 1 : 0));
    if (!r.ok()) return err(std::move(r).error());
  }
  return tx.commit();
}

// Replaces state, end time and error together, so passing no `cooled_until` or `last_error` clears
// the old value. last_used_at is not named in the conflict branch and survives.
Status<> upsert_profile_health(const db::Database& db, const std::string& profile_id, const std::string& state,
                               const std::optional<std::string>& cooled_until,
                               const std::optional<FailureText>& last_error) {
  TRY_ASSIGN(auto guard, db::lock_conn(db.conn));
  TRY(guard->execute("INSERT INTO profile_health (profile_id, state, cooled_until, last_error, updated_at) VALUES "
                     "(?1, ?2, ?3, ?4, datetime('now', 'localtime')) ON CONFLICT(profile_id) DO UPDATE SET state = "
                     "excluded.state, cooled_until = excluded.cooled_until, last_error = excluded.last_error, "
                     "updated_at = excluded.updated_at",
                     profile_id, state, cooled_until, last_error));
  return ok_unit();
}

// Written without an end time, and expire_cooldowns looks only at 'cooling', so this state does
// not run out by itself; it lasts until another health write replaces it.
Status<> set_profile_unreachable(const db::Database& db, const std::string& profile_id, const FailureText& reason) {
  return upsert_profile_health(db, profile_id, "unreachable", std::nullopt, reason);
}

namespace {
// "YYYY-MM-DD HH:MM:SS" with every field in range: the end of a cooling is
// compared as text with the database's local time, so any other text would
// never end (or end at once).
bool is_local_date_time(const std::string& s) {
  if (s.size() != 19) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    // The expected character at each position, where '0' stands for any digit: index 4 and 7 want
    // '-', 10 a space, 13 and 16 ':'.
    char want = i == 4 || i == 7 ? '-' : i == 10 ? ' ' : i == 13 || i == 16 ? ':' : '0';
    if (want == '0' ? !std::isdigit(static_cast<unsigned char>(s[i])) : s[i] != want) return false;
  }
  // Cannot fail on the text, since the loop has shown these positions to be digits. That also
  // rules out negative numbers, so hour, minute and second need only an upper bound.
  auto num = [&](size_t at, size_t n) { return std::stoi(s.substr(at, n)); };
  int month = num(5, 2), day = num(8, 2);
  return month >= 1 && month <= 12 && day >= 1 && day <= 31 && num(11, 2) <= 23 && num(14, 2) <= 59 && num(17, 2) <= 59;
}
}  // namespace

Status<> mark_profile_cooling(const db::Database& db, const std::string& profile_id,
                              const std::optional<std::string>& cooled_until, const std::optional<std::string>& reason) {
  if (cooled_until && !is_local_date_time(*cooled_until))
    return AppError::invalid_input("冷却截止时间格式应为 YYYY-MM-DD HH:MM:SS: " + *cooled_until);
  // The default end, 18000 seconds ahead, does not pass the format check above, so
  // time_text::local has to give the same text form that expire_cooldowns compares.
  std::string until = cooled_until ? *cooled_until : time_text::local(std::time(nullptr) + 5 * 3600);
  return upsert_profile_health(db, profile_id, "cooling", until, reason);
}

Status<> log_rotation(const db::Database& db, const std::string& workspace_id, const std::string& tool_id,
                      const std::optional<std::string>& session_id, const std::optional<std::string>& from_profile,
                      const std::optional<std::string>& to_profile, const std::string& trigger,
                      const std::string& outcome, const std::optional<std::string>& detail) {
  TRY_ASSIGN(auto guard, db::lock_conn(db.conn));
  // Only a completed switch counts as a use of the target profile. The conflict branch leaves the
  // state alone, so a cooling or unreachable profile does not become available by being switched
  // to; only a new row starts as 'available'. If this write fails, no log row is added.
  if (outcome == "switched" && to_profile) {
    auto r = guard->execute("INSERT INTO profile_health (profile_id, state, last_used_at, updated_at) VALUES (?1, "
                       "'available', datetime('now', 'localtime'), datetime('now', 'localtime')) ON "
                       "CONFLICT(profile_id) DO UPDATE SET last_used_at = datetime('now', 'localtime'), updated_at = "
                       "datetime('now', 'localtime')",
                       *to_profile);
    if (!r.ok()) return err(std::move(r).error());
  }
  TRY(guard->execute("INSERT INTO rotation_log (workspace_id, tool_id, session_id, from_profile, to_profile, trigger, "
                     "outcome, detail) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                     workspace_id, tool_id, session_id, from_profile, to_profile, trigger, outcome, detail));
  return ok_unit();
}

Result<std::vector<RotationLogEntry>> list_rotation_log(const db::Database& db, const std::string& workspace_id,
                                                        const std::string& tool_id, std::optional<std::int32_t> limit) {
  // No limit gives 20 entries; a given one is held to 1..200, so 0 gives 1 and 500 gives 200.
  std::int64_t n = limit ? std::clamp<std::int64_t>(*limit, 1, 200) : 20;
  TRY_ASSIGN(auto guard, db::lock_conn(db.conn));
  TRY_ASSIGN(db::Statement st,
             guard->prepare("SELECT id, workspace_id, tool_id, session_id, from_profile, to_profile, trigger, outcome, "
                            "detail, created_at FROM rotation_log WHERE workspace_id = ?1 AND tool_id = ?2 ORDER BY "
                            "id DESC LIMIT ?3"));
  TRY(st.bind_all(workspace_id, tool_id, n));
  return db::read_records<RotationLogEntry>(st);
}

Result<RotationPickResult> pick_next_rotation_profile(const db::Database& db, QuotaVerdicts* quota,
                                                      const std::string& workspace_id, const std::string& tool_id,
                                                      const std::optional<std::string>& current) {
  TRY_ASSIGN(auto config, load_rotation_config(db, workspace_id, tool_id));
  RotationPickResult out;
  {
    // Counted before the settings are looked at, so that switchesLastHour is filled in for
    // "disabled" and "throttled" answers too. The inner block releases the connection guard before
    // the calls below take the lock themselves.
    TRY_ASSIGN(auto guard, db::lock_conn(db.conn));
    TRY_ASSIGN(auto count, guard->query_int64("SELECT COUNT(*) FROM rotation_log WHERE workspace_id = ?1 AND tool_id = "
                                              "?2 AND outcome = 'switched' AND created_at > datetime('now', "
                                              "'localtime', '-1 hour')",
                                              workspace_id, tool_id));
    out.switchesLastHour = static_cast<std::int32_t>(count);
  }
  if (!config.enabled) {
    out.reason = "disabled";
    return out;
  }
  // With a cap of 3, three logged switches within the hour refuse the fourth; the next pick passes
  // once the oldest of them is an hour old.
  if (static_cast<std::int64_t>(out.switchesLastHour) >= static_cast<std::int64_t>(config.max_switches_per_hour)) {
    out.reason = "throttled";
    return out;
  }
  TRY_ASSIGN(auto rows, list_rotation_meta(db, workspace_id, tool_id));
  TRY_ASSIGN(auto profiles, list_profiles_for_tool(db, workspace_id, tool_id));
  // The current profile is left out even when it is healthy, so a workspace with no other usable
  // profile ends in "exhausted" rather than in a switch to itself.
  std::vector<std::string> eligible;
  for (const auto& r : rows)
    if (r.rotation_enrolled && r.state == "available" && (!current || r.profile_id != *current))
      eligible.push_back(r.profile_id);
  std::set<std::string> excluded;
  // Without a quota source nothing is excluded. An exhausted account takes out all profiles listed
  // under it, since switching between them would meet the same empty quota.
  if (quota) {
    for (const auto& account : quota->accounts(tool_id)) {
      auto reason = quota->exhausted_reason(account.key);
      if (!reason) continue;
      log::info(kRotationLog,
                "[轮换] 额度快照判定账号 " + account.key + " 当前无额度（" + *reason + "），其档案本轮不参与轮换");
      excluded.insert(account.profile_ids.begin(), account.profile_ids.end());
    }
  }
  size_t before = eligible.size();
  std::erase_if(eligible, [&](const std::string& id) { return excluded.count(id) > 0; });
  if (eligible.size() != before)
    log::info(kRotationLog, "[轮换] 额度快照预检剔掉 " + std::to_string(before - eligible.size()) +
                                " 个没额度的候选档案，剩余 " + std::to_string(eligible.size()));
  if (eligible.empty()) {
    out.reason = "exhausted";
    return out;
  }
  // The walk starts behind the current profile and wraps round. With rows A, B, C, D and current
  // B, start is 2 and the order is C, D, A, B; if C is cooling, D is chosen. It runs over `rows`
  // because the current profile is missing from `eligible` and would have no position there. A
  // current profile that is last gives start = rows.size(), which the modulo turns into 0; an
  // unknown or absent one starts at the first row.
  size_t start = 0;
  if (current)
    for (size_t i = 0; i < rows.size(); ++i)
      if (rows[i].profile_id == *current) start = i + 1;
  std::optional<std::string> chosen;
  for (size_t k = 0; k < rows.size() && !chosen; ++k) {
    const auto& id = rows[(start + k) % rows.size()].profile_id;
    if (std::find(eligible.begin(), eligible.end(), id) != eligible.end()) chosen = id;
  }
  if (!chosen) chosen = eligible.front();
  out.profileId = chosen;
  // The names come from a separate read, so profileName stays empty if the chosen profile is not
  // in that list.
  for (const auto& p : profiles)
    if (p.id == *chosen) out.profileName = p.name;
  out.reason = "ok";
  return out;
}

// A missing profile answers false, and an OAuth one passes untested, as it has no key to try. An
// error from run_api_test itself is returned and leaves the health untouched; only a test that ran
// and failed marks the profile unreachable, which keeps it out of the next pick.
Result<bool> preflight_rotation_profile(const db::Database& db, const std::string& profile_id) {
  TRY_ASSIGN(auto found, get_api_profile_by_id(db, profile_id));
  if (!found) return false;
  if (found->auth_type == "oauth") return true;
  TRY_ASSIGN(auto result, run_api_test({found->tool_id, found->provider, found->api_key, found->base_url,
                                        found->model, normalize_key_auth_type(found->key_auth_type)}));
  if (result.ok) return true;
  TRY(set_profile_unreachable(db, profile_id, result.message));
  return false;
}

}  // namespace brinvel::api_profiles
