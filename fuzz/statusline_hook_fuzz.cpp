// libFuzzer target for the files that Claude Code's status line and hooks
// leave for the workbench: the model state the status-line script writes per
// session, and the request the dangerous-command hook writes from the hook's
// input. A state is taken only when it names the session asked for, a model,
// and a time within the last six hours; a request's payload for the
// interface carries exactly the request's members and writes as JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "claude_chat/danger_guard.h"
#include "statusline/context.h"

using namespace brinvel;

namespace {

constexpr const char* kSession = "2c1b689f-d0b4-4f3b-a320-2ed18a3b0ab7";
constexpr std::int64_t kNow = 1797449939235 + 60'000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto s = statusline::read_runtime_model_state(text, kSession, kNow)) {
    if (s->session_id != kSession || s->model_id.empty() || s->ts <= 0 || kNow - s->ts > 21'600'000) std::abort();
  }
  if (auto r = claude_chat::read_danger_request(text)) {
    const auto& [req, payload] = *r;
    if (payload.size() != 5 || payload.at("id") != req.id || payload.at("command") != req.command ||
        payload.at("label") != req.label || payload.at("sessionId") != req.session_id || payload.at("ts") != req.ts)
      std::abort();
    (void)payload.dump();
  }
  return 0;
}
