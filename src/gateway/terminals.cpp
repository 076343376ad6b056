/*
 * Every terminal call is routed by its id, to the remote manager from 1000000 upwards and to the
 * local backend below that. Both are fetched through getters at the time of the call, so an absent
 * one becomes an error, an empty part of the listing or, for a remote kill, a success. Output from
 * either side is read through one recv interface, and two helpers prepare input by turning key
 * names into bytes and stripping paste markers.
 */
#include "gateway/terminals.h"

#include "base/casefold.h"
#include "base/text.h"
#include "pty_backend/screen.h"

namespace brinvel::gateway {

namespace {

struct KeyEntry {
  const char* name;
  const char* bytes;
};
// Lookup compares folded input with these names, so a name must be stored in its folded form to be
// found. The bytes are C strings and cannot contain a zero byte.
constexpr KeyEntry kKeySequences[] = {
    {"enter", "\r"},      {"esc", "\x1b"},        {"up", "\x1b[A"}, {"down", "\x1b[B"}, {"right", "\x1b[C"},
    {"left", "\x1b[D"},   {"y", "y"},             {"n", "n"},       {"tab", "\t"},      {"space", " "},
};

// A terminal nobody holds, told by its kind whichever backend answered.
AppError unavailable() { return pty_backend::unavailable_pid(kUnavailableRemotePty); }

}  // namespace

std::optional<std::string> key_name_to_sequence(std::string_view name) {
  // Surrounding blanks are ignored: " up " finds "up" and gives ESC [ A. An unknown name gives
  // nullopt rather than its own text.
  const std::string folded = text::fold_ascii(text::trim(name));
  for (const auto& k : kKeySequences)
    if (folded == k.name) return std::string(k.bytes);
  return std::nullopt;
}

std::vector<std::string> supported_key_names() {
  std::vector<std::string> names;
  for (const auto& k : kKeySequences) names.emplace_back(k.name);
  return names;
}

std::string strip_paste_markers(std::string_view text) {
  static constexpr std::string_view kMarkers[] = {"\x1b[200~", "\x1b[201~"};
  std::string out(text);
  bool again = true;
  // Removing one marker can join the halves of another; repeat until none is left.
  while (again) {
    again = false;
    // The search resumes at the erased position, so a marker joined across it waits for the next
    // pass. In ESC[20 ESC[200~ 0~ (without the spaces) the inner marker goes first, leaving
    // ESC[200~ starting before that position; the second pass removes it and the third finds
    // nothing.
    for (auto m : kMarkers)
      for (auto at = out.find(m); at != std::string::npos; at = out.find(m, at)) {
        out.erase(at, m.size());
        again = true;
      }
  }
  return out;
}

TerminalOutput::Received TerminalOutput::recv(std::chrono::milliseconds wait) {
  if (is_local_) return local_.recv(wait);
  Received got;
  // A held chunk goes out before the source is asked again, so it directly follows its loss report
  // and needs no wait.
  if (pending_) {
    got.kind = Received::Kind::Item;
    got.item = std::move(*pending_);
    pending_.reset();
    return got;
  }
  if (!remote_) return got;  // Closed
  auto next = remote_->next(wait);
  // One remote answer can carry both a loss and a chunk, but an item holds only one of them. With
  // 5 skipped and chunk "abc", this call returns Lagged 5 and the next returns "abc".
  if (next.skipped > 0) {
    pending_ = std::move(next.chunk);
    got.kind = Received::Kind::Lagged;
    got.skipped = next.skipped;
  } else if (next.chunk) {
    got.kind = Received::Kind::Item;
    got.item = std::move(*next.chunk);
  } else if (!next.ended) {
    // Reached with neither loss nor chunk. If the source has ended, got keeps its default kind,
    // Closed; testing the chunk first means a final one is still delivered.
    got.kind = Received::Kind::Timeout;
  }
  return got;
}

Result<std::shared_ptr<ssh::RemotePtySession>> Terminals::remote(std::uint32_t id) {
  // The getter may be empty, and calling an empty std::function throws, so it is tested first. A
  // missing manager and an unknown id give the same error.
  auto m = remote_ ? remote_() : nullptr;
  if (!m) return unavailable();
  auto session = m->get(id);
  if (!session.ok()) return unavailable();
  return session;
}

Result<std::shared_ptr<pty_backend::PtyBackend>> Terminals::local() {
  auto b = backend_ ? backend_() : nullptr;
  if (!b) return pty_backend::unavailable_pid();
  return b;
}

Result<TerminalOutput> Terminals::subscribe(std::uint32_t id) {
  // Id 999999 is local and 1000000 is remote; the id is passed on unchanged, without subtracting
  // the base.
  if (id >= kRemotePtyIdBase) {
    TRY_ASSIGN(auto t, remote(id));
    return TerminalOutput(t->subscribe());
  }
  TRY_ASSIGN(auto b, local());
  TRY_ASSIGN(auto rx, b->subscribe_output(id));
  return TerminalOutput(std::move(rx));
}

Status<> Terminals::write(std::uint32_t id, std::string_view bytes) {
  if (id >= kRemotePtyIdBase) {
    // A terminal that is not open is told by its code, as a local one is.
    TRY(remote(id));
    return remote_()->write_input(id, std::string(bytes));
  }
  TRY_ASSIGN(auto b, local());
  return b->write(id, bytes);
}

Status<> Terminals::kill(std::uint32_t id) {
  // Removing a remote terminal that is not open succeeds.
  if (id >= kRemotePtyIdBase) {
    // With no manager there is nothing to remove, which also counts as success.
    if (auto m = remote_ ? remote_() : nullptr) m->remove(id);
    return ok_unit();
  }
  TRY_ASSIGN(auto b, local());
  return b->kill(id);
}

Result<std::string> Terminals::screen(std::uint32_t id) {
  // A remote terminal keeps no screen of its own: the phone reads its stream.
  if (id >= kRemotePtyIdBase) {
    // Checked first so that a closed terminal reports unavailable, and only an open one reports
    // unsupported.
    TRY(remote(id));
    return AppError::unsupported("screen unsupported for this pty");
  }
  TRY_ASSIGN(auto b, local());
  TRY_ASSIGN(auto snap, b->snapshot(id, false));
  // A snapshot with a zero dimension is raised to one, so screen_text gets at least one column and
  // one row.
  if (snap.cols == 0) snap.cols = 1;
  if (snap.rows == 0) snap.rows = 1;
  return pty_backend::screen_text(snap);
}

Result<std::chrono::milliseconds> Terminals::age(std::uint32_t id) {
  if (id >= kRemotePtyIdBase) {
    TRY_ASSIGN(auto t, remote(id));
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t->created_at());
  }
  TRY_ASSIGN(auto b, local());
  TRY_ASSIGN(auto ns, b->last_output_elapsed(id));
  return std::chrono::duration_cast<std::chrono::milliseconds>(ns);
}

Json Terminals::list() {
  // Both arrays are filled in step, local terminals first, so ids[i] belongs to items[i] and count
  // fits either. With neither source present, the result is a count of 0 and two empty arrays.
  Json items = Json::array(), ids = Json::array();
  if (auto b = backend_ ? backend_() : nullptr) {
    for (const auto& t : b->list_pty_with_session()) {
      Json item = Json::object();
      item["pty_id"] = t.id;
      item["remote"] = false;
      item["session_id"] = t.session_id ? Json(*t.session_id) : Json(nullptr);
      items.push_back(item);
      ids.push_back(t.id);
    }
  }
  if (auto m = remote_ ? remote_() : nullptr) {
    for (const auto& [id, t] : m->list()) {
      Json item = Json::object();
      item["pty_id"] = id;
      item["remote"] = true;
      item["host_id"] = t->host_id();
      item["session_id"] = t->session_id() ? Json(*t->session_id()) : Json(nullptr);
      items.push_back(item);
      ids.push_back(id);
    }
  }
  Json out = Json::object();
  out["count"] = ids.size();
  out["ids"] = ids;
  out["items"] = items;
  return out;
}

}  // namespace brinvel::gateway
