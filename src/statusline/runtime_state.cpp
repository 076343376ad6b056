#include "statusline/context.h"

#include "base/json_access.h"

// Apart from the context's writer: the state file is what the status-line
// script wrote, read without the settings and profiles the context needs.
namespace brinvel::statusline {

std::optional<RuntimeModelState> read_runtime_model_state(std::string_view text, const std::string& session_id,
                                                          std::int64_t now_ms) {
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto str = [&](const char* k) { return string_member(j, k); };
  auto sid = str("sessionId"), model = str("modelId"), name = str("displayName"), effort = str("effort");
  auto size = decode<std::uint64_t>(j.value("contextWindowSize", Json()));
  auto used = decode<std::uint64_t>(j.value("contextUsedTokens", Json()));
  auto ts = decode<std::int64_t>(j.value("ts", Json()));
  if (!sid || !model || !name || !effort || !size.ok() || !used.ok() || !ts.ok()) return std::nullopt;
  if (model->empty()) return std::nullopt;
  if (!sid->empty() && *sid != session_id) return std::nullopt;
  if (*ts <= 0 || now_ms - *ts >= 21'600'001) return std::nullopt;
  return RuntimeModelState{session_id, *model, *name, *effort, *size, *used, *ts};
}

}  // namespace brinvel::statusline
