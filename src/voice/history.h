#pragma once
// The voice history: one row per dictation in `voice_history`, bounded by
// `voiceHistory.keepCount` at every addition.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "database/database.h"

namespace brinvel::voice {

struct CreateVoiceHistoryInput {
  std::string raw_text, polished_text, source;
  std::optional<std::string> skill_id;
  bool polish_enabled = false;
};
Result<CreateVoiceHistoryInput> decode_history_input(const Json& j);

// The new id; none when adding is off or both texts are blank.
Result<std::optional<std::int64_t>> voice_history_add(const db::Database& db, const CreateVoiceHistoryInput& in,
                                                      std::optional<std::uint32_t> instance);
// Newest first, as the interface reads them.
Result<Json> voice_history_list(const db::Database& db, std::optional<std::int64_t> limit);
Result<bool> voice_history_delete(const db::Database& db, std::int64_t id);
Result<std::int64_t> voice_history_clear(const db::Database& db);
// The count a keepCount setting means (1 to 5000, else 100).
std::int64_t keep_count(std::optional<std::int64_t> setting);

}  // namespace brinvel::voice
