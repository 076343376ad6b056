#pragma once
// The quota monitor's rows: one state per account in quota_account_state,
// the notifications already sent in quota_notify_log, and the enrolment
// switch of API profiles. Each operation locks the main connection for its
// one statement.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/result.h"
#include "database/database.h"
#include "quota/meters.h"

namespace brinvel::quota {

Result<std::optional<QuotaAccountState>> db_get_quota_account_state(const db::Database& db, const std::string& key);
// Never-scheduled rows first, then the longest overdue.
Result<std::vector<QuotaAccountState>> db_due_quota_states(const db::Database& db, const std::string& now,
                                                           std::int64_t limit);
Result<std::vector<QuotaAccountState>> db_list_quota_states(const db::Database& db);
// Never touches the exhausted marker.
Status<> db_upsert_quota_account_state(const db::Database& db, const QuotaAccountState& s);
Status<> db_mark_quota_exhausted(const db::Database& db, const std::string& key, const std::string& tool_id,
                                 const std::optional<std::string>& email, const std::optional<std::string>& reset_hint);
Status<> db_clear_quota_exhausted(const db::Database& db, const std::string& key);
// An empty list on either side deletes nothing.
Result<std::int64_t> db_delete_quota_states_except(const db::Database& db, const std::vector<std::string>& keep,
                                                   const std::vector<std::string>& tools);
// true when this occurrence was not yet recorded.
Result<bool> quota_notify_once(const db::Database& db, const std::string& key, const std::string& kind,
                               const std::string& window_key, const std::string& marker);
Result<std::int64_t> db_prune_quota_notify_log(const db::Database& db, int days);
Result<std::set<std::string>> db_unenrolled_profile_ids(const db::Database& db);
Status<> db_set_profile_quota_enrolled(const db::Database& db, const std::string& profile_id, bool enrolled);

}  // namespace brinvel::quota
