// The terminals as the phone drives them: the list, the live stream (a
// WebSocket), prompts written once the program in the terminal is ready,
// keys, interrupts, the screen's text and the kill.
#include <algorithm>
#include "gateway/event_decls.h"
#include <chrono>
#include <thread>

#include "base/log.h"
#include "base/text.h"
#include "gateway/log_target.h"
#include "gateway/running.h"

namespace brinvel::gateway {

namespace hs = http_server;

namespace {

// Elapsed whole milliseconds on the steady clock, so a change of the wall clock during a wait
// cannot stretch or cut the limits in prompt.
std::int64_t millis_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

// Terminal ids are numbers: the server refuses a path whose id is not one
// before a handler here runs.
void serve_pty_list(Exchange& x) { x.w.reply(200, kJson, x.run.terminals().list().dump(), x.headers); }
void serve_pty_stream(Exchange& x) { x.run.stream(x.r, x.w, x.headers, *x.pty); }
void serve_pty_prompt(Exchange& x) { x.run.prompt(x.r, x.w, x.headers, *x.pty); }
void serve_pty_interrupt(Exchange& x) {
  x.run.simple_write(x.r, x.w, x.headers, *x.pty, "interrupt_pty", "\x1b", "interrupt");
}
void serve_pty_kill(Exchange& x) { x.run.kill(x.r, x.w, x.headers, *x.pty); }
void serve_pty_screen(Exchange& x) { x.run.screen(x.r, x.w, x.headers, *x.pty); }
void serve_pty_key(Exchange& x) { x.run.key(x.r, x.w, x.headers, *x.pty); }

// The failure reply of a write, kill or screen read, audited first. A
// terminal that is gone is told by its error's kind, whichever backend
// (in process, the pty host, a host's terminal) answered and in its words.
void Gateway::Running::failed(const hs::Request& r, hs::Responder& w, const hs::Headers& headers, std::uint32_t id,
                              const std::string& action, const AppError& e, const char* missing_detail) {
  // The error's kind, not its text, picks the answer: Gone gives 404 with fixed words, any other
  // kind gives 500 with the error's own text. missing_detail goes to the audit entry alone, so the
  // log can tell which step met the missing terminal while the phone reads the same "pty not
  // found".
  const bool gone = e.kind() == AppError::Kind::Gone;
  audit({r.peer, action, std::to_string(id), "error", gone ? FailureText(missing_detail) : e.text(), device_of(r)});
  w.reply(gone ? 404 : 500, kJson, error_body(gone ? FailureText("pty not found") : e.text()).dump(), headers);
}

void Gateway::Running::stream(const hs::Request& r, hs::Responder& w, const hs::Headers& headers, std::uint32_t id) {
  if (auto refused = refuse_websocket_upgrade(r)) {
    // The shared headers are const, so the refusal's own are appended to a copy.
    hs::Headers answer = headers;
    answer.insert(answer.end(), refused->headers.begin(), refused->headers.end());
    return refuse_body(w, answer, refused->answer);
  }
  // Subscribing comes before the limit test, so a missing terminal is answered 404 even when the
  // hub is full. On the early returns below, rx goes out of scope and takes the subscription with
  // it.
  auto rx = terminals().subscribe(id);
  if (!rx.ok())
    return w.reply(404, kJson, error_body("pty " + std::to_string(id) + " not found: " + rx.error().text()).dump(),
                   headers);
  if (streams.open_streams() >= StreamHub::kMaxStreams)
    return w.reply(503, kJson, error_body("too many open streams").dump(), headers);
  // Every HTTP reply has to be sent before this call, because afterwards the socket is no longer
  // the responder's. A negative descriptor means there is no connection to hand over, and the
  // method ends without opening a stream.
  int fd = w.take_connection();
  if (fd < 0) return;
  streams.open(fd, r, std::move(rx.value()), id, device_of(r));
}

void Gateway::Running::prompt(const hs::Request& r, hs::Responder& w, const hs::Headers& headers, std::uint32_t id) {
  auto in = members(r, w, headers, RouteId::PtyPrompt);
  if (!in) return;
  const std::string* text_in = &in->texts[0];
  // A body that leaves append_newline out gets Enter pressed after its text.
  const bool append_newline = in->append_newline.value_or(true);
  const std::string gid = std::to_string(id);
  const auto& t = deps.timing;
  // Empty text is refused only when no Enter is wanted either; empty text with append_newline goes
  // through and simply presses Enter.
  if (text_in->empty() && !append_newline) {
    audit({r.peer, "write_prompt", gid, "error", "text empty and append_newline=false", device_of(r)});
    return w.reply(400, kJson, error_body("text empty and append_newline=false → 无操作").dump(), headers);
  }
  // A terminal just started may not read its input yet.
  auto terms = terminals();
  // The terminal must have reached a minimum age before anything is written. With a floor of 1500
  // ms and an age of 400 ms the handler sleeps 1100 ms. When the age can't be read this wait is
  // skipped, and the write further down reports the error.
  if (auto age = terms.age(id); age.ok() && age.value().count() < t.cold_start_floor) {
    auto wait = t.cold_start_floor - age.value().count();
    log::info(kLogTarget, "[remote-prompt] pty " + gid + " 冷启动地板等待 " + std::to_string(wait) +
                              "ms（age=" + std::to_string(age.value().count()) + "ms）");
    std::this_thread::sleep_for(std::chrono::milliseconds(wait));
  }
  // Wait until the program in it has stopped printing (ready), at most the cap.
  if (auto rx = terms.subscribe(id); rx.ok()) {
    // The cap is measured from here, so the cold start wait above is not part of it.
    auto start = std::chrono::steady_clock::now();
    bool saw_output = false;
    // Each piece of output starts a new idle window, so the loop ends when a whole window passes
    // in silence, when the subscription gives something other than an item or a timeout, or when
    // the cap is reached.
    for (;;) {
      auto elapsed = millis_since(start);
      // A program that prints without pause would hold the request forever without this test; at
      // the cap the prompt is sent anyway.
      if (elapsed >= t.ready_cap) {
        log::warn(kLogTarget,
                  "[remote-prompt] pty " + gid + " 等 ready 超过 " + std::to_string(t.ready_cap) + "ms 强制发送");
        break;
      }
      // The last window shrinks to what the cap leaves: with a cap of 8000 ms, an idle window of
      // 500 ms and 7800 ms gone, recv waits 200 ms.
      auto window = std::min(t.ready_cap - elapsed, t.idle_window);
      auto got = rx.value().recv(std::chrono::milliseconds(window));
      using K = decltype(got)::Kind;
      if (got.kind == K::Item) {
        saw_output = true;
        continue;
      }
      if (got.kind == K::Timeout)
        log::debug(kLogTarget,
                   "[remote-prompt] pty " + gid + " idle 判定 ready（" + std::to_string(window) + "ms 空闲）");
      break;
    }
    // Measured afresh, because the settling sleep below may use only what is left of the cap.
    // After the cap was hit there is no such sleep.
    auto elapsed = millis_since(start);
    if (elapsed < t.ready_cap)
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(t.ready_cap - elapsed, t.settle_max)));
    if (saw_output)
      log::info(kLogTarget,
                "[remote-prompt] pty " + gid + " 等 CLI ready 耗时 " + std::to_string(millis_since(start)) + "ms");
  }
  // A marker inside the text would close the bracketed paste early, and the rest would reach the
  // program as typed keys.
  const std::string pasted = strip_paste_markers(*text_in);
  // Counts the stripped text and the Enter but not the two markers of six bytes each: "ls" with
  // Enter is reported as 3 bytes although 15 are written.
  const auto bytes_written = pasted.size() + (append_newline ? 1 : 0);
  if (auto s = terms.write(id, "\x1b[200~" + pasted + "\x1b[201~"); !s.ok())
    return failed(r, w, headers, id, "write_prompt", s.error(), "pty not found");
  if (append_newline) {
    // Enter goes out as a separate write after a pause, outside the paste, so that it submits the
    // text instead of becoming part of it. If that second write fails, the pasted text is already
    // in the terminal, which the "(CR phase)" audit detail makes visible.
    std::this_thread::sleep_for(std::chrono::milliseconds(t.enter_pause));
    if (auto s = terms.write(id, "\r"); !s.ok())
      return failed(r, w, headers, id, "write_prompt", s.error(), "pty not found (CR phase)");
  }
  log::info(kLogTarget, "[remote-prompt] pty " + gid + " 写入 " + std::to_string(bytes_written) +
                            " 字节（append_newline=" + (append_newline ? "true" : "false") + "）");
  // The first 60 characters (code points) of the text.
  std::string preview;
  size_t chars = 0, at = 0;
  // The cutting loop trusts each lead byte for the length of its character, so the bytes are first
  // turned into well-formed UTF-8.
  const std::string lossy = text::lossy_utf8(pasted);
  while (at < lossy.size() && chars < 60) {
    size_t len = 1;
    auto c = static_cast<unsigned char>(lossy[at]);
    // The highest range is tested first, since each lower bound also covers the longer forms. A
    // lead byte of 0xE4 fails the first test, passes the second and gives 3 bytes.
    if (c >= 0xF0)
      len = 4;
    else if (c >= 0xE0)
      len = 3;
    else if (c >= 0xC0)
      len = 2;
    preview += lossy.substr(at, len);
    at += len;
    ++chars;
  }
  // Bytes left over mean the preview was cut; a text of exactly 60 characters ends with at == size
  // and is not marked.
  const bool truncated = at < lossy.size();
  audit({r.peer, "write_prompt", gid, "ok",
         std::to_string(bytes_written) + " bytes; preview=" + preview + (truncated ? "…" : ""), device_of(r)});
  emit(kPromptFromMobile, {id, preview, truncated});
  Json j = Json::object();
  j["append_newline"] = append_newline;
  j["bytes_written"] = bytes_written;
  j["pty_id"] = id;
  w.reply(200, kJson, j.dump(), headers);
}

// The bytes, action and reply word come from the caller, but the log line and the audit detail are
// worded for ESC, so this fits only a caller that sends that byte.
void Gateway::Running::simple_write(const hs::Request& r, hs::Responder& w, const hs::Headers& headers,
                                    std::uint32_t id, const char* action, const char* bytes, const char* reply_action) {
  if (auto s = terminals().write(id, bytes); !s.ok())
    return failed(r, w, headers, id, action, s.error(), "pty not found");
  log::info(kLogTarget, "[remote] pty " + std::to_string(id) + " 已发送 ESC（打断当前轮）");
  audit({r.peer, action, std::to_string(id), "ok", "esc", device_of(r)});
  Json j = Json::object();
  j["action"] = reply_action;
  j["ok"] = true;
  j["pty_id"] = id;
  w.reply(200, kJson, j.dump(), headers);
}

void Gateway::Running::kill(const hs::Request& r, hs::Responder& w, const hs::Headers& headers, std::uint32_t id) {
  if (auto s = terminals().kill(id); !s.ok()) return failed(r, w, headers, id, "kill_pty", s.error(), "pty not found");
  log::info(kLogTarget, "[remote] pty " + std::to_string(id) + " 已 kill");
  audit({r.peer, "kill_pty", std::to_string(id), "ok", std::nullopt, device_of(r)});
  Json j = Json::object();
  j["action"] = "kill";
  j["ok"] = true;
  j["pty_id"] = id;
  w.reply(200, kJson, j.dump(), headers);
}

void Gateway::Running::screen(const hs::Request& r, hs::Responder& w, const hs::Headers& headers, std::uint32_t id) {
  const std::string gid = std::to_string(id);
  // A terminal without a readable screen is a normal answer, not a failure: status 200, audited
  // "ok", with supported=false telling the phone that the empty text is not an empty screen.
  auto unsupported = [&](const char* detail) {
    audit({r.peer, "read_screen", gid, "ok", std::string(detail), device_of(r)});
    Json j = Json::object();
    j["pty_id"] = id;
    j["supported"] = false;
    j["text"] = "";
    w.reply(200, kJson, j.dump(), headers);
  };
  auto text_out = terminals().screen(id);
  if (!text_out.ok()) {
    // A host's terminal keeps no screen; a local backend may keep none either.
    if (text_out.error().kind() == AppError::Kind::Unsupported)
      return unsupported(id >= kRemotePtyIdBase ? "unsupported" : "backend unsupported");
    return failed(r, w, headers, id, "read_screen", text_out.error(), "pty not found");
  }
  const std::string& s = text_out.value();
  // Counts code points by skipping UTF-8 continuation bytes (10xxxxxx), so two Chinese characters
  // of three bytes each count as 2. The audit gets this number, not the screen's text.
  size_t chars = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++chars;
  audit({r.peer, "read_screen", gid, "ok", std::to_string(chars) + " chars", device_of(r)});
  Json j = Json::object();
  j["pty_id"] = id;
  j["supported"] = true;
  j["text"] = s;
  w.reply(200, kJson, j.dump(), headers);
}

void Gateway::Running::key(const hs::Request& r, hs::Responder& w, const hs::Headers& headers, std::uint32_t id) {
  auto in = members(r, w, headers, RouteId::PtyKey);
  if (!in) return;
  const std::string* name = &in->texts[0];
  const std::string gid = std::to_string(id);
  auto seq = key_name_to_sequence(*name);
  // An unknown name stops here before anything is written to the terminal, and the reply lists the
  // names that would work.
  if (!seq) {
    std::string names;
    for (const auto& n : supported_key_names()) names += (names.empty() ? "" : " / ") + n;
    std::string message = "不支持的按键「" + *name + "」，可选：" + names;
    audit({r.peer, "send_key", gid, "error", message, device_of(r)});
    return w.reply(400, kJson, error_body(message).dump(), headers);
  }
  if (auto s = terminals().write(id, *seq); !s.ok())
    return failed(r, w, headers, id, "send_key", s.error(), "pty not found");
  log::info(kLogTarget, "[remote] pty " + gid + " 收到按键 " + *name);
  audit({r.peer, "send_key", gid, "ok", *name, device_of(r)});
  // Sent only after the write succeeded, so listeners don't hear of a key that failed.
  emit(kKeyFromMobile, {*name, id});
  Json j = Json::object();
  j["key"] = *name;
  j["ok"] = true;
  j["pty_id"] = id;
  w.reply(200, kJson, j.dump(), headers);
}

}  // namespace brinvel::gateway
