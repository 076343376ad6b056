// libFuzzer target for what remote services answer: the speech service's
// answer to a recognition request (at a success status and at refusing ones),
// Claude's usage answer and the quota cache the status line shares, the
// Kimi, MiniMax and OpenCode quota answers, and a provider's answer to a
// profile test (its summary for the user, the model list). Besides no fault:
// a recognised text or an error with a text, usage windows only with their
// figures, a quota outcome that is either meters (finite figures, percents
// from 0 to 100) or a failure with its text, a summary at most 240 characters
// (and "…") that stays UTF-8 when the answer was, and model ids and names as
// the answer gave them.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "api_profiles/tester.h"
#include "base/text.h"
#include "quota/answers.h"
#include "quota/claude.h"
#include "voice/asr.h"

using namespace brinvel;

namespace {

void check_quota(const quota::QuotaProbeOutcome& o, long status) {
  if (o.error_kind && (!o.last_error || o.last_error->shown(words_for_test()).empty())) std::abort();
  if (!o.meters.empty() && !o.ok) std::abort();
  if (o.ok && (o.error_kind || o.last_error || o.status_code != 200)) std::abort();
  if ((status < 200 || status >= 300) && o.ok) std::abort();
  for (const auto& m : o.meters) {
    for (const auto& f : {m.usedPercent, m.remainingPercent, m.used, m.limit, m.remaining})
      if (f && !std::isfinite(*f)) std::abort();
    for (const auto& p : {m.usedPercent, m.remainingPercent})
      if (p && (*p < 0 || *p > 100)) std::abort();
    if (m.limit && *m.limit <= 0) std::abort();
    if (m.id.empty()) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  for (long status : {200L, 400L, 401L, 429L, 500L}) {
    auto text = voice::read_asr_answer(status, body);
    if (!text.ok() && text.error().text().shown(words_for_test()).empty()) std::abort();
    if (text.ok() && status != 200) std::abort();
  }
  auto q = quota::parse_claude_usage(body, std::string("a@example.com"), std::nullopt);
  if (q.hasData != (q.fiveHour || q.sevenDay || q.sevenDayOpus || q.sevenDaySonnet)) std::abort();
  if (auto hit = quota::read_shared_quota_cache(body, std::string("a@example.com"), 1797449939, 21600, std::nullopt))
    if (!hit->first.hasData) std::abort();
  const auto summary = api_profiles::summarize_body(body);
  if (text::is_valid_utf8(body)) {
    if (!text::is_valid_utf8(summary)) std::abort();
    std::size_t chars = 0;
    for (unsigned char c : summary) chars += (c & 0xC0) != 0x80;
    if (chars > 241) std::abort();
  }
  const long statuses[] = {200, 401, 403, 429, 500};
  for (long status : statuses) {
    check_quota(quota::read_kimi_answer(status, body), status);
    check_quota(quota::read_minimax_answer(status, body), status);
    check_quota(quota::read_opencode_answer(status, body), status);
  }
  const Json parsed = Json::parse(body, nullptr, false);
  for (long status : statuses) {
    for (const char* member : {"data", "models"}) {
      auto list = api_profiles::read_model_list_answer("http://127.0.0.1:1/v1/models", status, body, member);
      if (!list.ok()) {
        if (list.error().text.shown(words_for_test()).empty()) std::abort();
        if (list.error().status != (status == 200 ? std::nullopt : std::optional<long>(status))) std::abort();
        continue;
      }
      if (status != 200 || !list->is_array() || *list != parsed[member]) std::abort();
      std::size_t ids = 0, names = 0;
      for (const auto& e : *list) {
        ids += e.is_object() && e.contains("id") && e["id"].is_string();
        names += e.is_object() && e.contains("name") && e["name"].is_string();
      }
      if (api_profiles::collect_model_ids(*list).size() != ids) std::abort();
      if (api_profiles::collect_model_names(*list).size() != names) std::abort();
    }
  }
  return 0;
}
