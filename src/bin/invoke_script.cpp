#include "bin/invoke_script.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "base/json_access.h"
#include "base/encoding.h"
#include "base/json.h"

namespace brinvel::invoke {

namespace {

using Clock = std::chrono::steady_clock;

// Every line leaves through here; replacing invalid UTF-8 keeps a line
// written even when a payload carries bytes that are not text.
std::string text(const Json& v) { return compact_json(v); }

// The router's failure as it travels: the coded record stays a record (the
// interface reads it the same way), anything else is the text.
std::string error_value(const std::string& body) {
  if (!body.empty() && body.front() == '{') {
    auto parsed = parse_json(body);
    if (parsed.ok() && parsed.value().is_object() && parsed.value().contains("code") &&
        parsed.value()["code"].is_string() && parsed.value().contains("message") &&
        parsed.value()["message"].is_string())
      return text(parsed.value());
  }
  return text(Json(body));
}

std::string reply_line(const Json& id, const commands::Reply& r) {
  std::string head = "{\"id\":" + text(id);
  switch (r.type) {
    case commands::Reply::Type::Json: return head + ",\"ok\":" + r.body + "}";
    case commands::Reply::Type::Bytes:
      return head + ",\"ok\":" + text(Json{{kBytesMarker, encoding::base64_encode(r.body)}}) + "}";
    case commands::Reply::Type::Error: break;
  }
  // Beside the text callers read, the failure as the window's page reads it
  // ({"code","message","data"}: the kind as a word, the bare sentence and the
  // failure's data when it has some).
  return head + ",\"error\":" + error_value(r.body) + ",\"failure\":" + r.page_failure_text() + "}";
}

// not words: a JSON line of the script's output, the words inside it
std::string line_error(std::size_t line_no, const std::optional<Json>& id, const FailureText& what) {
  Json out = Json::object();
  if (id) out["id"] = *id;
  out["error"] = "line " + std::to_string(line_no) + ": " + what;
  return text(out);
}

bool blank(const std::string& s) { return s.find_first_not_of(" \t\r") == std::string::npos; }

struct Seen {
  std::uint64_t seq;
  std::string name;
  Json payload;
};

struct Wait {
  std::string event;
  std::int64_t timeout_ms = kDefaultWaitMs;
  Json match = Json::object();
};

struct Call {
  Json id;
  std::string cmd;
  Json args = Json::object();
};

}  // namespace

bool json_contains(const Json& value, const Json& pattern) {
  if (!pattern.is_object()) return value == pattern;
  if (!value.is_object()) return false;
  for (const auto& [key, want] : pattern.items()) {
    auto it = value.find(key);
    if (it == value.end() || !json_contains(*it, want)) return false;
  }
  return true;
}

struct ScriptSession::State {
  std::FILE* out;

  // One writer at a time, so lines never interleave.
  std::mutex out_mu;
  void write(const std::string& line) { write_pieces({line}); }
  // One line written from its pieces: a reply of tens of megabytes goes out
  // as it is, not copied into a line first.
  void write_pieces(std::initializer_list<std::string_view> pieces) {
    std::lock_guard lk(out_mu);
    for (auto p : pieces) std::fwrite(p.data(), 1, p.size(), out);
    std::fputc('\n', out);
    std::fflush(out);
  }

  // Recent events, oldest first. `taken` is the sequence number after the
  // event the last successful wait returned: waits take events in order, so an
  // event that came before its wait line was read still counts, and one event
  // never answers two waits.
  std::mutex ev_mu;
  std::condition_variable ev_cv;
  std::deque<Seen> backlog;
  std::uint64_t next_seq = 0;
  std::uint64_t taken = 0;

  void on_event(const shell::EmittedEvent& e) {
    write("{\"event\":" + text(Json(e.event)) + ",\"target\":" + (e.target.empty() ? "null" : text(Json(e.target))) +
          ",\"payload\":" + text(e.payload) + "}");
    {
      std::lock_guard lk(ev_mu);
      backlog.push_back({next_seq++, e.event, e.payload});
      if (backlog.size() > kEventBacklog) backlog.pop_front();
    }
    ev_cv.notify_all();
  }

  void wait(const Wait& w) {
    std::optional<Json> found;
    {
      std::unique_lock lk(ev_mu);
      auto deadline = Clock::now() + std::chrono::milliseconds(w.timeout_ms);
      auto look = [&] {
        for (const auto& s : backlog) {
          if (s.seq < taken || s.name != w.event || !json_contains(s.payload, w.match)) continue;
          taken = s.seq + 1;
          found = s.payload;
          return true;
        }
        return false;
      };
      ev_cv.wait_until(lk, deadline, look);
    }
    if (found) write("{\"wait\":" + text(Json(w.event)) + ",\"ok\":" + text(*found) + "}");
    else
      write("{\"wait\":" + text(Json(w.event)) + ",\"error\":" +
            text(Json("timed out after " + std::to_string(w.timeout_ms) + " ms")) + "}");
  }

  // The calls not answered yet, by their order of arrival. A reply is written
  // while the lock is held, so the end of input never sees a call gone whose
  // line is not out yet, and a call given up at the end is never answered late.
  std::mutex calls_mu;
  std::condition_variable calls_cv;
  std::map<std::uint64_t, Json> outstanding;
  std::uint64_t next_call = 0;

  // A reply written as it is produced goes out as one line written piece by
  // piece; the output is held for it from its first piece to its end, so no
  // other line cuts into it (events wait). A failure after the first piece
  // ends the cut line and follows it with the call's error line.
  struct StreamLine {
    std::unique_lock<std::mutex> held;
    Json id;
  };

  bool stream_piece(std::uint64_t n, StreamLine& line, std::string_view piece) {
    if (!line.held.owns_lock()) {
      {
        std::lock_guard lk(calls_mu);
        auto it = outstanding.find(n);
        if (it == outstanding.end()) return false;  // given up at the end of input
        line.id = it->second;
      }
      line.held = std::unique_lock(out_mu);
      std::string head = "{\"id\":" + text(line.id) + ",\"ok\":";
      std::fwrite(head.data(), 1, head.size(), out);
    }
    return std::fwrite(piece.data(), 1, piece.size(), out) == piece.size();
  }

  void end_stream(std::uint64_t n, StreamLine& line, const commands::Reply& r) {
    if (line.held.owns_lock()) {
      if (r.ok()) {
        std::fputs("}\n", out);
      } else {
        std::fputc('\n', out);
        std::string e = "{\"id\":" + text(line.id) + ",\"error\":" + error_value(r.body) + "}\n";
        std::fwrite(e.data(), 1, e.size(), out);
      }
      std::fflush(out);
      line.held.unlock();
    }
    std::lock_guard lk(calls_mu);
    outstanding.erase(n);
    calls_cv.notify_all();
  }

  void answer(std::uint64_t n, const commands::Reply& r) {
    std::lock_guard lk(calls_mu);
    auto it = outstanding.find(n);
    if (it == outstanding.end()) return;
    if (r.type == commands::Reply::Type::Json) write_pieces({"{\"id\":", text(it->second), ",\"ok\":", r.body, "}"});
    else write(reply_line(it->second, r));
    outstanding.erase(it);
    calls_cv.notify_all();
  }

  void call(commands::InvokeRouter& router, Call c, const commands::Caller& caller,
            const std::shared_ptr<State>& self) {
    std::uint64_t n;
    {
      std::lock_guard lk(calls_mu);
      n = next_call++;
      outstanding.emplace(n, c.id);
    }
    commands::Invocation inv;
    inv.command = std::move(c.cmd);
    inv.args = std::move(c.args);
    inv.caller = caller;
    auto line = std::make_shared<StreamLine>();
    inv.stream_out = [self, n, line](std::string_view piece) { return self->stream_piece(n, *line, piece); };
    inv.respond = [self, n, line](commands::Reply r) {
      if (r.streamed) self->end_stream(n, *line, r);
      else self->answer(n, r);
    };
    router.route(std::move(inv));
  }

  // Waits for the outstanding calls; those still unanswered get an error line.
  bool drain(std::chrono::milliseconds limit) {
    std::unique_lock lk(calls_mu);
    if (calls_cv.wait_for(lk, limit, [&] { return outstanding.empty(); })) return true;
    for (const auto& [n, id] : outstanding)
      write("{\"id\":" + text(id) + ",\"error\":" +
            text(Json("no reply within " + std::to_string(limit.count()) + " ms after the end of input")) + "}");
    outstanding.clear();
    return false;
  }
};

namespace {

// Reads one input line into a call or a wait; the failure text says what is wrong.
Result<std::variant<Call, Wait>> parse_line(const Json& j, std::optional<Json>& id) {
  if (!j.is_object()) return err("expected a JSON object, got " + json_detail::describe(j));
  if (j.contains("id")) id = j["id"];
  if (j.contains("wait")) {
    Wait w;
    for (const auto& [key, v] : j.items()) {
      if (key == "wait") {
        if (!v.is_string() || v.get<std::string>().empty()) return err("\"wait\" must be an event name");
        w.event = v.get<std::string>();
      } else if (key == "timeout_ms") {
        if (!v.is_number_integer() || v.get<std::int64_t>() < 0 || v.get<std::int64_t>() > kMaxWaitMs)
          return err("\"timeout_ms\" must be a whole number of milliseconds from 0 to " +
                     std::to_string(kMaxWaitMs) + ", got " + json_detail::describe(v));
        w.timeout_ms = v.get<std::int64_t>();
      } else if (key == "match") {
        if (!v.is_object()) return err("\"match\" must be an object, got " + json_detail::describe(v));
        w.match = v;
      } else {
        return err("unknown key \"" + key + "\" in a wait (known: wait, timeout_ms, match)");
      }
    }
    return std::variant<Call, Wait>(std::move(w));
  }
  Call c;
  for (const auto& [key, v] : j.items()) {
    if (key == "id") c.id = v;
    else if (key == "cmd") {
      if (!v.is_string() || v.get<std::string>().empty()) return err("\"cmd\" must be a command name");
      c.cmd = v.get<std::string>();
    } else if (key == "args") {
      if (!v.is_object()) return err("\"args\" must be an object, got " + json_detail::describe(v));
      c.args = v;
    } else {
      return err("unknown key \"" + key + "\" in a call (known: id, cmd, args)");
    }
  }
  if (!j.contains("id")) return err("a call needs an \"id\" to answer with");
  if (!j.contains("cmd")) return err("a call needs \"cmd\" (or the line is a \"wait\")");
  return std::variant<Call, Wait>(std::move(c));
}

}  // namespace

ScriptSession::ScriptSession(shell::HeadlessApp& app, std::FILE* out) : app_(app), state_(std::make_shared<State>()) {
  state_->out = out;
  app_.set_event_listener([s = state_](const shell::EmittedEvent& e) { s->on_event(e); });
}

ScriptSession::~ScriptSession() { app_.set_event_listener(nullptr); }

int ScriptSession::run(commands::InvokeRouter& router, std::istream& in, const ScriptOptions& options) {
  std::string line;
  std::size_t line_no = 0;
  while (std::getline(in, line)) {
    ++line_no;
    if (blank(line)) continue;
    std::optional<Json> id;
    auto parsed = parse_json(line);
    if (!parsed.ok()) {
      state_->write(line_error(line_no, id, "not valid JSON: " + parsed.error().text()));
      continue;
    }
    auto what = parse_line(parsed.value(), id);
    if (!what.ok()) {
      state_->write(line_error(line_no, id, what.error().text()));
      continue;
    }
    if (auto* w = std::get_if<Wait>(&what.value())) state_->wait(*w);
    else state_->call(router, std::move(std::get<Call>(what.value())), options.caller, state_);
  }
  return state_->drain(options.drain) ? 0 : 1;
}

}  // namespace brinvel::invoke
