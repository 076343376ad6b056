// libFuzzer target for what remote services answer: the speech service's
// answer to a recognition request (at a success status and at refusing ones),
// Claude's usage answer and the quota cache the status line shares, and a
// provider's answer to a profile test (its summary for the user, the model
// list). Besides no fault: a recognised text or an error with a text, usage
// windows only with their figures, a summary at most 240 characters (and
// "…") that stays UTF-8 when the answer was, and model ids as the answer gave
// them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "api_profiles/tester.h"
#include "base/text.h"
#include "quota/claude.h"
#include "voice/asr.h"

using namespace brinvel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  for (long status : {200L, 400L, 401L, 429L, 500L}) {
    auto text = voice::read_asr_answer(status, body);
    if (!text.ok() && text.error().text().empty()) std::abort();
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
  const Json parsed = Json::parse(body, nullptr, false);
  if (parsed.is_object() && parsed.contains("data") && parsed["data"].is_array()) {
    std::size_t ids = 0;
    for (const auto& e : parsed["data"]) ids += e.is_object() && e.contains("id") && e["id"].is_string();
    if (api_profiles::collect_model_ids(parsed["data"]).size() != ids) std::abort();
  }
  return 0;
}
