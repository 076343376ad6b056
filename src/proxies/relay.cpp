/*
 * Sends one request upstream and steers its answer to the agent. The head callback picks a mode;
 * the body callback then feeds the translator, the error text or the whole-body buffer, and the
 * flush callback writes what a live answer has gathered. The checks after the call settle what is
 * still owed: a failure reply, the closing events or the whole answer. The callbacks share this
 * function's locals by reference, so they must not run after stream() returns.
 */
#include "proxies/relay.h"

#include <fmt/format.h>

#include "base/http_upstream.h"
#include "base/text.h"
#include "proxies/anthropic_chat_rules.h"

namespace brinvel::proxies {

void relay(const http::StreamRequest& up, http_server::Responder& w, Translator& translator, const RelayTexts& texts,
           const FailReply& fail) {
  enum class Mode { None, Error, Whole, Live } mode = Mode::None;
  long status = 0;
  std::string error_body;
  bool too_large = false;
  LiveAnswer live(w);
  auto result = http::upstream_pool().stream(
      up, {.on_head =
               [&](const http::StreamHead& h) {
                 status = h.status;
                 if (h.status < 200 || h.status > 299) {
                   mode = Mode::Error;
                 } else if (translator.live(h)) {
                   mode = Mode::Live;
                   // This path skips start(), so a translator that opens at once has to give its
                   // opening events from feed or finish.
                   if (translator.opens_at_once()) return live.open(translator.live_headers());
                   // The head and the opening events leave with the first translated ones (on_flush).
                   live.begin(translator.live_headers());
                   live.pending = translator.start();
                 } else {
                   mode = Mode::Whole;
                 }
                 return true;
               },
           .on_body =
               [&](std::string_view piece) {
                 if (mode == Mode::Live) {
                   // done() covers pieces that arrive after the translator's end but before the
                   // flush that makes the answer ended.
                   if (live.ended() || translator.done()) return true;
                   translator.feed(piece, live.pending);
                   if (translator.done()) live.pending += translator.finish();
                   return true;
                 }
                 if (mode == Mode::Error) {
                   keep_error_body(error_body, piece);
                   return true;
                 }
                 if (translator.keep(piece)) return true;
                 // Tells this deliberate stop apart from a broken upstream. It is set in Whole
                 // mode only, when nothing has been sent yet and a 502 can still go out.
                 too_large = true;
                 return false;
               },
           .cancelled = [&] { return live.cancelled(); },
           // The events of every upstream piece that came together leave in one write.
           .on_flush = [&] { return mode != Mode::Live || live.flush(translator.done()); }});

  if (too_large) return fail(502, kWholeBodyTooLarge);
  if (live.left) return;  // nobody to answer; the upstream is already dropped
  if (mode == Mode::None) {
    if (!result.ok() && result.error().kind == http::FailureKind::TimedOut) return fail(504, texts.timed_out);
    return fail(502, "上游请求失败: " + (result.ok() ? std::string("没有应答") : result.error().message));
  }
  if (mode == Mode::Live) {
    if (live.ended()) return;
    // The end of the body or a broken upstream before its last event.
    live.pending += translator.finish();
    live.flush(true);
    return;
  }
  if (mode == Mode::Error) {
    // The text of a body that broke off is not quoted; the status alone is reported.
    if (!result.ok()) error_body.clear();
    if (texts.on_error_status) texts.on_error_status(status);
    // A three-digit upstream status is passed on, so 429 stays 429, while 1000 becomes 502.
    int code = status >= 100 && status <= 999 ? static_cast<int>(status) : 502;
    // The text is repaired first because the byte cap may have cut it in the middle of a UTF-8
    // sequence.
    return fail(code,
                fmt::format("{} {}: {}", texts.upstream_said, status, cut_text(text::lossy_utf8(error_body), 800)));
  }
  translator.answer(w, fail);
}

}  // namespace brinvel::proxies
